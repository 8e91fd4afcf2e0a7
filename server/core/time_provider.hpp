// The clocks a service reads: a monotonic timestamp for measuring intervals and the UTC wall clock
// for stamping records. Tests substitute their own.
#pragma once

#include <chrono>
#include <cstdint>

namespace Halyard::Core {

class ITimeProvider {
 public:
  virtual ~ITimeProvider() = default;
  // Monotonic, in nanoseconds from an arbitrary origin.
  virtual std::int64_t GetTimestampNs() const = 0;
  virtual std::chrono::system_clock::time_point GetUtcNow() const = 0;
};

class SystemTimeProvider final : public ITimeProvider {
 public:
  std::int64_t GetTimestampNs() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::system_clock::time_point GetUtcNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace Halyard::Core
