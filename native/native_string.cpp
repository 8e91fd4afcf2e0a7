/*
 * Converts text to and from the fixed-size inline strings, in UTF-8 or UTF-16. The text
 * constructor, fromTextPreferring and fromSavedText share one encoder, which reports a result
 * instead of throwing, so each caller decides whether a refusal raises an error, leads to the
 * other form or shortens the text. The encoder fills only the payload; its caller sets the length
 * and form bytes after success. ToManaged goes the other way and returns UTF-8 for both forms.
 */
#include "native/native_string.hpp"

#include <cstring>

#include "native/errors.hpp"
#include "native/utf.hpp"

namespace Quenby::Native::Container {
namespace {

enum class EncodeResult { Ok, TooLong, ScratchOverflow };

// Encodes text into the payload through a scratch buffer of ScratchBytes. The payload is written
// only on success, so a refused attempt leaves it as it was; `written` receives the encoded size.
template <std::size_t Size>
EncodeResult encodeInto(std::string_view text, bool utf16, NativeString<Size>& out, std::size_t& written) {
  using S = NativeString<Size>;
  // The scratch limit is tested before the capacity because it is the larger of the two. With Size
  // 256, an encoding of 255 to 1,020 bytes gives TooLong and a longer one ScratchOverflow.
  if (utf16) {
    char16_t scratch[S::ScratchBytes / 2];
    const std::size_t units = Halyard::Text::utf8ToUtf16(text, std::span<char16_t>(scratch));
    if (units == Halyard::Text::kNoFit) return EncodeResult::ScratchOverflow;
    written = units * 2;
    if (written > S::Capacity) return EncodeResult::TooLong;
    std::memcpy(out.payload, scratch, written);  // little-endian host: the units are already LE
    return EncodeResult::Ok;
  }
  if (Halyard::Text::isValidUtf8(text)) {
    written = text.size();
    if (written > S::ScratchBytes) return EncodeResult::ScratchOverflow;
    if (written > S::Capacity) return EncodeResult::TooLong;
    if (written > 0) std::memcpy(out.payload, text.data(), written);  // an empty view may hold no pointer
    return EncodeResult::Ok;
  }
  // Replacing ill-formed input can change its size, so the limits apply to the cleaned text, not
  // to the input.
  const std::string clean = Halyard::Text::sanitizeUtf8(text);
  written = clean.size();
  if (written > S::ScratchBytes) return EncodeResult::ScratchOverflow;
  if (written > S::Capacity) return EncodeResult::TooLong;
  std::memcpy(out.payload, clean.data(), written);
  return EncodeResult::Ok;
}

template <std::size_t Size>
[[noreturn]] void throwEncodeFailure(EncodeResult result, std::string_view text) {
  if (result == EncodeResult::ScratchOverflow)
    throw Halyard::ArgumentException("The output byte buffer is too small to contain the encoded data.", "bytes");
  throw Halyard::InvalidOperationException("String \"" + std::string(text) +
                                           "\" is too long to be converted to an UnmanagedString" +
                                           std::to_string(Size));
}

}  // namespace

template <std::size_t Size>
NativeString<Size>::NativeString(std::string_view text, bool utf16) {
  std::size_t written = 0;
  const EncodeResult result = encodeInto(text, utf16, *this, written);
  if (result != EncodeResult::Ok) throwEncodeFailure<Size>(result, text);
  // The cast loses nothing: success means written is at most Capacity, which is 254 or less.
  length = static_cast<std::uint8_t>(written);
  form = utf16 ? Utf16 : Utf8;
}

template <std::size_t Size>
NativeString<Size>::NativeString(const std::uint8_t* bytes, int count, bool utf16) {
  if (count < 0 || static_cast<std::size_t>(count) > Capacity)
    throw Halyard::InvalidOperationException("Operation is not valid due to the current state of the object.");
  if (count > 0) std::memcpy(payload, bytes, static_cast<std::size_t>(count));
  length = static_cast<std::uint8_t>(count);
  form = utf16 ? Utf16 : Utf8;
}

template <std::size_t Size>
NativeString<Size> NativeString<Size>::fromTextPreferring(std::string_view text, bool utf16) {
  NativeString out;
  std::size_t written = 0;
  const EncodeResult preferred = encodeInto(text, utf16, out, written);
  // The first failure is kept so that, when both forms refuse the text, the error describes the
  // preferred one. The refused attempt left the payload zero, so the second starts from a blank
  // value.
  if (preferred != EncodeResult::Ok) {
    if (encodeInto(text, !utf16, out, written) != EncodeResult::Ok) {
      throwEncodeFailure<Size>(preferred, text);
    }
    utf16 = !utf16;
  }
  out.length = static_cast<std::uint8_t>(written);
  out.form = utf16 ? Utf16 : Utf8;
  return out;
}

template <std::size_t Size>
NativeString<Size> NativeString<Size>::fromSavedText(std::string_view text, bool utf16, bool& shortened) {
  shortened = false;
  NativeString out;
  std::size_t written = 0;
  for (const bool form : {utf16, !utf16}) {
    if (encodeInto(text, form, out, written) == EncodeResult::Ok) {
      out.length = static_cast<std::uint8_t>(written);
      out.form = form ? Utf16 : Utf8;
      return out;
    }
  }
  // Walk whole characters of the well-formed text, counting each one's size in the preferred form.
  const std::string clean = Halyard::Text::sanitizeUtf8(text);
  std::size_t end = 0;
  std::size_t size = 0;
  while (end < clean.size()) {
    const auto lead = static_cast<std::uint8_t>(clean[end]);
    // The lead byte alone gives the character's length, which holds only because clean is
    // well-formed.
    const std::size_t step = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // In UTF-16 a four-byte UTF-8 character takes a surrogate pair, 4 bytes; shorter ones take one
    // unit, 2 bytes.
    const std::size_t cost = utf16 ? (step == 4 ? 4 : 2) : step;
    // For 200 three-byte characters and a capacity of 254, UTF-8 stops after 84 (252 bytes, one
    // more makes 255) and UTF-16 after 127 (exactly 254).
    if (size + cost > Capacity) break;
    size += cost;
    end += step;
  }
  shortened = true;
  // This constructor call cannot refuse the prefix, since its encoded size was just held within
  // Capacity.
  return NativeString(std::string_view(clean).substr(0, end), utf16);
}

template <std::size_t Size>
std::string NativeString<Size>::ToManaged() const {
  if (isUtf16()) return Halyard::Text::utf16LeToUtf8(bytes());
  const auto b = bytes();
  return Halyard::Text::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The member templates are defined here and the header declares these two sizes extern, so another
// size needs its own line.
template struct NativeString<256>;
template struct NativeString<64>;

}  // namespace Quenby::Native::Container
