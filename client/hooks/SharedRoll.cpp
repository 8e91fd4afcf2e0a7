/*
 * Gives each thread its own repeatable 64-bit number stream, together with the mixing that turns
 * the facts of a check into its seed. Equal seeds give equal values draw by draw, so clients agree
 * only if they draw in the same order.
 */
#include "client/hooks/SharedRoll.h"

#include <initializer_list>

namespace Keel::Hooks {

namespace {
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
thread_local std::uint64_t t_seed = 0;
thread_local bool t_active = false;
}  // namespace

void SharedRoll::Begin(std::uint64_t seed) {
  t_seed = seed;
  t_active = true;
}
// Only the flag is lowered; the state stays until the next Begin overwrites it.
void SharedRoll::End() { t_active = false; }
bool SharedRoll::IsActive() { return t_active; }

std::uint64_t SharedRoll::Next() {
  t_seed += kGolden;
  std::uint64_t z = t_seed;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t SharedRoll::Combine(std::uint64_t a, std::uint64_t b) { return a ^ (b + kGolden + (a << 6) + (a >> 2)); }

std::uint64_t SharedRollSeedOf(std::uint32_t kind, std::uint32_t castIndex, std::uint32_t casterId,
                               std::uint16_t casterCreator, std::uint32_t targetId, std::uint16_t targetCreator) {
  std::uint64_t seed = kGolden;
  // Combine is not symmetric, so the order of the parts is part of the result: swapping caster and
  // target gives another seed.
  for (const std::uint64_t part : {std::uint64_t{kind}, std::uint64_t{castIndex}, std::uint64_t{casterId},
                                   std::uint64_t{casterCreator}, std::uint64_t{targetId}, std::uint64_t{targetCreator}}) {
    seed = SharedRoll::Combine(seed, part);
  }
  return seed;
}

}  // namespace Keel::Hooks
