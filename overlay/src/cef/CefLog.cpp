/*
 * Writes one entry to the runtime's log, copying the view first because cef_log takes a
 * null-terminated string.
 */
#include "overlay/src/cef/CefLog.h"

#include <string>

#include "include/internal/cef_logging_internal.h"

namespace Halyard::Cef {

void CefLogEntry(CefLogSeverity severity, std::string_view message) {
  const std::string text(message);
  cef_log(__FILE__, __LINE__, static_cast<int>(severity), text.c_str());
}

}  // namespace Halyard::Cef
