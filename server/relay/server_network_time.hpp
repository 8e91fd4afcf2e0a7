// The server's network clock (one tick per root-group run), the system that advances it, the
// system that ticks the hosted mods.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/core/pending_action_scheduler.hpp"
#include "server/replication/sync/send_context.hpp"
#include "server/store/ecs/systems/system_group.hpp"

namespace Halyard::Relay {

class IServerNetworkTime : public INetworkTime {};

// Starts at 0 and grows by one per root-group run; wraps as an unsigned 32-bit value.
class ServerNetworkTime final : public IServerNetworkTime {
 public:
  std::uint32_t GetCurrentTime() const override { return tick_.load(std::memory_order_relaxed); }
  void Advance() noexcept { tick_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> tick_{0};
};

// The last server system of "Send": deltas of a run carry tick N, the clock then reads N + 1.
class SendNetworkTimeSystem final : public Ecs::BaseSystem {
 public:
  explicit SendNetworkTimeSystem(ServerNetworkTime& time) : BaseSystem("SendNetworkTimeSystem"), time_(&time) {}
  void OnUpdateGroup() override { time_->Advance(); }

 private:
  ServerNetworkTime* time_;
};

using EntityWorldScheduler = Api::Helpers::PendingActionUpdater<Ecs::CommandBuffer*>;

// Calls the hosted mods' tick functions once per "ServerSide" run, holding the entity world's
// queued actions back while they run.
class ServerModSystemsTickSystem final : public Ecs::BaseSystem {
 public:
  using TickSystemsDelegate = std::function<void(float deltaTime, float totalTime)>;

  ServerModSystemsTickSystem() : BaseSystem("ServerModSystemsTickSystem") {}

  // A second registration of one native address fails with the duplicate-key error.
  void AddTickCallback(std::uintptr_t address, TickSystemsDelegate callback);
  const std::vector<std::pair<std::uintptr_t, TickSystemsDelegate>>& TickCallbacks() const { return callbacks_; }

  EntityWorldScheduler* Scheduler = nullptr;

  void OnUpdateGroup() override;

 private:
  std::vector<std::pair<std::uintptr_t, TickSystemsDelegate>> callbacks_;
};

}  // namespace Halyard::Relay
