/*
 * Writes and reads the form id and then the entity's network id in one fixed order, and builds the
 * text that stands for the pair.
 */
#include "server/game/defs/network_form_id.hpp"

#include <cstdio>

#include "server/core/byte_buffer.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Values {

void NetworkFormId::Serialize(Core::ByteWriter& writer) const {
  FormId.Serialize(writer);
  FormEntityNetId.Serialize(writer);
}

void NetworkFormId::Deserialize(Core::ByteReader& reader) {
  FormId.Deserialize(reader);
  FormEntityNetId = NetworkId::Deserialize(reader);
}

std::string NetworkFormId::ToString() const {
  if (!FormEntityNetId.isEmpty()) return "NetworkFormId[" + FormEntityNetId.ToString() + "]";
  // Fourteen characters of prefix, eight digits, the bracket and the terminator take 24 of these
  // 32 bytes.
  char text[32];
  std::snprintf(text, sizeof text, "NetworkFormId[%08X]", static_cast<unsigned>(FormId.Value));
  return text;
}

}  // namespace Halyard::Relay::Common::Corvale::ECS::Values
