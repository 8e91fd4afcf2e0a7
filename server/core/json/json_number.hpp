// Text of floating-point numbers as the managed side prints them: the shortest digits that read back
// to the same value, fixed notation for decimal exponents from -5 to 14 (6 for single precision),
// otherwise "d.dddE+XX". Saves, web records and log lines all print numbers this way.
#pragma once

#include <cstddef>
#include <string_view>

namespace Halyard::Core {

// Large enough for any value either function writes ("-1.2345678901234567E-308" and the like).
inline constexpr std::size_t kNumberTextCapacity = 32;

// Write into `out` (at least kNumberTextCapacity chars) and return the length. Non-finite values
// come out as "NaN", "Infinity" and "-Infinity"; callers that must refuse them check first.
std::size_t formatDouble(double value, char* out) noexcept;
std::size_t formatSingle(float value, char* out) noexcept;

}  // namespace Halyard::Core
