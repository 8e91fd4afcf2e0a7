// The plug-in's own log lines: composed in UTF-8, converted once to UTF-16 and sent to the loader's
// output devices with a line feed.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/core.h>

namespace Keel::Core {

enum LogLevel : std::int32_t { kLogDefault = 0, kLogNormal = 1, kLogWarning = 3, kLogError = 4 };

void LogLine(std::int32_t level, std::string_view utf8);

template <typename... A>
void Log(std::int32_t level, fmt::format_string<A...> format, A&&... args) {
  LogLine(level, fmt::format(format, std::forward<A>(args)...));
}

}  // namespace Keel::Core
