/*
 * Runs the registered callbacks in registration order while the scheduler, if one is set, is on
 * hold.
 */
#include "server/relay/server_network_time.hpp"

#include "native/errors.hpp"

namespace Halyard::Relay {

void ServerModSystemsTickSystem::AddTickCallback(std::uintptr_t address, TickSystemsDelegate callback) {
  for (const auto& entry : callbacks_)
    if (entry.first == address)
      throw ArgumentException("An item with the same key has already been added. Key: " + std::to_string(address));
  callbacks_.emplace_back(address, std::move(callback));
}

void ServerModSystemsTickSystem::OnUpdateGroup() {
  // Read once, so hold and release reach the same scheduler even if a callback changes the member.
  EntityWorldScheduler* scheduler = Scheduler;
  if (scheduler) {
    scheduler->EnsureThread();
    scheduler->BeginHold();
  }
  try {
    for (const auto& entry : callbacks_) entry.second(Tick().deltaTime, Tick().time);
  } catch (...) {
    // A throwing callback skips those after it, but the hold still ends.
    if (scheduler) scheduler->EndHold();
    throw;
  }
  if (scheduler) scheduler->EndHold();
}

}  // namespace Halyard::Relay
