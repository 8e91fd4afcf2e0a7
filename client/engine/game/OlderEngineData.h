// Reads and writes of the older engine's own data: extra data lists, inventory changes, condition
// lists, reference positions, name components, and the casting animation for a hand. Everything
// that touches the older engine's data runs on the KSR thread; the ConditionSpec builders anywhere;
// CastingTagForHand on the game thread.
#pragma once

#include <Unreal/UObject.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Brig::Unreal {
struct FGameplayTagContainer;
}

namespace Keel::Game {

// The dropped-item extra values; -1.0 means none.
struct DroppedItemExtra {
  float Durability = -1.0f;
  float Charge = -1.0f;
};

void* CreateExtraDataList(float durability, float charge);
void ApplyExtraDataChanges(void* list, const DroppedItemExtra& before, const DroppedItemExtra& after);
void* KsrGetBaseContainer(void* reference);
std::int32_t KsrCountInBaseContainer(void* container, void* form);
bool AdjustContainerChangeCount(void* reference, void* form, std::int32_t delta);
// Appends to one of the game's singly linked lists {data, next} whose head node the owner holds.
void AppendToGameList(void* head, void* element);

struct ConditionSpec {
  std::uint16_t Function = 0;
  std::uint8_t Comparison = 0;
  float Value = 0;
  std::uint8_t Kind = 0;  // 1 form by id, 2 integer, 3 the subject, 4 a named flag
  std::uint32_t Parameter = 0;
  std::string FlagName;

  static ConditionSpec ForForm(std::uint32_t formId);
  static ConditionSpec ForSubject(std::uint8_t comparison, std::uint8_t value);
  static ConditionSpec ForFlag(std::string name, float value);
};

void* AllocateCondition(void* subject, std::uint8_t value);
bool ApplyConditions(void* head, void* subject, const std::vector<ConditionSpec>& specs, const std::string& tag,
                     std::uint32_t refId);
void KsrMoveRefToAnchor(void* reference, void* anchor, const float* position);
void Pair_Set_Position_From_Script(void* reference, const float* position);
void* GetFormNameComponent(void* form);

// The animation of the first casting tag (touch, self, target; left before right) the container
// holds, from a single (six object pointers) or a multi (six {data, count} arrays) animation set.
RC::Unreal::UObject* CastingTagForHand(const void* animationSet, const Brig::Unreal::FGameplayTagContainer& tags,
                                       bool multi);

}  // namespace Keel::Game
