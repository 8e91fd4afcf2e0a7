/*
 * Brings a replicated journal into the game, in one direction only. Update handles a session
 * reset, asks the mapping policy for leave, then applies the quest entries and after them the
 * compass targets. The system remembers what it has already sent, so the same journal can be
 * offered in every update while only new quests, changed stages or phases and new targets reach
 * the quest control.
 */
#include "client/sync/JournalSync.h"

#include <atomic>
#include <string>

#include "client/contracts/ControlContracts.h"
#include "client/core/Log.h"
#include "client/managed/NativeComponentRegistry.h"
#include "hly/text.h"

namespace Hly::ECS::Systems {

namespace {

template <class S>
std::string TextOf(const S& text) {
  // The length is capped at the payload's size, so a record with a larger length cannot cause a
  // read past its end.
  const std::size_t length = text.length < sizeof text.payload ? text.length : sizeof text.payload;
  return std::string(reinterpret_cast<const char*>(text.payload), length);
}

constexpr std::uint16_t kGlobalValueFunction = 74;
constexpr std::uint8_t kAtLeast = 3;
constexpr std::uint8_t kNamedFlag = 4;

}  // namespace

JournalSyncSystem::JournalSyncSystem(const MappingPolicySlot& policy, Keel::Control::QuestControl& quests,
                                     Keel::Control::Contract::GameFlowControl& gameFlow)
    : NativeQuerySystem(this), policy_(policy), quests_(quests), sessionReset_(gameFlow.CreateSessionResetFlag()) {}

void JournalSyncSystem::Update(MetadataComponent*, JournalComponent* journal, EntityHandle entity) {
  // Taking the flag and clearing it is one atomic step, so a reset raised at the same time is not
  // lost. It comes before the policy test, so a reset counts even in an update that applies
  // nothing.
  if (sessionReset_ != nullptr && std::atomic_ref<std::uint8_t>(*sessionReset_).exchange(0) != 0) {
    applied_.clear();
    targets_.clear();
    seeded_ = false;
  }
  const auto typeId = static_cast<std::uint32_t>(Registry::NativeComponentTypeId<JournalComponent>);
  const std::uint32_t entityId = EntityIdOf(entity);
  if (policy_ == nullptr) return;
  if (!policy_->ShouldEcsCopyToGameForEntity(typeId, entityId)) {
    if (!policy_->CanSetFromApiForEntity(typeId, entityId) || journal->_apiMask == 0) return;
    // An API write is let through once: clearing the mask makes the next update stop at the test
    // above until a new write arrives.
    journal->_apiMask = 0;
  }
  // Fixed before the loop, so all entries of the first filled journal count as initial. An empty
  // journal leaves seeded_ false and the next one is still initial.
  const bool initial = !seeded_;
  bool any = false;
  for (const Keel::Control::QuestEntry& entry : journal->_quests) {
    ApplyQuestEntry(entry, initial);
    any = true;
  }
  if (any) seeded_ = true;
  for (const QuestCompassTarget& target : journal->_compassTargets) ApplyCompassTarget(target);
}

void JournalSyncSystem::ApplyQuestEntry(const Keel::Control::QuestEntry& entry, bool initial) {
  const bool nameEmpty = entry.Name.length == 0;
  if (entry.QuestId == 0 || nameEmpty || entry.Phase >= 3) {
    Keel::Core::Log(Keel::Core::kLogError,
                    "[JournalSync] Rejected a malformed quest entry: id=0x{:08X} nameEmpty={} stage={} phase={}",
                    entry.QuestId, nameEmpty ? 1 : 0, entry.CurrentStage, entry.Phase);
    return;
  }
  if (forwarded_.insert(entry.QuestId).second) {
    quests_.UpsertQuest(entry, initial);
    Keel::Core::Log(Keel::Core::kLogDefault, "[JournalSync] Quest 0x{:08X} materialized: {}", entry.QuestId,
                    hly::U8(hly::Utf8ToUtf16(TextOf(entry.Name))));
  }
  auto found = applied_.find(entry.QuestId);
  // A quest with no remembered state counts as changed in both respects. With stage 10, phase 0
  // remembered, an entry with stage 20, phase 0 sends only the stage.
  const bool stageChanged = found == applied_.end() || found->second.Stage != entry.CurrentStage;
  const bool phaseChanged = found == applied_.end() || found->second.Phase != entry.Phase;
  if (!stageChanged && !phaseChanged) return;
  applied_[entry.QuestId] = {entry.CurrentStage, entry.Phase};
  if (stageChanged) {
    // The log text goes in before the stage is set, so it is already there when the quest reaches
    // that stage.
    if (entry.StageText.length != 0) quests_.AddStageLogText(entry.QuestId, entry.CurrentStage, TextOf(entry.StageText));
    quests_.SetStage(entry.QuestId, entry.CurrentStage, initial);
    Keel::Core::Log(Keel::Core::kLogDefault, "[JournalSync] Quest 0x{:08X} stage -> {}", entry.QuestId,
                    entry.CurrentStage);
  }
  if (phaseChanged) {
    quests_.SetStageState(entry.QuestId, entry.CurrentStage, entry.Phase, initial);
    Keel::Core::Log(Keel::Core::kLogDefault, "[JournalSync] Quest 0x{:08X} phase -> {}", entry.QuestId, entry.Phase);
  }
}

void JournalSyncSystem::ApplyCompassTarget(const QuestCompassTarget& target) {
  // The id is widened before the shift, which keeps its top 8 bits. Quest 0x1234 with stage 10
  // gives 0x12340A.
  const std::uint64_t key = (static_cast<std::uint64_t>(target.QuestId) << 8) | target.Stage;
  // The first target for a quest and stage wins; repeats are ignored until a session reset empties
  // the set.
  if (!targets_.insert(key).second) return;
  std::vector<Keel::Game::ConditionSpec> conditions;
  // A target without a gate flag is passed with an empty condition list.
  if (target.GateFlag.length != 0) {
    Keel::Game::ConditionSpec gate;
    gate.Function = kGlobalValueFunction;
    gate.Comparison = kAtLeast;
    gate.Value = target.GateAtLeast;
    gate.Kind = kNamedFlag;
    gate.Parameter = 0;
    gate.FlagName = TextOf(target.GateFlag);
    conditions.push_back(std::move(gate));
  }
  quests_.SetCompassTargets(target.QuestId, target.RefId, target.Stage, std::move(conditions));
  Keel::Core::Log(Keel::Core::kLogDefault, "[JournalSync] Quest 0x{:08X} stage {} compass target 0x{:08X}",
                  target.QuestId, target.Stage, target.RefId);
}

}  // namespace Hly::ECS::Systems
