// The hook groups in the order the first-tick start-up installs them. Builders whose detours come
// later are pending rows.
#pragma once

#include <cstddef>

#include "client/engine/hooks/HookFramework.h"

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

// Builds group `number` (1-25). A pending builder logs its marker once and returns an empty group.
HookGroup BuildHookGroup(std::size_t number);

}  // namespace Keel::Hooks
