/*
 * Renders a LogValue as display text or JSON, and compares values. LogValue::render chooses the
 * path: under LiteralJson a String goes out bare and other values become JSON, unless a format
 * sends them to renderDisplay. There the format helpers return false, with nothing appended, for a
 * format they do not handle, so the next is tried and plain output comes last. Sequences recurse,
 * and their items are rendered without a format.
 */
#include "server/core/logging/log_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "server/core/json/json_number.hpp"

namespace Halyard::Core {
namespace {

// Parses an optional digit count after a one-letter format ("X8" -> 8); -1 when absent or invalid.
int formatDigits(std::string_view format) noexcept {
  if (format.size() <= 1) return -1;
  int digits = 0;
  const auto res = std::from_chars(format.data() + 1, format.data() + format.size(), digits);
  // The whole rest of the format must be a number, so "X8b" is rejected, and the cap of 64 bounds
  // the padding. A negative count such as "X-3" is returned as is; callers treat anything below 0
  // as invalid.
  if (res.ec != std::errc() || res.ptr != format.data() + format.size() || digits > 64) return -1;
  return digits;
}

// The sign does not count toward width: -5 as "D3" prints -005. A width of -1, for no digit count,
// adds no zeros.
void appendPadded(std::string& out, std::string_view digits, int width, bool negative) {
  if (negative) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out.append(digits);
}

// Decimal output uses the sign and magnitude, hexadecimal uses bits. Integers are held in 64 bits,
// so -1 as "X" prints sixteen F digits whatever type was logged.
bool renderIntegerFormat(std::string& out, bool negative, std::uint64_t magnitude, std::uint64_t bits,
                         std::string_view format) {
  if (format.empty()) return false;
  const char f = format[0];
  const int digits = formatDigits(format);
  // A bare letter also yields -1, so the length tells a missing count from an invalid one.
  if (format.size() > 1 && digits < 0) return false;
  char buf[24];
  if (f == 'X' || f == 'x') {
    // Hexadecimal prints the two's-complement bits, as the managed side does.
    const auto end = std::to_chars(buf, buf + sizeof buf, bits, 16).ptr;
    if (f == 'X') {
      for (char* p = buf; p < end; ++p) {
        if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
      }
    }
    appendPadded(out, {buf, static_cast<std::size_t>(end - buf)}, digits, false);
    return true;
  }
  if (f == 'D' || f == 'd') {
    const auto end = std::to_chars(buf, buf + sizeof buf, magnitude).ptr;
    appendPadded(out, {buf, static_cast<std::size_t>(end - buf)}, digits, negative);
    return true;
  }
  return false;
}

bool renderFixedFormat(std::string& out, double value, std::string_view format) {
  if (format.empty() || (format[0] != 'F' && format[0] != 'f') || !std::isfinite(value)) return false;
  int digits = formatDigits(format);
  if (format.size() > 1 && digits < 0) return false;
  // "F" alone means two decimals: 3.14159 prints 3.14.
  if (digits < 0) digits = 2;
  // The largest double has 309 digits before the point; with a sign, the point and 64 decimals
  // that is 375 characters, so the buffer suffices.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return false;
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would pass the
    // control-character test below; as unsigned they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\f': out.append("\\f"); break;
      case '\b': out.append("\\b"); break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Escapes only the double quote; backslashes and control characters are copied as they are, unlike
// in appendJsonString.
void appendDisplayString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    if (ch == '"') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
}

void appendNumber(std::string& out, const LogValue& v, bool json) {
  char buf[kNumberTextCapacity];
  // asDouble() widens a Single, so it is narrowed back to float, which restores the original
  // value, before formatting.
  const std::size_t n =
      v.kind() == LogValue::Kind::Single ? formatSingle(static_cast<float>(v.asDouble()), buf) : formatDouble(v.asDouble(), buf);
  // JSON has no number literal for NaN or infinity, so these are written as strings.
  const bool quote = json && !std::isfinite(v.asDouble());
  if (quote) out.push_back('"');
  out.append(buf, n);
  if (quote) out.push_back('"');
}

void renderJson(std::string& out, const LogValue& v);

void renderDisplay(std::string& out, const LogValue& v, std::string_view format) {
  using Kind = LogValue::Kind;
  switch (v.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Boolean: out.append(v.asBoolean() ? "True" : "False"); return;
    case Kind::Integer: {
      const std::int64_t i = v.asInteger();
      // Negating i directly would overflow for the smallest int64; subtracting in unsigned
      // arithmetic gives its magnitude, 2^63.
      const std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      if (renderIntegerFormat(out, i < 0, magnitude, static_cast<std::uint64_t>(i), format)) return;
      // Integers accept the fixed-point format too: 5 as "F1" prints 5.0.
      if (renderFixedFormat(out, static_cast<double>(i), format)) return;
      char buf[24];
      out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, i).ptr - buf));
      return;
    }
    case Kind::Unsigned: {
      if (renderIntegerFormat(out, false, v.asUnsigned(), v.asUnsigned(), format)) return;
      if (renderFixedFormat(out, static_cast<double>(v.asUnsigned()), format)) return;
      char buf[24];
      out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v.asUnsigned()).ptr - buf));
      return;
    }
    case Kind::Double:
    case Kind::Single:
      if (renderFixedFormat(out, v.asDouble(), format)) return;
      appendNumber(out, v, false);
      return;
    case Kind::String:
      // Only the exact format "l" removes the quotes in Display style.
      if (format == "l") {
        out.append(v.text());
      } else {
        appendDisplayString(out, v.text());
      }
      return;
    case Kind::Scalar: out.append(v.text()); return;
    case Kind::Sequence: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out.append(", ");
        first = false;
        renderDisplay(out, item, {});
      }
      out.push_back(']');
      return;
    }
  }
}

void renderJson(std::string& out, const LogValue& v) {
  using Kind = LogValue::Kind;
  switch (v.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Boolean: out.append(v.asBoolean() ? "true" : "false"); return;
    case Kind::Integer:
    case Kind::Unsigned: renderDisplay(out, v, {}); return;
    case Kind::Double:
    case Kind::Single: appendNumber(out, v, true); return;
    case Kind::String:
    case Kind::Scalar: appendJsonString(out, v.text()); return;
    case Kind::Sequence: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        renderJson(out, item);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

void LogValue::render(std::string& out, LogRenderStyle style, std::string_view format) const {
  if (style == LogRenderStyle::LiteralJson) {
    if (kind_ == Kind::String) {
      out.append(text_);
      return;
    }
    // A non-empty format bypasses JSON, since only renderDisplay takes one: true renders as true
    // without a format, but as True with one.
    if (format.empty()) {
      renderJson(out, *this);
      return;
    }
  }
  renderDisplay(out, *this, format);
}

bool operator==(const LogValue& a, const LogValue& b) noexcept {
  // Kinds must match before the union is read, since the kind tells which member is set. Integer 1
  // and Unsigned 1 therefore differ.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case LogValue::Kind::Null: return true;
    case LogValue::Kind::Boolean: return a.data_.b == b.data_.b;
    case LogValue::Kind::Integer: return a.data_.i == b.data_.i;
    case LogValue::Kind::Unsigned: return a.data_.u == b.data_.u;
    case LogValue::Kind::Double: return a.data_.d == b.data_.d;
    case LogValue::Kind::Single: return a.data_.f == b.data_.f;
    case LogValue::Kind::String:
    case LogValue::Kind::Scalar: return a.text_ == b.text_;
    // Compares the items in order, calling this operator again for each pair, so nested sequences
    // are covered.
    case LogValue::Kind::Sequence: return a.items_ == b.items_;
  }
  return false;
}

}  // namespace Halyard::Core
