// The runtime's log ("cef.log"): one entry with its source position and severity (a
// cef_log_severity_t value).
#pragma once

#include "hly/platform.h"
#include "include/internal/cef_types.h"

extern "C" {
HLY_STANDIN_API void cef_log(const char* file, int line, int severity, const char* message);
}
