#include "client/core/CallGuard.h"

#include <thread>

namespace Keel::Core {

namespace {
std::atomic<std::int64_t> g_graceMs{50};
std::atomic<std::int64_t> g_timeoutMs{2000};
}  // namespace

void CallGuard::SetTimesForTesting(std::chrono::milliseconds grace, std::chrono::milliseconds timeout) {
  g_graceMs = grace.count();
  g_timeoutMs = timeout.count();
}

bool CallGuard::WaitQuiescent() const {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto grace = std::chrono::milliseconds(g_graceMs.load());
  const auto timeout = std::chrono::milliseconds(g_timeoutMs.load());
  auto quietSince = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (InFlight() != 0) {
      quietSince = now;
    } else if (now - quietSince >= grace) {
      return true;
    }
    if (now - start >= timeout) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace Keel::Core
