// The local player's replicated journal into the game through the quest control: full lists in,
// change requests out (a quest forwarded once; a stage, phase or compass target only when it differs
// from what was last sent). The first non-empty quest list after start-up or a session reset is
// applied silently.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "client/controls/QuestControl.h"
#include "client/ecs/Components.h"
#include "client/managed/SyncProtocol.h"
#include "native/native_list.hpp"

namespace Keel::Control::Contract {
class GameFlowControl;
}

namespace Hly::ECS {

struct QuestCompassTarget {
  std::uint32_t QuestId;
  Quenby::Native::Container::NativeString64 GateFlag;
  std::uint32_t RefId;
  float GateAtLeast;
  std::uint8_t Stage;
};
static_assert(sizeof(QuestCompassTarget) == 80 && offsetof(QuestCompassTarget, RefId) == 68 &&
              offsetof(QuestCompassTarget, Stage) == 76);

struct JournalComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  Quenby::Native::Container::NativeList<Keel::Control::QuestEntry> _quests;
  Quenby::Native::Container::NativeList<QuestCompassTarget> _compassTargets;
};
static_assert(sizeof(JournalComponent) == 56 && offsetof(JournalComponent, _quests) == 8);

}  // namespace Hly::ECS

namespace Hly::ECS::Systems {

class JournalSyncSystem final : public NativeQuerySystem<MetadataComponent, JournalComponent> {
 public:
  static constexpr const char* kName = "JournalSyncSystem";
  JournalSyncSystem(const MappingPolicySlot& policy, Keel::Control::QuestControl& quests,
                    Keel::Control::Contract::GameFlowControl& gameFlow);
  void Update(MetadataComponent* metadata, JournalComponent* journal, EntityHandle entity);

 private:
  struct Applied {
    std::uint8_t Stage;
    std::uint8_t Phase;
  };
  void ApplyQuestEntry(const Keel::Control::QuestEntry& entry, bool initial);
  void ApplyCompassTarget(const QuestCompassTarget& target);

  const MappingPolicySlot& policy_;
  Keel::Control::QuestControl& quests_;
  std::unordered_set<std::uint32_t> forwarded_;
  std::unordered_map<std::uint32_t, Applied> applied_;
  std::unordered_set<std::uint64_t> targets_;
  bool seeded_ = false;
  std::uint8_t* sessionReset_;
};

}  // namespace Hly::ECS::Systems
