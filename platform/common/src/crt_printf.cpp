#include "hly/crt_printf.h"

#if HLY_STANDIN

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

enum class Size { Default, Char, Short, Long32, Wide64, Double };

struct Spec {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  int width = 0;
  int precision = -1;
  Size size = Size::Default;
  bool wide = false;    // l or w on c and s
  bool narrow = false;  // h on c and s
};

void Pad(std::string& out, const std::string& body, const Spec& s, bool numeric) {
  const std::size_t width = s.width > 0 ? static_cast<std::size_t>(s.width) : 0;
  if (body.size() >= width) {
    out += body;
  } else if (s.left) {
    out += body;
    out.append(width - body.size(), ' ');
  } else if (numeric && s.zero) {
    // Zeros go after the sign and the radix prefix.
    std::size_t lead = 0;
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) lead = 1;
    if (body.size() >= lead + 2 && body[lead] == '0' && (body[lead + 1] == 'x' || body[lead + 1] == 'X')) lead += 2;
    out.append(body, 0, lead);
    out.append(width - body.size(), '0');
    out.append(body, lead, std::string::npos);
  } else {
    out.append(width - body.size(), ' ');
    out += body;
  }
}

std::string Flags(const Spec& s, bool withZero) {
  std::string f;
  if (s.left) f += '-';
  if (s.plus) f += '+';
  if (s.space) f += ' ';
  if (s.alt) f += '#';
  if (withZero && s.zero && !s.left) f += '0';
  return f;
}

// A wide unit in the "C" locale: the byte of the same value, or nothing above 0xFF.
bool NarrowUnit(std::uint32_t unit, std::string& out) {
  if (unit > 0xFF) return false;
  out.push_back(static_cast<char>(unit));
  return true;
}

// The runtime's spelling of an infinity or a NaN, or nothing for a finite value.
std::optional<std::string> NonFinite(double v, bool upper) {
  std::string text;
  if (std::isinf(v)) {
    text = v < 0 ? "-inf" : "inf";
  } else if (std::isnan(v)) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const bool quiet = ((bits >> 51) & 1) != 0;
    if (!quiet) {
      text = negative ? "-nan(snan)" : "nan(snan)";
    } else if (negative && (bits & 0x0007FFFFFFFFFFFFull) == 0) {
      text = "-nan(ind)";
    } else {
      text = negative ? "-nan" : "nan";
    }
  } else {
    return std::nullopt;
  }
  if (upper) {
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return text;
}

// The whole line, or -1.
int Format(std::string& out, const char* format, GAME_VA_LIST args) {
  if (format == nullptr) return -1;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    ++p;
    Spec s;
    for (;; ++p) {
      if (*p == '-') s.left = true;
      else if (*p == '+') s.plus = true;
      else if (*p == ' ') s.space = true;
      else if (*p == '0') s.zero = true;
      else if (*p == '#') s.alt = true;
      else break;
    }
    if (*p == '*') {
      s.width = GAME_VA_ARG(args, int);
      if (s.width < 0) s.left = true, s.width = -s.width;
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') s.width = s.width * 10 + (*p++ - '0');
    }
    if (*p == '.') {
      ++p;
      s.precision = 0;
      if (*p == '*') {
        s.precision = GAME_VA_ARG(args, int);
        if (s.precision < 0) s.precision = -1;
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') s.precision = s.precision * 10 + (*p++ - '0');
      }
    }
    // Sizes: long is 32 bits in the game's runtime; I is the pointer's size.
    if (p[0] == 'h' && p[1] == 'h') {
      p += 2, s.size = Size::Char;
    } else if (*p == 'h') {
      ++p, s.size = Size::Short, s.narrow = true;
    } else if (p[0] == 'l' && p[1] == 'l') {
      p += 2, s.size = Size::Wide64;
    } else if (*p == 'l') {
      ++p, s.size = Size::Long32, s.wide = true;
    } else if (*p == 'w') {
      ++p, s.wide = true;
    } else if (std::strncmp(p, "I64", 3) == 0) {
      p += 3, s.size = Size::Wide64;
    } else if (std::strncmp(p, "I32", 3) == 0) {
      p += 3, s.size = Size::Long32;
    } else if (*p == 'I' || *p == 'z' || *p == 'j' || *p == 't') {
      ++p, s.size = Size::Wide64;
    } else if (*p == 'L') {
      ++p, s.size = Size::Double;
    }
    const char conv = *p;
    char spec[48];
    char buf[512];
    switch (conv) {
      case '%':
        out.push_back('%');
        break;
      case 'c':
      case 'C': {
        const int value = GAME_VA_ARG(args, int);
        const bool wide = s.wide || (conv == 'C' && !s.narrow);
        std::string body;
        if (wide) {
          if (!NarrowUnit(static_cast<std::uint16_t>(value), body)) return -1;
        } else {
          body.push_back(static_cast<char>(value));
        }
        Pad(out, body, s, false);
        break;
      }
      case 's':
      case 'S': {
        const bool wide = s.wide || (conv == 'S' && !s.narrow);
        std::string body;
        if (wide) {
          const auto* w = GAME_VA_ARG(args, const std::uint16_t*);
          if (w == nullptr) {
            body = "(null)";
            if (s.precision >= 0 && body.size() > static_cast<std::size_t>(s.precision)) body.resize(s.precision);
          } else {
            for (std::size_t n = 0; w[n] != 0 && (s.precision < 0 || body.size() < static_cast<std::size_t>(s.precision));
                 ++n) {
              if (!NarrowUnit(w[n], body)) return -1;
            }
          }
        } else {
          const char* text = GAME_VA_ARG(args, const char*);
          if (text == nullptr) text = "(null)";
          const std::size_t n =
              s.precision < 0 ? std::strlen(text) : strnlen(text, static_cast<std::size_t>(s.precision));
          body.assign(text, n);
        }
        Pad(out, body, s, false);
        break;
      }
      case 'Z': {
        // A counted string: {16-bit length in bytes, 16-bit capacity, buffer}.
        struct Counted {
          std::uint16_t length, capacity;
          const void* buffer;
        };
        const auto* counted = GAME_VA_ARG(args, const Counted*);
        std::string body;
        if (counted == nullptr || counted->buffer == nullptr) {
          body = "(null)";
        } else if (s.wide) {
          const auto* w = static_cast<const std::uint16_t*>(counted->buffer);
          for (std::size_t n = 0; n < counted->length / 2u; ++n) {
            if (!NarrowUnit(w[n], body)) return -1;
          }
        } else {
          body.assign(static_cast<const char*>(counted->buffer), counted->length);
        }
        if (s.precision >= 0 && body.size() > static_cast<std::size_t>(s.precision)) body.resize(s.precision);
        Pad(out, body, s, false);
        break;
      }
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        const bool is_signed = conv == 'd' || conv == 'i';
        std::uint64_t raw = 0;
        if (s.size == Size::Wide64 || s.size == Size::Double) {
          raw = GAME_VA_ARG(args, std::uint64_t);
        } else {
          raw = GAME_VA_ARG(args, unsigned);
          if (s.size == Size::Short) raw &= 0xFFFF;
          if (s.size == Size::Char) raw &= 0xFF;
        }
        long long sv = 0;
        if (s.size == Size::Wide64 || s.size == Size::Double) sv = static_cast<long long>(raw);
        else if (s.size == Size::Short) sv = static_cast<std::int16_t>(raw);
        else if (s.size == Size::Char) sv = static_cast<std::int8_t>(raw);
        else sv = static_cast<std::int32_t>(raw);
        const std::string flags = Flags(s, s.precision < 0);
        if (s.precision < 0) {
          std::snprintf(spec, sizeof spec, "%%%s%dll%c", flags.c_str(), s.width, conv);
        } else {
          std::snprintf(spec, sizeof spec, "%%%s%d.%dll%c", flags.c_str(), s.width, s.precision, conv);
        }
        if (is_signed) {
          std::snprintf(buf, sizeof buf, spec, sv);
        } else {
          std::snprintf(buf, sizeof buf, spec, static_cast<unsigned long long>(raw));
        }
        out += buf;
        break;
      }
      case 'p': {
        const void* v = GAME_VA_ARG(args, const void*);
        std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(v)));
        Pad(out, buf, s, false);
        break;
      }
      case 'a':
      case 'A':
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        const double v = GAME_VA_ARG(args, double);
        const bool upper = conv == 'A' || conv == 'E' || conv == 'F' || conv == 'G';
        if (auto text = NonFinite(v, upper)) {
          if (s.plus && (*text)[0] != '-') text->insert(0, "+");
          else if (s.space && (*text)[0] != '-') text->insert(0, " ");
          Spec unpadded = s;
          unpadded.zero = false;
          Pad(out, *text, unpadded, false);
          break;
        }
        // The runtime shows a double's 13 hexadecimal fraction digits unless told otherwise.
        const int precision = s.precision >= 0 ? s.precision : (conv == 'a' || conv == 'A' ? 13 : 6);
        std::snprintf(spec, sizeof spec, "%%%s*.*%c", Flags(s, true).c_str(), conv);
        std::snprintf(buf, sizeof buf, spec, s.width, precision, v);
        out += buf;
        break;
      }
      default:
        // Unknown (%n included: the runtime refuses it) or unfinished.
        return -1;
    }
  }
  return static_cast<int>(out.size());
}

}  // namespace

int _vscprintf(const char* format, GAME_VA_LIST args) {
  std::string out;
  return Format(out, format, args);
}

int _vsnprintf(char* buffer, std::size_t count, const char* format, GAME_VA_LIST args) {
  std::string out;
  const int length = Format(out, format, args);
  if (length < 0) return -1;
  const std::size_t n = std::min(out.size(), count);
  if (buffer != nullptr && n > 0) std::memcpy(buffer, out.data(), n);
  if (out.size() > count) return -1;
  if (buffer != nullptr && out.size() < count) buffer[out.size()] = '\0';
  return length;
}

#endif
