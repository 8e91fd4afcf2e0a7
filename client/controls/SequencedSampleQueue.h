// One-shot values offered with 8-bit sequence numbers, as the animation sync hands them to a pawn's
// movement entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace Keel::Control {

// A value is taken once, only when it is 1 to 64 ahead of the last one taken, and nothing offered
// before the queue started is replayed.
class SequencedSampleQueue {
 public:
  static constexpr std::uint8_t kWindow = 64;
  bool Started() const { return started_; }
  std::uint8_t LastSeq() const { return lastSeq_; }
  void Start(std::uint8_t seq) {
    started_ = true;
    lastSeq_ = seq;
  }
  // True when the sample was taken.
  bool Offer(std::uint8_t seq, std::uint8_t value);
  bool Empty() const { return values_.empty(); }
  std::size_t Size() const { return values_.size(); }
  std::uint8_t Pop() {
    const std::uint8_t value = values_.front();
    values_.pop_front();
    return value;
  }
  void Reset() {
    started_ = false;
    values_.clear();
  }

 private:
  bool started_ = false;
  std::uint8_t lastSeq_ = 0;
  std::deque<std::uint8_t> values_;
};

// The sync systems' name for the same queue.
using SequencedSampleReceiver = SequencedSampleQueue;

}  // namespace Keel::Control
