// Time as the web host sees it; tests hand in a clock they move by hand.
#pragma once

#include <chrono>

namespace Halyard::Web {

class IWebClock {
 public:
  virtual ~IWebClock() = default;
  virtual std::chrono::system_clock::time_point UtcNow() const = 0;
  virtual std::chrono::steady_clock::time_point MonotonicNow() const = 0;
};

class SystemWebClock final : public IWebClock {
 public:
  std::chrono::system_clock::time_point UtcNow() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point MonotonicNow() const override { return std::chrono::steady_clock::now(); }
};

// A clock that stands still until moved.
class ManualWebClock final : public IWebClock {
 public:
  std::chrono::system_clock::time_point UtcNow() const override { return utc_; }
  std::chrono::steady_clock::time_point MonotonicNow() const override { return steady_; }
  void Advance(std::chrono::nanoseconds by) {
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    steady_ += by;
  }
  void SetUtc(std::chrono::system_clock::time_point t) { utc_ = t; }

 private:
  std::chrono::system_clock::time_point utc_ = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
};

}  // namespace Halyard::Web
