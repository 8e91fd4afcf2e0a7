// Element and value equality of the native containers.
#pragma once

#include <concepts>
#include <cstring>
#include <type_traits>

namespace Quenby::Native::Container {

// The shared side's value equality: a type's own ==; floats compare as numbers, except that two
// NaNs are equal (a stored NaN written again is no change). Types without == must have no padding
// and compare bytewise.
template <class T>
bool ValueEquals(const T& a, const T& b) noexcept {
  if constexpr (std::is_floating_point_v<T>) {
    return a == b || (a != a && b != b);
  } else if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    static_assert(std::has_unique_object_representations_v<T>,
                  "give the element type an operator== (it has padding or floats)");
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  }
}

// The plug-in's change detection: floats by IEEE equality, so a NaN always counts as changed.
template <class T>
bool IeeeEquals(const T& a, const T& b) noexcept {
  if constexpr (std::is_floating_point_v<T>) {
    return a == b;
  } else {
    return ValueEquals(a, b);
  }
}

}  // namespace Quenby::Native::Container
