// Entries of the browser runtime's own log ("cef.log"), for failures below the game's log.
#pragma once

#include <string_view>

namespace Halyard::Cef {

enum class CefLogSeverity : int { Info = 2, Error = 4 };
void CefLogEntry(CefLogSeverity severity, std::string_view message);

}  // namespace Halyard::Cef
