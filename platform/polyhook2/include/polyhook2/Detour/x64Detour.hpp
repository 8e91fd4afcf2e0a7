// x64 detour: relocates the target's first instructions into a callable trampoline, publishes it
// into the caller's variable, then writes a jump at the target. Near mode (a relay within ±2 GB of
// the target) steals at least 5 bytes; absolute mode at least 14. A target that cannot be moved
// safely is refused, with the reason kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace PLH {

class x64Detour {
 public:
  x64Detour(std::uint64_t fnAddress, std::uint64_t fnCallback, std::uint64_t* userTrampVar);
  ~x64Detour();
  x64Detour(const x64Detour&) = delete;
  x64Detour& operator=(const x64Detour&) = delete;

  // True once the target is patched; the trampoline is in *userTrampVar before any target byte changes.
  bool hook();
  // Puts the target's bytes back. The trampoline stays allocated until destruction.
  bool unHook();

  bool isHooked() const;
  // Why the last hook() or unHook() failed; empty after a success.
  const std::string& refusalReason() const;
  // Test seam: hooks made while set use absolute mode, as if no relay block were within reach.
  static void forceAbsoluteModeForTesting(bool on);

  // How many target bytes the jump replaces (0 before a successful hook).
  std::size_t stolenLength() const;
  bool usedNearRelay() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace PLH
