/*
 * Carries UTF-8 text as marked plain ASCII and turns the escapes back into wide text.
 * MakeBypassText puts "##" before the output of Escape, and IsBypassText looks for that mark.
 * Decode reverses the escapes but does not strip the mark, so its input should start after it.
 */
#include "client/engine/detours/LocalizationBypass.h"

#include <cstdint>

#include "client/core/Log.h"

namespace Keel::Hooks {

namespace {

// The escape's letter (u), spelled so that no literal reads as UTF-16 text.
constexpr char kEscapeLetter = '\x75';

// Writes four hex digits, highest first, so the unit must fit 16 bits: 0xE9 ends in 00E9.
void AppendUnit(std::string& out, std::uint32_t unit) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += '\\';
  out += kEscapeLetter;
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(unit >> shift) & 0xF];
}

// Gives -1 for a non-digit; lowercase is accepted although AppendUnit writes uppercase.
int HexValue(hly_wchar c) {
  if (c >= HLY_W('0') && c <= HLY_W('9')) return c - HLY_W('0');
  if (c >= HLY_W('a') && c <= HLY_W('f')) return c - HLY_W('a') + 10;
  if (c >= HLY_W('A') && c <= HLY_W('F')) return c - HLY_W('A') + 10;
  return -1;
}

}  // namespace

std::string LocalizationBypassHook::MakeBypassText(std::string_view utf8) { return "##" + Escape(utf8); }

std::string LocalizationBypassHook::Escape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(utf8[i]); };
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
      // Doubled so that Decode can tell a literal backslash from the start of an escape.
      if (lead == '\\') out += '\\';
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC0 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      length = 4;
      code = lead & 0x07;
    }
    // Length is still 0 for a byte that cannot lead a sequence, such as 0x80. The size test comes
    // first, so the loop cannot read past the end.
    bool valid = length != 0 && i + length <= utf8.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const std::uint8_t next = byte(i + k);
      valid = next >= 0x80 && next <= 0xBF;
      code = (code << 6) | (next & 0x3F);
    }
    if (!valid) {
      Core::Log(Core::kLogError,
                "[LocalizationBypassHook] Byte {} of \"{}\" is not valid UTF-8; it is published as U+FFFD.", i,
                hly::U8(hly::WidenBytes(utf8)));
      AppendUnit(out, 0xFFFD);
      // Skips one byte only, so the next is judged afresh: E2 41 gives FFFD, then "A".
      ++i;
      continue;
    }
    if (code < 0x10000) {
      AppendUnit(out, code);
    } else {
      // Above 0xFFFF a surrogate pair is needed: 0x1F600 becomes D83D and DE00. The low half needs
      // no subtraction, since 0x10000 has its low ten bits clear.
      AppendUnit(out, 0xD800 + ((code - 0x10000) >> 10));
      AppendUnit(out, 0xDC00 + (code & 0x3FF));
    }
    i += length;
  }
  return out;
}

// The mark alone does not count; at least one character must follow it.
bool LocalizationBypassHook::IsBypassText(const hly_wchar* text, int count) {
  return text != nullptr && count > 2 && text[0] == HLY_W('#') && text[1] == HLY_W('#');
}

hly::WString LocalizationBypassHook::Decode(hly::WStringView escaped) {
  hly::WString out;
  out.reserve(escaped.size());
  std::size_t i = 0;
  while (i < escaped.size()) {
    const hly_wchar c = escaped[i];
    if (c == HLY_W('\\') && i + 1 < escaped.size()) {
      if (escaped[i + 1] == HLY_W('\\')) {
        out += HLY_W('\\');
        i += 2;
        continue;
      }
      if (escaped[i + 1] == static_cast<hly_wchar>(kEscapeLetter) && i + 6 <= escaped.size()) {
        std::uint32_t unit = 0;
        bool ok = true;
        for (std::size_t k = 2; k < 6 && ok; ++k) {
          const int digit = HexValue(escaped[i + k]);
          ok = digit >= 0;
          unit = (unit << 4) | static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
        }
        if (ok) {
          // One unit per escape, so a surrogate pair is rebuilt from two consecutive escapes.
          out += static_cast<hly_wchar>(unit);
          i += 6;
          continue;
        }
      }
    }
    // Also reached by a cut-off or malformed escape, whose backslash is kept as ordinary text.
    out += c;
    ++i;
  }
  return out;
}

}  // namespace Keel::Hooks
