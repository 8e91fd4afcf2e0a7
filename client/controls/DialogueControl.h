// Makes the shared world's dialogue topics exist in the older engine: one topic form and one topic
// info per replicated topic, attached to the quest the quest control created, conditioned, and known
// to the player. Supplies the response lines the game asks for, and records which of these topics
// the local player heard and from whom. Topics arrive on the game thread; one recurring KSR job
// creates them, anew after every load, and re-asserts them on the player after each area join.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"
#include "client/engine/game/OlderEngineData.h"
#include "native/native_string.hpp"

namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

// One replicated topic and one of its lines, byte for byte as the managed client holds them.
struct DialogueTopic {
  std::uint32_t TopicId = 0;
  std::uint32_t QuestId = 0;
  Quenby::Native::Container::NativeString64 Name;
  std::uint32_t SpeakerBaseId = 0;
  std::uint8_t StageAtLeast = 0;
  std::uint8_t StageBelow = 0;
};
static_assert(sizeof(DialogueTopic) == 80 && offsetof(DialogueTopic, SpeakerBaseId) == 72 &&
              offsetof(DialogueTopic, StageBelow) == 77);

struct DialogueResponse {
  std::uint32_t TopicId = 0;
  Quenby::Native::Container::NativeString256 Text;
};
static_assert(sizeof(DialogueResponse) == 260);

// A topic heard by the local player: the topic and the reference that said it (0: none).
struct SpokenTopic {
  std::uint32_t TopicId = 0;
  std::uint32_t SpeakerRefId = 0;
  friend bool operator==(const SpokenTopic&, const SpokenTopic&) = default;
};

class DialogueControl final : public Contract::DialogueControl {
 public:
  struct KsrEngineTopicState {
    std::unordered_set<std::uint32_t> MaterializedTopics;
    std::unordered_map<std::uint32_t, std::uint32_t> TopicOfInfo;       // info form id -> topic id
    std::unordered_map<std::uint32_t, std::uint32_t> TopicFormOfTopic;  // topic id -> topic form id
  };

  DialogueControl(Core::KsrThreadGate& gate, Contract::QuestControl& quests, Contract::GameFlowControl& gameFlow);
  DialogueControl(const DialogueControl&) = delete;
  DialogueControl& operator=(const DialogueControl&) = delete;

  // Game thread.
  void ApplyTopics(const DialogueTopic& topic, const std::vector<Game::ConditionSpec>& conditions,
                   const std::vector<DialogueResponse>& responses);
  void TakeSpokenTopics(std::vector<SpokenTopic>& out);

  // KSR thread (the dialogue hooks).
  void OnTopicSaid(std::uint32_t infoFormId, std::uint32_t speakerRefId) override;
  bool BuildResponses(void* responseList, std::uint32_t infoFormId) override;

  // KSR thread (the recurring job).
  bool KsrMaterializeTopic(const DialogueTopic& topic);
  void KsrReassertTopics();
  void KsrTick();

 private:
  void ResetSession();

  Contract::QuestControl& quests_;
  Contract::GameFlowControl& gameFlow_;
  std::mutex lock_;
  std::vector<DialogueTopic> pendingTopics_;
  std::vector<DialogueResponse> responses_;
  std::unordered_map<std::uint32_t, std::vector<Game::ConditionSpec>> conditionsByTopic_;
  // This session's engine state. Replaced under lock_ at a session reset: the response and
  // topic-said hooks read it on the KSR thread, which a paused gate does not stop.
  KsrEngineTopicState topicState_;
  std::vector<SpokenTopic> spokenTopics_;
  std::uint8_t* loadFlag_;
  std::vector<DialogueTopic> scratchTopics_;
  Core::GateJobOwner<DialogueControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
