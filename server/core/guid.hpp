// 128-bit identifiers (users, tickets, persistent ids, subscriptions). Held in the managed runtime's
// 16-byte order, which is also their wire order: the first three groups (32, 16 and 16 bits)
// little-endian, the last eight bytes as written. Text forms print those groups most significant
// digit first, lower-case: N "00112233445566778899aabbccddeeff", D "00112233-4455-6677-8899-aabbccddeeff",
// B "{D}", P "(D)".
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Halyard::Core {

class ByteReader;
class ByteWriter;

class Guid {
 public:
  static constexpr std::size_t Size = 16;

  constexpr Guid() noexcept = default;  // the empty GUID, all zero
  explicit constexpr Guid(const std::array<std::uint8_t, Size>& bytes) noexcept : bytes_(bytes) {}

  // The 16 bytes in GUID order; any other size raises ArgumentException.
  static Guid fromBytes(std::span<const std::uint8_t> bytes);
  // A random (version 4) GUID from the kernel's generator; raises IOException when none is available.
  static Guid newGuid();

  // Accepts the N, D, B and P forms in either case, with surrounding white space; anything else
  // raises FormatException "Unrecognized Guid format.".
  static Guid parse(std::string_view text);
  static std::optional<Guid> tryParse(std::string_view text) noexcept;
  // Exactly one form ('N', 'D', 'B' or 'P', either case), nothing around it.
  static Guid parseExact(std::string_view text, char format);
  static std::optional<Guid> tryParseExact(std::string_view text, char format) noexcept;

  // 'N', 'D' (the default), 'B' or 'P'; another format raises FormatException.
  std::string toString(char format = 'D') const;

  const std::array<std::uint8_t, Size>& bytes() const noexcept { return bytes_; }
  bool isEmpty() const noexcept { return *this == Guid(); }

  // XOR of the four little-endian 32-bit words.
  std::uint32_t hashCode() const noexcept;

  void writeTo(ByteWriter& writer) const;
  static Guid readFrom(ByteReader& reader);

  friend constexpr bool operator==(const Guid&, const Guid&) noexcept = default;
  // The managed runtime's order: the three groups as unsigned numbers, then the last eight bytes.
  friend std::strong_ordering operator<=>(const Guid& a, const Guid& b) noexcept;

 private:
  std::array<std::uint8_t, Size> bytes_{};
};

static_assert(sizeof(Guid) == 16 && alignof(Guid) == 1);

}  // namespace Halyard::Core

template <>
struct std::hash<Halyard::Core::Guid> {
  std::size_t operator()(const Halyard::Core::Guid& g) const noexcept { return g.hashCode(); }
};
