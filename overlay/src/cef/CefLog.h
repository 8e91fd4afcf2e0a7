// Entries of the browser runtime's own log ("cef.log"), for failures below the game's log.
#pragma once

#include <string_view>

namespace Halyard::Cef {

// Chromium's LogSeverity, which cef_log takes (not cef_log_severity_t, the settings' minimum level).
enum class CefLogSeverity : int { Info = 0, Warning = 1, Error = 2, Fatal = 3 };
void CefLogEntry(CefLogSeverity severity, std::string_view message);

}  // namespace Halyard::Cef
