#include "hly/ms_printf.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hly/text.h"

namespace hly {

namespace {

enum class Length { None, Short, Long, LongLong, Size };

std::string Pad(std::string body, bool left, int width, char fill = ' ') {
  if (width > 0 && static_cast<int>(body.size()) < width) {
    std::size_t n = static_cast<std::size_t>(width) - body.size();
    if (left) {
      body.append(n, ' ');
    } else if (fill == '0' && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
      body.insert(1, n, '0');
    } else if (fill == '0' && body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
      body.insert(2, n, '0');
    } else {
      body.insert(0, n, fill);
    }
  }
  return body;
}

}  // namespace

std::string MsVFormat(const char* format, GAME_VA_LIST args) {
  std::string out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    const char* start = p++;
    bool left = false, plus = false, space = false, zero = false, alt = false;
    for (;; ++p) {
      if (*p == '-') left = true;
      else if (*p == '+') plus = true;
      else if (*p == ' ') space = true;
      else if (*p == '0') zero = true;
      else if (*p == '#') alt = true;
      else break;
    }
    int width = 0;
    if (*p == '*') {
      width = GAME_VA_ARG(args, int);
      if (width < 0) left = true, width = -width;
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    }
    int precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      if (*p == '*') {
        precision = GAME_VA_ARG(args, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
      }
    }
    Length length = Length::None;
    if (*p == 'h') {
      ++p, length = Length::Short;
    } else if (*p == 'l') {
      ++p, length = Length::Long;
      if (*p == 'l') ++p, length = Length::LongLong;
    } else if (*p == 'z') {
      ++p, length = Length::Size;
    } else if (std::strncmp(p, "I64", 3) == 0) {
      p += 3, length = Length::LongLong;
    }
    const char conv = *p;
    std::string flags;
    if (left) flags += '-';
    if (plus) flags += '+';
    if (space) flags += ' ';
    if (alt) flags += '#';
    char spec[48];
    char buf[512];
    switch (conv) {
      case '%':
        out.push_back('%');
        break;
      case 'c': {
        int c = GAME_VA_ARG(args, int);
        out += Pad(std::string(1, static_cast<char>(c)), left, width);
        break;
      }
      case 's':
      case 'S': {
        std::string text;
        if (conv == 'S' || length == Length::Long) {
          auto* w = GAME_VA_ARG(args, const char16_t*);
          if (w == nullptr) {
            text = "(null)";
          } else {
            std::size_t n = 0;
            while (w[n] != 0 && (precision < 0 || static_cast<int>(n) < precision)) ++n;
            text = Utf16ToUtf8(WStringView(reinterpret_cast<const hly_wchar*>(w), n));
          }
        } else {
          auto* s = GAME_VA_ARG(args, const char*);
          if (s == nullptr) {
            text = "(null)";
          } else {
            std::size_t n = precision < 0 ? std::strlen(s) : strnlen(s, static_cast<std::size_t>(precision));
            text.assign(s, n);
          }
        }
        out += Pad(std::move(text), left, width);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X': {
        const bool is_signed = conv == 'd' || conv == 'i';
        std::int64_t sv = 0;
        std::uint64_t uv = 0;
        if (length == Length::LongLong || length == Length::Size) {
          uv = GAME_VA_ARG(args, std::uint64_t);
          sv = static_cast<std::int64_t>(uv);
        } else {
          // int and long are both 32 bits in the game's convention.
          unsigned v = GAME_VA_ARG(args, unsigned);
          if (length == Length::Short) v &= 0xFFFF;
          uv = v;
          sv = length == Length::Short ? static_cast<short>(v) : static_cast<int>(v);
        }
        if (precision < 0) {
          std::snprintf(spec, sizeof spec, "%%%s%s%dll%c", flags.c_str(), zero ? "0" : "", width, conv);
        } else {
          std::snprintf(spec, sizeof spec, "%%%s%d.%dll%c", flags.c_str(), width, precision, conv);
        }
        if (is_signed) {
          std::snprintf(buf, sizeof buf, spec, static_cast<long long>(sv));
        } else {
          std::snprintf(buf, sizeof buf, spec, static_cast<unsigned long long>(uv));
        }
        out += buf;
        break;
      }
      case 'p': {
        void* v = GAME_VA_ARG(args, void*);
        // The game's runtime prints pointers as 16 upper-case hex digits.
        std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(v)));
        out += Pad(buf, left, width);
        break;
      }
      case 'f':
      case 'g':
      case 'e':
      case 'F':
      case 'G':
      case 'E': {
        double v = GAME_VA_ARG(args, double);
        std::snprintf(spec, sizeof spec, "%%%s%s*.*%c", flags.c_str(), zero ? "0" : "", conv);
        std::snprintf(buf, sizeof buf, spec, width, precision < 0 ? 6 : precision, v);
        out += buf;
        break;
      }
      default:
        // Unknown or truncated conversion: copy it through.
        out.append(start, conv == '\0' ? p : p + 1);
        if (conv == '\0') return out;
        break;
    }
  }
  return out;
}

int MsVMeasure(const char* format, GAME_VA_LIST args) {
  return static_cast<int>(MsVFormat(format, args).size());
}

std::string GAME_CALL MsFormat(const char* format, ...) {
  GAME_VA_LIST args;
  GAME_VA_START(args, format);
  std::string out = MsVFormat(format, args);
  GAME_VA_END(args);
  return out;
}

}  // namespace hly
