/*
 * Turns queued topics into live engine dialogue forms and reports which of them were spoken.
 * ApplyTopics queues a topic with its conditions and responses; KsrTick builds the missing ones
 * during gameplay and records the ids of the new forms in topicState_. OnTopicSaid and
 * BuildResponses use those ids to get from an engine info back to its topic. lock_ guards the
 * containers these calls share and is released before the engine is called. After a save load the
 * recorded topics are put on the player again.
 */
#include "client/controls/DialogueControl.h"

#include <algorithm>
#include <cstring>

#include "client/controls/GameFlowControl.h"
#include "client/core/Log.h"
#include "client/engine/detours/LocalizationBypass.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;

const Game::GameFn<void*(std::uint64_t)> kDialogueAllocate{Offsets::GameAllocate};
const Game::GameFn<void(void*, std::uint64_t)> kDialogueFree{Offsets::GameFree};
const Game::GameFn<void*(void*, std::uint64_t)> kConstructTopic{Offsets::TopicFormConstruct};
const Game::GameFn<void*(void*, std::uint64_t)> kConstructTopicInfo{Offsets::TopicInfoFormConstruct};
const Game::GameFn<void(void*, const char*, std::uint64_t)> kDialogueSetString{Offsets::SetEngineString};
const Game::GameFn<bool(void*, std::uint32_t, void*, std::uint64_t)> kTopicAddInfo{Offsets::TopicAddInfo};
const Game::GameFn<void(void*, void*, std::uint64_t, std::uint64_t)> kPlayerAddTopic{Offsets::PlayerAddTopic};
const Game::GameFn<void*(void*)> kConstructResponse{Offsets::ResponseConstruct};
const Game::GameGlobal<void*> kDialoguePlayer{Offsets::PlayerCharacter};

// Bytes taken from the game's allocator for each object; they must cover all that the matching
// engine constructor writes.
constexpr std::size_t kTopicFormSize = 120;
constexpr std::size_t kTopicInfoSize = 104;
constexpr std::size_t kResponseSize = 40;
constexpr std::size_t kListNodeSize = 16;
constexpr std::size_t kDialogueFormFlags = 0x0C;
constexpr std::uint8_t kFormSetUp = 0x08;
constexpr std::size_t kTopicName = 0x38;
constexpr std::size_t kTopicQuestEntries = 0x50;
constexpr std::size_t kQuestEntryFlag = 0x30;
constexpr std::size_t kInfoConditions = 0x30;
constexpr std::size_t kPlayerKnownTopics = 0x890;
constexpr std::size_t kResponseText = 0x18;
constexpr std::uint8_t kFormParameter = 1;
// Marks a text for the localization bypass: the rest is shown as it stands.

std::uint8_t* DBytes(void* p) { return static_cast<std::uint8_t*>(p); }
template <typename T>
void DPut(void* object, std::size_t offset, T value) {
  std::memcpy(DBytes(object) + offset, &value, sizeof value);
}

// Clamps the stored length to the payload array, so a length of 200 over a 64-byte payload copies
// 64 bytes. The payload needs no terminator.
template <class S>
std::string StoredText(const S& text) {
  const std::size_t length = std::min<std::size_t>(text.length, sizeof text.payload);
  return std::string(reinterpret_cast<const char*>(text.payload), length);
}

void* NewZeroed(std::size_t size) {
  void* memory = kDialogueAllocate(size);
  if (memory != nullptr) std::memset(memory, 0, size);
  return memory;
}

// Changes only bit 0x08 and keeps the rest of the byte: 0x41 becomes 0x49 when `done` is true and
// goes back to 0x41 when it is false.
void SetUpFlag(void* form, bool done) {
  const auto flags = Game::Read<std::uint8_t>(form, kDialogueFormFlags);
  DPut<std::uint8_t>(form, kDialogueFormFlags,
                     static_cast<std::uint8_t>(done ? (flags | kFormSetUp) : (flags & ~kFormSetUp)));
}

// Takes the first node holding `topic` out of the player's known-topic list, whose head node lives
// inside the player.
void ForgetKnownTopic(void* player, void* topic) {
  void* head = DBytes(player) + kPlayerKnownTopics;
  if (Game::Read<void*>(head, 0) == topic) {
    void* second = Game::Read<void*>(head, 8);
    if (second == nullptr) {
      DPut<void*>(head, 0, nullptr);
    } else {
      // The head is part of the player and cannot be freed, so the second node's contents move
      // into it and the second node is freed instead. In the list A, B, C, removing A leaves the
      // head holding B with its link to C.
      DPut<void*>(head, 0, Game::Read<void*>(second, 0));
      DPut<void*>(head, 8, Game::Read<void*>(second, 8));
      kDialogueFree(second, kListNodeSize);
    }
    return;
  }
  for (void* node = head; Game::Read<void*>(node, 8) != nullptr; node = Game::Read<void*>(node, 8)) {
    void* next = Game::Read<void*>(node, 8);
    if (Game::Read<void*>(next, 0) == topic) {
      DPut<void*>(node, 8, Game::Read<void*>(next, 8));
      kDialogueFree(next, kListNodeSize);
      return;
    }
  }
}

}  // namespace

DialogueControl::DialogueControl(Core::KsrThreadGate& gate, Contract::QuestControl& quests,
                                 Contract::GameFlowControl& gameFlow)
    : quests_(quests), gameFlow_(gameFlow), loadFlag_(gameFlow.CreateLoadFlag()) {
  gameFlow.RegisterKsrSessionReset([this] { ResetSession(); });
  gate.AddRecurring(jobs_.Job([](DialogueControl& self) { self.KsrTick(); }));
}

void DialogueControl::ResetSession() {
  // Declared before the lock so that it is destroyed after the unlock, which keeps the freeing of
  // the old maps outside it. pendingTopics_ is left alone, so the next gameplay tick sets about
  // building those topics again.
  KsrEngineTopicState old;
  std::lock_guard lock(lock_);
  std::swap(old, topicState_);
}

void DialogueControl::ApplyTopics(const DialogueTopic& topic, const std::vector<Game::ConditionSpec>& conditions,
                                  const std::vector<DialogueResponse>& responses) {
  std::lock_guard lock(lock_);
  pendingTopics_.push_back(topic);
  responses_.insert(responses_.end(), responses.begin(), responses.end());
  conditionsByTopic_[topic.TopicId] = conditions;
}

void DialogueControl::TakeSpokenTopics(std::vector<SpokenTopic>& out) {
  std::lock_guard lock(lock_);
  out.insert(out.end(), spokenTopics_.begin(), spokenTopics_.end());
  // Emptying the list makes each recorded pair go out once and lets the same pair be recorded
  // again later.
  spokenTopics_.clear();
}

void DialogueControl::KsrTick() {
  if (!gameFlow_.IsInGameplay()) return;
  scratchTopics_.clear();
  {
    std::lock_guard lock(lock_);
    for (const DialogueTopic& topic : pendingTopics_) {
      // Queued topics stay queued; the record of built topics is what keeps them from being built
      // again on later ticks.
      if (topicState_.MaterializedTopics.count(topic.TopicId) == 0) scratchTopics_.push_back(topic);
    }
  }
  // Works on a copy without the lock, since KsrMaterializeTopic takes it itself.
  for (const DialogueTopic& topic : scratchTopics_) KsrMaterializeTopic(topic);
  if (TakeFlag(loadFlag_)) KsrReassertTopics();
}

// Returns false while the quest, or a form named by a condition, cannot be found. Nothing is
// recorded then, so KsrTick tries again on its next gameplay pass. These checks come before any
// allocation, so waiting creates no forms.
bool DialogueControl::KsrMaterializeTopic(const DialogueTopic& topic) {
  void* quest = quests_.FindQuest(topic.QuestId);
  if (quest == nullptr) return false;
  std::vector<Game::ConditionSpec> conditions;
  {
    std::lock_guard lock(lock_);
    auto found = conditionsByTopic_.find(topic.TopicId);
    if (found != conditionsByTopic_.end()) conditions = found->second;
  }
  for (const Game::ConditionSpec& condition : conditions) {
    if (condition.Kind == kFormParameter && Game::LookupForm(condition.Parameter) == nullptr) return false;
  }
  void* topicMemory = NewZeroed(kTopicFormSize);
  void* topicForm = topicMemory != nullptr ? kConstructTopic(topicMemory, 0) : nullptr;
  void* infoMemory = NewZeroed(kTopicInfoSize);
  void* info = infoMemory != nullptr ? kConstructTopicInfo(infoMemory, 0) : nullptr;
  if (topicForm == nullptr || info == nullptr) {
    Core::Log(Core::kLogWarning, "[DialogueControl] topic/info creation failed");
    return false;
  }
  const std::string displayName = Hooks::LocalizationBypassHook::MakeBypassText(StoredText(topic.Name));
  kDialogueSetString(DBytes(topicForm) + kTopicName, displayName.c_str(), 0);
  // Both forms are marked as not set up while the quest links and conditions are filled in, and as
  // set up only once that is done.
  SetUpFlag(topicForm, false);
  SetUpFlag(info, false);
  const auto questFormId = Game::FormIdOf(quest);
  const bool inserted = kTopicAddInfo(topicForm, questFormId, info, 0);
  // The first list node lies inside the topic form, hence an address here rather than a pointer
  // read from it. kTopicAddInfo was given only the quest's id, so the quest pointer is written
  // into the entries here.
  for (void* node = DBytes(topicForm) + kTopicQuestEntries; node != nullptr; node = Game::Read<void*>(node, 8)) {
    void* entry = Game::Read<void*>(node, 0);
    if (entry == nullptr) continue;
    DPut<void*>(entry, 0, quest);
    DPut<std::uint8_t>(entry, kQuestEntryFlag, 1);
  }
  const auto infoFormId = Game::FormIdOf(info);
  const auto topicFormId = Game::FormIdOf(topicForm);
  Game::ApplyConditions(DBytes(info) + kInfoConditions, quest, conditions, "DialogueControl", infoFormId);
  SetUpFlag(topicForm, true);
  SetUpFlag(info, true);
  {
    // Recorded before the player is given the topic, so OnTopicSaid and BuildResponses can already
    // resolve the info.
    std::lock_guard lock(lock_);
    topicState_.TopicOfInfo[infoFormId] = topic.TopicId;
    topicState_.TopicFormOfTopic[topic.TopicId] = topicFormId;
    topicState_.MaterializedTopics.insert(topic.TopicId);
  }
  if (void* player = *kDialoguePlayer) kPlayerAddTopic(player, topicForm, 1, 0);
  Core::Log(Core::kLogDefault,
            "[DialogueControl] Materialized topic: quest=0x{:08X} topic=0x{:08X} info=0x{:08X} inserted={}",
            questFormId, topicFormId, infoFormId, inserted);
  return true;
}

void DialogueControl::KsrReassertTopics() {
  void* player = *kDialoguePlayer;
  if (player == nullptr) return;
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(lock_);
    for (const auto& entry : topicState_.TopicFormOfTopic) ids.push_back(entry.second);
  }
  for (std::uint32_t id : ids) {
    void* form = Game::LookupForm(id);
    if (form == nullptr) continue;
    // Taken out first, so that the add that follows does not meet the old entry in the known-topic
    // list.
    ForgetKnownTopic(player, form);
    kPlayerAddTopic(player, form, 1, 0);
  }
  if (!ids.empty()) {
    Core::Log(Core::kLogDefault, "[DialogueControl] Re-asserted {} topic(s) on the player after a save load",
              ids.size());
  }
}

void DialogueControl::OnTopicSaid(std::uint32_t infoFormId, std::uint32_t speakerRefId) {
  std::lock_guard lock(lock_);
  auto found = topicState_.TopicOfInfo.find(infoFormId);
  // Infos that were not built here are none of this control's concern and are ignored.
  if (found == topicState_.TopicOfInfo.end()) return;
  const SpokenTopic pair{found->second, speakerRefId};
  // The same topic said twice by the same speaker before TakeSpokenTopics runs is reported once.
  if (std::find(spokenTopics_.begin(), spokenTopics_.end(), pair) != spokenTopics_.end()) return;
  spokenTopics_.push_back(pair);
  Core::Log(Core::kLogDefault, "[DialogueControl] Topic 0x{:08X} said by ref 0x{:08X}", pair.TopicId,
            pair.SpeakerRefId);
}

// False means the list was left untouched: it is null, the info was not built here, or its topic
// has no texts. Otherwise the responses are appended in the order in which they were received.
bool DialogueControl::BuildResponses(void* responseList, std::uint32_t infoFormId) {
  if (responseList == nullptr) return false;
  thread_local std::vector<std::string> texts;
  texts.clear();
  {
    std::lock_guard lock(lock_);
    auto found = topicState_.TopicOfInfo.find(infoFormId);
    if (found == topicState_.TopicOfInfo.end()) return false;
    for (const DialogueResponse& response : responses_) {
      if (response.TopicId == found->second) texts.push_back(Hooks::LocalizationBypassHook::MakeBypassText(StoredText(response.Text)));
    }
  }
  if (texts.empty()) return false;
  for (const std::string& text : texts) {
    void* response = NewZeroed(kResponseSize);
    if (response == nullptr) continue;
    kConstructResponse(response);
    kDialogueSetString(DBytes(response) + kResponseText, text.c_str(), 0);
    Game::AppendToGameList(responseList, response);
  }
  return true;
}

}  // namespace Keel::Control
