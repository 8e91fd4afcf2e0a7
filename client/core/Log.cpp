/*
 * Converts a line to UTF-16 and passes its level on by number, so the values must match the
 * loader's.
 */
#include "client/core/Log.h"

#include <DynamicOutput/DynamicOutput.hpp>

#include "hly/text.h"

namespace Keel::Core {

void LogLine(std::int32_t level, std::string_view utf8) {
  hly::WString text = hly::Utf8ToUtf16(utf8);
  text.push_back(HLY_W('\n'));
  RC::Output::send(text, static_cast<RC::LogLevel::LogLevel>(level));
}

}  // namespace Keel::Core
