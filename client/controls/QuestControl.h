// Makes the quests of the local player's replicated journal exist in the older engine: quest forms
// with stages, stage log texts and compass targets, their current stage and completion, announced
// on the HUD. Setters store requests on any thread; one recurring engine-thread job applies them
// while the game is in gameplay. The created quests live for one game session.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"
#include "client/engine/game/OlderEngineData.h"
#include "native/native_string.hpp"

namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

class WorldStateControl;

enum class QuestPhase : std::uint8_t { Active = 0, Completed = 1, Failed = 2 };

// One replicated journal quest, byte for byte as the managed client holds it.
struct QuestEntry {
  std::uint32_t QuestId = 0;
  Quenby::Native::Container::NativeString64 Name;
  Quenby::Native::Container::NativeString256 StageText;
  std::uint8_t CurrentStage = 0;
  std::uint8_t Phase = 0;
  std::uint8_t Audience = 0;  // 0 a world quest; anything else a player quest
};
static_assert(sizeof(QuestEntry) == 328);

class QuestControl final : public Contract::QuestControl {
 public:
  struct KsrEngineQuestState {
    std::unordered_map<std::uint32_t, void*> Quests;
    // Stage item address -> its text in the control's text store.
    std::unordered_map<std::uint64_t, const std::string*> StageLogTexts;
  };

  QuestControl(Core::KsrThreadGate& gate, WorldStateControl& worldState, Contract::GameFlowControl& gameFlow,
               Contract::HudControl& hud);
  QuestControl(const QuestControl&) = delete;
  QuestControl& operator=(const QuestControl&) = delete;

  void UpsertQuest(const QuestEntry& entry, bool silent);
  void AddStageLogText(std::uint32_t questId, std::uint8_t stage, std::string text);
  void SetStage(std::uint32_t questId, std::uint8_t stage, bool silent);
  void SetStageState(std::uint32_t questId, std::uint8_t stage, std::uint8_t phase, bool silent);
  void SetCompassTargets(std::uint32_t questId, std::uint32_t refId, std::uint8_t stage,
                         std::vector<Game::ConditionSpec> conditions);

  void* FindQuest(std::uint32_t questId) override;
  // The text stays valid for the control's lifetime: a hook on another thread may still be reading
  // it when a session reset drops the map it was found in.
  const char* GetStageLogText(void* stageItem) override;
  std::string GetQuestName(std::uint32_t questId);
  std::uint8_t GetQuestAudience(std::uint32_t questId);

  // The recurring job's body (engine thread).
  void KsrTick();

 private:
  struct StageText {
    std::uint32_t QuestId;
    std::uint8_t Stage;
    std::string Text;
  };
  struct StageRequest {
    std::uint32_t QuestId;
    std::uint8_t Stage;
    bool Silent;
  };
  struct PhaseReport {
    std::uint32_t QuestId;
    std::uint8_t Stage;
    std::uint8_t Phase;
    bool Silent;
  };
  struct CompassTarget {
    std::uint32_t QuestId;
    std::uint32_t RefId;
    std::uint8_t Stage;
    bool StageScoped;
    std::vector<Game::ConditionSpec> Conditions;
  };

  void KsrMaterializeQuests();
  void KsrApplyStageLogTexts();
  void KsrApplyCompassTargets();
  void KsrApplyStages();
  void KsrApplyPhases();
  void KsrCompleteQuest(std::uint32_t questId, std::uint8_t stage, bool silent);
  void ResetSession();
  void UnenrollQuests(KsrEngineQuestState& old);
  static void KsrUnenroll(const std::vector<void*>& quests, std::size_t count);
  void* KsrFindOrCreateStage(void* quest, std::uint8_t stage);
  void Announce(const std::string& text);
  // Moves out of `queue`, in order, the requests whose quest this session created.
  template <typename R>
  void TakeReady(std::deque<R>& queue, std::vector<R>& out);
  std::string NameLocked(std::uint32_t questId) const;

  WorldStateControl& worldState_;
  Contract::GameFlowControl& gameFlow_;
  Contract::HudControl& hud_;
  std::mutex lock_;
  std::vector<QuestEntry> quests_;
  std::unordered_set<std::uint32_t> silent_;
  std::deque<StageText> stageTexts_;
  std::deque<StageRequest> stages_;
  std::deque<PhaseReport> phases_;
  std::deque<CompassTarget> targets_;
  // Every stage log text ever handed to the engine, once each; never shrinks, so the engine's copy
  // of a pointer stays good across sessions (the same journal is re-created in each).
  std::unordered_set<std::string> textStore_;
  // This session's engine state. Replaced at a session reset under lock_, since the stage text
  // hook reads it on threads the paused gate does not stop.
  KsrEngineQuestState engine_;
  std::vector<QuestEntry> workQuests_;
  std::vector<StageText> workTexts_;
  std::vector<CompassTarget> workTargets_;
  std::vector<StageRequest> workStages_;
  std::vector<PhaseReport> workPhases_;
  Core::GateJobOwner<QuestControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
