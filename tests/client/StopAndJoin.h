#pragma once

#include <atomic>
#include <thread>

namespace hly::test {

// Stops and joins a helper thread however the test body leaves (a failed assertion returns early;
// a thread still joinable at its destruction would end the whole test program).
struct StopAndJoin {
  std::atomic<bool>& stop;
  std::thread& thread;
  ~StopAndJoin() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

}  // namespace hly::test
