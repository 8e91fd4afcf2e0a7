// UTF-8 <-> UTF-16 conversion, shared by the server and the client libraries.
//
// Decoding never trusts its input: every ill-formed sequence (stray continuation bytes, truncated
// sequences, overlong forms, encoded surrogates, code points above U+10FFFF, unpaired UTF-16
// surrogates, a dangling odd byte of UTF-16 little-endian data) becomes one U+FFFD per maximal
// ill-formed subpart, the substitution the managed runtime applies as well, so both sides decode
// the same bytes to the same text. Nothing reads past its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Halyard::Text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Returned by the bounded encoders when the output does not fit.
inline constexpr std::size_t kNoFit = static_cast<std::size_t>(-1);

// Offset of the first ill-formed sequence, or npos when the text is well-formed UTF-8.
std::size_t findInvalidUtf8(std::string_view utf8) noexcept;
inline bool isValidUtf8(std::string_view utf8) noexcept { return findInvalidUtf8(utf8) == std::string_view::npos; }

// Number of UTF-16 code units / UTF-8 bytes the text takes once converted (replacements included).
std::size_t utf16Length(std::string_view utf8) noexcept;
std::size_t utf8Length(std::u16string_view utf16) noexcept;

// Bounded, allocation-free encoders: write the converted text into `out` and return the number of
// units written, or kNoFit when `out` is too small (its contents are then unspecified).
std::size_t utf8ToUtf16(std::string_view utf8, std::span<char16_t> out) noexcept;
std::size_t utf16ToUtf8(std::u16string_view utf16, std::span<char> out) noexcept;

// Allocating conversions.
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

// Decodes UTF-16 little-endian bytes (any alignment, any length; an odd last byte is ill-formed).
std::string utf16LeToUtf8(std::span<const std::uint8_t> bytes);

// The text with every ill-formed sequence replaced by U+FFFD (a copy of well-formed input).
std::string sanitizeUtf8(std::string_view bytes);

}  // namespace Halyard::Text
