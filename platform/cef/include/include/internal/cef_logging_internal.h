// The runtime's log ("cef.log"): one entry with its source position and severity, on Chromium's
// LogSeverity scale (include/base/cef_logging.h: 0 info, 1 warning, 2 error, 3 fatal), not the
// settings' cef_log_severity_t.
#pragma once

#include "hly/platform.h"
#include "include/internal/cef_types.h"

extern "C" {
HLY_STANDIN_API void cef_log(const char* file, int line, int severity, const char* message);
}
