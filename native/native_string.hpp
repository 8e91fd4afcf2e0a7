// Fixed-capacity inline strings shared byte for byte by the server, the client plug-in and the
// managed client: a length byte, a form byte (0 UTF-8, 1 UTF-16 little-endian without byte-order
// mark) and the payload. Only the first `length` payload bytes carry meaning; the constructors leave
// the rest zero, because the client's containers compare whole values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace Quenby::Native::Container {

template <std::size_t Size>
struct NativeString {
  static_assert(Size >= 3 && Size <= 256, "the length byte counts the payload");

  static constexpr std::size_t Capacity = Size - 2;
  // Text is encoded into a scratch buffer of this many bytes first; longer encodings are refused by
  // the encoder with an argument error rather than the too-long error (1,020 / 252 bytes).
  static constexpr std::size_t ScratchBytes = (Capacity + 1) * 4;
  static constexpr std::uint8_t Utf8 = 0;
  static constexpr std::uint8_t Utf16 = 1;

  std::uint8_t length = 0;
  std::uint8_t form = Utf8;
  std::uint8_t payload[Capacity] = {};

  // The all-zero value: the empty UTF-8 string (also what an absent text builds).
  NativeString() = default;

  // Encodes text (UTF-8) as UTF-16 little-endian when utf16, else as UTF-8. Ill-formed input
  // becomes U+FFFD. An encoding beyond the scratch buffer raises ArgumentException; one beyond the
  // capacity raises InvalidOperationException "String \"<text>\" is too long to be converted to an
  // UnmanagedString<Size>".
  NativeString(std::string_view text, bool utf16);

  // Copies length payload bytes as they are; a length below 0 or above the capacity raises
  // InvalidOperationException before anything is written.
  NativeString(const std::uint8_t* bytes, int length, bool utf16);

  // Builds in the preferred form when the text fits it, else in the other form when it fits there.
  // Text read back from a string of this type (a save, a file name) therefore always loads, even
  // when the loader prefers a form the text was not held in: 200 ASCII characters held as UTF-8 need
  // 400 bytes as UTF-16, and 100 CJK characters held as UTF-16 need 300 bytes as UTF-8. Fails as
  // the constructor for the preferred form when neither fits.
  static NativeString fromTextPreferring(std::string_view text, bool utf16);

  // As fromTextPreferring, but text that fits neither form is cut at the last whole character that
  // still fits the preferred form instead of refused, and `shortened` says so. Saved text must load:
  // bytes that were not UTF-8 are saved as U+FFFD, three bytes each, so a full string of them
  // cannot come back whole.
  static NativeString fromSavedText(std::string_view text, bool utf16, bool& shortened);

  bool isUtf16() const noexcept { return form != Utf8; }

  // The significant payload bytes. A length byte beyond the capacity (memory not written by these
  // constructors) is clamped, so no bit pattern reads outside the value.
  std::size_t byteCount() const noexcept { return length <= Capacity ? length : Capacity; }
  std::span<const std::uint8_t> bytes() const noexcept { return {payload, byteCount()}; }

  // The text, decoded as UTF-16 little-endian when the form byte is not 0, else as UTF-8;
  // ill-formed sequences become U+FFFD.
  std::string ToManaged() const;
  std::string ToString() const { return ToManaged(); }

  // Equal when both are the same storage, or the length bytes, the form bytes and the significant
  // payload bytes are equal. Bytes beyond the length never count; one text in the two forms differs.
  bool Equals(const NativeString& other) const noexcept {
    if (this == &other) return true;
    if (length != other.length || form != other.form) return false;
    return std::memcmp(payload, other.payload, byteCount()) == 0;
  }

  // h = length; then h = h * 397 ^ byte for each significant payload byte, wrapping at 32 bits.
  // The form byte is not hashed.
  std::uint32_t GetHashCode() const noexcept {
    std::uint32_t h = length;
    const std::size_t n = byteCount();
    for (std::size_t i = 0; i < n; ++i) h = (h * 397u) ^ payload[i];
    return h;
  }

  friend bool operator==(const NativeString& a, const NativeString& b) noexcept { return a.Equals(b); }
};

using NativeString256 = NativeString<256>;
using NativeString64 = NativeString<64>;

extern template struct NativeString<256>;
extern template struct NativeString<64>;

// Hash policy of native dictionaries keyed by NativeString256.
struct NativeStringHash256 {
  static std::uint32_t ComputeHash(const NativeString256& key) noexcept { return key.GetHashCode(); }
};

// The layouts are a binary interface with the client plug-in and the managed client.
static_assert(sizeof(NativeString256) == 256 && alignof(NativeString256) == 1);
static_assert(sizeof(NativeString64) == 64 && alignof(NativeString64) == 1);
static_assert(std::is_trivially_copyable_v<NativeString256> && std::is_standard_layout_v<NativeString256>);
static_assert(std::is_trivially_copyable_v<NativeString64> && std::is_standard_layout_v<NativeString64>);
static_assert(offsetof(NativeString256, length) == 0 && offsetof(NativeString256, form) == 1 &&
              offsetof(NativeString256, payload) == 2);
static_assert(offsetof(NativeString64, length) == 0 && offsetof(NativeString64, form) == 1 &&
              offsetof(NativeString64, payload) == 2);
static_assert(NativeString256::Capacity == 254 && NativeString256::ScratchBytes == 1020);
static_assert(NativeString64::Capacity == 62 && NativeString64::ScratchBytes == 252);

}  // namespace Quenby::Native::Container

template <std::size_t Size>
struct std::hash<Quenby::Native::Container::NativeString<Size>> {
  std::size_t operator()(const Quenby::Native::Container::NativeString<Size>& s) const noexcept {
    return s.GetHashCode();
  }
};
