// Save forms of the value records.
#include <cstdint>
#include <string_view>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/game/defs/value_records.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Values {

namespace {

using Core::JsonElement;
using Core::JsonWriter;

// Writes the vector as a named member, so the caller must have an object open. readVector gets the
// nested object itself, already looked up under that name.
void writeVector(JsonWriter& w, std::string_view name, const Vector3& v) {
  w.writeStartObject(name);
  w.writeNumber("x", v.x);
  w.writeNumber("y", v.y);
  w.writeNumber("z", v.z);
  w.writeEndObject();
}

// x, y and z are looked up with getProperty and none is optional. A missing vector is handled one
// level up by ifPresent, but a vector that is there must be whole.
void readVector(const JsonElement& e, Vector3& v) {
  v.x = e.getProperty("x").getSingle();
  v.y = e.getProperty("y").getSingle();
  v.z = e.getProperty("z").getSingle();
}

template <typename S>
void writeText(JsonWriter& w, std::string_view name, const S& text) {
  w.writeStartObject(name);
  // The flag is stored beside the text because readText passes it back to the constructor, which
  // needs it to choose the form again.
  w.writeBoolean("wide", text.isUtf16());
  w.writeString("value", text.ToManaged());
  w.writeEndObject();
}

// Both members are required; a null "value" is the empty text. The text is held in the form that
// "wide" names, so a save keeps the string's form.
template <typename S>
void readText(const JsonElement& e, S& text) {
  const bool wide = e.getProperty("wide").getBoolean();
  const JsonElement value = e.getProperty("value");
  // Null is tested before getString is called. A null value still goes through the constructor
  // with the stored flag, so an empty text also gets its form from "wide".
  text = S(value.isNull() ? std::string_view() : value.getString(), wide);
}

// Optional members: a missing one leaves the field as it is.
template <typename F>
void ifPresent(const JsonElement& obj, std::string_view name, F&& read) {
  // The callback runs here, before the function returns, so the callers' lambdas may capture their
  // record and its fields by reference.
  if (auto member = obj.tryGetProperty(name)) read(*member);
}

}  // namespace

// Opens an object without a name, so the caller must be at a place where a value is expected, such
// as an array element or just after a property name. The member names are the contract with
// ReadSave: after a rename on one side, the field silently keeps its old value on reading.
void AiIntentEntry::WriteSave(JsonWriter& w) const {
  w.writeStartObject();
  w.writeNumber("Seq", Seq);
  w.writeNumber("PackageType", static_cast<std::int32_t>(PackageType));
  w.writeNumber("TargetRefId", TargetRefId);
  writeVector(w, "TargetPosition", TargetPosition);
  w.writeNumber("LocationRefId", LocationRefId);
  writeVector(w, "LocationPosition", LocationPosition);
  w.writeNumber("Radius", Radius);
  w.writeNumber("Flags", static_cast<std::uint8_t>(Flags));
  w.writeEndObject();
}

// Updates the record in place instead of resetting it. An object holding just "Radius" changes
// Radius and leaves the other seven fields alone, so a caller that wants defaults must start from
// a fresh record.
void AiIntentEntry::ReadSave(const JsonElement& obj) {
  ifPresent(obj, "Seq", [&](const JsonElement& e) { Seq = e.getUInt16(); });
  // The number is converted straight to the enum with no range check here.
  ifPresent(obj, "PackageType", [&](const JsonElement& e) { PackageType = AiPackageType(e.getInt32()); });
  ifPresent(obj, "TargetRefId", [&](const JsonElement& e) { TargetRefId = e.getUInt32(); });
  ifPresent(obj, "TargetPosition", [&](const JsonElement& e) { readVector(e, TargetPosition); });
  ifPresent(obj, "LocationRefId", [&](const JsonElement& e) { LocationRefId = e.getUInt32(); });
  ifPresent(obj, "LocationPosition", [&](const JsonElement& e) { readVector(e, LocationPosition); });
  ifPresent(obj, "Radius", [&](const JsonElement& e) { Radius = e.getSingle(); });
  ifPresent(obj, "Flags", [&](const JsonElement& e) { Flags = AiIntentFlags(e.getByte()); });
}

void BaseContainerItem::WriteSave(JsonWriter& w) const {
  w.writeStartObject();
  // Form goes out as its bare Value, while ReadSave hands this member to Form.ReadSave, so the two
  // sides must agree on that plain number.
  w.writeNumber("Form", Form.Value);
  w.writeNumber("Count", Count);
  w.writeNumber("Kind", static_cast<std::uint8_t>(Kind));
  w.writeEndObject();
}

// Uses getProperty throughout: all three members are required here, unlike in the records read
// through ifPresent.
void BaseContainerItem::ReadSave(const JsonElement& obj) {
  Form.ReadSave(obj.getProperty("Form"));
  Count = obj.getProperty("Count").getInt32();
  Kind = FormType(obj.getProperty("Kind").getByte());
}

void InventoryEntry::WriteSave(JsonWriter& w) const {
  w.writeStartObject();
  // The name must come right before FormId.WriteSave, which is given the writer but no member
  // name.
  w.writePropertyName("FormId");
  FormId.WriteSave(w);
  w.writeNumber("Count", Count);
  w.writeNumber("Worn", Worn);
  w.writeNumber("Health", Health);
  w.writeNumber("Charge", Charge);
  w.writeEndObject();
}

void InventoryEntry::ReadSave(const JsonElement& obj) {
  // Both fields are reset before the lookups, so a save without them yields NoInstanceOverride and
  // not whatever the record held earlier. For example, a record with Health 40 read from an object
  // holding just "Count" loses the 40 but keeps its FormId. Moved below the lookups, these lines
  // would wipe the loaded values.
  Health = NoInstanceOverride;
  Charge = NoInstanceOverride;
  ifPresent(obj, "FormId", [&](const JsonElement& e) { FormId.ReadSave(e); });
  ifPresent(obj, "Count", [&](const JsonElement& e) { Count = e.getInt32(); });
  ifPresent(obj, "Worn", [&](const JsonElement& e) { Worn = e.getByte(); });
  ifPresent(obj, "Health", [&](const JsonElement& e) { Health = e.getSingle(); });
  ifPresent(obj, "Charge", [&](const JsonElement& e) { Charge = e.getSingle(); });
}

void ItemValue::WriteSave(JsonWriter& w) const {
  w.writeStartObject();
  w.writeNumber("Value", Value);
  // Stored as a number, not as a JSON boolean, to match getByte in ReadSave.
  w.writeNumber("HasComputedValue", HasComputedValue);
  w.writeEndObject();
}

void ItemValue::ReadSave(const JsonElement& obj) {
  Value = obj.getProperty("Value").getInt32();
  HasComputedValue = obj.getProperty("HasComputedValue").getByte();
}

void LeveledListItem::WriteSave(JsonWriter& w) const {
  w.writeStartObject();
  w.writeNumber("Level", Level);
  w.writeNumber("Count", Count);
  w.writeNumber("Form", Form.Value);
  w.writeNumber("Kind", static_cast<std::uint8_t>(Kind));
  w.writeEndObject();
}

void LeveledListItem::ReadSave(const JsonElement& obj) {
  Level = obj.getProperty("Level").getUInt16();
  // Level and Count are read as 16-bit values here, whereas the Count of BaseContainerItem is a
  // signed 32-bit one.
  Count = obj.getProperty("Count").getUInt16();
  Form.ReadSave(obj.getProperty("Form"));
  Kind = FormType(obj.getProperty("Kind").getByte());
}

void MagicEffectEntry::WriteSave(JsonWriter& w) const {
  w.writeStartObject();
  w.writeNumber("EffectCode", EffectCode);
  w.writeNumber("Magnitude", Magnitude);
  w.writeNumber("Area", Area);
  w.writeNumber("Duration", Duration);
  // Range is written as a signed 32-bit number and read back with getInt32; the other members are
  // read as unsigned 32-bit.
  w.writeNumber("Range", static_cast<std::int32_t>(Range));
  w.writeNumber("ActorValueOrOther", ActorValueOrOther);
  w.writeEndObject();
}

void MagicEffectEntry::ReadSave(const JsonElement& obj) {
  ifPresent(obj, "EffectCode", [&](const JsonElement& e) { EffectCode = e.getUInt32(); });
  ifPresent(obj, "Magnitude", [&](const JsonElement& e) { Magnitude = e.getUInt32(); });
  ifPresent(obj, "Area", [&](const JsonElement& e) { Area = e.getUInt32(); });
  ifPresent(obj, "Duration", [&](const JsonElement& e) { Duration = e.getUInt32(); });
  ifPresent(obj, "Range", [&](const JsonElement& e) { Range = MagicEffectRange(e.getInt32()); });
  ifPresent(obj, "ActorValueOrOther", [&](const JsonElement& e) { ActorValueOrOther = e.getUInt32(); });
}

void QuestEntry::WriteSave(JsonWriter& w) const {
  w.writeStartObject();
  w.writeNumber("QuestId", QuestId);
  // Both texts become nested objects with "wide" and "value", not plain strings, so readText can
  // restore their form.
  writeText(w, "Name", Name);
  writeText(w, "StageText", StageText);
  w.writeNumber("CurrentStage", CurrentStage);
  w.writeNumber("Phase", static_cast<std::uint8_t>(Phase));
  w.writeNumber("Audience", static_cast<std::uint8_t>(Audience));
  w.writeEndObject();
}

void QuestEntry::ReadSave(const JsonElement& obj) {
  ifPresent(obj, "QuestId", [&](const JsonElement& e) { QuestId = e.getUInt32(); });
  // The member as a whole may be missing, but once it is there readText needs both of its parts.
  ifPresent(obj, "Name", [&](const JsonElement& e) { readText(e, Name); });
  ifPresent(obj, "StageText", [&](const JsonElement& e) { readText(e, StageText); });
  ifPresent(obj, "CurrentStage", [&](const JsonElement& e) { CurrentStage = e.getByte(); });
  ifPresent(obj, "Phase", [&](const JsonElement& e) { Phase = QuestPhase(e.getByte()); });
  ifPresent(obj, "Audience", [&](const JsonElement& e) { Audience = AudienceKind(e.getByte()); });
}

}  // namespace Halyard::Relay::Common::Corvale::ECS::Values
