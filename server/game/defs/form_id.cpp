#include "server/game/defs/form_id.hpp"

#include "server/core/byte_buffer.hpp"

namespace Halyard::Relay::Common::Corvale {

void FormId::Serialize(Core::ByteWriter& writer) const { writer.put<std::uint32_t>(Value); }

void FormId::Deserialize(Core::ByteReader& reader) { Value = reader.get<std::uint32_t>(); }

}  // namespace Halyard::Relay::Common::Corvale
