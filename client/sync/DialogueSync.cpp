/*
 * Moves dialogue between entity components and the game's dialogue control, and passes the
 * difficulty tiers on to theirs. Outgoing topics and their responses sit in two separate lists
 * joined by topic id; a topic is handed over together with its responses and derived conditions,
 * and its id is then remembered so that later updates skip it. Topics heard in the game travel the
 * other way, taken from the control and appended to the component's list. Each system does nothing
 * while the policy slot is empty.
 */
#include "client/sync/DialogueSync.h"

#include <algorithm>
#include <string>

#include "client/controls/DifficultyControl.h"
#include "client/core/Log.h"
#include "client/managed/NativeComponentRegistry.h"
#include "hly/text.h"

namespace Hly::ECS::Systems {

namespace {

using Keel::Control::DialogueResponse;
using Keel::Control::DialogueTopic;
using Keel::Game::ConditionSpec;

constexpr std::uint16_t kSpeakerFunction = 72;
constexpr std::uint16_t kQuestStageFunction = 58;
constexpr std::uint8_t kEqual = 0;
constexpr std::uint8_t kAtLeast = 3;
constexpr std::uint8_t kBelow = 4;
constexpr std::uint8_t kFormParameter = 1;
constexpr std::uint8_t kTopicQuestParameter = 3;

template <class S>
std::string DialogueText(const S& text) {
  // The length is cut to the payload's size, so a larger stored length cannot read past the array.
  const std::size_t length = std::min<std::size_t>(text.length, sizeof text.payload);
  return std::string(reinterpret_cast<const char*>(text.payload), length);
}

template <class C>
std::uint32_t TypeIdOf() {
  return static_cast<std::uint32_t>(Registry::NativeComponentTypeId<C>);
}

}  // namespace

DialogueSyncSystem::DialogueSyncSystem(const MappingPolicySlot& policy, Keel::Control::DialogueControl& dialogue)
    : NativeQuerySystem(this), policy_(policy), dialogue_(dialogue) {}

void DialogueSyncSystem::Update(MetadataComponent*, DialogueComponent* dialogue, EntityHandle entity) {
  UpdateEntity(*dialogue, entity);
}

// A zero field means no condition, so the result holds none to three. With StageAtLeast 20 and
// StageBelow 50 and no speaker it holds two, which together admit stages 20 to 49. The stage
// conditions carry 0 in place of a quest id; the quest's id stays in the topic that is passed
// along with them.
std::vector<ConditionSpec> DialogueSyncSystem::ConditionsOf(const DialogueTopic& topic) {
  std::vector<ConditionSpec> conditions;
  if (topic.SpeakerBaseId != 0) conditions.push_back({kSpeakerFunction, kEqual, 1.0f, kFormParameter, topic.SpeakerBaseId, {}});
  if (topic.StageAtLeast != 0) {
    conditions.push_back({kQuestStageFunction, kAtLeast, static_cast<float>(topic.StageAtLeast), kTopicQuestParameter, 0, {}});
  }
  if (topic.StageBelow != 0) {
    conditions.push_back({kQuestStageFunction, kBelow, static_cast<float>(topic.StageBelow), kTopicQuestParameter, 0, {}});
  }
  return conditions;
}

void DialogueSyncSystem::UpdateEntity(DialogueComponent& dialogue, EntityHandle entity) {
  if (policy_ == nullptr) return;
  const std::uint32_t typeId = TypeIdOf<DialogueComponent>();
  const std::uint32_t entityId = EntityIdOf(entity);
  bool viaApi = false;
  if (!policy_->ShouldEcsCopyToGameForEntity(typeId, entityId)) {
    // Without the ordinary right to write the game, the update goes on only if the policy accepts
    // API writes for this entity and one is pending in the mask.
    if (!policy_->CanSetFromApiForEntity(typeId, entityId) || dialogue._apiMask == 0) return;
    viaApi = true;
  }
  for (const DialogueTopic& topic : dialogue._topics) {
    if (appliedTopics_.count(topic.TopicId) == 0) ApplyTopic(topic, dialogue);
  }
  if (viaApi) dialogue._apiMask = 0;
}

// Gathers the topic's lines by scanning the whole response list, keeping their order.
void DialogueSyncSystem::ApplyTopic(const DialogueTopic& topic, const DialogueComponent& dialogue) {
  std::vector<DialogueResponse> responses;
  for (const DialogueResponse& response : dialogue._responses) {
    if (response.TopicId == topic.TopicId) responses.push_back(response);
  }
  if (responses.empty()) return;  // looked at again once a line is there
  const std::vector<ConditionSpec> conditions = ConditionsOf(topic);
  // Recorded only once there are lines to send, since an id in this set is never applied again.
  // Lines that join the component afterwards do not reach the control.
  appliedTopics_.insert(topic.TopicId);
  dialogue_.ApplyTopics(topic, conditions, responses);
  Keel::Core::Log(Keel::Core::kLogDefault, "[DialogueSync] Topic 0x{:08X} '{}' with {} response(s) for quest 0x{:08X}",
                  topic.TopicId, hly::U8(hly::Utf8ToUtf16(DialogueText(topic.Name))), responses.size(), topic.QuestId);
}

SpokenTopicsSyncSystem::SpokenTopicsSyncSystem(const MappingPolicySlot& policy, Keel::Control::DialogueControl& dialogue)
    : NativeQuerySystem(this), policy_(policy), dialogue_(dialogue) {}

void SpokenTopicsSyncSystem::Update(MetadataComponent*, SpokenTopicsComponent* spoken, EntityHandle entity) {
  UpdateEntity(*spoken, entity);
}

void SpokenTopicsSyncSystem::UpdateEntity(SpokenTopicsComponent& spoken, EntityHandle entity) {
  if (policy_ == nullptr) return;
  const std::uint32_t typeId = TypeIdOf<SpokenTopicsComponent>();
  const std::uint32_t entityId = EntityIdOf(entity);
  // A pending API write takes precedence: nothing is added to the list while it waits.
  if (policy_->CanSetFromApiForEntity(typeId, entityId) && spoken._apiMask != 0) return;
  // Must come before TakeSpokenTopics, or pairs would be taken from the control with nowhere to
  // store them.
  if (!policy_->ShouldGameCopyToEcsForEntity(typeId, entityId)) return;
  // The control hands each pair over once: a list that cannot take them must not consume them.
  (void)spoken._topics.Count();
  // The buffer is a member, so its capacity is reused between updates; clearing it keeps earlier
  // pairs from being handled again.
  working_.clear();
  dialogue_.TakeSpokenTopics(working_);
  for (const Keel::Control::SpokenTopic& pair : working_) {
    const auto& list = spoken._topics;
    // Only the topic id is compared, so the first speaker stays: after topic 5 from speaker 1,
    // topic 5 from speaker 2 is dropped. The list is searched afresh for each pair, which also
    // catches repeats within one batch.
    if (std::any_of(list.begin(), list.end(), [&](const SpokenTopicEntry& e) { return e.TopicId == pair.TopicId; })) {
      continue;
    }
    spoken._topics.Add({pair.TopicId, pair.SpeakerRefId});
    MarkDirty(spoken._dirtyMask, 0);
    Keel::Core::Log(Keel::Core::kLogDefault, "[SpokenTopicsSync] Published topic 0x{:08X} said by ref 0x{:08X}",
                    pair.TopicId, pair.SpeakerRefId);
  }
}

DifficultySyncSystem::DifficultySyncSystem(const MappingPolicySlot& policy, Keel::Control::DifficultyControl& difficulty)
    : NativeQuerySystem(this), policy_(policy), difficulty_(difficulty) {}

// One way only: the tiers go to the control and are not read back. Both are passed together,
// whichever flavour of write is running.
void DifficultySyncSystem::Update(MetadataComponent*, DifficultyComponent* difficulty, EntityHandle entity) {
  if (policy_ == nullptr) return;
  RunEntityToGameOrder(*policy_, TypeIdOf<DifficultyComponent>(), EntityIdOf(entity), difficulty->_apiMask,
                       [&](ToGameFlavour) { difficulty_.SetSessionTiers(difficulty->_damageDealt, difficulty->_damageTaken); });
}

}  // namespace Hly::ECS::Systems
