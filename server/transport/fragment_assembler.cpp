#include "server/transport/fragment_assembler.hpp"

namespace Halyard::Relay::Transport {

FragmentAssembler::Result FragmentAssembler::add(std::uint16_t fragmentId, std::uint16_t part,
                                                 std::uint16_t total, std::uint8_t channelId,
                                                 std::span<const std::uint8_t> payload,
                                                 std::vector<std::uint8_t>& out) {
  if (total == 0 || part >= total || total > limits_.maxPartsPerMessage || payload.empty()) return Result::Dropped;
  auto it = incoming_.find(fragmentId);
  if (it == incoming_.end()) {
    if (incoming_.size() >= limits_.maxMessages) return Result::Dropped;
    it = incoming_.emplace(fragmentId, Incoming{total, channelId, 0, 0, {}}).first;
  }
  Incoming& msg = it->second;
  if (msg.total != total || msg.channelId != channelId || msg.parts.count(part) != 0)
    return Result::Dropped;
  const std::size_t cost = payload.size() + limits_.partOverhead;
  if (heldBytes_ + cost > limits_.maxHeldBytes) {
    // A message that cannot fit would never complete: give its memory back now.
    heldBytes_ -= msg.charged;
    incoming_.erase(it);
    return Result::Dropped;
  }
  msg.parts.emplace(part, std::vector<std::uint8_t>(payload.begin(), payload.end()));
  msg.bytes += payload.size();
  msg.charged += cost;
  heldBytes_ += cost;
  if (msg.parts.size() != msg.total) return Result::Incomplete;

  out.clear();
  out.reserve(msg.bytes);
  for (auto& [index, bytes] : msg.parts) out.insert(out.end(), bytes.begin(), bytes.end());
  heldBytes_ -= msg.charged;
  incoming_.erase(it);
  return Result::Complete;
}

void FragmentAssembler::clear() noexcept {
  incoming_.clear();
  heldBytes_ = 0;
}

}  // namespace Halyard::Relay::Transport
