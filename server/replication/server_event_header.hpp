// Header of a client RPC event (codes 0-149), right after the code byte: the sender as VarUShort,
// the target kind, and for kind Players a u16 count of VarUShort player ids. The payload follows.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/replication/network_id.hpp"
#include "server/replication/relay_message_code.hpp"

namespace Halyard::Relay {

// Who receives a client event.
enum class RelayEventTarget : std::uint8_t {
  AreaOfInterest = 0,     // the sender's area except the sender
  AreaOfInterestAll = 1,  // the sender's area, sender included
  AllOthers = 2,          // every connected player except the sender
  All = 3,                // every connected player
  EntityOwner = 4,        // the owner of the entity whose NetworkId opens the payload
  Players = 5,            // the players listed in Targets
};

struct ServerEventHeader {
  RelayMessageCode Code{};
  RelayEventTarget Target{};
  PlayerId Sender;
  // Set only for target kind Players (possibly empty).
  std::optional<std::vector<PlayerId>> Targets;
};

// Reads the header fields after the code byte. Truncated or malformed input raises
// InvalidDataException.
ServerEventHeader GetCustomRelayEventHeader(Core::ByteReader& reader, RelayMessageCode code);

}  // namespace Halyard::Relay
