// The older engine's thread: runs the image's frame function, one call per frame, with four
// pointer-sized arguments.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "hly/platform.h"

namespace hly::test {

class KsrThread {
 public:
  KsrThread(const void* frameFunction, std::array<std::uintptr_t, 4> args);
  ~KsrThread();
  KsrThread(const KsrThread&) = delete;
  KsrThread& operator=(const KsrThread&) = delete;

  // Runs n frames on the KSR thread and waits for them.
  void RunFrames(int n);
  // Runs frames at about `hz` per second until Stop (stress and thread-sanitizer runs).
  void FreeRun(int hz);
  void Stop();
  std::uint32_t ThreadId() const { return threadId_.load(); }
  std::uint64_t FramesRun() const { return frames_.load(); }

 private:
  void Loop();

  const void* frame_;
  std::array<std::uintptr_t, 4> args_;
  std::mutex lock_;
  std::condition_variable cv_;
  int requested_ = 0;
  int freeHz_ = 0;
  bool quit_ = false;
  std::atomic<std::uint32_t> threadId_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::thread thread_;
};

// Runs calls of the image's functions on the older engine's thread, one frame per call.
class KsrCalls {
 public:
  template <typename F>
  void Run(F fn) {
    job_ = std::function<void()>(std::move(fn));
    thread_.RunFrames(1);
    job_ = nullptr;
  }

 private:
  static void GAME_CALL Frame(std::uintptr_t self, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
    reinterpret_cast<KsrCalls*>(self)->job_();
  }
  std::function<void()> job_;
  KsrThread thread_{reinterpret_cast<const void*>(&Frame), {reinterpret_cast<std::uintptr_t>(this), 0, 0, 0}};
};

}  // namespace hly::test
