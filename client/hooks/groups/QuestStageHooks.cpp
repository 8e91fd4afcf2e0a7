/*
 * Hooks the lookup of a quest stage item's log text, so that the quest control is asked first and
 * the game's function answers only when the control has none. The detour reads the context
 * untested, so it is set before the hook is registered.
 */
#include "client/engine/game/GameOffsets.h"
#include "client/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace quest_stage {

constexpr std::uint64_t kGetStageItemLogText = Game::Offsets::GetStageItemLogText;
using LogTextFn = const char*(GAME_CALL*)(void* stageItem, void* quest);
LogTextFn g_logText = nullptr;
const HookContext* g_context = nullptr;

// Stages the plug-in materialized take their journal text from the quest control.
const char* GAME_CALL GetStageItemLogText(void* stageItem, void* quest) {
  if (stageItem != nullptr) {
    // Only a null pointer falls through to the game; an empty text still counts as an answer.
    if (const char* text = g_context->Controls.QuestControl->GetStageLogText(stageItem)) return text;
  }
  return g_logText(stageItem, quest);
}

}  // namespace quest_stage

HookGroup MakeQuestStageHooks(const HookContext& context) {
  quest_stage::g_context = &context;
  HookGroup group;
  group.AddDetourHook<&quest_stage::GetStageItemLogText>(quest_stage::kGetStageItemLogText, &quest_stage::g_logText,
                                                         HLY_W("GetStageItemLogText"), true);
  return group;
}

}  // namespace Keel::Hooks
