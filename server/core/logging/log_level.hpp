// Severity of a log event, lowest first.
#pragma once

#include <cstdint>
#include <string_view>

namespace Halyard::Core {

enum class LogLevel : std::uint8_t { Verbose, Debug, Information, Warning, Error, Fatal };

// "Information", "Warning", ...
std::string_view levelName(LogLevel level) noexcept;
// The three-letter upper-case form of console and file lines: "VRB", "DBG", "INF", "WRN", "ERR", "FTL".
std::string_view levelShortName(LogLevel level) noexcept;

}  // namespace Halyard::Core
