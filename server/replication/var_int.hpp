// Variable-length unsigned integers of the relay wire: 7 data bits a byte, low group first, bit 7
// set while more bytes follow. At most 5 bytes for 32-bit values and 3 for 16-bit values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "server/core/byte_buffer.hpp"

namespace Halyard::Relay {

struct VarUInt {
  std::uint32_t Value = 0;
  friend bool operator==(VarUInt, VarUInt) = default;
  std::int32_t GetHashCode() const noexcept { return static_cast<std::int32_t>(Value); }
};

struct VarUShort {
  std::uint16_t Value = 0;
  friend bool operator==(VarUShort, VarUShort) = default;
  std::int32_t GetHashCode() const noexcept { return Value; }
  std::string ToString() const { return std::to_string(Value); }
};

void PutVarUInt(Core::ByteWriter& writer, std::uint32_t value);
void PutVarUShort(Core::ByteWriter& writer, std::uint16_t value);

// Both raise InvalidDataException on a truncated, over-long or over-wide encoding.
std::uint32_t GetVarUInt(Core::ByteReader& reader);
std::uint16_t GetVarUShort(Core::ByteReader& reader);

// The byte at the read position; "The stream ends in the middle of a varint" at the end.
std::uint8_t NextByte(Core::ByteReader& reader);

// Bytes PutVarUInt writes for a value (1 to 5).
constexpr std::size_t varUIntSize(std::uint32_t value) noexcept {
  std::size_t n = 1;
  while (value >= 0x80u) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace Halyard::Relay

template <>
struct std::hash<Halyard::Relay::VarUInt> {
  std::size_t operator()(Halyard::Relay::VarUInt v) const noexcept { return v.Value; }
};
template <>
struct std::hash<Halyard::Relay::VarUShort> {
  std::size_t operator()(Halyard::Relay::VarUShort v) const noexcept { return v.Value; }
};
