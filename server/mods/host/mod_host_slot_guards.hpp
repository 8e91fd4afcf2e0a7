// How the slots of the host function table run: each catches everything and answers its neutral
// result (one Error line per slot and text); loop slots run synchronously on the relay loop, and
// the structural ones are refused while a mod's query callback holds column addresses. Included
// only by the table's own sources.
#pragma once

#include <exception>

#include "server/mods/host/mod_host_functions.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay::Server::Mods::Host {

inline constexpr RawEntity kNoEntity{};

inline RawEntity raw(const Ecs::Entity& entity) { return RawEntity{entity.Id, entity.Revision, 0}; }

template <class R, class F>
R ModHostFunctions::guarded(const char* slot, R neutral, F&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    report(slot, e.what());
  } catch (...) {
    report(slot, "unknown error");
  }
  return neutral;
}

template <class F>
void ModHostFunctions::guardedVoid(const char* slot, F&& work) noexcept {
  try {
    work();
  } catch (const std::exception& e) {
    report(slot, e.what());
  } catch (...) {
    report(slot, "unknown error");
  }
}

template <class F>
auto ModHostFunctions::onLoop(F&& work) {
  return deps_.world->UpdateLoop().Scheduler().RunSynchronously(kLoopTimeoutMs,
                                                                 [&work](Ecs::CommandBuffer*) { return work(); });
}

// Creation and deletion move rows: refused while a mod's query callback holds column addresses.
template <class F>
auto ModHostFunctions::onLoopStructural(F&& work) {
  return onLoop([&] {
    if (entities().QueryLoopDepth().load(std::memory_order_acquire) > 0) {
      throw Ecs::EntityStoreBase::StructuralChangeWithinQueryLoop();
    }
    return work();
  });
}

}  // namespace Halyard::Relay::Server::Mods::Host
