/*
 * Converts the component records to and from their packet form, one field after another. The three
 * helpers take their types from the field they are given, so enumerations and strings need no
 * width or capacity named at the call. Each Deserialize has to mirror its Serialize exactly,
 * because nothing on the wire marks where a field begins. Values are assigned as they are read, so
 * a failure partway leaves a record that mixes new and old fields.
 */
#include "server/game/defs/value_records.hpp"

#include "server/core/byte_buffer.hpp"
#include "server/core/native_string_wire.hpp"
#include "server/replication/quantization.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Values {

namespace {

using Core::ByteReader;
using Core::ByteWriter;
using Quenby::Native::Container::NetSerializationExtensions;

// The width follows the enumeration: AiIntentFlags takes one byte, AiPackageType four, and its
// None, being -1, goes out as four 0xFF bytes. Changing an underlying type therefore changes the
// wire format.
template <typename E>
void putEnum(ByteWriter& w, E value) {
  w.put(static_cast<std::underlying_type_t<E>>(value));
}
// The width comes from the destination field, which matches putEnum as long as both are given the
// same member. A number without a name is stored as it is.
template <typename E>
void getEnum(ByteReader& r, E& value) {
  value = static_cast<E>(r.get<std::underlying_type_t<E>>());
}

// S is deduced from the field, so a 64 or a 256 string is decoded as its own type.
template <typename S>
void getString(ByteReader& r, S& value) {
  value = NetSerializationExtensions::Deserialize<S>(r);
}

}  // namespace

void AiIntentEntry::Serialize(ByteWriter& w) const {
  // Padding is not sent: PackageType follows at byte 2 of the record here, while in memory it sits
  // at offset 4.
  w.put(Seq);
  putEnum(w, PackageType);
  w.put(TargetRefId);
  Relay::Serialize(TargetPosition, w);
  w.put(LocationRefId);
  Relay::Serialize(LocationPosition, w);
  w.put(Radius);
  putEnum(w, Flags);
  TargetEntity.Serialize(w);
  LocationEntity.Serialize(w);
}

void AiIntentEntry::Deserialize(ByteReader& r) {
  Seq = r.get<std::uint16_t>();
  getEnum(r, PackageType);
  TargetRefId = r.get<std::uint32_t>();
  Relay::Deserialize(TargetPosition, r);
  LocationRefId = r.get<std::uint32_t>();
  Relay::Deserialize(LocationPosition, r);
  Radius = r.get<float>();
  getEnum(r, Flags);
  // The id is returned and then assigned, so if reading it fails the field keeps its old id.
  TargetEntity = NetworkId::Deserialize(r);
  LocationEntity = NetworkId::Deserialize(r);
}

void BaseContainerItem::Serialize(ByteWriter& w) const {
  Form.Serialize(w);
  w.put(Count);
  putEnum(w, Kind);
}

void BaseContainerItem::Deserialize(ByteReader& r) {
  Form.Deserialize(r);
  Count = r.get<std::int32_t>();
  getEnum(r, Kind);
}

void DialogueResponse::Serialize(ByteWriter& w) const {
  w.put(TopicId);
  NetSerializationExtensions::Serialize(Text, w);
}

void DialogueResponse::Deserialize(ByteReader& r) {
  TopicId = r.get<std::uint32_t>();
  getString(r, Text);
}

void DialogueTopic::Serialize(ByteWriter& w) const {
  w.put(TopicId);
  w.put(QuestId);
  NetSerializationExtensions::Serialize(Name, w);
  w.put(SpeakerBaseId);
  w.put(StageAtLeast);
  w.put(StageBelow);
}

void DialogueTopic::Deserialize(ByteReader& r) {
  TopicId = r.get<std::uint32_t>();
  QuestId = r.get<std::uint32_t>();
  getString(r, Name);
  SpeakerBaseId = r.get<std::uint32_t>();
  // The two stage bytes have the same width, so exchanging these reads would raise no error and
  // just swap the bounds.
  StageAtLeast = r.get<std::uint8_t>();
  StageBelow = r.get<std::uint8_t>();
}

void InventoryEntry::Serialize(ByteWriter& w) const {
  FormId.Serialize(w);
  w.put(Count);
  w.put(Worn);
  w.put(Health);
  w.put(Charge);
}

void InventoryEntry::Deserialize(ByteReader& r) {
  FormId.Deserialize(r);
  Count = r.get<std::int32_t>();
  // Kept as the raw byte, not reduced to 0 or 1, so a forwarded entry carries the number it came
  // with.
  Worn = r.get<std::uint8_t>();
  Health = r.get<float>();
  Charge = r.get<float>();
}

void ItemValue::Serialize(ByteWriter& w) const {
  w.put(Value);
  w.put(HasComputedValue);
}

void ItemValue::Deserialize(ByteReader& r) {
  Value = r.get<std::int32_t>();
  HasComputedValue = r.get<std::uint8_t>();
}

void LeveledListItem::Serialize(ByteWriter& w) const {
  w.put(Level);
  w.put(Count);
  Form.Serialize(w);
  putEnum(w, Kind);
}

void LeveledListItem::Deserialize(ByteReader& r) {
  Level = r.get<std::uint16_t>();
  Count = r.get<std::uint16_t>();
  Form.Deserialize(r);
  getEnum(r, Kind);
}

// Six fields of four bytes, Range included because its enumeration is an int32: 24 bytes, as many
// as in memory.
void MagicEffectEntry::Serialize(ByteWriter& w) const {
  w.put(EffectCode);
  w.put(Magnitude);
  w.put(Area);
  w.put(Duration);
  putEnum(w, Range);
  w.put(ActorValueOrOther);
}

void MagicEffectEntry::Deserialize(ByteReader& r) {
  EffectCode = r.get<std::uint32_t>();
  Magnitude = r.get<std::uint32_t>();
  Area = r.get<std::uint32_t>();
  Duration = r.get<std::uint32_t>();
  getEnum(r, Range);
  ActorValueOrOther = r.get<std::uint32_t>();
}

void QuestCompassTarget::Serialize(ByteWriter& w) const {
  w.put(QuestId);
  NetSerializationExtensions::Serialize(GateFlag, w);
  w.put(RefId);
  w.put(GateAtLeast);
  w.put(Stage);
}

void QuestCompassTarget::Deserialize(ByteReader& r) {
  QuestId = r.get<std::uint32_t>();
  getString(r, GateFlag);
  RefId = r.get<std::uint32_t>();
  GateAtLeast = r.get<float>();
  Stage = r.get<std::uint8_t>();
}

void QuestEntry::Serialize(ByteWriter& w) const {
  w.put(QuestId);
  NetSerializationExtensions::Serialize(Name, w);
  NetSerializationExtensions::Serialize(StageText, w);
  // The stage, the phase and the audience are one byte each and close the record after its two
  // strings.
  w.put(CurrentStage);
  putEnum(w, Phase);
  putEnum(w, Audience);
}

void QuestEntry::Deserialize(ByteReader& r) {
  QuestId = r.get<std::uint32_t>();
  getString(r, Name);
  getString(r, StageText);
  CurrentStage = r.get<std::uint8_t>();
  getEnum(r, Phase);
  getEnum(r, Audience);
}

void SequencedSample::Serialize(ByteWriter& w) const {
  w.put(Seq);
  w.put(Value);
}

void SequencedSample::Deserialize(ByteReader& r) {
  Seq = r.get<std::uint8_t>();
  Value = r.get<std::uint8_t>();
}

// Both ids are 32 bits wide, so their order is the one thing that tells the topic from the
// speaker.
void SpokenTopicEntry::Serialize(ByteWriter& w) const {
  w.put(TopicId);
  w.put(SpeakerRefId);
}

void SpokenTopicEntry::Deserialize(ByteReader& r) {
  TopicId = r.get<std::uint32_t>();
  SpeakerRefId = r.get<std::uint32_t>();
}

void WorldFlagEntry::Serialize(ByteWriter& w) const {
  NetSerializationExtensions::Serialize(Name, w);
  w.put(Value);
}

void WorldFlagEntry::Deserialize(ByteReader& r) {
  // The name is replaced before the value is read, so a packet that ends between them leaves the
  // new name with the old value.
  getString(r, Name);
  Value = r.get<float>();
}

}  // namespace Halyard::Relay::Common::Corvale::ECS::Values
