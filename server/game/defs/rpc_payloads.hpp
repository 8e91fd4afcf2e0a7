// Payloads that clients exchange in their own RPC events: what a client found in a cell, item
// stacks and their transfers, summon requests. The server relays them without reading them; they
// are here so every peer writes and reads the same bytes. Lists go as an int32 count and the
// records; a reader never reserves more records than the remaining bytes can hold.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "native/float_encoding.hpp"
#include "server/game/defs/form_type.hpp"
#include "server/game/defs/network_form_id.hpp"
#include "server/game/defs/value_enums.hpp"
#include "server/store/world/world_ids.hpp"

namespace Halyard::Relay::Common::Corvale::Rpc {

using ECS::Values::FormType;
using ECS::Values::NetworkFormId;
using ECS::Values::ParentCellKind;
using Halyard::Vector3;
using Halyard::Api::Idents::FullCellId;
using Halyard::Api::Idents::PlayerId;

// Sent as one byte: Player is 1, Actor 2, Container 3, World 4. A new kind belongs at the end, or
// the later numbers change meaning between peers. A byte above 4 is kept as read.
enum class ItemHolderKind : std::uint8_t { None = 0, Player, Actor, Container, World };

// Numbered from Pickup at 0 to Harvest at 5 and sent as one byte, so the order of the names is
// part of the wire format.
enum class ItemTransferCause : std::uint8_t { Pickup = 0, Drop, Container, Trade, Pickpocket, Harvest };

namespace Values {

struct DiscoveredSpawner {
  // 4 + 4 + 12 for the position + 4 + 4. readList uses it to size its reservation, not to step
  // through the packet, and it has to be kept in line with Serialize by hand.
  static constexpr std::size_t WireSize = 28;

  std::uint32_t RefId = 0;
  std::uint32_t BaseId = 0;
  Vector3 Position;
  float Rotation = 0;
  std::int32_t LevelOffset = 0;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  // Rotation is compared with plain ==, so a record with a NaN rotation is unequal even to its own
  // copy.
  friend bool operator==(const DiscoveredSpawner&, const DiscoveredSpawner&) = default;
};

struct LeveledListEntryData {
  // 2 + 2 + 4 + 1. The fields are written one at a time, so padding in memory does not reach the
  // wire.
  static constexpr std::size_t WireSize = 9;

  std::uint16_t Level = 0;
  std::uint16_t Count = 0;
  std::uint32_t Form = 0;
  FormType Kind{};

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  friend bool operator==(const LeveledListEntryData&, const LeveledListEntryData&) = default;
};

// The fixed fields take 4 + 1 + 1 + 4 bytes and the entry count 4 more, which makes the 14 of
// MinWireSize; each entry adds 9.
struct LeveledListData {
  // Bits of Flags, 3 when both are set. Reading keeps the whole byte, so other bits pass through
  // unchanged.
  static constexpr std::uint8_t CalcAllLevelsFlag = 1;
  static constexpr std::uint8_t CalcEachCountFlag = 2;
  // An empty list of entries included.
  static constexpr std::size_t MinWireSize = 14;

  std::uint32_t FormId = 0;
  std::uint8_t ChanceNone = 0;
  std::uint8_t Flags = 0;
  std::uint32_t Template = 0;
  std::vector<LeveledListEntryData> Entries;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  // Entries are compared in order: the same entries in another order make the lists unequal.
  friend bool operator==(const LeveledListData&, const LeveledListData&) = default;
};

struct DiscoveredActor {
  static constexpr std::size_t WireSize = 20;

  std::uint32_t RefId = 0;
  std::uint32_t BaseId = 0;
  Vector3 Position;

  DiscoveredActor() = default;
  DiscoveredActor(std::uint32_t refId, std::uint32_t baseId, Vector3 position)
      : RefId(refId), BaseId(baseId), Position(position) {}

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  friend bool operator==(const DiscoveredActor&, const DiscoveredActor&) = default;
};

struct DiscoveredCellActorsData {
  // Four bytes on the wire (an int32); only the lowest is kept on reading.
  Corvale::ECS::Values::FormType FormType{};
  std::vector<DiscoveredActor> Actors;

  DiscoveredCellActorsData() = default;
  // The list is taken by value and then moved in, so a caller that hands over a temporary pays for
  // no copy of the records.
  DiscoveredCellActorsData(Corvale::ECS::Values::FormType formType, std::vector<DiscoveredActor> actors)
      : FormType(formType), Actors(std::move(actors)) {}

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  friend bool operator==(const DiscoveredCellActorsData&, const DiscoveredCellActorsData&) = default;
};

}  // namespace Values

// A cell without spawners still takes 13 bytes: 1 for the kind, 8 for the coordinates and 4 for
// the zero count.
struct DiscoveredCellSpawnersData {
  ParentCellKind CellKind{};
  std::int32_t CellX = 0;
  std::int32_t CellY = 0;
  std::vector<Values::DiscoveredSpawner> Spawners;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  friend bool operator==(const DiscoveredCellSpawnersData&, const DiscoveredCellSpawnersData&) = default;
};

struct DiscoveredLeveledListsData {
  std::vector<Values::LeveledListData> Lists;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  friend bool operator==(const DiscoveredLeveledListsData&, const DiscoveredLeveledListsData&) = default;
};

struct ItemStackData {
  NetworkFormId BaseId;
  std::int32_t Count = 0;
  float Durability = 0;
  float Charge = 0;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  // Durability and Charge use plain ==, so a NaN in either makes a stack unequal to its copy;
  // InventoryEntry, by contrast, treats two NaNs as equal.
  friend bool operator==(const ItemStackData&, const ItemStackData&) = default;
};

struct ItemHolder {
  ItemHolderKind Kind{};
  std::uint32_t RefId = 0;
  PlayerId Player;

  // The braces fill the members in declaration order, so Kind, RefId and Player must stay in that
  // order. A player is named by id alone, with RefId left at 0.
  static ItemHolder OfPlayer(PlayerId player) noexcept { return {ItemHolderKind::Player, 0, player}; }
  // The kind is taken as given: passing Player here makes a player holder with a default player
  // id.
  static ItemHolder Of(ItemHolderKind kind, std::uint32_t refId) noexcept { return {kind, refId, PlayerId{}}; }

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  friend bool operator==(const ItemHolder&, const ItemHolder&) = default;
};

struct ItemPlacement {
  FullCellId Cell;
  Vector3 Position;
  float Rotation = 0;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  friend bool operator==(const ItemPlacement&, const ItemPlacement&) = default;
};

// A default transfer reads as a Pickup between two holders of kind None, since zero is a named
// value in both enumerations.
struct ItemTransfer {
  ItemTransferCause Cause{};
  ItemHolder From;
  ItemHolder To;
  ItemStackData Stack;
  std::uint32_t MerchantRefId = 0;
  std::int32_t UnitValue = 0;
  std::int32_t Price = 0;
  ItemPlacement Placement;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  friend bool operator==(const ItemTransfer&, const ItemTransfer&) = default;
};

// 31 bytes on the wire: 4 + 4 + 12 for the position + 4 + 2 + 1 + 4.
struct SummonRequestData {
  std::uint32_t RequestId = 0;
  std::uint32_t BaseId = 0;
  Vector3 Position;
  float Rotation = 0;
  std::uint16_t Level = 0;
  bool Expires = false;  // only the byte 1 reads as true
  float RemainingSeconds = 0;

  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  friend bool operator==(const SummonRequestData&, const SummonRequestData&) = default;
};

}  // namespace Halyard::Relay::Common::Corvale::Rpc
