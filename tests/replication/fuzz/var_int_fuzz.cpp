// Variable-length integers and the small readers built on them (network ids, masks, event headers).
// The first byte picks the reader; any failure must be InvalidDataException.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "native/errors.hpp"
#include "server/replication/component_mask.hpp"
#include "server/replication/network_id.hpp"
#include "server/replication/server_event_header.hpp"
#include "server/replication/var_int.hpp"

using namespace Halyard;
using namespace Halyard::Relay;

// Decodes values of one chosen kind over and over until the input is used up, so a single run
// covers many values and the states between them. The two integer cases and the network id case
// encode what they read and decode it again, aborting on a mismatch. Masks and event headers need
// only parse or throw. An exception of another type escapes the catch and ends the process, which
// the fuzzer counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  Core::ByteReader reader(data + 1, size - 1);
  try {
    while (!reader.atEnd()) {
      // Five readers share the selector's 256 values: 9 % 5 = 4, for example, lands in the default
      // case, the event header.
      switch (selector % 5) {
        case 0: {
          const std::uint32_t v = GetVarUInt(reader);
          Core::ByteWriter w;
          PutVarUInt(w, v);
          Core::ByteReader again(w.bytes());
          // Compares values, not input bytes, and also holds varUIntSize to the number of bytes
          // PutVarUInt really wrote.
          if (GetVarUInt(again) != v || !again.atEnd() || w.size() != varUIntSize(v)) std::abort();
          break;
        }
        case 1: {
          const std::uint16_t v = GetVarUShort(reader);
          Core::ByteWriter w;
          PutVarUShort(w, v);
          Core::ByteReader again(w.bytes());
          if (GetVarUShort(again) != v || !again.atEnd()) std::abort();
          break;
        }
        case 2: {
          const NetworkId id = NetworkId::Deserialize(reader);
          Core::ByteWriter w;
          id.Serialize(w);
          Core::ByteReader again(w.bytes());
          if (!(NetworkId::Deserialize(again) == id)) std::abort();
          break;
        }
        case 3: {
          NetworkedComponentMask mask;
          mask.Deserialize(reader);
          break;
        }
        default:
          GetCustomRelayEventHeader(reader, RelayMessageCode{});
          break;
      }
    }
  } catch (const InvalidDataException&) {
  }
  return 0;
}
