// The in-game handlers of events other players raise: one closure per handled record type,
// registered with the managed event manager after start-up distributed the managed bindings.
#pragma once

#include <Unreal/Core.hpp>

#include <vector>

#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/managed/ClosureStore.h"
#include "client/managed/MappingBridge.h"

namespace Keel::Core {
struct PendingRow;
}

namespace Hly::GameEvents {

class CorvaleEventHandlers {
 public:
  CorvaleEventHandlers(Keel::GameEvents::NativeMappedEventManager& events, Interop::ClosureStore& closures,
                       Brig::Unreal::UFunctionCaller& functions, Brig::Unreal::FPropertyAccessor& properties);

  // Registers the 11 handled types in their documented order.
  void RegisterEventHandlers();

  // Sends a hit on a pawn that has a live pairing with the older engine; drops it (logged) otherwise.
  void OnMeleeHit(RC::Unreal::UObject* attacker, RC::Unreal::UObject* struck, bool powerAttack,
                  float sneakDamageMultiplier);

  // The handlers whose controls come with later work.
  static std::vector<const Keel::Core::PendingRow*> PendingHandlers();

 private:
  Keel::GameEvents::NativeMappedEventManager& events_;
  Interop::ClosureStore& closures_;
  Brig::Unreal::UFunctionCaller& functions_;
  Brig::Unreal::FPropertyAccessor& properties_;
};

}  // namespace Hly::GameEvents
