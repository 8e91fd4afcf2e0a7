// Keeps the master server informed: telemetry events ("server_started", "heartbeat",
// "player_joined", "player_left", "server_stopped") in a bounded queue, sent in batches every 2 s
// by a thread of the reporter's own, one request at a time. The answers steer it: the heartbeat
// interval, the icon request, and the ban, after which nothing more is sent. It is the first hosted
// service to start and the last to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "server/core/guid.hpp"
#include "server/core/host/hosted_service.hpp"
#include "server/core/logging/logger.hpp"
#include "server/master/master_api_records.hpp"
#include "server/master/server_identity.hpp"
#include "server/relay/server_options.hpp"
#include "server/transport/net_constants.hpp"

namespace Halyard::Relay {
class IServerInfoHolder;
class PeerManager;
class ServerBanState;
}  // namespace Halyard::Relay

namespace Halyard::Master {

class ITelemetryApi;
class ServerBanHandler;
class ServerIcon;
class ServerIconUploader;

class TelemetryEventQueue {
 public:
  static constexpr std::size_t kCapacity = 500;

  // A full queue drops its oldest event first.
  void Enqueue(ServerTelemetryEventDto event);
  // Puts a batch back in front, in its order; the oldest beyond the capacity go.
  void Requeue(std::vector<ServerTelemetryEventDto> events);
  std::vector<ServerTelemetryEventDto> TakeBatch(std::size_t largest);
  std::size_t Count() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ServerTelemetryEventDto> events_;
};

// The readiness gate the reporter passes before reporting; this server creates it open.
struct RelayAllocation {
  bool Allocated = true;
};

// The server state's player events as the reporter needs them: the player count as the list stands
// (the new player included on joining, the leaving one left out) and the user's GUID.
class IPlayerEventSource {
 public:
  using Connected = std::function<void(std::int32_t players, const Core::Guid& user)>;
  using Disconnected =
      std::function<void(std::int32_t players, const Core::Guid& user, Relay::Transport::DisconnectReason reason)>;
  virtual ~IPlayerEventSource() = default;
  virtual void Subscribe(Connected connected, Disconnected disconnected) = 0;
  virtual void Unsubscribe() = 0;
};

struct MasterServerReporterParts {
  std::shared_ptr<IPlayerEventSource> Players;
  std::shared_ptr<Relay::PeerManager> Peers;
  std::shared_ptr<TelemetryEventQueue> Queue;
  std::shared_ptr<ITelemetryApi> Telemetry;
  std::shared_ptr<ServerIdentity> Identity;
  std::shared_ptr<Relay::IServerInfoHolder> ServerInfo;
  std::shared_ptr<RelayAllocation> Allocation;
  Relay::ServerListOptions ListOptions;
  std::shared_ptr<ConfiguredServerListing> Listing;
  std::shared_ptr<ServerIcon> Icon;
  std::shared_ptr<ServerIconUploader> IconUploader;
  Relay::TelemetryMode Mode = Relay::TelemetryMode::Full;
  ServerGameIdentity Game;
  std::shared_ptr<Relay::ServerBanState> BanState;
  std::shared_ptr<ServerBanHandler> BanHandler;
  Core::Logger Logger;
  // The "mods" of "server_started": one "<UniqueId>@<Version>" per package found.
  std::function<std::vector<std::string>()> ModIds;
  // The pass period and the final send's bound (tests shorten them).
  std::chrono::milliseconds PassPeriod{2000};
  std::chrono::milliseconds StopBound{5000};
  std::int32_t InitialHeartbeatSeconds = 60;
};

class MasterServerReporter final : public Core::Hosting::IHostedService {
 public:
  static constexpr std::size_t kBatchSize = 100;

  explicit MasterServerReporter(MasterServerReporterParts parts);
  ~MasterServerReporter() override;

  void start(std::stop_token cancel) override;
  void stop(std::stop_token cancel) override;
  std::string name() const override { return "MasterServerReporter"; }

  void OnPlayerConnected(std::int32_t players, const Core::Guid& user);
  void OnPlayerDisconnected(std::int32_t players, const Core::Guid& user, Relay::Transport::DisconnectReason reason);

  ServerTelemetryEventDto Build(std::string eventName, std::int32_t players) const;
  ServerTelemetryEventDto BuildServerStarted() const;
  ServerTelemetryEventDto BuildHeartbeat() const;
  // Whether sending may go on.
  bool SendBatch(std::vector<ServerTelemetryEventDto> events, std::stop_token cancel);
  void SendPending(std::stop_token cancel);
  void ApplyHeartbeatInterval(std::int32_t seconds);
  std::int32_t HeartbeatIntervalSeconds() const noexcept { return interval_; }

  // The part of the build's product version before "+", else major.minor.build, else empty.
  static std::string FormatVersion(std::string_view productVersion, std::optional<std::array<int, 3>> numeric);
  // The version this build reports: the project's, without the commit.
  static std::string ProductVersion();
  static std::string DisconnectReasonName(Relay::Transport::DisconnectReason reason);

 private:
  void run(std::stop_token token);
  void logSendFailure(const std::string& reason);
  Option<NullableText> userField(const Core::Guid& user) const;
  bool banned() const;
  std::int32_t connectedPlayers() const;

  MasterServerReporterParts parts_;
  std::string version_;
  std::stop_source own_;
  std::thread thread_;
  std::exception_ptr fault_;
  std::int32_t interval_ = 60;
  std::atomic<bool> started_{false};
  bool serverStartedQueued_ = false;
  bool failureLogged_ = false;
};

}  // namespace Halyard::Master
