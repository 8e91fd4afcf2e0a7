// Boxed banners for problems an operator must act on: a leading line break (so the box starts on a
// fresh line after the line prefix), a rule of 62 '=', the given lines, a closing rule, no final line
// break. The result is a message template: placeholders in the lines stay placeholders.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace Halyard::Core {

inline constexpr std::size_t kBannerRuleWidth = 62;

std::string boxedBanner(std::span<const std::string_view> lines);
inline std::string boxedBanner(std::initializer_list<std::string_view> lines) {
  return boxedBanner(std::span<const std::string_view>(lines.begin(), lines.size()));
}

}  // namespace Halyard::Core
