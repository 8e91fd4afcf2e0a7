/*
 * Takes a sample by its wrapped 8-bit distance from the last one taken.
 */
#include "client/controls/SequencedSampleQueue.h"

namespace Keel::Control {

bool SequencedSampleQueue::Offer(std::uint8_t seq, std::uint8_t value) {
  if (!started_) return false;
  // After 250, sequence 3 gives 8 and is taken; a repeated 250 gives 255 and is refused.
  const std::uint8_t ahead = static_cast<std::uint8_t>(seq - lastSeq_ - 1);
  if (ahead >= kWindow) return false;
  values_.push_back(value);
  lastSeq_ = seq;
  return true;
}

}  // namespace Keel::Control
