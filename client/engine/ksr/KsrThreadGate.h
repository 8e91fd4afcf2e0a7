// The engine-thread gate: any thread queues jobs; on every frame of the older engine the tick probe
// drains them on the KSR thread. One-shot jobs run once, recurring jobs every frame until shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "client/core/UniqueFunction.h"

namespace Keel::Core {

class KsrThreadGate {
 public:
  using Callable = UniqueFunction<void()>;

  KsrThreadGate() = default;
  KsrThreadGate(const KsrThreadGate&) = delete;
  KsrThreadGate& operator=(const KsrThreadGate&) = delete;

  void Enqueue(Callable job);
  void RunOrEnqueue(Callable job);
  void AddRecurring(Callable job);
  void SetPaused(bool paused) { paused_.store(paused); }
  // KSR thread, once per engine frame.
  void OnKsrTick();
  void Drain();
  void Shutdown();

  std::uint32_t KsrThreadId() const { return ksrThreadId_.load(); }

  // Runs fn on the calling thread while no drain is under way, waiting for one in progress, so that
  // state the jobs use can be replaced under them. Called from a job, it runs fn at once.
  template <class F>
  void RunBetweenDrains(F&& fn) {
    if (DrainingOnThisThread()) {
      fn();
      return;
    }
    std::lock_guard drain(drainLock_);
    fn();
  }
  static bool DrainingOnThisThread() noexcept;

 private:
  struct Job {
    Callable fn;
    bool oneShot;
  };

  std::mutex queueLock_;
  std::vector<Job> queue_;
  std::atomic<std::uint32_t> ksrThreadId_{0};
  std::vector<Job> working_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> paused_{false};
  std::mutex drainLock_;
};

// The plug-in's one gate.
KsrThreadGate& TheKsrThreadGate();

}  // namespace Keel::Core
