#include "client/snippets/agent/AgentJson.h"

#include <charconv>
#include <cmath>

namespace Keel::GameAgent {

std::string JsonQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string JsonNumber(double value) {
  // JSON has no NaN or infinity; null is what JSON readers expect for a number that is not one.
  if (!std::isfinite(value)) return "null";
  const double scaled = value * 1000.0;
  // Beyond about 1.8e305 the scaling overflows; such a value has no fraction to round anyway.
  const double rounded = std::isfinite(scaled) ? std::round(scaled) / 1000.0 : value;
  char buffer[64];
  // Without a format, to_chars writes the shortest round-trip form, fixed unless exponent form is shorter.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, rounded);
  return std::string(buffer, result.ptr);
}

std::string JsonStringArray(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += JsonQuote(texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace Keel::GameAgent
