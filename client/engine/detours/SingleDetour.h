// A hand-installed detour with process-wide state, on the model of ActorSetAvHook: its own engine,
// trampoline variable and call guard, and its lines under its own tag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/core/CallGuard.h"

namespace PLH {
class x64Detour;
}

namespace Keel::Hooks {

class SingleDetour {
 public:
  SingleDetour(const char* tag, std::uint64_t offset, std::uintptr_t detour);
  // A detour whose install lines are worded otherwise: each takes the target address, `hooked` also
  // the trampoline when `withTrampoline`. Its removal lines still carry the tag.
  struct Texts {
    const char* notInitialized;
    const char* hooked;
    const char* failed;
    bool withTrampoline;
  };
  SingleDetour(const char* tag, std::uint64_t offset, std::uintptr_t detour, Texts texts);
  ~SingleDetour();
  SingleDetour(const SingleDetour&) = delete;
  SingleDetour& operator=(const SingleDetour&) = delete;

  // "<tag> Hooked at 0x{:X}, trampoline=0x{:X}", "<tag> Failed to hook at 0x{:X}" or
  // "<tag> Game base not initialized".
  void Install();
  // Clears the trampoline first; frees the engine once no call is inside. Its failures are lines
  // ("<tag> Failed to restore...", "<tag> Calls still running..."), never exceptions: removal runs
  // from destructors and from the root's teardown, which must go on to the next detour.
  // False when the jump or the trampoline stays (the module is then kept loaded).
  bool Uninstall();
  // 0 while not installed.
  std::uint64_t Trampoline() const { return std::atomic_ref<const std::uint64_t>(trampoline_).load(std::memory_order_acquire); }

  Core::CallGuard guard;

 private:
  const char* tag_;
  std::optional<Texts> texts_;
  std::uint64_t offset_;
  std::uintptr_t detour_;
  alignas(8) std::uint64_t trampoline_ = 0;
  std::unique_ptr<PLH::x64Detour> engine_;
};

}  // namespace Keel::Hooks
