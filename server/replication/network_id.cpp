/*
 * Writes and reads player and network ids as variable-length integers, the creator ahead of the id
 * although the struct stores the id first.
 */
#include "server/replication/network_id.hpp"

#include "server/replication/var_int.hpp"

namespace Halyard::Relay {

void PutPlayerId(Core::ByteWriter& writer, PlayerId player) { PutVarUShort(writer, player.value()); }

PlayerId GetPlayerId(Core::ByteReader& reader) { return PlayerId(GetVarUShort(reader)); }

std::string NetworkId::ToString() const {
  return "NetId[" + Creator.ToString() + ", " + std::to_string(Id) + "]";
}

void NetworkId::Serialize(Core::ByteWriter& writer) const {
  PutVarUShort(writer, Creator.value());
  PutVarUInt(writer, Id);
}

NetworkId NetworkId::Deserialize(Core::ByteReader& reader) {
  // Separate statements fix the read order; as arguments of one call the two reads could run in
  // either order.
  const PlayerId creator = GetPlayerId(reader);
  const std::uint32_t id = GetVarUInt(reader);
  return NetworkId(id, creator);
}

}  // namespace Halyard::Relay
