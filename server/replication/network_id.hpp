// Identity of a replicated entity and of a networked component type, as every replication message
// carries them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "server/core/byte_buffer.hpp"
#include "server/store/world/world_ids.hpp"

namespace Halyard::Relay {

using Halyard::Api::Idents::ArchetypeId;
using Halyard::Api::Idents::PlayerId;

// A player id on the wire is a VarUShort.
void PutPlayerId(Core::ByteWriter& writer, PlayerId player);
PlayerId GetPlayerId(Core::ByteReader& reader);

#pragma pack(push, 1)
// Per-creator counter (handed out from 1) and the creating side (0 = the server). Six packed bytes,
// the layout the client's mirrors share. The all-zero id is the absent entity reference.
struct NetworkId {
  std::uint32_t Id = 0;
  PlayerId Creator;

  constexpr NetworkId() noexcept = default;
  constexpr NetworkId(std::uint32_t id, PlayerId creator) noexcept : Id(id), Creator(creator) {}

  constexpr bool isEmpty() const noexcept { return Id == 0 && Creator.value() == 0; }

  // Creator * 397 ^ Id, wrapping at 32 bits.
  std::uint32_t GetHashCode() const noexcept { return (std::uint32_t{Creator.value()} * 397u) ^ Id; }
  // "NetId[<creator text form>, <id>]".
  std::string ToString() const;

  // VarUShort creator, then VarUInt id (2 to 8 bytes).
  void Serialize(Core::ByteWriter& writer) const;
  static NetworkId Deserialize(Core::ByteReader& reader);

  friend constexpr bool operator==(const NetworkId& a, const NetworkId& b) noexcept {
    return a.Id == b.Id && a.Creator == b.Creator;
  }
};
#pragma pack(pop)

static_assert(sizeof(NetworkId) == 6 && alignof(NetworkId) == 1);
static_assert(offsetof(NetworkId, Id) == 0 && offsetof(NetworkId, Creator) == 4);

// Registration number of a networked component type, 0 to 254; on the wire the byte itself.
struct NetworkedComponentId {
  std::uint8_t Value = 0;

  constexpr NetworkedComponentId() noexcept = default;
  constexpr explicit NetworkedComponentId(std::uint8_t value) noexcept : Value(value) {}

  std::uint32_t GetHashCode() const noexcept { return Value; }
  std::string ToString() const { return "NetworkedComponentId(" + std::to_string(Value) + ")"; }
  friend constexpr bool operator==(NetworkedComponentId, NetworkedComponentId) noexcept = default;
};

static_assert(sizeof(NetworkedComponentId) == 1);

}  // namespace Halyard::Relay

template <>
struct std::hash<Halyard::Relay::NetworkId> {
  std::size_t operator()(const Halyard::Relay::NetworkId& v) const noexcept { return v.GetHashCode(); }
};
template <>
struct std::hash<Halyard::Relay::NetworkedComponentId> {
  std::size_t operator()(Halyard::Relay::NetworkedComponentId v) const noexcept { return v.Value; }
};
