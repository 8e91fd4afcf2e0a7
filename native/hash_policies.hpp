// Hash policies of the native hash collection: a type with a static `ComputeHash(key)` returning the
// unsigned 32-bit hash. The string policy lives with the fixed strings.
#pragma once

#include <concepts>
#include <cstdint>

namespace Quenby::Native::Container {

template <class THash, class TKey>
concept HashPolicyFor = requires(const TKey& key) {
  { THash::ComputeHash(key) } -> std::convertible_to<std::uint32_t>;
};

struct ByteHash {
  static std::uint32_t ComputeHash(std::uint8_t key) noexcept { return key; }
};

struct UIntHash {
  static std::uint32_t ComputeHash(std::uint32_t key) noexcept { return key; }
};

}  // namespace Quenby::Native::Container
