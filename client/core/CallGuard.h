// Quiescence for code the game may be executing: every detour, the tick probe and every single
// detour run inside a guard, and removal waits for the guard to drain before freeing the code.
//
// Entering and leaving sit on every hooked call, so they take no locked instruction: each thread
// keeps the guards it is inside on a small stack of its own (nesting and re-entry push again), and
// removal scans every thread's stack after a process-wide barrier. A thread nested deeper than its
// stack, or one that found no stack left, counts in the guard's shared atomic counter instead.
//
// Guards are entered from detours, which follow the game's calling convention; the slow paths
// follow it too, so that a detour calling them keeps no extra registers for the call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "hly/platform.h"

namespace Keel::Core {

class CallGuard;

namespace CallGuardDetail {

inline constexpr std::uint32_t kDepth = 15;

// Written only by its thread; read by removal. Never freed: a thread that ends leaves it empty.
struct alignas(64) ThreadStack {
  constexpr ThreadStack() = default;
  explicit constexpr ThreadStack(std::uint32_t initialDepth) : depth(initialDepth) {}
  std::atomic<std::uint32_t> depth{0};
  std::atomic<const CallGuard*> inside[kDepth]{};
};

// The stack of the calling thread: null until its first guarded call; the shared sentinel once
// the pool is spent.
inline constinit thread_local ThreadStack* t_stack = nullptr;

ThreadStack* GAME_CALL AttachThread() noexcept;

}  // namespace CallGuardDetail

class CallGuard {
 public:
  // Returns the calling thread's stack, for the matching Leave: a thread keeps its stack for good.
  HLY_ALWAYS_INLINE CallGuardDetail::ThreadStack* Enter() noexcept {
    using namespace CallGuardDetail;
    ThreadStack* s = t_stack;
    if (s == nullptr) s = AttachThread();
    const std::uint32_t d = s->depth.load(std::memory_order_relaxed);
    if (d < kDepth) {
      s->inside[d].store(this, std::memory_order_relaxed);
      s->depth.store(d + 1, std::memory_order_release);
    } else {
      EnterShared(s);
    }
    // The guarded code stays after the announcement; removal's barrier orders the rest.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return s;
  }

  HLY_ALWAYS_INLINE void Leave() noexcept { Leave(CallGuardDetail::t_stack); }
  // With what Enter returned on this thread.
  HLY_ALWAYS_INLINE void Leave(CallGuardDetail::ThreadStack* s) noexcept {
    using namespace CallGuardDetail;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const std::uint32_t d = s->depth.load(std::memory_order_relaxed);
    if (d - 1 < kDepth && s->inside[d - 1].load(std::memory_order_relaxed) == this) {
      s->depth.store(d - 1, std::memory_order_release);
      if (d > 1 && s->inside[d - 2].load(std::memory_order_relaxed) == nullptr) PopLeft(s);
    } else {
      LeaveSlow(s);
    }
  }

  // Calls inside the guard now, over all threads.
  std::int64_t InFlight() const noexcept;

  // Waits until no call has been in flight for the grace period (a thread may still be between the
  // patched bytes and Enter). False when the time-out passes first.
  bool WaitQuiescent() const;
  // The same for several guards at once: one grace period in which none has a call in flight.
  static bool WaitAllQuiescent(const CallGuard* const* guards, std::size_t count);

  class Scope {
   public:
    explicit Scope(CallGuard& guard) noexcept : guard_(guard), stack_(guard.Enter()) {}
    ~Scope() { guard_.Leave(stack_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallGuard& guard_;
    CallGuardDetail::ThreadStack* stack_;
  };

  // 50 ms grace and 2 s time-out unless a test shortens them.
  static void SetTimesForTesting(std::chrono::milliseconds grace, std::chrono::milliseconds timeout);

 private:
  void GAME_CALL EnterShared(CallGuardDetail::ThreadStack* s) noexcept;
  void GAME_CALL LeaveSlow(CallGuardDetail::ThreadStack* s) noexcept;
  static void GAME_CALL PopLeft(CallGuardDetail::ThreadStack* s) noexcept;

  std::atomic<std::int64_t> inFlight_{0};
};

}  // namespace Keel::Core
