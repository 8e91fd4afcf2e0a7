/*
 * Converts text between UTF-8 and UTF-16 one code point at a time: a decoder for each encoding
 * takes the next scalar off the input and a writer for the other puts it out. The length functions
 * and the bounded converters use the same decoders, so a buffer sized by the first is filled
 * exactly by the second. A decoder consumes at least one unit even on bad input, which lets the
 * decoding loops end. No state is kept between calls.
 */
#include "native/utf.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace Halyard::Text {
namespace {

// The valid flag is needed because U+FFFD can also be real input: EF BF BD decodes to that code
// point with valid true. When valid is false, size is the length of the ill-formed part to skip.
struct Decoded {
  char32_t cp;
  std::size_t size;  // bytes consumed
  bool valid;
};

// Decodes one scalar at p[0..n), n >= 1. An ill-formed sequence consumes its maximal subpart: the
// lead byte and the continuation bytes that could still begin a well-formed sequence.
inline Decoded decodeUtf8(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only begin overlong forms, so they fall through to the last branch, as do
  // stray continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // no overlongs
    else if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // no overlongs
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n) return {kReplacementCharacter, i, false};
    const unsigned char b = p[i];
    // The byte that fails is not consumed. E2 82 41 returns size 2, and 41 is then decoded by
    // itself as "A".
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {kReplacementCharacter, i, false};
    // Each continuation byte adds six bits: F0 9F 98 80 goes through 0, 1F and 7D8 to 1F600.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i, true};
}

inline std::size_t utf16UnitsOf(char32_t cp) noexcept { return cp >= 0x10000 ? 2 : 1; }

inline std::size_t utf8BytesOf(char32_t cp) noexcept {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

// Needs a high and a low surrogate in that order. D83D DE00 gives 10000 + F400 + 200 = 1F600 in
// hex.
inline char32_t combine(char16_t hi, char16_t lo) noexcept {
  return 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
}

inline bool isHigh(char32_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLow(char32_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes one scalar from code units u[0..n), n >= 1; returns the scalar and the units consumed.
inline Decoded decodeUtf16(const char16_t* u, std::size_t n) noexcept {
  const char16_t c = u[0];
  if (isHigh(c)) {
    if (n > 1 && isLow(u[1])) return {combine(c, u[1]), 2, true};
    // Only the lone surrogate is consumed, so the unit after it is still decoded on its own.
    return {kReplacementCharacter, 1, false};
  }
  if (isLow(c)) return {kReplacementCharacter, 1, false};
  return {c, 1, true};
}

// Does not check for room; the caller compares utf8BytesOf with the space left first. The branches
// must use the same limits as that function.
inline char* putUtf8(char* out, char32_t cp) noexcept {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

inline char16_t* putUtf16(char16_t* out, char32_t cp) noexcept {
  if (cp < 0x10000) {
    *out++ = static_cast<char16_t>(cp);
  } else {
    // Leaves a 20-bit value to split in two halves of ten bits: 1F600 becomes F600, then D83D and
    // DE00.
    cp -= 0x10000;
    *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
    *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
  return out;
}

inline const unsigned char* bytesOf(std::string_view s) noexcept {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::size_t findInvalidUtf8(std::string_view utf8) noexcept {
  const auto* p = bytesOf(utf8);
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decodeUtf8(p + i, n - i);
    if (!d.valid) return i;
    i += d.size;
  }
  return std::string_view::npos;
}

std::size_t utf16Length(std::string_view utf8) noexcept {
  const auto* p = bytesOf(utf8);
  const std::size_t n = utf8.size();
  std::size_t units = 0;
  for (std::size_t i = 0; i < n;) {
    const Decoded d = decodeUtf8(p + i, n - i);
    units += utf16UnitsOf(d.cp);
    i += d.size;
  }
  return units;
}

std::size_t utf8Length(std::u16string_view utf16) noexcept {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < utf16.size();) {
    const Decoded d = decodeUtf16(utf16.data() + i, utf16.size() - i);
    bytes += utf8BytesOf(d.cp);
    i += d.size;
  }
  return bytes;
}

std::size_t utf8ToUtf16(std::string_view utf8, std::span<char16_t> out) noexcept {
  const auto* p = bytesOf(utf8);
  const std::size_t n = utf8.size();
  char16_t* o = out.data();
  char16_t* const end = o + out.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      if (o == end) return kNoFit;
      *o++ = p[i++];
      continue;
    }
    const Decoded d = decodeUtf8(p + i, n - i);
    // The whole character must fit before any of it is written, so a surrogate pair is never cut
    // in half at the end of the buffer.
    if (static_cast<std::size_t>(end - o) < utf16UnitsOf(d.cp)) return kNoFit;
    o = putUtf16(o, d.cp);
    i += d.size;
  }
  return static_cast<std::size_t>(o - out.data());
}

std::size_t utf16ToUtf8(std::u16string_view utf16, std::span<char> out) noexcept {
  char* o = out.data();
  char* const end = o + out.size();
  for (std::size_t i = 0; i < utf16.size();) {
    const Decoded d = decodeUtf16(utf16.data() + i, utf16.size() - i);
    if (static_cast<std::size_t>(end - o) < utf8BytesOf(d.cp)) return kNoFit;
    o = putUtf8(o, d.cp);
    i += d.size;
  }
  return static_cast<std::size_t>(o - out.data());
}

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string out(utf16Length(utf8), u'\0');
  // The result needs no check: utf16Length counted the same decoded characters, replacements
  // included, so the text fits.
  utf8ToUtf16(utf8, std::span<char16_t>(out.data(), out.size()));
  return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out(utf8Length(utf16), '\0');
  utf16ToUtf8(utf16, std::span<char>(out.data(), out.size()));
  return out;
}

std::string utf16LeToUtf8(std::span<const std::uint8_t> bytes) {
  const std::size_t units = bytes.size() / 2;
  const bool odd = (bytes.size() & 1) != 0;
  // Decode in chunks through a small aligned buffer: the bytes may sit at an odd address.
  std::string out;
  // One byte per unit is enough for ASCII; other text makes the string grow.
  out.reserve(units + (odd ? 3 : 0));
  char16_t chunk[128];
  std::size_t i = 0;
  char16_t carry = 0;
  bool hasCarry = false;  // a high surrogate held back to pair with the next chunk
  while (i < units) {
    std::size_t k = 0;
    if (hasCarry) chunk[k++] = carry;
    const std::size_t take = std::min<std::size_t>(units - i, std::size(chunk) - k);
    std::memcpy(chunk + k, bytes.data() + i * 2, take * 2);  // little-endian host
    i += take;
    k += take;
    hasCarry = false;
    std::size_t usable = k;
    // A high surrogate at the end of a chunk is held back only while more units follow. At the end
    // of the input it stays in the chunk and becomes U+FFFD.
    if (i < units && isHigh(chunk[k - 1])) {
      carry = chunk[k - 1];
      hasCarry = true;
      --usable;
    }
    // Three bytes per unit always suffice, since a single unit takes at most three and a pair
    // takes four for two units. The conversion therefore cannot return kNoFit, and its result is
    // used as a length directly.
    char buf[std::size(chunk) * 3];
    const std::size_t written = utf16ToUtf8(std::u16string_view(chunk, usable), std::span<char>(buf));
    out.append(buf, written);
  }
  if (odd) out.append("\xEF\xBF\xBD");
  return out;
}

std::string sanitizeUtf8(std::string_view bytes) {
  // The part before the first bad sequence is known to be well formed and is copied whole;
  // decoding resumes at the bad offset.
  const std::size_t bad = findInvalidUtf8(bytes);
  if (bad == std::string_view::npos) return std::string(bytes);
  std::string out(bytes.substr(0, bad));
  const auto* p = bytesOf(bytes);
  for (std::size_t i = bad; i < bytes.size();) {
    const Decoded d = decodeUtf8(p + i, bytes.size() - i);
    if (d.valid) {
      out.append(bytes.data() + i, d.size);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.size;
  }
  return out;
}

}  // namespace Halyard::Text
