/*
 * Turns the payload records into packet bytes and back, field by field, with no tags between the
 * fields. Each Serialize has a Deserialize that must take the same fields in the same order and
 * widths, since a mismatch shifts everything after it. Records nest by calling each other's pair,
 * and lists go through writeList and readList. A Deserialize writes straight into its object, so
 * when the reader throws partway the fields already read keep their new values.
 */
#include "server/game/defs/rpc_payloads.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/core/native_string_wire.hpp"
#include "server/replication/network_id.hpp"
#include "server/replication/quantization.hpp"

namespace Halyard::Relay::Common::Corvale::Rpc {

namespace {

using Core::ByteReader;
using Core::ByteWriter;
using Quenby::Native::Container::NativeString256;
using Quenby::Native::Container::NetSerializationExtensions;

// The size is checked before the cast, so the count on the wire is never negative or cut short.
// When the check throws, fields the caller wrote earlier are already in the writer.
template <typename T>
void writeList(ByteWriter& w, const std::vector<T>& list) {
  if (list.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw ArgumentException("A list of more than 2147483647 records cannot be written.", "list");
  w.put(static_cast<std::int32_t>(list.size()));
  for (const T& item : list) item.Serialize(w);
}

// The count comes from the peer: a negative one is refused as the list constructor refuses it. A
// new list replaces the previous one, then records are read until the count is reached or the
// packet ends (the reader's invalid-data error); records read before a failure stay in the list.
// Room is reserved only for what the remaining bytes can hold (minWire bytes a record at least), so
// a forged count never makes us reserve memory.
template <typename T>
void readList(ByteReader& r, std::vector<T>& list, std::size_t minWire) {
  const std::int32_t count = r.get<std::int32_t>();
  // Checked before the list is touched, so a negative count leaves the old records in place.
  if (count < 0) throw ArgumentOutOfRangeException("capacity", "Non-negative number required.");
  const std::size_t n = static_cast<std::size_t>(count);
  list = std::vector<T>();
  // With 100 bytes left, 20-byte records and a count of two billion, room is made for 5; the loop
  // then ends when the reader runs out. minWire is a divisor and must not be zero.
  list.reserve(std::min(n, r.remaining() / minWire));
  for (std::size_t i = 0; i < n; ++i) {
    // A fresh record per turn, appended once it is complete, so a record cut off by the packet's
    // end does not enter the list.
    T item;
    item.Deserialize(r);
    list.push_back(std::move(item));
  }
}

}  // namespace

namespace Values {

void DiscoveredSpawner::Serialize(ByteWriter& w) const {
  w.put(RefId);
  w.put(BaseId);
  // Qualified because, inside a member named Serialize, the plain name would find the member and
  // hide the free function.
  Relay::Serialize(Position, w);
  w.put(Rotation);
  w.put(LevelOffset);
}

void DiscoveredSpawner::Deserialize(ByteReader& r) {
  RefId = r.get<std::uint32_t>();
  BaseId = r.get<std::uint32_t>();
  Relay::Deserialize(Position, r);
  Rotation = r.get<float>();
  LevelOffset = r.get<std::int32_t>();
}

void LeveledListEntryData::Serialize(ByteWriter& w) const {
  w.put(Level);
  w.put(Count);
  w.put(Form);
  w.put(static_cast<std::uint8_t>(Kind));
}

void LeveledListEntryData::Deserialize(ByteReader& r) {
  Level = r.get<std::uint16_t>();
  Count = r.get<std::uint16_t>();
  Form = r.get<std::uint32_t>();
  Kind = static_cast<FormType>(r.get<std::uint8_t>());
}

void LeveledListData::Serialize(ByteWriter& w) const {
  w.put(FormId);
  w.put(ChanceNone);
  w.put(Flags);
  w.put(Template);
  writeList(w, Entries);
}

void LeveledListData::Deserialize(ByteReader& r) {
  FormId = r.get<std::uint32_t>();
  ChanceNone = r.get<std::uint8_t>();
  Flags = r.get<std::uint8_t>();
  Template = r.get<std::uint32_t>();
  readList(r, Entries, LeveledListEntryData::WireSize);
}

void DiscoveredActor::Serialize(ByteWriter& w) const {
  w.put(RefId);
  w.put(BaseId);
  Relay::Serialize(Position, w);
}

void DiscoveredActor::Deserialize(ByteReader& r) {
  RefId = r.get<std::uint32_t>();
  BaseId = r.get<std::uint32_t>();
  Relay::Deserialize(Position, r);
}

void DiscoveredCellActorsData::Serialize(ByteWriter& w) const {
  w.put(static_cast<std::int32_t>(FormType));
  writeList(w, Actors);
}

void DiscoveredCellActorsData::Deserialize(ByteReader& r) {
  // The wide value is narrowed first and then turned into the enumeration: 0x12B on the wire reads
  // as 0x2B. The long type name is needed because the member FormType hides the short one here.
  FormType = static_cast<Corvale::ECS::Values::FormType>(static_cast<std::uint8_t>(r.get<std::int32_t>()));
  readList(r, Actors, DiscoveredActor::WireSize);
}

}  // namespace Values

void DiscoveredCellSpawnersData::Serialize(ByteWriter& w) const {
  w.put(static_cast<std::uint8_t>(CellKind));
  w.put(CellX);
  w.put(CellY);
  writeList(w, Spawners);
}

void DiscoveredCellSpawnersData::Deserialize(ByteReader& r) {
  CellKind = static_cast<ParentCellKind>(r.get<std::uint8_t>());
  CellX = r.get<std::int32_t>();
  CellY = r.get<std::int32_t>();
  readList(r, Spawners, Values::DiscoveredSpawner::WireSize);
}

void DiscoveredLeveledListsData::Serialize(ByteWriter& w) const { writeList(w, Lists); }

void DiscoveredLeveledListsData::Deserialize(ByteReader& r) {
  // Lists vary in length, so the divisor is the smallest possible one: 140 bytes left and a count
  // of 1000 reserve room for 10 lists.
  readList(r, Lists, Values::LeveledListData::MinWireSize);
}

void ItemStackData::Serialize(ByteWriter& w) const {
  BaseId.Serialize(w);
  w.put(Count);
  w.put(Durability);
  w.put(Charge);
}

void ItemStackData::Deserialize(ByteReader& r) {
  BaseId.Deserialize(r);
  Count = r.get<std::int32_t>();
  Durability = r.get<float>();
  Charge = r.get<float>();
}

// The reference and the player are both written whatever the kind, so the record has no optional
// part.
void ItemHolder::Serialize(ByteWriter& w) const {
  w.put(static_cast<std::uint8_t>(Kind));
  w.put(RefId);
  PutPlayerId(w, Player);
}

void ItemHolder::Deserialize(ByteReader& r) {
  Kind = static_cast<ItemHolderKind>(r.get<std::uint8_t>());
  RefId = r.get<std::uint32_t>();
  Player = GetPlayerId(r);
}

void ItemPlacement::Serialize(ByteWriter& w) const {
  NetSerializationExtensions::Serialize(Cell.Area.Value, w);
  NetSerializationExtensions::Serialize(Cell.Cell.Value, w);
  Relay::Serialize(Position, w);
  w.put(Rotation);
}

void ItemPlacement::Deserialize(ByteReader& r) {
  // Area and cell have the same string type, so reading them in the wrong order would raise no
  // error and just exchange the names.
  Cell.Area.Value = NetSerializationExtensions::Deserialize<NativeString256>(r);
  Cell.Cell.Value = NetSerializationExtensions::Deserialize<NativeString256>(r);
  Relay::Deserialize(Position, r);
  Rotation = r.get<float>();
}

// The merchant, the prices and the placement go out for every cause, so a reader need not look at
// Cause to find the next field.
void ItemTransfer::Serialize(ByteWriter& w) const {
  w.put(static_cast<std::uint8_t>(Cause));
  From.Serialize(w);
  To.Serialize(w);
  Stack.Serialize(w);
  w.put(MerchantRefId);
  w.put(UnitValue);
  w.put(Price);
  Placement.Serialize(w);
}

void ItemTransfer::Deserialize(ByteReader& r) {
  Cause = static_cast<ItemTransferCause>(r.get<std::uint8_t>());
  From.Deserialize(r);
  To.Deserialize(r);
  Stack.Deserialize(r);
  MerchantRefId = r.get<std::uint32_t>();
  UnitValue = r.get<std::int32_t>();
  Price = r.get<std::int32_t>();
  Placement.Deserialize(r);
}

void SummonRequestData::Serialize(ByteWriter& w) const {
  w.put(RequestId);
  w.put(BaseId);
  Relay::Serialize(Position, w);
  w.put(Rotation);
  w.put(Level);
  // The width is spelled out because the conditional expression is an int, which would otherwise
  // go out as four bytes.
  w.put<std::uint8_t>(Expires ? 1 : 0);
  w.put(RemainingSeconds);
}

void SummonRequestData::Deserialize(ByteReader& r) {
  RequestId = r.get<std::uint32_t>();
  BaseId = r.get<std::uint32_t>();
  Relay::Deserialize(Position, r);
  Rotation = r.get<float>();
  Level = r.get<std::uint16_t>();
  Expires = r.get<std::uint8_t>() == 1;
  RemainingSeconds = r.get<float>();
}

}  // namespace Halyard::Relay::Common::Corvale::Rpc
