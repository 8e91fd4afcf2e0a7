// Data watchpoints in DR0-DR3, one per register, on every thread of the process. The plug-in only
// stops watches; arming is not part of it.
#pragma once

#include <cstdint>

#include "hly/text.h"

namespace Keel::Core::HwWatch {

// Stops the watch in `*handle` (a register index, or -1 for none) and sets the handle to -1.
void Stop(std::int32_t* handle);
void ClearDebugRegister(std::int32_t index);

// Stops the watch in `*handle` once more when it is destroyed (the library's unload), letting no
// error escape.
class StopAtUnload {
 public:
  explicit StopAtUnload(std::int32_t* handle) noexcept : handle_(handle) {}
  ~StopAtUnload();
  StopAtUnload(const StopAtUnload&) = delete;
  StopAtUnload& operator=(const StopAtUnload&) = delete;

 private:
  std::int32_t* handle_;
};

// Test seam: leaves the slot table as an armed watch in register `index` would.
void ArmSlotForTesting(std::int32_t index, std::uint64_t address, hly::WString label);
std::int32_t ArmedCount();
bool HitHandlerRegistered();

}  // namespace Keel::Core::HwWatch
