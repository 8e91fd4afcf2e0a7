/*
 * Gives other players' characters their display names in the game's own name lookup and adjusts
 * the reticle icon shown for them. Both detours rely on one lookup that goes from reference to
 * actor to network owner to name, and yields null as soon as a step fails. On null they hand back
 * the game's own result. The group builder stores the context this lookup reads, so it has to run
 * before either detour is called.
 */
#include <cstring>

#include "client/engine/game/GameOffsets.h"
#include "client/ecs/NetworkIdRegistry.h"
#include "client/engine/game/KsrForms.h"
#include "client/hooks/HookGroups.h"
#include "client/engine/detours/HookThreadState.h"
#include "client/engine/detours/PlayerNicknames.h"
#include "client/engine/registry/KsrUeRegistry.h"

namespace Keel::Hooks {

namespace base_name {

constexpr std::uint64_t kGetBaseName = Game::Offsets::GetBaseName;
constexpr std::uint64_t kResolveReticleIcon = Game::Offsets::ResolveReticleIcon;

using BaseNameFn = const char*(GAME_CALL*)(void* reference);
using ReticleFn = std::uint32_t(GAME_CALL*)(void* reference, void*, void*, void*);
BaseNameFn g_baseName = nullptr;
ReticleFn g_reticle = nullptr;
const HookContext* g_context = nullptr;

// Every other player's character shares one base form; those are the ones to name.
bool IsPuppetCandidate(const void* reference) {
  return reference != nullptr && Game::HasPuppetBase(reference);
}

const char* DisplayName(const void* reference) {
  if (!IsPuppetCandidate(reference) || g_context->Registry == nullptr || g_context->NetworkIds == nullptr) return nullptr;
  const auto refId = Game::FormIdOf(reference);
  RC::Unreal::UObject* actor = g_context->Registry->FindActor(refId);
  if (actor == nullptr || !g_context->Registry->IsPuppetActor(actor)) return nullptr;
  std::uint16_t owner = 0;
  if (!g_context->NetworkIds->FindOwner(actor, &owner)) return nullptr;
  return PlayerNicknames::Instance().DisplayNameFor(refId, owner);
}

const char* GAME_CALL GetBaseName(void* reference) {
  try {
    // Exceptions stop here because the caller is game code, which cannot be expected to handle
    // them.
    if (const char* name = DisplayName(reference)) return name;
  } catch (...) {
    // The game's own name then.
  }
  return g_baseName(reference);
}

std::uint32_t GAME_CALL ResolveReticleIcon(void* reference, void* a, void* b, void* c) {
  std::uint32_t icon;
  {
    // The raised depth covers the game's call alone; the sneaking detour in CombatHooks.cpp reads
    // it and then ignores the detected flag for the player.
    DepthScope resolving(t_pickpocketResolveDepth);
    icon = g_reticle(reference, a, b, c);
  }
  try {
    if (DisplayName(reference) == nullptr) return icon;
    // For a named puppet only icon 1 can survive: icon 3 becomes 0, icon 1 with a nonzero flag
    // becomes 0, and icon 1 with a zero or absent flag stays 1.
    if (icon != 1) return 0;
    const Control::ByteLookup flag =
        g_context->Controls.CombatControl->TryGetRefFlag(Game::FormIdOf(reference));
    return flag.Found && flag.Value != 0 ? 0 : 1;
  } catch (...) {
    return icon;
  }
}

}  // namespace base_name

HookGroup MakeBaseNameHooks(const HookContext& context) {
  base_name::g_context = &context;
  HookGroup group;
  group.AddDetourHook<&base_name::GetBaseName>(base_name::kGetBaseName, &base_name::g_baseName, HLY_W("GetBaseName"),
                                               true);
  group.AddDetourHook<&base_name::ResolveReticleIcon>(base_name::kResolveReticleIcon, &base_name::g_reticle,
                                                      HLY_W("ResolveReticleIcon"), true);
  return group;
}

}  // namespace Keel::Hooks
