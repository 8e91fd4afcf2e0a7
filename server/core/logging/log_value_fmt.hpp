// Captures any value fmt can print as a log value (rendered without quotes). Kept apart from
// log_value.hpp so that only the files that need it pay for fmt's headers.
#pragma once

#include <fmt/format.h>

#include "server/core/logging/log_value.hpp"

namespace Halyard::Core {

template <typename T>
LogValue logFormatted(const T& value) {
  return LogValue::scalar(fmt::format("{}", value));
}

}  // namespace Halyard::Core
