/*
 * Puts outgoing datagrams through random draws that drop, double or delay them. route() either
 * emits at once or copies the bytes into a heap ordered by due time, and what is held leaves only
 * when release() is called with a late enough time. All draws share one seeded generator, so an
 * added or reordered draw changes every later outcome.
 */
#include "server/transport/fault_injector.hpp"

#include <algorithm>

namespace Halyard::Relay::Transport {

namespace {
// Inverted because the standard heap functions keep the largest element in front; this puts the
// earliest due time there.
struct LaterDue {
  template <typename T>
  bool operator()(const T& a, const T& b) const noexcept { return a.dueUs > b.dueUs; }
};
}  // namespace

FaultInjector::FaultInjector(const FaultInjectionSettings& settings) : settings_(settings), rng_(settings.seed) {}

void FaultInjector::hold(std::span<const std::uint8_t> data, const NetAddress& to, std::int64_t dueUs) {
  held_.push_back(Held{dueUs, to, std::vector<std::uint8_t>(data.begin(), data.end())});
  std::push_heap(held_.begin(), held_.end(), LaterDue{});
}

void FaultInjector::route(std::span<const std::uint8_t> data, const NetAddress& to, std::int64_t nowUs,
                          const Emit& emit) {
  if (roll() < settings_.lossRate) {
    ++dropped_;
    return;
  }
  const int copies = roll() < settings_.duplicateRate ? 2 : 1;
  if (copies == 2) ++duplicated_;
  for (int i = 0; i < copies; ++i) {
    // Each copy draws its own delay: with delayUs 100 and jitterUs 50, the two may fall due 140
    // and 110 after now and so swap places.
    std::int64_t delay = settings_.delayUs;
    if (settings_.jitterUs > 0)
      delay += std::uniform_int_distribution<std::int64_t>(0, settings_.jitterUs)(rng_);
    if (roll() < settings_.reorderRate)
      delay += std::uniform_int_distribution<std::int64_t>(1, std::max<std::int64_t>(1, settings_.reorderHoldUs))(rng_);
    if (delay <= 0)
      emit(data, to);
    else
      hold(data, to, nowUs + delay);
  }
}

void FaultInjector::release(std::int64_t nowUs, const Emit& emit) {
  while (!held_.empty() && held_.front().dueUs <= nowUs) {
    // Moves the earliest entry to the back, where it can be taken out without breaking the heap.
    std::pop_heap(held_.begin(), held_.end(), LaterDue{});
    Held h = std::move(held_.back());
    held_.pop_back();
    emit(h.data, h.to);
  }
}

std::int64_t FaultInjector::nextReleaseUs() const noexcept { return held_.empty() ? -1 : held_.front().dueUs; }

}  // namespace Halyard::Relay::Transport
