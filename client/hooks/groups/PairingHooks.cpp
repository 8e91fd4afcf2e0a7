// The game's walk over actors carried over for reverse pairing must not meet one the engine has
// already destroyed.
#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace pairing {

constexpr std::size_t kCarriedActor = 0x8;

using WalkFn = void*(GAME_CALL*)(void*, void*);
WalkFn g_walk = nullptr;

void* GAME_CALL ReversePairingCarryOverWalk(void* owner, void* record) {
  if (record != nullptr) {
    auto* actor = Game::Field<RC::Unreal::UObject*>{kCarriedActor}.Read(record);
    // The pointer is checked before anything reads through it. The log prints the address rather
    // than a name, because a destroyed object must not be dereferenced.
    if (actor != nullptr && !Control::IsRegisteredObject(actor)) {
      Core::Log(Core::kLogWarning, "[PairingHooks] Dropped stale carry-over actor 0x{:X}", reinterpret_cast<std::uintptr_t>(actor));
      Game::Field<RC::Unreal::UObject*>{kCarriedActor}.Write(record, nullptr);
    }
  }
  // The record still goes to the game after its actor field has been cleared, so the walk
  // continues with an empty entry instead of a stale one.
  return g_walk(owner, record);
}

}  // namespace pairing

// The context is unused: the detour works from its arguments and the game's own function alone.
HookGroup MakePairingHooks(const HookContext&) {
  HookGroup group;
  group.AddDetourHook<&pairing::ReversePairingCarryOverWalk>(Game::Offsets::ReversePairingCarryOverWalk, &pairing::g_walk,
                                                             HLY_W("ReversePairingCarryOverWalk"), true);
  return group;
}

}  // namespace Keel::Hooks
