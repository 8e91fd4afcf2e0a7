// The player's replicated dialogue into the game and the topics heard in the game back out: each
// topic goes to the dialogue control once, with its lines and the conditions derived from it, as
// soon as one of its lines is present; heard topics are appended to the player's spoken list once
// each. Also the world's difficulty tiers into the difficulty control.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "client/controls/DialogueControl.h"
#include "client/ecs/Components.h"
#include "client/managed/SyncProtocol.h"
#include "native/native_list.hpp"

namespace Keel::Control {
class DifficultyControl;
}

namespace Hly::ECS {

struct DialogueComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  Quenby::Native::Container::NativeList<Keel::Control::DialogueTopic> _topics;
  Quenby::Native::Container::NativeList<Keel::Control::DialogueResponse> _responses;
};
static_assert(sizeof(DialogueComponent) == 56 && offsetof(DialogueComponent, _topics) == 8 &&
              offsetof(DialogueComponent, _responses) == 32);

struct SpokenTopicEntry {
  std::uint32_t TopicId;
  std::uint32_t SpeakerRefId;
};
static_assert(sizeof(SpokenTopicEntry) == 8);

// Dirty bit 0x01: the topic list.
struct SpokenTopicsComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  Quenby::Native::Container::NativeList<SpokenTopicEntry> _topics;
};
static_assert(sizeof(SpokenTopicsComponent) == 32 && offsetof(SpokenTopicsComponent, _topics) == 8);

// Tiers: 0 unset, 1 novice ... 6 master.
struct DifficultyComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::uint8_t _damageDealt;
  std::uint8_t _damageTaken;
};
static_assert(sizeof(DifficultyComponent) == 4);

}  // namespace Hly::ECS

namespace Hly::ECS::Systems {

class DialogueSyncSystem final : public NativeQuerySystem<MetadataComponent, DialogueComponent> {
 public:
  static constexpr const char* kName = "DialogueSyncSystem";
  DialogueSyncSystem(const MappingPolicySlot& policy, Keel::Control::DialogueControl& dialogue);
  void Update(MetadataComponent* metadata, DialogueComponent* dialogue, EntityHandle entity);
  void UpdateEntity(DialogueComponent& dialogue, EntityHandle entity);
  void ApplyTopic(const Keel::Control::DialogueTopic& topic, const DialogueComponent& dialogue);
  // The game conditions a topic's info gets: speaker, then stage at least, then stage below.
  static std::vector<Keel::Game::ConditionSpec> ConditionsOf(const Keel::Control::DialogueTopic& topic);

 private:
  const MappingPolicySlot& policy_;
  Keel::Control::DialogueControl& dialogue_;
  // Lives as long as the system: re-creating topics after a load is the control's own work.
  std::unordered_set<std::uint32_t> appliedTopics_;
};

class SpokenTopicsSyncSystem final : public NativeQuerySystem<MetadataComponent, SpokenTopicsComponent> {
 public:
  static constexpr const char* kName = "SpokenTopicsSyncSystem";
  SpokenTopicsSyncSystem(const MappingPolicySlot& policy, Keel::Control::DialogueControl& dialogue);
  void Update(MetadataComponent* metadata, SpokenTopicsComponent* spoken, EntityHandle entity);
  void UpdateEntity(SpokenTopicsComponent& spoken, EntityHandle entity);

 private:
  const MappingPolicySlot& policy_;
  Keel::Control::DialogueControl& dialogue_;
  std::vector<Keel::Control::SpokenTopic> working_;
};

class DifficultySyncSystem final : public NativeQuerySystem<MetadataComponent, DifficultyComponent> {
 public:
  static constexpr const char* kName = "DifficultySyncSystem";
  DifficultySyncSystem(const MappingPolicySlot& policy, Keel::Control::DifficultyControl& difficulty);
  void Update(MetadataComponent* metadata, DifficultyComponent* difficulty, EntityHandle entity);

 private:
  const MappingPolicySlot& policy_;
  Keel::Control::DifficultyControl& difficulty_;
};

}  // namespace Hly::ECS::Systems
