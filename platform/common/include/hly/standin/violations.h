// One process-wide log of contract violations found by the stand-ins (implemented in the Win32
// stand-in, which every stand-in links). Test fixtures fail a test that ends with any.
#pragma once

#include <string>
#include <vector>

#include "hly/platform.h"

namespace hly::standin {

HLY_STANDIN_API void ReportViolation(std::string what);
HLY_STANDIN_API std::vector<std::string> Violations();
// Removes and returns every violation whose text contains `name` (a test that provokes one opts out by name).
HLY_STANDIN_API std::vector<std::string> TakeViolations(const std::string& name);
HLY_STANDIN_API void ClearViolations();

}  // namespace hly::standin
