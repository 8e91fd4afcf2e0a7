// Reassembles fragmented messages of one peer. Fragments arrive through the reliable channels, so
// each part is seen once per message in an honest stream; everything else (duplicates, parts beyond
// the total, a channel that changes mid-message, sizes past the limits) is untrusted and dropped.
// Memory grows only with bytes actually received, never with a count read from the wire, and each
// held part is charged its bookkeeping as well as its payload, so empty parts cost too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "server/transport/net_constants.hpp"

namespace Halyard::Relay::Transport {

class FragmentAssembler {
 public:
  struct Limits {
    std::size_t maxMessages = 64;               // messages being assembled at once
    std::size_t maxHeldBytes = 16 * 1024 * 1024;  // bytes held over all of them, overhead included
    // Charged per held part besides its payload (map node, buffer header, allocator rounding).
    std::size_t partOverhead = 96;
    // An honest sender splits at the smallest MTU into full parts, so a message of maxHeldBytes
    // never needs more than this.
    std::size_t maxPartsPerMessage =
        16 * 1024 * 1024 / (NetConstants::PossibleMtu[0] - NetConstants::FragmentedHeaderTotalSize) + 1;
  };
  enum class Result { Incomplete, Complete, Dropped, Refused };

  FragmentAssembler() = default;
  explicit FragmentAssembler(Limits limits) : limits_(limits) {}

  // Adds one fragment's payload (never empty from an honest sender). On Complete, `out` holds the whole message and `channelId` the
  // channel of its first fragment.
  Result add(std::uint16_t fragmentId, std::uint16_t part, std::uint16_t total, std::uint8_t channelId,
             std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

  // Drops the message `fragmentId` on its first part (parts held so far and the parts to come:
  // `total` in all, the one in hand included) without holding its bytes; its later parts are
  // answered Refused.
  void refuse(std::uint16_t fragmentId, std::uint16_t total, std::uint8_t channelId);

  std::size_t heldMessages() const noexcept { return incoming_.size(); }
  // Bytes charged against maxHeldBytes: payloads plus partOverhead per held part.
  std::size_t heldBytes() const noexcept { return heldBytes_; }
  void clear() noexcept;

 private:
  struct Incoming {
    std::uint16_t total = 0;
    std::uint8_t channelId = 0;
    std::size_t bytes = 0;    // payload
    std::size_t charged = 0;  // payload and overhead
    std::map<std::uint16_t, std::vector<std::uint8_t>> parts;
  };
  Limits limits_{};
  std::size_t heldBytes_ = 0;
  std::unordered_map<std::uint16_t, Incoming> incoming_;
  // Refused messages by fragment id: the parts still to come, and the message's shape.
  struct Refused {
    std::uint16_t total = 0;
    std::uint16_t left = 0;
    std::uint8_t channelId = 0;
  };
  std::unordered_map<std::uint16_t, Refused> refused_;
};

}  // namespace Halyard::Relay::Transport
