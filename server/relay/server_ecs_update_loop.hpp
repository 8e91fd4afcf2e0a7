// Drives the entity world from the relay loop: per relay tick it plays back the store's command
// buffer, runs the root system group when at least 2 ms passed since its last run (recording the
// run's duration), then runs the entity world's pending actions. Owns the entity world's scheduler,
// through which every other thread hands work to the world, and the interned-string index.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "server/core/logging/logger.hpp"
#include "server/relay/precise_periodic_timer.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/server_network_time.hpp"
#include "server/replication/interned_strings.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay {

class NetworkMetricsCollector;

class ServerEcsUpdateLoop {
 public:
  // Ticks of 100 ns between root-group runs below which a step skips the group.
  static constexpr std::int64_t MinGroupIntervalTicks = 20'000;

  // A null clock is the steady clock.
  ServerEcsUpdateLoop(Api::ECS::Worlds::Store& store, IRelayServer& relay,
                      std::shared_ptr<NetworkMetricsCollector> metrics, Core::Logger logger,
                      IMonotonicClock* clock = nullptr);
  ~ServerEcsUpdateLoop();
  ServerEcsUpdateLoop(const ServerEcsUpdateLoop&) = delete;
  ServerEcsUpdateLoop& operator=(const ServerEcsUpdateLoop&) = delete;
  void Dispose();

  EntityWorldScheduler& Scheduler() noexcept { return *scheduler_; }
  ServerInternedStringIndex& InternedStrings() noexcept { return *interned_; }
  Api::ECS::Worlds::Store& World() const noexcept { return *store_; }

  // Loop thread: binds the owner threads and the interned-string index, starts the world clock.
  void OnServerStartingHandler();
  // One entity-world step per relay tick.
  void OnServerUpdateHandler();
  // Stops the world clock, unbinds the scheduler, fails what is still queued for the loop and
  // restores the previous interned-string index.
  void OnServerStoppedHandler();
  // A failed start: what was queued for the loop fails with the start's error.
  void OnServerStartFailedHandler(std::exception_ptr error);

 private:
  std::int64_t nowTicks() const;
  void checkIndexedValues();
  void releaseQueued(const std::string& reason);

  Api::ECS::Worlds::Store* store_;
  Ecs::CommandBuffer* commands_;
  IRelayServer* relay_;
  std::shared_ptr<NetworkMetricsCollector> metrics_;
  Core::Logger logger_;
  IMonotonicClock* clock_;
  std::unique_ptr<EntityWorldScheduler> scheduler_;
  std::unique_ptr<ServerInternedStringIndex> interned_;
  std::unique_ptr<InternedStringIndexBinding> binding_;

  // World clock, in ticks of 100 ns: accumulated while stopped plus the running stretch.
  std::int64_t clockAccumulated_ = 0;
  std::int64_t clockStartedAt_ = 0;
  bool clockRunning_ = false;
  std::int64_t lastGroupRun_ = 0;

  std::uint64_t startingToken_ = 0, updateToken_ = 0, stoppedToken_ = 0, startFailedToken_ = 0;
  std::string lastStaleIndexEntry_;
};

}  // namespace Halyard::Relay
