/*
 * Builds the box in one string with a line break before each piece; with no lines, the two rules
 * follow each other directly.
 */
#include "server/core/logging/log_banner.hpp"

namespace Halyard::Core {

std::string boxedBanner(std::span<const std::string_view> lines) {
  const std::string rule(kBannerRuleWidth, '=');
  std::string text;
  text.reserve(2 * kBannerRuleWidth + 8 + lines.size() * 64);
  text.push_back('\n');
  text.append(rule);
  for (const auto line : lines) {
    text.push_back('\n');
    text.append(line);
  }
  text.push_back('\n');
  text.append(rule);
  return text;
}

}  // namespace Halyard::Core
