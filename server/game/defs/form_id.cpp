/*
 * Converts a form id to and from four bytes or a JSON number, without checking that such a form
 * exists.
 */
#include "server/game/defs/form_id.hpp"

#include "server/core/byte_buffer.hpp"
#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"

namespace Halyard::Relay::Common::Corvale {

void FormId::Serialize(Core::ByteWriter& writer) const { writer.put<std::uint32_t>(Value); }

// Must read the width Serialize writes, or later fields shift.
void FormId::Deserialize(Core::ByteReader& reader) { Value = reader.get<std::uint32_t>(); }

void FormId::WriteSave(Core::JsonWriter& writer) const { writer.writeNumberValue(Value); }

void FormId::ReadSave(const Core::JsonElement& value) { Value = value.getUInt32(); }

}  // namespace Halyard::Relay::Common::Corvale
