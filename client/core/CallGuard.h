// Quiescence for code the game may be executing: every detour, the tick probe and every single
// detour run inside a guard, and removal waits for the guard to drain before freeing the code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Keel::Core {

class CallGuard {
 public:
  void Enter() noexcept { inFlight_.fetch_add(1, std::memory_order_acq_rel); }
  void Leave() noexcept { inFlight_.fetch_sub(1, std::memory_order_acq_rel); }
  std::int64_t InFlight() const noexcept { return inFlight_.load(std::memory_order_acquire); }

  // Waits until no call has been in flight for the grace period (a thread may still be between the
  // patched bytes and Enter). False when the time-out passes first.
  bool WaitQuiescent() const;

  class Scope {
   public:
    explicit Scope(CallGuard& guard) noexcept : guard_(guard) { guard_.Enter(); }
    ~Scope() { guard_.Leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallGuard& guard_;
  };

  // 50 ms grace and 2 s time-out unless a test shortens them.
  static void SetTimesForTesting(std::chrono::milliseconds grace, std::chrono::milliseconds timeout);

 private:
  std::atomic<std::int64_t> inFlight_{0};
};

}  // namespace Keel::Core
