// Reflect and absorb rolls come out the same on every client: while the game decides them, its
// random numbers come from a stream seeded by the caster's cast index and both network ids. KSR thread.
#include <atomic>

#include "client/ecs/ActionIndexCounter.h"
#include "client/ecs/NetworkIdRegistry.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/SharedRoll.h"

namespace Keel::Hooks {

namespace magic_resist {

namespace Offsets = Game::Offsets;

// The reference id lies this far before the actor's magic target and magic caster parts.
constexpr std::size_t kTargetToRefId = 0x168;
constexpr std::size_t kCasterToRefId = 0x138;
constexpr std::uint32_t kSpellRelease = 0;
constexpr std::uint32_t kAbsorb = 1, kReflect = 2;

using RandFn = std::int32_t(GAME_CALL*)(std::uint32_t);
using ReflectFn = bool(GAME_CALL*)(void*, void*, void*, void*);
using AbsorbFn = bool(GAME_CALL*)(void*, void*, void*, void*, bool);
RandFn g_rand = nullptr;
ReflectFn g_reflect = nullptr;
AbsorbFn g_absorb = nullptr;
std::atomic<const HookContext*> g_context{nullptr};

std::uint32_t RefIdBefore(void* part, std::size_t distance) {
  return Game::Field<std::uint32_t>{0}.Read(static_cast<std::uint8_t*>(part) - distance);
}

// False (the game's own numbers) without either party, pawn, network id or cast index.
bool SharedRollSeed(std::uint32_t kind, void* target, void* caster, std::uint64_t* out) {
  const HookContext* context = g_context.load();
  if (target == nullptr || caster == nullptr || context == nullptr || context->NetworkIds == nullptr ||
      context->Actions == nullptr)
    return false;
  auto* casterPawn = context->Controls.CorvaleAttributeControl->FindKsrEntry(RefIdBefore(caster, kCasterToRefId));
  auto* targetPawn = context->Controls.CorvaleAttributeControl->FindKsrEntry(RefIdBefore(target, kTargetToRefId));
  if (casterPawn == nullptr || targetPawn == nullptr) return false;
  Hly::ECS::NetworkId casterId{}, targetId{};
  if (!context->NetworkIds->Find(casterPawn, &casterId) || !context->NetworkIds->Find(targetPawn, &targetId)) return false;
  std::uint32_t castIndex = 0;
  if (!context->Actions->TryGet(casterPawn, kSpellRelease, &castIndex)) return false;
  *out = SharedRollSeedOf(kind, castIndex, casterId.Id, casterId.Creator, targetId.Id, targetId.Creator);
  return true;
}

std::int32_t GAME_CALL RandWrapper(std::uint32_t n) {
  if (SharedRoll::IsActive()) return static_cast<std::int32_t>(SharedRoll::Next() & 0x7FFF);
  return g_rand(n);
}

bool GAME_CALL CheckReflect(void* target, void* caster, void* c, void* d) {
  std::uint64_t seed = 0;
  if (!SharedRollSeed(kReflect, target, caster, &seed)) return g_reflect(target, caster, c, d);
  SharedRollScope roll(seed);
  return g_reflect(target, caster, c, d);
}

bool GAME_CALL CheckAbsorb(void* target, void* caster, void* c, void* d, bool e) {
  std::uint64_t seed = 0;
  if (!SharedRollSeed(kAbsorb, target, caster, &seed)) return g_absorb(target, caster, c, d, e);
  SharedRollScope roll(seed);
  return g_absorb(target, caster, c, d, e);
}

}  // namespace magic_resist

HookGroup MakeMagicResistHooks(const HookContext& context) {
  using namespace magic_resist;
  g_context.store(&context);
  HookGroup group;
  group.AddDetourHook<&RandWrapper>(Offsets::RandWrapper, &g_rand, HLY_W("RandWrapper"), true);
  group.AddDetourHook<&CheckReflect>(Offsets::CheckReflect, &g_reflect, HLY_W("CheckReflect"), true);
  group.AddDetourHook<&CheckAbsorb>(Offsets::CheckAbsorb, &g_absorb, HLY_W("CheckAbsorb"), true);
  return group;
}

}  // namespace Keel::Hooks
