// When the world is saved: on the autosave period (a system in the store's root group, so it runs
// inside the relay loop's own update), when the world scope exists, when a cell or area scope is
// deleted, when a player disconnects, and at the host's shutdown, whose save is handed to the loop
// thread. Every trigger catches and logs its failures: a failed save never stops the relay loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/core/host/hosted_service.hpp"
#include "server/core/logging/logger.hpp"
#include "server/persistence/save_entity_providers.hpp"
#include "server/persistence/save_service.hpp"
#include "server/store/ecs/systems/system_group.hpp"

namespace Halyard::Relay::Persistence {

class SaveSynchronizer;

class AutosaveSystem final : public Ecs::BaseSystem {
 public:
  using SaveAll = std::function<void(const std::string& reason)>;
  using Continue = std::function<void()>;
  // A zero or negative interval never falls due. Sums saturate: a huge interval is "never".
  // `continueSave`, when given, runs at every update after the due check: the slice of a save in
  // progress.
  AutosaveSystem(SaveAll saveAll, TimeSpan interval, IMonotonicClock& clock, Core::Logger logger,
                 Continue continueSave = {});

  std::string Name() const override { return "AutosaveSystem"; }
  void OnUpdateGroup() override { Update(); }
  // Due once per period on a fixed grid from the start; missed periods are skipped, not made up.
  bool IsDue();
  void Update();
  std::int64_t NextDueNs() const noexcept { return nextDue_; }

 private:
  SaveAll saveAll_;
  Continue continue_;
  IMonotonicClock* clock_;
  Core::Logger logger_;
  std::int64_t period_ = 0;  // ns
  std::int64_t nextDue_ = 0;
};

// What the synchronizer knows of the relay loop for the shutdown save.
struct RelayLoopProbe {
  // The relay is running (its loop serves, or is about to serve, the entity world's scheduler).
  std::function<bool()> Running;
  // The loop thread is done with the store: never started, or ended within the limit.
  std::function<bool(std::chrono::milliseconds)> WaitEnded;
};

class SaveSynchronizer final : public Core::Hosting::IHostedService,
                               public std::enable_shared_from_this<SaveSynchronizer> {
 public:
  static constexpr std::int32_t ShutdownTimeoutMs = 60'000;
  // The loop time an autosave takes at one step; the rest waits for the next.
  static constexpr std::chrono::microseconds AutosaveSliceBudget{4'000};
  // A writer that takes nothing queued for this long is stuck or slower than the stop allows: the
  // shutdown save then captures what is left at once instead of waiting for it.
  static constexpr std::chrono::milliseconds ShutdownWriterStall{2'000};

  // `shutdownTimeout` bounds the shutdown save's wait for the loop (tests shorten it).
  SaveSynchronizer(RelayWorld& world, std::shared_ptr<ISaveService> saves, const SaveOptions& options,
                   std::shared_ptr<PlayerEntityManager> players, std::shared_ptr<ISaveTimeProvider> time,
                   RelayLoopProbe loop, Core::Logger logger, Core::Logger autosaveLogger,
                   std::chrono::milliseconds shutdownTimeout = std::chrono::milliseconds(ShutdownTimeoutMs));
  ~SaveSynchronizer() override;

  void start(std::stop_token) override;
  void stop(std::stop_token) override;
  // The shutdown save, before any hosted service stops and within the host's deadline.
  void stopping(std::stop_token, std::chrono::steady_clock::time_point deadline) override { SaveOnShutdown(deadline); }
  std::string name() const override { return "SaveSynchronizer"; }

  // The world, then every connected player. Writes nothing (a warning) until the world scope exists
  // in this run: an empty Global must never replace the last good one.
  bool SaveAll(const std::string& reason);
  // The autosave: what SaveAll saves, in slices of AutosaveSliceBudget at the loop's steps (the world,
  // then the players connected when the world is done). A save still in progress when the next
  // falls due goes on; the due one is skipped. A SaveAll in between replaces it.
  void BeginAutosave();
  void ContinueAutosave();
  bool AutosaveInProgress() const noexcept { return autosaveRun_ != nullptr; }
  // SaveAll("shutdown") on the loop (or, once the loop has ended, on this thread), its world save in
  // steps that wait for the writer in between: its memory is what the writer has yet to write. It
  // stops waiting for a stalled writer and after half the limit, and captures the rest at once.
  // The limit is the shutdown time-out or the host's `deadline`, whichever comes first; a save not
  // finished by then fails with one line.
  void SaveOnShutdown(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void OnPlayerDisconnected(PlayerId player);
  void OnWorldEntityCreated();
  void OnCellDeleted(const FullCellId& cell);
  void OnAreaDeleted(const AreaId& area);
  void SavePartition(const std::string& reason, const Persistence::SavePartition& partition);
  void SavePlayer(const Core::Guid& userGuid, PlayerId player);
  bool IsPlayerStateComplete(PlayerId player);

  bool WorldReady() const noexcept { return worldReady_.load(); }
  const std::shared_ptr<AutosaveSystem>& Autosave() const noexcept { return autosave_; }

 private:
  RelayWorld* world_;
  std::shared_ptr<ISaveService> saves_;
  SaveOptions options_;
  std::shared_ptr<PlayerEntityManager> players_;
  std::shared_ptr<ISaveTimeProvider> time_;
  RelayLoopProbe loop_;
  Core::Logger logger_;
  Core::Logger autosaveLogger_;
  std::chrono::milliseconds shutdownTimeout_;
  std::shared_ptr<AutosaveSystem> autosave_;
  struct AutosaveRun;
  std::unique_ptr<AutosaveRun> autosaveRun_;  // loop thread only
  bool shutdownSaving_ = false;               // loop thread only: the shutdown's save has begun
  using OnOwner = std::function<bool(std::function<bool()>)>;
  bool saveAllInSteps(const std::string& reason, const OnOwner& onOwner, std::chrono::steady_clock::time_point paceUntil,
                      std::chrono::steady_clock::time_point deadline);
  std::atomic<bool> worldReady_{false};
  std::uint64_t disconnectedToken_ = 0, worldToken_ = 0, cellToken_ = 0, areaToken_ = 0;
  bool subscribed_ = false;
};

}  // namespace Halyard::Relay::Persistence
