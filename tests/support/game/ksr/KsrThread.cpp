/*
 * Calls one function over and over on its own thread, either in counted steps that the caller
 * waits out or at a paced rate. Requests, rate and quit flag share one mutex and condition
 * variable; the function itself runs with the mutex released.
 */
#include "tests/support/game/ksr/KsrThread.h"

#include <Windows.h>

#include <chrono>

#include "hly/platform.h"

namespace hly::test {

namespace {
using Frame = void(GAME_CALL*)(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t);
}

KsrThread::KsrThread(const void* frameFunction, std::array<std::uintptr_t, 4> args)
    : frame_(frameFunction), args_(args) {
  thread_ = std::thread([this] { Loop(); });
  while (threadId_.load() == 0) std::this_thread::yield();
}

KsrThread::~KsrThread() {
  {
    std::lock_guard lock(lock_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void KsrThread::RunFrames(int n) {
  std::unique_lock lock(lock_);
  requested_ += n;
  cv_.notify_all();
  cv_.wait(lock, [&] { return requested_ == 0; });
}

void KsrThread::FreeRun(int hz) {
  std::lock_guard lock(lock_);
  freeHz_ = hz;
  cv_.notify_all();
}

void KsrThread::Stop() {
  std::lock_guard lock(lock_);
  freeHz_ = 0;
}

void KsrThread::Loop() {
  threadId_.store(GetCurrentThreadId());
  const auto frame = reinterpret_cast<Frame>(const_cast<void*>(frame_));
  std::unique_lock lock(lock_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || requested_ > 0 || freeHz_ > 0; });
    // Quit is tested before pending work, so on destruction a call already under way finishes and
    // leftover requests are dropped.
    if (quit_) return;
    const int hz = freeHz_;
    const bool stepped = requested_ > 0;
    lock.unlock();
    frame(args_[0], args_[1], args_[2], args_[3]);
    frames_.fetch_add(1);
    if (!stepped && hz > 0) std::this_thread::sleep_for(std::chrono::microseconds(1000000 / hz));
    lock.lock();
    // Counted down only after the call returns, so RunFrames wakes with its frames finished.
    if (stepped && --requested_ == 0) cv_.notify_all();
  }
}

}  // namespace hly::test
