#include "server/transport/fragment_assembler.hpp"

namespace Halyard::Relay::Transport {

FragmentAssembler::Result FragmentAssembler::add(std::uint16_t fragmentId, std::uint16_t part,
                                                 std::uint16_t total, std::uint8_t channelId,
                                                 std::span<const std::uint8_t> payload,
                                                 std::vector<std::uint8_t>& out) {
  if (total == 0 || part >= total || total > limits_.maxPartsPerMessage || payload.empty()) return Result::Dropped;
  if (const auto refused = refused_.find(fragmentId); refused != refused_.end()) {
    // A refused message's first part never comes here: a first part is a new message under the id.
    if (part != 0 && refused->second.total == total && refused->second.channelId == channelId) {
      if (--refused->second.left == 0) refused_.erase(refused);
      return Result::Refused;
    }
    refused_.erase(refused);
  }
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

void FragmentAssembler::refuse(std::uint16_t fragmentId, std::uint16_t total, std::uint8_t channelId) {
  std::size_t seen = 1;
  if (const auto it = incoming_.find(fragmentId); it != incoming_.end()) {
    seen += it->second.parts.size();
    heldBytes_ -= it->second.charged;
    incoming_.erase(it);
  }
  if (total <= seen) return;
  // As many refused messages as messages being assembled: past that the oldest refusals are
  // forgotten, and their later parts wait as a message that cannot complete, within the byte bound.
  if (refused_.size() >= limits_.maxMessages) refused_.erase(refused_.begin());
  refused_[fragmentId] = Refused{total, static_cast<std::uint16_t>(total - seen), channelId};
}

void FragmentAssembler::clear() noexcept {
  refused_.clear();
  incoming_.clear();
  heldBytes_ = 0;
}

}  // namespace Halyard::Relay::Transport
