/*
 * Turns a double or float into the shortest decimal text that reads back as the same value. One
 * template serves both widths: the standard library produces scientific text, which is taken apart
 * into bare digits and an exponent and laid out again in fixed or exponent notation. No terminator
 * is written, so only the returned length marks the end of the text.
 */
#include "server/core/json/json_number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace Halyard::Core {
namespace {

std::size_t copyText(std::string_view text, char* out) noexcept {
  std::memcpy(out, text.data(), text.size());
  return text.size();
}

// `minDigits` is the precision below which fixed notation never switches to scientific: 15 for
// doubles, 7 for singles, so that 1E+15 and 1E+07 are where exponents start.
template <typename T>
std::size_t formatFloat(T value, int minDigits, char* out) noexcept {
  if (std::isnan(value)) return copyText("NaN", out);
  if (std::isinf(value)) return copyText(value < 0 ? "-Infinity" : "Infinity", out);
  if (value == 0) return copyText(std::signbit(value) ? "-0" : "0", out);

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  char sci[48];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  char digits[24];
  int count = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  // from_chars takes a minus sign but no plus, so a '+' has to be stepped over or the exponent
  // would stay 0.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  while (count > 1 && digits[count - 1] == '0') --count;

  // `scale`: position of the decimal point relative to the first digit.
  const int scale = exponent + 1;
  // A value with more digits than minDigits stays fixed up to its own digit count: the float
  // 16777216 has 8 digits and scale 8, so it is written out.
  const int maxDigits = count > minDigits ? count : minDigits;
  char* o = out;
  if (negative) *o++ = '-';
  // At the small end 0.0001 (scale -3) is still fixed, while 0.00001 (scale -4) becomes 1E-05.
  if (scale > maxDigits || scale < -3) {
    *o++ = digits[0];
    if (count > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(count - 1));
      o += count - 1;
    }
    *o++ = 'E';
    int e = scale - 1;
    *o++ = e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    if (e < 10) *o++ = '0';
    o = std::to_chars(o, o + 4, e).ptr;
  } else if (scale <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -scale; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(count));
    o += count;
  } else {
    // Zeros fill the places the digits do not reach: 1500 arrives as digits 15 with scale 4.
    for (int i = 0; i < scale; ++i) *o++ = i < count ? digits[i] : '0';
    if (count > scale) {
      *o++ = '.';
      std::memcpy(o, digits + scale, static_cast<std::size_t>(count - scale));
      o += count - scale;
    }
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

std::size_t formatDouble(double value, char* out) noexcept { return formatFloat(value, 15, out); }

std::size_t formatSingle(float value, char* out) noexcept { return formatFloat(value, 7, out); }

}  // namespace Halyard::Core
