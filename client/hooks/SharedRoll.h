// The reflect and absorb rolls drawn from one stream on every client: seeded by the kind of check,
// the caster's cast index and the two network ids, per thread while a check runs.
#pragma once

#include <cstdint>

namespace Keel::Hooks {

class SharedRoll {
 public:
  static void Begin(std::uint64_t seed);
  static void End();
  static bool IsActive();
  // The next value of the thread's stream (splitmix64).
  static std::uint64_t Next();
  static std::uint64_t Combine(std::uint64_t a, std::uint64_t b);
};

// Kinds of check: 1 absorb, 2 reflect.
std::uint64_t SharedRollSeedOf(std::uint32_t kind, std::uint32_t castIndex, std::uint32_t casterId,
                               std::uint16_t casterCreator, std::uint32_t targetId, std::uint16_t targetCreator);

// Raises the thread's roll for a scope (also when the game's check unwinds).
class SharedRollScope {
 public:
  explicit SharedRollScope(std::uint64_t seed) { SharedRoll::Begin(seed); }
  ~SharedRollScope() { SharedRoll::End(); }
  SharedRollScope(const SharedRollScope&) = delete;
  SharedRollScope& operator=(const SharedRollScope&) = delete;
};

}  // namespace Keel::Hooks
