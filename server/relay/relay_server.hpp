// The server's UDP relay endpoint. Transport events run synchronously on the transport's network
// thread, which owns the relay's connection tables (players, areas, active cells): the handshake,
// dispatch, area and cell requests and the relaying of client events all run there. The loop
// thread ("relay-server-loop") runs StartAsync, the 10 ms loop, OnServerUpdate and the relay
// queue. Other threads cross only through the relay queue, the transport's thread-safe sends, the
// peer map's lock and the kick, which the transport runs on its own thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/core/guid.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/pending_action_scheduler.hpp"
#include "server/relay/client_limits.hpp"
#include "server/relay/connection_options.hpp"
#include "server/relay/connection_validators.hpp"
#include "server/relay/fan_out_share.hpp"
#include "server/relay/multicast_event.hpp"
#include "server/relay/precise_periodic_timer.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/store/world/world_ids.hpp"
#include "server/transport/net_constants.hpp"

namespace Halyard::Relay::Transport {
class ConnectionRequest;
class NetManager;
class NetPeer;
using NetPeerPtr = std::shared_ptr<NetPeer>;
}  // namespace Halyard::Relay::Transport

namespace Halyard::Relay {

using Api::Idents::AreaId;
using Api::Idents::CellId;
using Transport::DeliveryMethod;
using Transport::DisconnectReason;

class PeerManager;
class IConnectionTicketStore;
class INetworkedOwnershipLookup;
class INextEntityIdSource;
class NetworkMetricsCollector;

// Handed to the relay's event subscribers as the context of the current event.
class IRelayServerNetworkThreadContext {
 public:
  virtual ~IRelayServerNetworkThreadContext() = default;
};

// The code of a dispatched message and the player who sent it.
struct RelayMessageHeader {
  RelayMessageCode Code{};
  PlayerId Sender;
};

using RelayMessageHandler =
    std::function<void(IRelayServerNetworkThreadContext& context, Core::ByteReader& reader, const RelayMessageHeader& header)>;
using ServerRpcHandler = std::function<void(Core::ByteReader& reader, const RelayMessageHeader& header)>;
// Decides on a large message of one code by its head (the bytes after the code that its first
// fragment carries), before the rest is received and reassembled: false drops it (and logs why).
using RelayMessageAdmission = std::function<bool(std::span<const std::uint8_t> head, PlayerId sender)>;
// A server-RPC handler is registered and removed by this handle.
using ServerRpcHandlerRef = std::shared_ptr<const ServerRpcHandler>;

struct WireCounters {
  std::uint64_t BytesReceived = 0;
  std::uint64_t BytesSent = 0;
  std::uint64_t PacketsReceived = 0;
  std::uint64_t PacketsSent = 0;
  std::uint64_t PacketLoss = 0;
  std::int32_t ConnectedPeers = 0;
};

using RelayQueue = Api::Helpers::PendingActionUpdater<IRelayServerNetworkThreadContext*>;

class IRelayServer {
 public:
  virtual ~IRelayServer() = default;

  // Any thread: from the start of its start until its stop. A stand-in relay never runs.
  virtual bool IsRunning() const noexcept { return false; }
  // Any thread: from the moment its loop thread is being started until that thread's start ends,
  // well or not. Work for the loop is held for it meanwhile, never run on the caller's thread.
  virtual bool IsStarting() const noexcept { return false; }

  // Any thread. Sends on channel 0; the transport's send queues are thread-safe.
  virtual void SendToOne(PlayerId player, std::span<const std::uint8_t> message, DeliveryMethod method) = 0;
  virtual void SendToAll(std::span<const PlayerId> players, std::span<const std::uint8_t> message,
                         DeliveryMethod method) = 0;
  virtual void SendToAllExcept(std::span<const PlayerId> players, PlayerId excluded,
                               std::span<const std::uint8_t> message, DeliveryMethod method) = 0;
  virtual void RecordEgress(std::span<const std::uint8_t> message, std::int32_t recipients) = 0;
  // None for ordered-reliable (the transport fragments) and while no peer is connected.
  virtual std::optional<std::int32_t> GetMaxPacketSize(DeliveryMethod method) const = 0;
  virtual WireCounters ReadWireCounters() const = 0;
  // Any thread: for one of the players, more than half of what may wait behind its connection is waiting.
  virtual bool AnyBacklogged(std::span<const PlayerId> /*players*/) const { return false; }
  // Any thread: what may still queue behind the player's connection before the server's deltas
  // leave it out (LaggingBytes, or half the bound when less; negative past it); the largest value
  // when unbounded or for a player without a peer.
  virtual std::int64_t SendRoom(PlayerId /*player*/) const { return INT64_MAX; }
  virtual bool AnyFarBehind(std::span<const PlayerId> /*players*/) const { return false; }
  // Any thread: the player's connection ended and it has not connected again (the loop may still
  // be taking it through its departure).
  virtual bool ConnectionEnded(PlayerId /*player*/) const { return false; }
  // Any thread; the disconnect itself runs on the transport's thread.
  virtual void KickPlayer(const Core::Guid& userGuid, DisconnectedReason reason) = 0;

  // Codes 150 to 242 only.
  virtual void AddServerRpcMessageHandler(RelayMessageCode code, ServerRpcHandlerRef handler) = 0;
  virtual void RemoveServerRpcMessageHandler(RelayMessageCode code, const ServerRpcHandlerRef& handler) = 0;
  // Built-in codes 243 to 250, filled by their owners; handlers of one code run in the order added.
  virtual std::uint64_t AddMessageHandler(RelayMessageCode code, RelayMessageHandler handler) = 0;
  virtual bool RemoveMessageHandler(RelayMessageCode code, std::uint64_t token) = 0;
  // One admission per code (an empty one removes it); a relay that reassembles nothing ignores it.
  virtual void SetMessageAdmission(RelayMessageCode /*code*/, RelayMessageAdmission /*admission*/) {}

  void SendToOne(PlayerId player, const Core::ByteWriter& writer, DeliveryMethod method) {
    SendToOne(player, writer.bytes(), method);
  }
  void SendToAll(std::span<const PlayerId> players, const Core::ByteWriter& writer, DeliveryMethod method) {
    SendToAll(players, writer.bytes(), method);
  }
  void SendToAllExcept(std::span<const PlayerId> players, PlayerId excluded, const Core::ByteWriter& writer,
                       DeliveryMethod method) {
    SendToAllExcept(players, excluded, writer.bytes(), method);
  }

  // Raised with the context first. Starting handlers run on the loop thread and return a future
  // that StartAsync waits for (pumping the loop's context) before OnServerStarted.
  MulticastEvent<std::future<void>(IRelayServerNetworkThreadContext&, std::stop_token)> OnServerStarting;
  MulticastEvent<void(IRelayServerNetworkThreadContext&)> OnServerStarted;
  MulticastEvent<void(IRelayServerNetworkThreadContext&)> OnServerStopped;
  // A start that failed, with its error, once IsStarting is false: work held for the loop since
  // cannot wait for it.
  MulticastEvent<void(IRelayServerNetworkThreadContext&, std::exception_ptr)> OnServerStartFailed;
  MulticastEvent<void(IRelayServerNetworkThreadContext&)> OnServerUpdate;
  MulticastEvent<void(IRelayServerNetworkThreadContext&, PlayerId, const Core::Guid&)> OnPlayerConnected;
  MulticastEvent<void(IRelayServerNetworkThreadContext&, PlayerId, const Core::Guid&, DisconnectReason)>
      OnPlayerDisconnected;
  MulticastEvent<void(IRelayServerNetworkThreadContext&, PlayerId, const AreaId&)> OnPlayerJoinedArea;
  MulticastEvent<void(IRelayServerNetworkThreadContext&, PlayerId, const AreaId&)> OnPlayerLeftArea;
  MulticastEvent<void(IRelayServerNetworkThreadContext&, PlayerId, std::span<const CellId> previous,
                      std::span<const CellId> current)>
      OnActiveCellsChanged;
};

struct RelayServerSettings {
  // Clock of the loop's timer (tests substitute one).
  IMonotonicClock* Clock = nullptr;
  // The address the endpoint binds (both families by default).
  std::optional<std::string> BindIPv4;
  std::optional<std::string> BindIPv6;
  // What one client may make the server create, hold and queue.
  ClientLimits Limits;
};

class RelayServer final : public IRelayServer {
 public:
  RelayServer(std::int32_t port, std::shared_ptr<INextEntityIdSource> entityIds, std::shared_ptr<PeerManager> peers,
              std::shared_ptr<IConnectionTicketStore> tickets, std::shared_ptr<INetworkedOwnershipLookup> ownership,
              std::shared_ptr<NetworkMetricsCollector> metrics, Core::Logger logger, bool noDisconnect,
              RelayServerSettings settings = {});
  ~RelayServer() override;
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // On the loop thread: opens the endpoint, runs the starting handlers and raises OnServerStarted.
  // The future completes when all starting handlers did (continued through the loop thread's
  // pumped context when one is installed) and fails with a handler's error.
  std::future<void> StartAsync(std::stop_token token);
  // Runs the 10 ms loop on the calling thread until `token` is cancelled.
  void Run(std::stop_token token, const std::function<void()>& pump);
  // One pass of that loop, without its wait: the update, the relay queue, the refusal summary and
  // the transport's wake-up, the pass's sends leaving together at its end. Errors propagate.
  void RunPass(const std::function<void()>& pump);
  void Stop();
  void Dispose();
  // The loop host, before it starts the thread that runs StartAsync (IsStarting from then on), and
  // on that thread once the start ended; a failed start raises OnServerStartFailed there.
  void BeginStarting() noexcept;
  void EndStarting(std::exception_ptr failure);

  bool IsRunning() const noexcept override;
  bool IsStarting() const noexcept override;
  // The bound port (the configured one, or the one picked for port 0).
  std::int32_t Port() const noexcept;
  bool NoDisconnect() const noexcept { return noDisconnect_; }
  const ClientLimits& Limits() const noexcept { return settings_.Limits; }
  // Any thread: disconnects the player's peer with the reason byte Kicked.
  void DisconnectPlayer(PlayerId player);
  // Any thread: logs the counts of refused anonymous connection requests once their interval is
  // over (the loop calls it every tick).
  void FlushRefusals();

  ConnectionValidators& Validators() noexcept { return validators_; }
  RelayQueue& Queue() noexcept { return *queue_; }
  IRelayServerNetworkThreadContext& Context() noexcept;
  Transport::NetManager& Manager() noexcept { return *manager_; }

  void SendToOne(PlayerId player, std::span<const std::uint8_t> message, DeliveryMethod method) override;
  void SendToAll(std::span<const PlayerId> players, std::span<const std::uint8_t> message,
                 DeliveryMethod method) override;
  void SendToAllExcept(std::span<const PlayerId> players, PlayerId excluded, std::span<const std::uint8_t> message,
                       DeliveryMethod method) override;
  void RecordEgress(std::span<const std::uint8_t> message, std::int32_t recipients) override;
  std::optional<std::int32_t> GetMaxPacketSize(DeliveryMethod method) const override;
  bool AnyBacklogged(std::span<const PlayerId> players) const override;
  std::int64_t SendRoom(PlayerId player) const override;
  bool AnyFarBehind(std::span<const PlayerId> players) const override;
  bool ConnectionEnded(PlayerId player) const override;
  // What may wait behind a reader before deltas leave it out: about a second of a slow link, so
  // that what it does hear is not a long queue late.
  static constexpr std::int64_t LaggingBytes = 256 * 1024;
  // Or this many packets, whatever their size: a link carries packets a round trip, so many small
  // messages (deletions) wait as long as a few large ones. In SendRoom a packet's room counts as
  // LaggingPacketBytes.
  static constexpr std::int64_t LaggingPackets = 256;
  static constexpr std::int64_t LaggingPacketBytes = LaggingBytes / LaggingPackets;
  WireCounters ReadWireCounters() const override;
  void KickPlayer(const Core::Guid& userGuid, DisconnectedReason reason) override;
  void AddServerRpcMessageHandler(RelayMessageCode code, ServerRpcHandlerRef handler) override;
  void RemoveServerRpcMessageHandler(RelayMessageCode code, const ServerRpcHandlerRef& handler) override;
  std::uint64_t AddMessageHandler(RelayMessageCode code, RelayMessageHandler handler) override;
  bool RemoveMessageHandler(RelayMessageCode code, std::uint64_t token) override;
  void SetMessageAdmission(RelayMessageCode code, RelayMessageAdmission admission) override;

  using IRelayServer::SendToAll;
  using IRelayServer::SendToAllExcept;
  using IRelayServer::SendToOne;

 private:
  class Listener;
  class NetworkThreadContext;

  // Transport events (network thread).
  void onConnectionRequest(Transport::ConnectionRequest& request);
  void onPeerConnected(const Transport::NetPeerPtr& peer);
  void onPeerDisconnected(const Transport::NetPeerPtr& peer, DisconnectReason reason);
  void onReceive(const Transport::NetPeerPtr& peer, std::span<const std::uint8_t> data, DeliveryMethod method);
  // A fragmented message's first part: refused by the count its head declares, before the rest is held.
  bool admitFragmented(const Transport::NetPeerPtr& peer, std::span<const std::uint8_t> firstPart);
  // False (and a warning) for an active-cells request declaring more cells than one may name; the
  // reader is left where it was.
  // A peer past ClientLimits::MaxPacketsPerPeerPerSecond (network thread): a warning, and a kick of
  // one that keeps far past it.
  void onReceiveBudgetExceeded(const Transport::NetPeerPtr& peer, std::uint64_t dropped, bool persistent);
  bool admitActiveCellsCount(const Transport::NetPeerPtr& peer, PlayerId sender, const Core::ByteReader& reader);

  void dispatch(const Transport::NetPeerPtr& peer, std::span<const std::uint8_t> data, DeliveryMethod method);
  void relayClientEvent(const Transport::NetPeerPtr& peer, PlayerId sender, std::span<const std::uint8_t> data,
                        Core::ByteReader& reader, RelayMessageCode code, DeliveryMethod method);
  bool callSlot(std::uint8_t code, Core::ByteReader& reader, PlayerId sender);

  // Areas and active cells (network thread).
  void handleAreaRequest(const Transport::NetPeerPtr& peer, PlayerId sender, Core::ByteReader& reader);
  void handleActiveCellsRequest(const Transport::NetPeerPtr& peer, PlayerId sender, Core::ByteReader& reader);
  void RemovePlayerFromArea(const Transport::NetPeerPtr& peer, PlayerId player);
  bool checkRequestSender(const Transport::NetPeerPtr& peer, PlayerId sender, PlayerId claimed);
  // Counts one new scope a player opens in the current minute; false (and a warning) over `limit`.
  bool admitNewScopes(const Transport::NetPeerPtr& peer, PlayerId player, bool area, std::int32_t count);
  // Counts one area join in the current minute (and one new area when `fresh`); false (and a
  // warning) over either limit, counting nothing.
  bool admitAreaJoin(const Transport::NetPeerPtr& peer, PlayerId player, bool fresh);
  // The logger for a line about `peer`: past a few lines a second per peer, a silent one; the next
  // line let through is preceded by how many were suppressed.
  const Core::Logger& peerLog(const Transport::NetPeerPtr& peer);

  Transport::NetPeerPtr peerOf(PlayerId player) const;
  // Sends on channel 0; off the network thread the transport queues it and wakes itself.
  void sendTo(const Transport::NetPeerPtr& peer, std::span<const std::uint8_t> message, DeliveryMethod method);
  void runLoop(std::stop_token token, const std::function<void()>& pump);

  std::int32_t port_;
  bool noDisconnect_;
  RelayServerSettings settings_;
  std::shared_ptr<INextEntityIdSource> entityIds_;
  std::shared_ptr<PeerManager> peers_;
  std::shared_ptr<IConnectionTicketStore> tickets_;
  std::shared_ptr<INetworkedOwnershipLookup> ownership_;
  std::shared_ptr<NetworkMetricsCollector> metrics_;
  Core::Logger logger_;

  std::atomic<bool> running_{false};
  std::atomic<bool> starting_{false};
  std::mutex acceptLock_;
  PlayerId pendingPlayerId_;
  // Connections accepted per user in the current minute (ClientLimits::MaxConnectionsPerUserPerMinute).
  struct ConnectWindow {
    std::chrono::steady_clock::time_point start;
    std::int32_t accepted = 0;
    bool warned = false;
  };
  bool admitConnection(const Core::Guid& user, const Core::LogValue& ip);
  // Requests refused before a ticket vouched for them: anyone may send them from any address at
  // any rate, so the first of an interval is logged and the rest are counted, and the counts are
  // logged in one line once the interval is over (by the next refusal or the loop's tick).
  // A user's own ticket replayed while it is connected costs no more than a forged one: it needs no
  // secret the requester lacks.
  enum class AnonymousRefusal : std::size_t { InvalidOptions = 0, UnknownTicket = 1, AlreadyConnected = 2 };
  static constexpr std::size_t kRefusalKinds = 3;
  struct RefusalSummary {
    std::array<std::uint64_t, kRefusalKinds> counts{};
    std::string sample;
    std::int64_t seconds = 0;
  };
  struct RefusalTally {
    std::mutex lock;
    std::int64_t startUs = 0;  // 0: no interval under way
    std::array<std::uint64_t, kRefusalKinds> counts{};
    std::string sample;  // a source of one of the counted requests
  };
  void countRefusal(AnonymousRefusal kind, const Transport::ConnectionRequest& request,
                    const Core::Guid* user = nullptr);
  // Refuses a request no ticket vouched for (network thread).
  void rejectAnonymous(Transport::ConnectionRequest& request, DisconnectedReason reason);
  double anonymousAnswers_ = 0;  // tokens of a bucket refilled by kAnonymousAnswersPerSecond
  std::int64_t anonymousAnswersUs_ = 0;
  // Under refusals_.lock: the counts of an interval that is over, which starts the next one.
  std::optional<RefusalSummary> takeRefusals(std::int64_t nowUs);
  void logRefusals(const RefusalSummary& summary);
  RefusalTally refusals_;
  std::mutex connectWindowsLock_;
  std::unordered_map<Core::Guid, ConnectWindow> connectWindows_;

  std::unique_ptr<NetworkThreadContext> context_;
  std::unique_ptr<RelayQueue> queue_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Transport::NetManager> manager_;
  ConnectionValidators validators_;

  using HandlerList = std::vector<std::pair<std::uint64_t, RelayMessageHandler>>;
  std::uint64_t AddMessageHandlerUnchecked(RelayMessageCode code, RelayMessageHandler handler);

  mutable std::mutex handlersMutex_;
  std::vector<std::shared_ptr<const HandlerList>> handlers_;
  std::vector<std::shared_ptr<const RelayMessageAdmission>> admissions_;
  std::uint64_t nextHandlerToken_ = 1;
  std::map<std::pair<std::uint8_t, const ServerRpcHandler*>, std::pair<ServerRpcHandlerRef, std::uint64_t>> rpcAdapters_;
  std::vector<Transport::NetPeerPtr> relayRecipients_;  // network thread

  // Per-peer log rates (network thread).
  struct PeerRates {
    std::int64_t logWindowUs = 0;
    std::int32_t logLines = 0;
    std::uint64_t suppressedLines = 0;
  };
  PeerRates& ratesOf(const Transport::NetPeerPtr& peer);
  std::unordered_map<int, PeerRates> peerRates_;
  // A player's scopes opened and areas joined in the current minute, by player so that a
  // reconnection goes on with the same minute (network thread).
  struct ScopeWindow {
    std::int64_t startUs = 0;
    std::int32_t newAreas = 0;
    std::int32_t areaJoins = 0;
    std::int32_t newCells = 0;
  };
  // The player's window, started afresh once a minute has passed.
  ScopeWindow& scopeWindowOf(PlayerId player);
  std::unordered_map<PlayerId, ScopeWindow> scopeWindows_;
  // A player's share of the relay's fan-out (ClientLimits::MaxRelayedBytesPerSecond), by player so
  // that a reconnection starts with what the last connection left (network thread).
  struct RelayShare : FanOutShare {
    double refused = 0;  // seconds' worth of refused traffic not yet drained
  };
  // Spends the sender's share on a message of `bytes` to `recipients` peers; false when it does not
  // fit, in which case the sender may have been disconnected as a flooder.
  bool spendRelayShare(const Transport::NetPeerPtr& peer, PlayerId sender, RelayMessageCode code, std::size_t bytes,
                       std::size_t recipients);
  // Drops from relayRecipients_ each recipient whose queue already holds its share of the sender's
  // events (ClientLimits::MaxQueuedRelayBytesPerSender) or of all relayed events; a reliable event
  // refused so is logged through the sender's line limit.
  void keepQueueShares(const Transport::NetPeerPtr& peer, PlayerId sender, RelayMessageCode code, std::size_t bytes,
                       DeliveryMethod method);
  std::unordered_map<PlayerId, RelayShare> relayShares_;
  Core::Logger silent_;
};

}  // namespace Halyard::Relay
