// The relay's own messages: the connection request data, the handshake, player and area notices
// and the active-cell list. Writers append to a ByteWriter; readers take outside bytes and raise
// InvalidDataException (or the string reader's error) on anything malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/relay/connection_options.hpp"
#include "server/replication/network_id.hpp"
#include "server/store/world/world_ids.hpp"

namespace Halyard::Relay::RelayMessages {

using Api::Idents::AreaId;
using Api::Idents::CellId;

// Initial capacity of the writers the relay builds its messages in.
inline constexpr std::size_t kInitialWriterSize = 64;

// u16 ticket length (16), the ticket GUID, the player-id mode byte, VarUShort requested id. A
// ticket of any other length cannot be read.
RelayConnectionOptions ReadConnectionOptions(std::span<const std::uint8_t> data);
// None for data ReadConnectionOptions refuses; a wrong ticket length or a short request is told
// without an exception, since anyone may send those at any rate.
std::optional<RelayConnectionOptions> TryReadConnectionOptions(std::span<const std::uint8_t> data);
void WriteConnectionRequest(Core::ByteWriter& writer, const RelayConnectionOptions& options);

// 255: ticket length, new ticket, own id, next entity id (i32), other ids (i32 count + VarUShort).
void WriteHandshakeConnected(Core::ByteWriter& writer, const ConnectionTicket& ticket, PlayerId player,
                             std::int32_t nextEntityId, std::span<const PlayerId> others);
// 252: player id, 1 connected / 0 disconnected.
void WriteOtherPlayerConnectionEvent(Core::ByteWriter& writer, PlayerId player, bool connected);
// 253 join form; `members` is the area's member list in join order, the player among them.
void WriteAreaJoined(Core::ByteWriter& writer, PlayerId player, const AreaId& area, std::span<const PlayerId> members);
// 253 leave form.
void WriteAreaLeft(Core::ByteWriter& writer, PlayerId player);
// 251: player id, 1 joined / 0 left.
void WriteOtherPlayerAreaEvent(Core::ByteWriter& writer, PlayerId player, bool joined);
// 245: player id, u16 count, cells. The request and its echo share the layout.
void WriteActiveCells(Core::ByteWriter& writer, PlayerId player, std::span<const CellId> cells);
// 254: player id, 1 and the area to join, or 0 to leave.
void WriteRequestArea(Core::ByteWriter& writer, PlayerId player, const std::optional<AreaId>& join);

// After the player id of a 245 request: the cell list (none left: empty).
std::vector<CellId> ReadActiveCells(Core::ByteReader& reader);
AreaId ReadAreaId(Core::ByteReader& reader);

}  // namespace Halyard::Relay::RelayMessages

namespace Halyard::Relay {
// The code's name for log lines: the built-in names, else its number.
std::string RelayMessageCodeName(std::uint8_t code);
}  // namespace Halyard::Relay
