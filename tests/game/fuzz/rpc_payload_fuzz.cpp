// Decodes peer bytes as each RPC payload and value record. Bad input must raise the system's error;
// whatever decodes must encode to bytes that decode and encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/game/defs/rpc_payloads.hpp"
#include "server/game/defs/value_records.hpp"

namespace {

using namespace Halyard::Relay::Common::Corvale;
using Halyard::Core::ByteReader;
using Halyard::Core::ByteWriter;

template <typename T>
std::vector<std::uint8_t> encode(const T& value) {
  ByteWriter w;
  value.Serialize(w);
  return w.release();
}

// Rejection is allowed only for the outside bytes. The second decode has no try, so an exception
// on the encoder's own output escapes and is reported as a crash.
template <typename T>
void check(const std::uint8_t* data, std::size_t size) {
  T value;
  try {
    ByteReader r(data, size);
    value.Deserialize(r);
  } catch (const Halyard::Exception&) {
    return;
  }
  const auto first = encode(value);
  ByteReader again(first.data(), first.size());
  T copy;
  copy.Deserialize(again);
  // The atEnd test catches a decoder that reads less than the encoder wrote, even if the bytes
  // would match. The first decode has no such test, so trailing input is accepted.
  if (!again.atEnd() || encode(copy) != first) std::abort();
}

}  // namespace

// An empty input has no selector byte and is skipped. A single byte is enough: the body is then
// empty and n is 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* body = data + 1;
  const std::size_t n = size - 1;
  // The remainder lets every byte value reach a case; 14, for instance, runs case 1. A new case 13
  // would need the divisor raised to 14, which also changes the case that saved inputs select:
  // byte 13 now runs case 0.
  switch (data[0] % 13) {
    case 0: check<Rpc::DiscoveredCellSpawnersData>(body, n); break;
    case 1: check<Rpc::DiscoveredLeveledListsData>(body, n); break;
    case 2: check<Rpc::Values::DiscoveredCellActorsData>(body, n); break;
    case 3: check<Rpc::ItemTransfer>(body, n); break;
    case 4: check<Rpc::SummonRequestData>(body, n); break;
    case 5: check<Rpc::Values::LeveledListData>(body, n); break;
    case 6: check<ECS::Values::AiIntentEntry>(body, n); break;
    case 7: check<ECS::Values::InventoryEntry>(body, n); break;
    case 8: check<ECS::Values::QuestEntry>(body, n); break;
    case 9: check<ECS::Values::DialogueTopic>(body, n); break;
    case 10: check<ECS::Values::QuestCompassTarget>(body, n); break;
    case 11: check<ECS::Values::WorldFlagEntry>(body, n); break;
    case 12: check<ECS::Values::DialogueResponse>(body, n); break;
  }
  return 0;
}
