#include "server/replication/server_event_header.hpp"

namespace Halyard::Relay {

ServerEventHeader GetCustomRelayEventHeader(Core::ByteReader& reader, RelayMessageCode code) {
  ServerEventHeader header;
  header.Code = code;
  header.Sender = GetPlayerId(reader);
  header.Target = static_cast<RelayEventTarget>(reader.get<std::uint8_t>());
  if (header.Target == RelayEventTarget::Players) {
    const auto count = reader.get<std::uint16_t>();
    reader.require(count);  // every id takes at least one byte: no allocation beyond the input
    std::vector<PlayerId> targets;
    targets.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) targets.push_back(GetPlayerId(reader));
    header.Targets = std::move(targets);
  }
  return header;
}

}  // namespace Halyard::Relay
