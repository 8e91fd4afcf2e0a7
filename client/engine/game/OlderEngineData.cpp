/*
 * Edits the older engine's structures in place, through raw byte offsets and calls into the game's
 * own functions. New records come from the game's allocator, are filled field by field and are
 * then handed to the caller or linked into a game list. ApplyConditions shows the full path: it
 * resolves each spec's parameter, builds a zeroed record, and appends it with AppendToGameList.
 * The position code instead pushes one set of coordinates through several engine objects in turn,
 * and CastingTagForHand picks an animation by tag.
 */
#include "client/engine/game/OlderEngineData.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ue/UnrealValues.h"
#include "hly/text.h"

namespace Keel::Game {

namespace {

using Core::kLogDefault;
using Core::kLogError;
using Core::Log;

constexpr std::uint8_t kDurability = 0x2B;
constexpr std::uint8_t kCharge = 0x2E;
constexpr std::uint8_t kInventoryChanges = 0x1A;
constexpr std::size_t kRefExtraList = 0x90;
constexpr std::size_t kFormType = 0x08;
constexpr std::uint8_t kTypeWithOwnName = 28;

const GameFn<void*(std::uint64_t)> kAllocate{Offsets::GameAllocate};
const GameFn<void*(void*)> kConstructExtraList{Offsets::ConstructExtraList};
const GameFn<void(void*, float)> kSetDurability{Offsets::SetDurabilityExtra};
const GameFn<void(void*, float)> kSetCharge{Offsets::SetChargeExtra};
const GameFn<void(void*, std::uint8_t)> kRemoveExtra{Offsets::RemoveExtra};
const GameFn<void*(void*)> kBaseContainer{Offsets::BaseContainer};
const GameFn<std::int32_t(void*, void*)> kCountInContainer{Offsets::CountInBaseContainer};
const GameFn<std::int16_t(void*)> kStackCount{Offsets::ExtraListStackCount};
const GameFn<void(void*, void*, float, float, float)> kMoveToAnchor{Offsets::MoveRefToAnchor};
const GameFn<void(void*, const float*)> kSetPosition{Offsets::SetRefPosition};
const GameFn<void(void*, const char*, std::uint64_t, const float*, const float*, const float*, const float*, const float*,
                  const float*, const float*, const std::int32_t*)>
    kRunScriptCommand{Offsets::RunScriptCommand};
const GameFn<void*(void*)> kCharacterController{Offsets::CharacterController};
const GameFn<std::uint32_t(void*)> kControllerState{Offsets::ControllerState};
const GameFn<void(void*, const float*)> kSetControllerPosition{Offsets::SetControllerPosition};
const GameFn<void(void*, std::int32_t)> kUpdateNode{Offsets::UpdateSceneNode};
const GameFn<void(void*, float, std::int32_t)> kUpdateNodeWorld{Offsets::UpdateSceneNodeWorld};

// Walks the singly linked list whose first node hangs at kRefExtraList: the type byte sits at
// +0x08, the next node at +0x10 and the payload pointer at +0x18. The first node of the type wins;
// null means none was found, or that its payload is null.
void* FindExtra(void* reference, std::uint8_t type) {
  for (void* node = Game::Read<void*>(reference, kRefExtraList); node != nullptr; node = Game::Read<void*>(node, 0x10)) {
    if (Game::Read<std::uint8_t>(node, 0x08) == type) return Game::Read<void*>(node, 0x18);
  }
  return nullptr;
}

}  // namespace

void* CreateExtraDataList(float durability, float charge) {
  // Nothing to store is a normal outcome and returns null without a log line; a null after the
  // error below means the allocation or construction failed. The comparison is exact, so just -1.0
  // itself counts as none.
  if (durability == -1.0f && charge == -1.0f) return nullptr;
  void* memory = kAllocate(32);
  void* list = memory != nullptr ? kConstructExtraList(memory) : nullptr;
  if (list == nullptr) {
    Log(kLogError, "Failed to create an extra data list.");
    return nullptr;
  }
  if (durability != -1.0f) kSetDurability(list, durability);
  if (charge != -1.0f) kSetCharge(list, charge);
  return list;
}

void ApplyExtraDataChanges(void* list, const DroppedItemExtra& before, const DroppedItemExtra& after) {
  // Each value is touched only if it changed. Going from {50, -1} to {-1, 10} removes the
  // durability entry and sets the charge to 10, while equal values leave the list as it is.
  if (after.Durability != before.Durability) {
    if (after.Durability == -1.0f) {
      kRemoveExtra(list, kDurability);
    } else {
      kSetDurability(list, after.Durability);
    }
  }
  if (after.Charge != before.Charge) {
    if (after.Charge == -1.0f) {
      kRemoveExtra(list, kCharge);
    } else {
      kSetCharge(list, after.Charge);
    }
  }
}

void* KsrGetBaseContainer(void* reference) { return kBaseContainer(reference); }
std::int32_t KsrCountInBaseContainer(void* container, void* form) { return kCountInContainer(container, form); }

bool AdjustContainerChangeCount(void* reference, void* form, std::int32_t delta) {
  if (delta == 0 || reference == nullptr) return false;
  // Actors are refused; the rest of the method handles references that are not actors.
  if (CastForm(reference, Offsets::ReferenceTypeDescriptor, Offsets::ActorTypeDescriptor) != nullptr) return false;
  void* container = kBaseContainer(reference);
  if (container == nullptr) return false;
  const std::int32_t base = kCountInContainer(container, form);
  // Only a negative base count goes on, because the floor worked out below is built from it.
  if (base >= 0) return false;
  void* changes = FindExtra(reference, kInventoryChanges);
  void* entry = nullptr;
  // The payload starts with the first node of a list of {entry, next}. An entry holds its extra
  // lists at +0x00, its count at +0x08 and its form at +0x10, and the loop stops at the first
  // entry for this form.
  for (void* node = changes != nullptr ? Game::Read<void*>(changes, 0) : nullptr; node != nullptr && entry == nullptr;
       node = Game::Read<void*>(node, 0x08)) {
    void* candidate = Game::Read<void*>(node, 0x00);
    if (candidate != nullptr && Game::Read<void*>(candidate, 0x10) == form) entry = candidate;
  }
  if (entry == nullptr) return false;
  std::int32_t stacks = 0;
  for (void* node = Game::Read<void*>(entry, 0x00); node != nullptr; node = Game::Read<void*>(node, 0x08)) {
    void* list = Game::Read<void*>(node, 0x00);
    if (list == nullptr) continue;
    const std::int16_t n = kStackCount(list);
    stacks += n > 0 ? n : 0;
  }
  // The entry's count is not taken below this floor. With a base of -5 and stacks adding up to 2
  // the floor is -3, so a count of -1 with a delta of -4 is stored as -3 rather than -5.
  const std::int32_t floor = stacks + base;
  const std::int32_t count = Game::Read<std::int32_t>(entry, 0x08);
  // A decrease at or under the floor changes nothing and reports false, so true means the count
  // was written.
  if (delta < 0 && count <= floor) return false;
  Field<std::int32_t>{0x08}.Write(entry, count + delta > floor ? count + delta : floor);
  return true;
}

void AppendToGameList(void* head, void* element) {
  if (head == nullptr || element == nullptr) return;
  void* last = head;
  while (Game::Read<void*>(last, 0x08) != nullptr) last = Game::Read<void*>(last, 0x08);
  // An empty list is a head node with null data, so the first element goes into the head itself
  // and needs no allocation.
  if (Game::Read<void*>(last, 0x00) == nullptr) {
    Field<void*>{0x00}.Write(last, element);
    return;
  }
  void* node = kAllocate(16);
  if (node == nullptr) return;
  Field<void*>{0x00}.Write(node, element);
  // The new node gets its data and null end before it is linked, so the list stays terminated at
  // each step.
  Field<void*>{0x08}.Write(node, nullptr);
  Field<void*>{0x08}.Write(last, node);
}

// The values follow the field order: function, comparison, value, kind, parameter, flag name. The
// kind decides how ApplyConditions reads the parameter.
ConditionSpec ConditionSpec::ForForm(std::uint32_t formId) { return {72, 0, 1.0f, 1, formId, {}}; }
ConditionSpec ConditionSpec::ForSubject(std::uint8_t comparison, std::uint8_t value) {
  return {58, comparison, static_cast<float>(value), 3, 0, {}};
}
// Kind 4 is a placeholder that ApplyConditions rejects, so the caller has to replace it with a
// resolved kind first.
ConditionSpec ConditionSpec::ForFlag(std::string name, float value) { return {74, 3, value, 4, 0, std::move(name)}; }

namespace {
void* NewCondition() {
  void* record = kAllocate(48);
  // FillCondition writes just some of the 48 bytes; clearing the record gives the others a defined
  // zero.
  if (record != nullptr) std::memset(record, 0, 48);
  return record;
}
void FillCondition(void* record, std::uint8_t comparison, float value, std::uint16_t function, void* form,
                   std::int32_t integer) {
  // The comparison occupies the top three bits of the first byte, so 3 is stored as 0x60 and the
  // low five bits stay clear. Values above 7 would lose their upper bits.
  Field<std::uint8_t>{0x00}.Write(record, static_cast<std::uint8_t>(comparison << 5));
  Field<float>{0x08}.Write(record, value);
  Field<std::uint16_t>{0x10}.Write(record, function);
  Field<void*>{0x18}.Write(record, form);
  Field<std::int32_t>{0x20}.Write(record, integer);
}
}  // namespace

// Builds the same record that ApplyConditions makes from ForSubject(0, value), but leaves it
// unlinked for the caller to append. The subject is stored as given, without a null check.
void* AllocateCondition(void* subject, std::uint8_t value) {
  void* record = NewCondition();
  if (record == nullptr) {
    Log(kLogError, "[Condition] Allocation failed for function 0x{:X}", 0x3A);
    return nullptr;
  }
  FillCondition(record, 0, static_cast<float>(value), 58, subject, 0);
  return record;
}

bool ApplyConditions(void* head, void* subject, const std::vector<ConditionSpec>& specs, const std::string& tag,
                     std::uint32_t refId) {
  const std::string wideTag = hly::U8(hly::WidenBytes(tag));
  // Records are linked one at a time, so when a later spec fails and the result is false, those
  // appended before it remain in the list. An empty vector succeeds with a count of 0.
  for (const ConditionSpec& spec : specs) {
    void* form = nullptr;
    std::int32_t integer = 0;
    switch (spec.Kind) {
      case 1:
      case 3:
        // Kinds 1 and 3 both end in a form pointer, one looked up by id and one passed in, and
        // share the null check below.
        form = spec.Kind == 1 ? LookupForm(spec.Parameter) : subject;
        if (form == nullptr) {
          Log(kLogError, "[{}] Condition 0x{:X} param 0x{:08X} unresolved on 0x{:08X}", wideTag, spec.Function,
              spec.Parameter, refId);
          return false;
        }
        break;
      case 2:
        integer = static_cast<std::int32_t>(spec.Parameter);
        break;
      case 4:
        Log(kLogError, "[{}] Condition on flag '{}' was never resolved to a global on 0x{:08X}", wideTag,
            hly::U8(hly::WidenBytes(spec.FlagName)), refId);
        return false;
      default:
        break;
    }
    void* record = NewCondition();
    if (record == nullptr) {
      Log(kLogError, "[Condition] Allocation failed for function 0x{:X}", spec.Function);
      Log(kLogError, "[{}] Condition 0x{:X} allocation failed on 0x{:08X}", wideTag, spec.Function, refId);
      return false;
    }
    FillCondition(record, spec.Comparison, spec.Value, spec.Function, form, integer);
    AppendToGameList(head, record);
  }
  Log(kLogDefault, "[{}] Applied {} condition(s) to 0x{:08X}", wideTag, specs.size(), refId);
  return true;
}

void KsrMoveRefToAnchor(void* reference, void* anchor, const float* position) {
  kMoveToAnchor(reference, anchor, position[0], position[1], position[2]);
}

// Moves a reference in all the places that hold its position: the reference, the script command if
// allowed, the character controller for actors, and the scene node if there is one. The position
// must point to three floats.
void Pair_Set_Position_From_Script(void* reference, const float* position) {
  kSetPosition(reference, position);
  // The reference's interface at +0x38: its first virtual tells whether a script may move it.
  void* scriptable = static_cast<std::uint8_t*>(reference) + 0x38;
  // The call goes through the interface's own virtual table, so the adjusted pointer, not the
  // reference, is passed as the object.
  if (VCall<bool>(scriptable, 0)) {
    static const float kZero = 0.0f, kOne = 1.0f;
    static const std::int32_t kTwentyTwo = 22;
    // The command takes its arguments by address, which is why even the constants need storage.
    kRunScriptCommand(reference, "Pair_Set_Position_From_Script", Core::g_GameBase + Offsets::ScriptCommandFunction,
                      &position[0], &position[1], &position[2], &kZero, &kZero, &kZero, &kOne, &kTwentyTwo);
  }
  if (CastForm(reference, Offsets::ReferenceTypeDescriptor, Offsets::ActorTypeDescriptor) != nullptr) {
    void* controller = kCharacterController(reference);
    if (controller != nullptr && kControllerState(static_cast<std::uint8_t*>(controller) + 0x280) != 4) {
      // The controller works at one seventh of the reference's scale: a coordinate of 700 becomes
      // 100.
      const float scaled[4] = {position[0] * 0.14285715f, position[1] * 0.14285715f, position[2] * 0.14285715f, 0.0f};
      kSetControllerPosition(controller, scaled);
    }
  }
  void* node = VCall<void*>(reference, 91);
  if (node != nullptr) {
    // The coordinates are written before the two update calls, so that those run on the new
    // position.
    Field<float>{0x74}.Write(node, position[0]);
    Field<float>{0x78}.Write(node, position[1]);
    Field<float>{0x7C}.Write(node, position[2]);
    kUpdateNode(node, 1);
    kUpdateNodeWorld(node, 0.0f, 0);
  }
}

void* GetFormNameComponent(void* form) {
  if (form == nullptr) return nullptr;
  void* named = form;
  if (void* reference = CastForm(form, Offsets::FormTypeDescriptor, Offsets::ReferenceTypeDescriptor)) {
    void* base = BaseFormOf(reference);
    // A reference normally takes its name from its base form. If the base is missing or of this
    // one type, the reference itself is kept and cast instead.
    if (base != nullptr && Game::Read<std::uint8_t>(base, kFormType) != kTypeWithOwnName) named = base;
  }
  return CastForm(named, Offsets::FormTypeDescriptor, Offsets::NameComponentDescriptor);
}

RC::Unreal::UObject* CastingTagForHand(const void* animationSet, const Brig::Unreal::FGameplayTagContainer& tags,
                                       bool multi) {
  static const RC::CharType* const kTags[6] = {HLY_W("Actor.Action.Casting.Touch.Left"),  HLY_W("Actor.Action.Casting.Touch.Right"),
                                           HLY_W("Actor.Action.Casting.Self.Left"),   HLY_W("Actor.Action.Casting.Self.Right"),
                                           HLY_W("Actor.Action.Casting.Target.Left"), HLY_W("Actor.Action.Casting.Target.Right")};
  static RC::Unreal::FName names[6];
  static std::once_flag once;
  std::call_once(once, [] {
    // Added, not found: a name looked up before the game registered its tag would stay None here.
    for (int i = 0; i < 6; ++i) names[i] = RC::Unreal::FName(kTags[i], RC::Unreal::FNAME_Add);
  });
  if (animationSet == nullptr) return nullptr;
  // The first tag held decides, even if its slot turns out to be empty; later tags are not tried
  // as a fallback.
  for (int i = 0; i < 6; ++i) {
    if (!tags.HasTag(names[i])) continue;
    if (!multi) return Game::Read<RC::Unreal::UObject*>(animationSet, 8 * i);
    auto* data = Game::Read<RC::Unreal::UObject**>(animationSet, 16 * i);
    // For index 3 a multi set has its data pointer at byte 48 and its count at 56, where a single
    // set has the object pointer at 24. Only the first element of an array is used.
    const std::int32_t count = Game::Read<std::int32_t>(animationSet, 16 * i + 8);
    return count >= 1 && data != nullptr ? data[0] : nullptr;
  }
  return nullptr;
}

}  // namespace Keel::Game
