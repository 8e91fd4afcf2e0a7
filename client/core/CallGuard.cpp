#include "client/core/CallGuard.h"

#include <Windows.h>

#include <algorithm>
#include <thread>

namespace Keel::Core {

namespace {
std::atomic<std::int64_t> g_graceMs{50};
std::atomic<std::int64_t> g_timeoutMs{2000};

// One stack per thread that ever made a guarded call; past the pool, threads share the sentinel,
// which always reads as full, so they count in the shared counters.
constexpr std::uint32_t kStacks = 512;
CallGuardDetail::ThreadStack g_stacks[kStacks];
std::atomic<std::uint32_t> g_attached{0};
CallGuardDetail::ThreadStack g_sentinel{CallGuardDetail::kDepth};
}  // namespace

namespace CallGuardDetail {

ThreadStack* GAME_CALL AttachThread() noexcept {
  const std::uint32_t index = g_attached.fetch_add(1, std::memory_order_relaxed);
  t_stack = index < kStacks ? &g_stacks[index] : &g_sentinel;
  return t_stack;
}

}  // namespace CallGuardDetail

void GAME_CALL CallGuard::EnterShared(CallGuardDetail::ThreadStack* s) noexcept {
  inFlight_.fetch_add(1, std::memory_order_seq_cst);
  if (s != &g_sentinel) s->depth.store(s->depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void GAME_CALL CallGuard::LeaveSlow(CallGuardDetail::ThreadStack* s) noexcept {
  using CallGuardDetail::kDepth;
  if (s == &g_sentinel) {
    inFlight_.fetch_sub(1, std::memory_order_release);
    return;
  }
  const std::uint32_t d = s->depth.load(std::memory_order_relaxed);
  if (d > kDepth) {  // entered past the stack
    s->depth.store(d - 1, std::memory_order_relaxed);
    inFlight_.fetch_sub(1, std::memory_order_release);
    return;
  }
  // Left out of order: clear this guard's topmost entry; it is popped once the entries above it are.
  for (std::uint32_t i = d; i-- > 0;) {
    if (s->inside[i].load(std::memory_order_relaxed) == this) {
      s->inside[i].store(nullptr, std::memory_order_release);
      return;
    }
  }
  // Entered past the stack while entries above were cleared: the shared counter holds it. The depth
  // stays one higher, which can only make a later wait longer.
  inFlight_.fetch_sub(1, std::memory_order_release);
}

void GAME_CALL CallGuard::PopLeft(CallGuardDetail::ThreadStack* s) noexcept {
  std::uint32_t d = s->depth.load(std::memory_order_relaxed);
  while (d > 0 && s->inside[d - 1].load(std::memory_order_relaxed) == nullptr) --d;
  s->depth.store(d, std::memory_order_release);
}

std::int64_t CallGuard::InFlight() const noexcept {
  std::int64_t n = inFlight_.load(std::memory_order_acquire);
  const std::uint32_t attached = std::min(g_attached.load(std::memory_order_acquire), kStacks);
  for (std::uint32_t t = 0; t < attached; ++t) {
    const auto& s = g_stacks[t];
    const std::uint32_t d = std::min(s.depth.load(std::memory_order_acquire), CallGuardDetail::kDepth);
    for (std::uint32_t i = 0; i < d; ++i) {
      if (s.inside[i].load(std::memory_order_acquire) == this) ++n;
    }
  }
  return n;
}

void CallGuard::SetTimesForTesting(std::chrono::milliseconds grace, std::chrono::milliseconds timeout) {
  g_graceMs = grace.count();
  g_timeoutMs = timeout.count();
}

bool CallGuard::WaitQuiescent() const {
  const CallGuard* self = this;
  return WaitAllQuiescent(&self, 1);
}

bool CallGuard::WaitAllQuiescent(const CallGuard* const* guards, std::size_t count) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto grace = std::chrono::milliseconds(g_graceMs.load());
  const auto timeout = std::chrono::milliseconds(g_timeoutMs.load());
  auto quietSince = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    // Every thread's announcement made before the barrier is visible to the scan after it; a thread
    // that announces later sees what the caller wrote before (a cleared trampoline, restored bytes).
    FlushProcessWriteBuffers();
    bool busy = false;
    for (std::size_t i = 0; i < count && !busy; ++i) busy = guards[i] != nullptr && guards[i]->InFlight() != 0;
    if (busy) {
      quietSince = now;
    } else if (now - quietSince >= grace) {
      return true;
    }
    if (now - start >= timeout) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace Keel::Core
