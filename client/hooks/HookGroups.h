// The hook groups in the order the first-tick start-up installs them.
#pragma once

#include <array>
#include <cstddef>

#include "client/engine/detours/HookFramework.h"
#include "client/hooks/HookContext.h"

namespace Keel::Hooks {

// X(number, builder): groups 1-11 install in the first run, 12-25 in the second.
#define HLY_HOOK_GROUPS(X)                                                                                        \
  X(1, MakeCombatHooks) X(2, MakeFastTravelHooks) X(3, MakeQuestStageHooks) X(4, MakeGenericMenuHooks)           \
  X(5, MakeCharacterCreationHooks) X(6, MakeItemTransferHooks) X(7, MakeProjectileHooks) X(8, MakeDockingHooks)  \
  X(9, MakeMagicResistHooks) X(10, MakeActorBaseDataHooks) X(11, MakeLeveledSpawnHooks) X(12, MakeCharacterHooks) \
  X(13, MakeBaseNameHooks) X(14, MakeMagicEffectHooks) X(15, MakeLoadHooks) X(16, MakeGameBusHooks)               \
  X(17, MakeMenuFreezeHooks) X(18, MakePairingHooks) X(19, MakeScriptGuardHooks) X(20, MakeConsoleControlHooks)  \
  X(21, MakeUFunctionTraceHooks) X(22, MakeSaveLoadHooks) X(23, MakeCultureHooks) X(24, MakeEngineLoopExitHooks)  \
  X(25, MakeViewportPresentHooks)

inline constexpr std::size_t kHookGroupCount = 25;
// The composition root builds the groups in this order; building installs nothing.
inline constexpr std::array<std::size_t, kHookGroupCount> kHookGroupBuildOrder = {
    12, 13, 14, 15, 23, 24, 25, 16, 21, 22, 1, 2, 3, 4, 5, 17, 18, 19, 20, 6, 7, 8, 9, 10, 11};

// One builder per row, each in its own file under groups/.
#define HLY_DECLARE_BUILDER(number, builder) HookGroup builder(const HookContext& context);
HLY_HOOK_GROUPS(HLY_DECLARE_BUILDER)
#undef HLY_DECLARE_BUILDER

// Builds group `number` (1-25) with the row's builder; empty for a number outside the table.
HookGroup BuildHookGroup(std::size_t number, const HookContext& context);

// One numbered detour of a group that several files fill: the files add their rows by number, so
// the group keeps its table's order.
struct HookRow {
  std::size_t number;
  void (*add)(HookGroup& group);
};
template <std::size_t N>
void AddHookRows(HookGroup& group, const HookRow (&rows)[N], std::size_t first, std::size_t last) {
  for (const HookRow& row : rows) {
    if (row.number >= first && row.number <= last) row.add(group);
  }
}
// A row whose detour `name` targets Offsets::name and keeps its trampoline in `slot`.
#define HLY_HOOK_ROW(n, name, slot) \
  ::Keel::Hooks::HookRow{n, [](::Keel::Hooks::HookGroup& g) { g.AddDetourHook<&name>(Offsets::name, &slot, HLY_W(#name), true); }}

// All 25 groups, indexed by number - 1.
class HookGroups {
 public:
  using Build = HookGroup (*)(std::size_t number, const HookContext& context);
  // Builds every group in kHookGroupBuildOrder, each through `build`.
  explicit HookGroups(const HookContext& context, Build build = &BuildHookGroup);
  HookGroups(const HookGroups&) = delete;
  HookGroups& operator=(const HookGroups&) = delete;
  ~HookGroups();

  // InstallHooks on groups first..last (numbers, inclusive), in table order.
  void Install(std::size_t first, std::size_t last);
  HookGroup& Group(std::size_t number) { return groups_.at(number - 1); }
  // Every hook of every group removed, then one wait for the calls still inside them.
  bool RemoveAll();

 private:
  std::array<HookGroup, kHookGroupCount> groups_;
};

}  // namespace Keel::Hooks
