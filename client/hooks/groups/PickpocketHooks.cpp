// A pickpocket attempt resolves only against an actor with an AI process, and the sneak hooks see
// the resolution running on this thread. KSR thread.
#include "client/engine/detours/HookThreadState.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/LoadDoorPursuit.h"

namespace Keel::Hooks {

namespace pickpocket {

namespace Offsets = Game::Offsets;

constexpr std::size_t kActorProcess = 0x138;

using ResolveFn = void(GAME_CALL*)(void*, void*, std::uint64_t, std::uint32_t);
ResolveFn g_resolve = nullptr;

void GAME_CALL PickpocketResolve(void* thief, void* target, std::uint64_t x, std::uint32_t n) {
  if (target == nullptr) return;
  void* actor = Game::FormAsActor(target);
  if (actor == nullptr || Game::Field<void*>{kActorProcess}.Read(actor) == nullptr) return;
  DepthScope resolving(t_pickpocketResolveDepth);
  g_resolve(thief, target, x, n);
}

}  // namespace pickpocket

void AddPickpocketHooks(HookGroup& group) {
  using namespace pickpocket;
  group.AddDetourHook<&PickpocketResolve>(Offsets::PickpocketResolve, &g_resolve, HLY_W("PickpocketResolve"), true);
}

}  // namespace Keel::Hooks
