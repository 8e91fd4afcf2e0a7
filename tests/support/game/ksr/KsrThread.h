// The older engine's thread: runs the image's frame function, one call per frame, with four
// pointer-sized arguments.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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

}  // namespace hly::test
