/*
 * Maps each severity to a fixed long or short text. The returned views refer to string literals,
 * so they stay valid for the whole run.
 */
#include "server/core/logging/log_level.hpp"

namespace Halyard::Core {

std::string_view levelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Verbose: return "Verbose";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Information: return "Information";
    case LogLevel::Warning: return "Warning";
    case LogLevel::Error: return "Error";
    case LogLevel::Fatal: return "Fatal";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

std::string_view levelShortName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Verbose: return "VRB";
    case LogLevel::Debug: return "DBG";
    case LogLevel::Information: return "INF";
    case LogLevel::Warning: return "WRN";
    case LogLevel::Error: return "ERR";
    case LogLevel::Fatal: return "FTL";
  }
  return "UNK";
}

}  // namespace Halyard::Core
