// The hand-written JSON of the agent's reports: string literals and numbers to three decimals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Keel::GameAgent {

// The JSON string literal of UTF-8 text, quotes included; bytes from 0x20 up pass unchanged.
std::string JsonQuote(std::string_view text);
// Rounded to three decimals (halves away from zero), then the shortest text that reads back as that
// double: 0.5, 1, -0. NaN and infinities, which JSON cannot hold, are written null.
std::string JsonNumber(double value);
// "[" + the quoted texts joined by ", " + "]".
std::string JsonStringArray(const std::vector<std::string>& texts);

}  // namespace Keel::GameAgent
