// Fixed-size records held in component lists and dictionaries. Native lists of them are shared
// with the client plug-in, so the layouts (natural alignment, byte-packed network ids) are pinned.
// Wire forms write the fields in declaration order, unframed; enumeration values are not checked.
// Save forms (where a record has one) are a JSON object of the saved fields; ReadSave is handed the
// record's object, and fields read before a failure keep their new values.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "native/float_encoding.hpp"
#include "native/native_string.hpp"
#include "server/game/defs/form_id.hpp"
#include "server/game/defs/form_type.hpp"
#include "server/game/defs/network_form_id.hpp"
#include "server/game/defs/value_enums.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Values {

using Halyard::Vector3;
using Quenby::Native::Container::NativeString256;
using Quenby::Native::Container::NativeString64;

// Record equality treats two NaNs as the same value, so an unchanged NaN never counts as a change.
constexpr bool sameFloat(float a, float b) noexcept { return a == b || (a != a && b != b); }
// Component by component, so (1, NaN, 3) equals its own copy, where plain == on the floats would
// report a change. Zero and minus zero also count as equal.
constexpr bool sameVector(const Vector3& a, const Vector3& b) noexcept {
  return sameFloat(a.x, b.x) && sameFloat(a.y, b.y) && sameFloat(a.z, b.z);
}

// The two network ids are six bytes each without alignment, at offsets 45 and 51. They end at 57,
// and three bytes of tail padding bring the record to 60.
struct AiIntentEntry {
  // Numbers wrap, so compare them with AiIntentSequence::Reached and not with <. With 0 reached
  // and 65535 asked for, the 16-bit difference is 1, below 32768, so 65535 counts as reached.
  std::uint16_t Seq = 0;
  // Starts at 0, which is ExploreTravel and not None (-1); an entry meant to have no package must
  // set None itself.
  AiPackageType PackageType{};
  std::uint32_t TargetRefId = 0;
  Vector3 TargetPosition;
  std::uint32_t LocationRefId = 0;
  Vector3 LocationPosition;
  float Radius = 0;
  AiIntentFlags Flags{};
  NetworkId TargetEntity;    // not saved: network ids do not outlive a run
  NetworkId LocationEntity;  // not saved

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  void WriteSave(Core::JsonWriter& writer) const;
  void ReadSave(const Core::JsonElement& value);
  // Written out because a defaulted comparison would use plain == on the floats, and a NaN radius
  // would make the entry differ from itself forever. A new field has to be added here by hand, or
  // its changes go unnoticed.
  friend bool operator==(const AiIntentEntry& a, const AiIntentEntry& b) noexcept {
    return a.Seq == b.Seq && a.PackageType == b.PackageType && a.TargetRefId == b.TargetRefId &&
           sameVector(a.TargetPosition, b.TargetPosition) && a.LocationRefId == b.LocationRefId &&
           sameVector(a.LocationPosition, b.LocationPosition) && sameFloat(a.Radius, b.Radius) &&
           a.Flags == b.Flags && a.TargetEntity == b.TargetEntity && a.LocationEntity == b.LocationEntity;
  }
};

struct BaseContainerItem {
  FormId Form;
  std::int32_t Count = 0;
  FormType Kind{};

  BaseContainerItem() noexcept = default;
  BaseContainerItem(FormId form, std::int32_t count, FormType kind) noexcept : Form(form), Count(count), Kind(kind) {}

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  void WriteSave(Core::JsonWriter& writer) const;
  void ReadSave(const Core::JsonElement& value);
  // The defaulted comparison is enough here: no member is a float, and a new field joins it
  // without further work.
  friend bool operator==(const BaseContainerItem&, const BaseContainerItem&) noexcept = default;
};

// The text lies inside the record, so each copy of a response moves all 260 bytes, however short
// the text is.
struct DialogueResponse {
  std::uint32_t TopicId = 0;
  NativeString256 Text;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  friend bool operator==(const DialogueResponse&, const DialogueResponse&) noexcept = default;
};

// 4 + 4 + 64 + 4 + 1 + 1 make 78 bytes, rounded up to 80 by the alignment of the ids.
struct DialogueTopic {
  std::uint32_t TopicId = 0;
  std::uint32_t QuestId = 0;
  NativeString64 Name;
  std::uint32_t SpeakerBaseId = 0;
  std::uint8_t StageAtLeast = 0;
  std::uint8_t StageBelow = 0;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  friend bool operator==(const DialogueTopic&, const DialogueTopic&) noexcept = default;
};

struct InventoryEntry {
  // Health or charge of a stack without a value of its own.
  static constexpr float NoInstanceOverride = -1.0f;

  // Takes 12 bytes though 10 are used: 4 for the form id, 6 for the network id and 2 of padding,
  // which is why Count starts at 12.
  NetworkFormId FormId;
  std::int32_t Count = 0;
  std::uint8_t Worn = 0;
  // A default-constructed entry has 0 here and in Charge, which is a value of its own; the
  // three-argument constructor sets both to NoInstanceOverride instead.
  float Health = 0;
  float Charge = 0;

  InventoryEntry() noexcept = default;
  InventoryEntry(NetworkFormId formId, std::int32_t count, std::uint8_t worn) noexcept
      : FormId(formId), Count(count), Worn(worn), Health(NoInstanceOverride), Charge(NoInstanceOverride) {}

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  void WriteSave(Core::JsonWriter& writer) const;
  void ReadSave(const Core::JsonElement& value);
  friend bool operator==(const InventoryEntry& a, const InventoryEntry& b) noexcept {
    // The whole NetworkFormId takes part, so two stacks with the same form id but different
    // carrier entities are different entries.
    return a.FormId == b.FormId && a.Count == b.Count && a.Worn == b.Worn && sameFloat(a.Health, b.Health) &&
           sameFloat(a.Charge, b.Charge);
  }
};

struct ItemValue {
  std::int32_t Value = 0;
  std::uint8_t HasComputedValue = 0;  // 0 or 1

  ItemValue() noexcept = default;
  // The bool becomes exactly 1 or 0, so two values built from the same arguments compare equal.
  ItemValue(std::int32_t value, bool hasComputedValue) noexcept
      : Value(value), HasComputedValue(hasComputedValue ? 1 : 0) {}

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  void WriteSave(Core::JsonWriter& writer) const;
  void ReadSave(const Core::JsonElement& value);
  // The marker counts too: 5 with HasComputedValue set and 5 without it are unequal.
  friend bool operator==(const ItemValue&, const ItemValue&) noexcept = default;
};

// Level and Count share the first four bytes, so Form falls on offset 4 without padding.
struct LeveledListItem {
  std::uint16_t Level = 0;
  std::uint16_t Count = 0;
  FormId Form;
  FormType Kind{};

  LeveledListItem() noexcept = default;
  LeveledListItem(std::uint16_t level, std::uint16_t count, FormId form, FormType kind) noexcept
      : Level(level), Count(count), Form(form), Kind(kind) {}

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  void WriteSave(Core::JsonWriter& writer) const;
  void ReadSave(const Core::JsonElement& value);
  friend bool operator==(const LeveledListItem&, const LeveledListItem&) noexcept = default;
};

// The first four members are integers of one width, so exchanging two of them changes neither the
// size nor a checked offset; their order has to be kept by hand.
struct MagicEffectEntry {
  std::uint32_t EffectCode = 0;
  std::uint32_t Magnitude = 0;
  std::uint32_t Area = 0;
  std::uint32_t Duration = 0;
  // Starts at 0, which is Self.
  MagicEffectRange Range{};
  std::uint32_t ActorValueOrOther = 0;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  void WriteSave(Core::JsonWriter& writer) const;
  void ReadSave(const Core::JsonElement& value);
  friend bool operator==(const MagicEffectEntry&, const MagicEffectEntry&) noexcept = default;
};

struct QuestCompassTarget {
  std::uint32_t QuestId = 0;
  NativeString64 GateFlag;
  std::uint32_t RefId = 0;
  float GateAtLeast = 0;
  std::uint8_t Stage = 0;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  // Spelled out for the sake of GateAtLeast, whose NaN must equal itself; a member added to the
  // record must be added here as well.
  friend bool operator==(const QuestCompassTarget& a, const QuestCompassTarget& b) noexcept {
    return a.QuestId == b.QuestId && a.GateFlag == b.GateFlag && a.RefId == b.RefId &&
           sameFloat(a.GateAtLeast, b.GateAtLeast) && a.Stage == b.Stage;
  }
};

// 4 + 64 + 256 bytes and three single bytes make 327, so one byte of padding follows Audience. A
// default entry is in phase Active with audience World.
struct QuestEntry {
  std::uint32_t QuestId = 0;
  NativeString64 Name;
  NativeString256 StageText;
  std::uint8_t CurrentStage = 0;
  QuestPhase Phase{};
  AudienceKind Audience{};

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  void WriteSave(Core::JsonWriter& writer) const;
  void ReadSave(const Core::JsonElement& value);
  // Both strings take part, so a new stage text counts as a change even when the stage number
  // stays the same.
  friend bool operator==(const QuestEntry&, const QuestEntry&) noexcept = default;
};

// Two single bytes with alignment 1, so samples lie in a list back to back without padding.
struct SequencedSample {
  std::uint8_t Seq = 0;
  std::uint8_t Value = 0;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  friend bool operator==(const SequencedSample&, const SequencedSample&) noexcept = default;
};

struct SpokenTopicEntry {
  std::uint32_t TopicId = 0;
  std::uint32_t SpeakerRefId = 0;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  friend bool operator==(const SpokenTopicEntry&, const SpokenTopicEntry&) noexcept = default;
};

struct WorldFlagEntry {
  NativeString64 Name;
  float Value = 0;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  // Only Value needs the NaN rule; the name is compared first, so flags with different names are
  // unequal whatever their values.
  friend bool operator==(const WorldFlagEntry& a, const WorldFlagEntry& b) noexcept {
    return a.Name == b.Name && sameFloat(a.Value, b.Value);
  }
};

// Layouts shared with the client plug-in's native lists.
#define HLY_RECORD_LAYOUT(T, size, align)                                                         \
  static_assert(sizeof(T) == (size) && alignof(T) == (align) && std::is_trivially_copyable_v<T> && \
                std::is_standard_layout_v<T>)
// Each line pins size, alignment, plain byte copying and standard layout, the last of which also
// makes offsetof well defined below. When one fails after a field changed, the client plug-in's
// layout has to change along with the number here.
HLY_RECORD_LAYOUT(AiIntentEntry, 60, 4);
HLY_RECORD_LAYOUT(BaseContainerItem, 12, 4);
HLY_RECORD_LAYOUT(DialogueResponse, 260, 4);
HLY_RECORD_LAYOUT(DialogueTopic, 80, 4);
HLY_RECORD_LAYOUT(InventoryEntry, 28, 4);
HLY_RECORD_LAYOUT(ItemValue, 8, 4);
HLY_RECORD_LAYOUT(LeveledListItem, 12, 4);
HLY_RECORD_LAYOUT(MagicEffectEntry, 24, 4);
HLY_RECORD_LAYOUT(QuestCompassTarget, 80, 4);
HLY_RECORD_LAYOUT(QuestEntry, 328, 4);
HLY_RECORD_LAYOUT(SequencedSample, 2, 1);
HLY_RECORD_LAYOUT(SpokenTopicEntry, 8, 4);
HLY_RECORD_LAYOUT(WorldFlagEntry, 68, 4);
#undef HLY_RECORD_LAYOUT

// Offsets catch what the size cannot: exchanging TargetRefId and Radius would still give 60 bytes
// but fails here. They also fix the unaligned places of the two network ids.
static_assert(offsetof(AiIntentEntry, PackageType) == 4 && offsetof(AiIntentEntry, TargetRefId) == 8 &&
              offsetof(AiIntentEntry, TargetPosition) == 12 && offsetof(AiIntentEntry, LocationRefId) == 24 &&
              offsetof(AiIntentEntry, LocationPosition) == 28 && offsetof(AiIntentEntry, Radius) == 40 &&
              offsetof(AiIntentEntry, Flags) == 44 && offsetof(AiIntentEntry, TargetEntity) == 45 &&
              offsetof(AiIntentEntry, LocationEntity) == 51);
static_assert(offsetof(BaseContainerItem, Count) == 4 && offsetof(BaseContainerItem, Kind) == 8);
static_assert(offsetof(DialogueResponse, Text) == 4);
static_assert(offsetof(DialogueTopic, Name) == 8 && offsetof(DialogueTopic, SpeakerBaseId) == 72 &&
              offsetof(DialogueTopic, StageAtLeast) == 76 && offsetof(DialogueTopic, StageBelow) == 77);
// Worn is one byte, and three bytes of padding follow it before Health at 20.
static_assert(offsetof(InventoryEntry, Count) == 12 && offsetof(InventoryEntry, Worn) == 16 &&
              offsetof(InventoryEntry, Health) == 20 && offsetof(InventoryEntry, Charge) == 24);
static_assert(offsetof(ItemValue, HasComputedValue) == 4);
static_assert(offsetof(LeveledListItem, Count) == 2 && offsetof(LeveledListItem, Form) == 4 &&
              offsetof(LeveledListItem, Kind) == 8);
// Range at 16 follows four 4-byte members, so this also fails if one of them changes width.
static_assert(offsetof(MagicEffectEntry, Range) == 16 && offsetof(MagicEffectEntry, ActorValueOrOther) == 20);
static_assert(offsetof(QuestCompassTarget, GateFlag) == 4 && offsetof(QuestCompassTarget, RefId) == 68 &&
              offsetof(QuestCompassTarget, GateAtLeast) == 72 && offsetof(QuestCompassTarget, Stage) == 76);
// Phase and Audience are one byte each, so swapping them keeps the size at 328 and shows up only
// in these offsets.
static_assert(offsetof(QuestEntry, Name) == 4 && offsetof(QuestEntry, StageText) == 68 &&
              offsetof(QuestEntry, CurrentStage) == 324 && offsetof(QuestEntry, Phase) == 325 &&
              offsetof(QuestEntry, Audience) == 326);
// The name fills the first 64 bytes, so a change in the string type's size shows here as well as
// in the total of 68.
static_assert(offsetof(WorldFlagEntry, Value) == 64);

}  // namespace Halyard::Relay::Common::Corvale::ECS::Values
