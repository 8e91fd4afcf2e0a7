/*
 * Turns relay messages into bytes and back. The writers for messages from HandshakeConnected to
 * RequestAreaEvent start with a one-byte message code, while the connection request has none and
 * starts with its ticket length. The field order and the width of each count are the wire format,
 * so a writer and its reader must change together. ReadAreaId and ReadActiveCells read just the
 * payload and expect the reader to stand past the code, player id and any flag.
 */
#include "server/relay/relay_messages.hpp"

#include "server/core/native_string_wire.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/var_int.hpp"

namespace Halyard::Relay::RelayMessages {

using Quenby::Native::Container::NativeString256;
using Quenby::Native::Container::NetSerializationExtensions;

namespace {

// The type matters as well as the value: it makes the length prefix two bytes wide, and the same
// constant gives the number of ticket bytes that follow.
constexpr std::uint16_t kTicketLength = 16;
// A count byte and a form byte precede every inline string.
constexpr std::size_t kMinStringSize = 2;

void putCode(Core::ByteWriter& writer, RelayMessageCode code) { writer.put(static_cast<std::uint8_t>(code)); }

}  // namespace

// Mirrors WriteConnectionRequest: length, ticket, mode, then the requested id in variable length.
// A wrong length throws before any ticket byte is read.
RelayConnectionOptions ReadConnectionOptions(std::span<const std::uint8_t> data) {
  Core::ByteReader reader(data);
  const auto length = reader.get<std::uint16_t>();
  if (length != kTicketLength) throw InvalidDataException("Byte array for Guid must be exactly 16 bytes long.");
  RelayConnectionOptions options;
  options.Ticket = ConnectionTicket(Core::Guid::fromBytes(reader.getBytes(kTicketLength)));
  // The cast accepts any byte; a value outside the enumeration is refused later, when
  // PeerManager::TryAssignPlayerId throws.
  options.Mode = static_cast<PlayerIdMode>(reader.get<std::uint8_t>());
  options.RequestedPlayerId = PlayerId(GetVarUShort(reader));
  return options;
}

// The size and length tests turn away unfit data without the cost of an exception: 19 bytes are
// too few, since 2 + 16 + 2 = 20. The catch covers what they cannot see, such as a requested id
// cut off midway.
std::optional<RelayConnectionOptions> TryReadConnectionOptions(std::span<const std::uint8_t> data) {
  // Length, ticket, mode and at least one byte of the requested id.
  if (data.size() < 2 + kTicketLength + 2 || (data[0] | (data[1] << 8)) != kTicketLength) return std::nullopt;
  try {
    return ReadConnectionOptions(data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void WriteConnectionRequest(Core::ByteWriter& writer, const RelayConnectionOptions& options) {
  writer.put(kTicketLength);
  writer.putBytes(options.Ticket.Value.bytes().data(), kTicketLength);
  writer.put(static_cast<std::uint8_t>(options.Mode));
  PutVarUShort(writer, options.RequestedPlayerId.value());
}

void WriteHandshakeConnected(Core::ByteWriter& writer, const ConnectionTicket& ticket, PlayerId player,
                             std::int32_t nextEntityId, std::span<const PlayerId> others) {
  putCode(writer, RelayMessageCode::HandshakeConnected);
  writer.put(kTicketLength);
  writer.putBytes(ticket.Value.bytes().data(), kTicketLength);
  PutPlayerId(writer, player);
  writer.put(nextEntityId);
  // The player count is a signed 32-bit value here, unlike the 16-bit counts of the area and cell
  // messages.
  writer.put(static_cast<std::int32_t>(others.size()));
  for (PlayerId other : others) PutPlayerId(writer, other);
}

void WriteOtherPlayerConnectionEvent(Core::ByteWriter& writer, PlayerId player, bool connected) {
  putCode(writer, RelayMessageCode::OtherPlayerConnectionEvent);
  PutPlayerId(writer, player);
  // The explicit type keeps the flag to one byte, since the conditional expression itself is an
  // int.
  writer.put<std::uint8_t>(connected ? 1 : 0);
}

void WriteAreaJoined(Core::ByteWriter& writer, PlayerId player, const AreaId& area, std::span<const PlayerId> members) {
  putCode(writer, RelayMessageCode::AreaEvent);
  PutPlayerId(writer, player);
  writer.put<std::uint8_t>(1);
  NetSerializationExtensions::Serialize(area.Value, writer);
  // The joining player is counted in members but not sent, so it must appear there exactly once
  // for the count to match the ids. For player 5 and members 3, 5 and 8 this writes 2, then 3 and
  // 8.
  writer.put(static_cast<std::int16_t>(members.size() - 1));
  for (PlayerId member : members)
    if (member != player) PutPlayerId(writer, member);
}

// Shares its code with WriteAreaJoined; the 0 flag tells them apart, and no area or member list
// follows it.
void WriteAreaLeft(Core::ByteWriter& writer, PlayerId player) {
  putCode(writer, RelayMessageCode::AreaEvent);
  PutPlayerId(writer, player);
  writer.put<std::uint8_t>(0);
}

void WriteOtherPlayerAreaEvent(Core::ByteWriter& writer, PlayerId player, bool joined) {
  putCode(writer, RelayMessageCode::OtherPlayerAreaEvent);
  PutPlayerId(writer, player);
  writer.put<std::uint8_t>(joined ? 1 : 0);
}

void WriteActiveCells(Core::ByteWriter& writer, PlayerId player, std::span<const CellId> cells) {
  putCode(writer, RelayMessageCode::RequestSetActiveCellsEvent);
  PutPlayerId(writer, player);
  // The count has 16 bits, so one message can describe at most 65,535 cells.
  writer.put(static_cast<std::uint16_t>(cells.size()));
  for (const auto& cell : cells) NetSerializationExtensions::Serialize(cell.Value, writer);
}

void WriteRequestArea(Core::ByteWriter& writer, PlayerId player, const std::optional<AreaId>& join) {
  putCode(writer, RelayMessageCode::RequestAreaEvent);
  PutPlayerId(writer, player);
  // The flag says whether an area follows; an empty optional writes 0 and ends the message.
  writer.put<std::uint8_t>(join ? 1 : 0);
  if (join) NetSerializationExtensions::Serialize(join->Value, writer);
}

AreaId ReadAreaId(Core::ByteReader& reader) {
  return AreaId(NetSerializationExtensions::Deserialize<NativeString256>(reader));
}

std::vector<CellId> ReadActiveCells(Core::ByteReader& reader) {
  std::vector<CellId> cells;
  // A payload with no bytes left, not even a count, means no cells.
  if (reader.atEnd()) return cells;
  const auto count = reader.get<std::uint16_t>();
  // Tests the count against the bytes that remain before reserve uses it to size memory. A count
  // of 500 needs at least 500 * 2 = 1,000 more bytes.
  reader.require(static_cast<std::size_t>(count) * kMinStringSize);
  cells.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i)
    cells.emplace_back(NetSerializationExtensions::Deserialize<NativeString256>(reader));
  return cells;
}

}  // namespace Halyard::Relay::RelayMessages

namespace Halyard::Relay {

// Gives the enumerator's name for a known code. Any other value leaves the switch and comes back
// as decimal digits, so a new code needs a case here to be shown by name.
std::string RelayMessageCodeName(std::uint8_t code) {
  switch (static_cast<RelayMessageCode>(code)) {
    case RelayMessageCode::HandshakeConnected: return "HandshakeConnected";
    case RelayMessageCode::RequestAreaEvent: return "RequestAreaEvent";
    case RelayMessageCode::AreaEvent: return "AreaEvent";
    case RelayMessageCode::OtherPlayerConnectionEvent: return "OtherPlayerConnectionEvent";
    case RelayMessageCode::OtherPlayerAreaEvent: return "OtherPlayerAreaEvent";
    case RelayMessageCode::EcsDelta: return "EcsDelta";
    case RelayMessageCode::EcsSnapshot: return "EcsSnapshot";
    case RelayMessageCode::EcsCreateEntity: return "EcsCreateEntity";
    case RelayMessageCode::EcsDeleteEntity: return "EcsDeleteEntity";
    case RelayMessageCode::EcsChangeOwnership: return "EcsChangeOwnership";
    case RelayMessageCode::RequestSetActiveCellsEvent: return "RequestSetActiveCellsEvent";
    case RelayMessageCode::EcsChangeScope: return "EcsChangeScope";
    case RelayMessageCode::EcsInternedStrings: return "EcsInternedStrings";
  }
  return std::to_string(code);
}

}  // namespace Halyard::Relay
