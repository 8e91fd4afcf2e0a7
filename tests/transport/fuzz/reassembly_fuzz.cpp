// Drives the fragment assembler with arbitrary fragment headers and payload sizes, under small
// limits, and checks its accounting after every step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/transport/fragment_assembler.hpp"

using namespace Halyard::Relay::Transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FragmentAssembler assembler({8, 4096});
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  // Each step: id (1 byte, few ids so they collide), part u16, total u16, channel, payload length.
  while (pos + 7 <= size) {
    const std::uint16_t id = data[pos] % 4;
    std::uint16_t part, total;
    std::memcpy(&part, data + pos + 1, 2);
    std::memcpy(&total, data + pos + 3, 2);
    total = static_cast<std::uint16_t>(total % 16);
    part = static_cast<std::uint16_t>(part % 17);
    const std::uint8_t channel = data[pos + 5] % 3;
    const std::size_t len = std::min<std::size_t>(data[pos + 6], size - pos - 7);
    pos += 7;
    const auto result = assembler.add(id, part, total, channel, {data + pos, len}, out);
    pos += len;
    if (assembler.heldBytes() > 4096 || assembler.heldMessages() > 8) std::abort();
    if (result == FragmentAssembler::Result::Complete && out.size() > 16 * 255) std::abort();
  }
  return 0;
}
