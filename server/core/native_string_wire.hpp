// Relay wire form of the fixed inline strings: a count byte, a form byte, then count bytes.
// Forms 0 (UTF-8) and 1 (UTF-16 little-endian) carry the payload as stored; form 2 carries UTF-16
// text whose every code unit is below 0x80 as one byte per character, halving ASCII held as UTF-16.
// The reader checks everything before it copies and raises InvalidOperationException; the packet
// handler decides what a malformed packet means.
#pragma once

#include "native/native_string.hpp"
#include "server/core/byte_buffer.hpp"

namespace Quenby::Native::Container {

struct NetSerializationExtensions {
  static constexpr std::uint8_t CompactUtf16 = 2;

  static void Serialize(const NativeString256& value, Halyard::Core::ByteWriter& writer);
  static void Serialize(const NativeString64& value, Halyard::Core::ByteWriter& writer);

  // Deserialize<NativeString256>(reader) or Deserialize<NativeString64>(reader). A refused string
  // leaves the reader after its two header bytes, or unmoved when fewer than two were left.
  template <typename T>
  static T Deserialize(Halyard::Core::ByteReader& reader);
};

template <>
NativeString256 NetSerializationExtensions::Deserialize<NativeString256>(Halyard::Core::ByteReader& reader);
template <>
NativeString64 NetSerializationExtensions::Deserialize<NativeString64>(Halyard::Core::ByteReader& reader);

}  // namespace Quenby::Native::Container
