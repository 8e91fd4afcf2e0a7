/*
 * Writes fixed-capacity inline strings to a byte buffer and reads them back, one template pair
 * serving both sizes. The writer picks the compact form when the text allows it. The reader checks
 * the header, the capacity and the remaining bytes before it copies, and turns compact text back
 * into UTF-16, so the compact form exists only on the wire.
 */
#include "server/core/native_string_wire.hpp"

#include <cstring>
#include <string>

#include "native/errors.hpp"

namespace Quenby::Native::Container {
namespace {

template <std::size_t Size>
void serialize(const NativeString<Size>& value, Halyard::Core::ByteWriter& writer) {
  const std::size_t n = value.byteCount();
  const std::uint8_t* p = value.payload;
  // An odd byte count cannot be whole UTF-16 units, so such a value is sent as stored.
  if (value.isUtf16() && (n & 1) == 0) {
    bool ascii = true;
    // Steps over the high bytes: p[i] is the high and p[i - 1] the low byte of one unit. Empty
    // UTF-16 text skips the loop and goes out compact with count 0.
    for (std::size_t i = 1; i < n; i += 2)
      if (p[i] != 0 || p[i - 1] >= 0x80) {
        ascii = false;
        break;
      }
    if (ascii) {
      std::uint8_t out[2 + NativeString<Size>::Capacity / 2];
      // In this form the count is characters, not stored bytes: "Hi", stored as 48 00 69 00, goes
      // out as 02 02 48 69.
      out[0] = static_cast<std::uint8_t>(n / 2);
      out[1] = NetSerializationExtensions::CompactUtf16;
      for (std::size_t i = 0; i < n / 2; ++i) out[2 + i] = p[2 * i];
      writer.putBytes(out, 2 + n / 2);
      return;
    }
  }
  std::uint8_t out[2 + NativeString<Size>::Capacity];
  out[0] = static_cast<std::uint8_t>(n);
  out[1] = value.isUtf16() ? NativeString<Size>::Utf16 : NativeString<Size>::Utf8;
  std::memcpy(out + 2, p, n);
  writer.putBytes(out, 2 + n);
}

template <std::size_t Size>
NativeString<Size> deserialize(Halyard::Core::ByteReader& reader, const char* name) {
  using S = NativeString<Size>;
  if (reader.remaining() < 2)
    throw Halyard::InvalidOperationException(std::string("The stream ends before a ") + name + "'s length and form");
  const auto count = reader.get<std::uint8_t>();
  const auto form = reader.get<std::uint8_t>();
  if (form > NetSerializationExtensions::CompactUtf16)
    throw Halyard::InvalidOperationException(std::string("Unknown ") + name + " form " + std::to_string(form));
  // Capacity is tested against the expanded size, the stream against the count: a compact count of
  // 20 needs 40 payload bytes but only 20 from the reader.
  const std::size_t bytes = form == NetSerializationExtensions::CompactUtf16 ? count * 2u : count;
  if (bytes > S::Capacity)
    throw Halyard::InvalidOperationException(std::string("A ") + name + " of " + std::to_string(bytes) +
                                             " bytes exceeds its capacity of " + std::to_string(S::Capacity));
  if (reader.remaining() < count)
    throw Halyard::InvalidOperationException(std::string("The stream ends inside a ") + name + ": it needs " +
                                             std::to_string(count) + " bytes and has " +
                                             std::to_string(reader.remaining()));
  const auto src = reader.getBytes(count);
  S out;
  if (form == NetSerializationExtensions::CompactUtf16) {
    for (std::size_t i = 0; i < count; ++i) out.payload[2 * i] = src[i];  // high bytes stay zero
  } else if (count > 0) {
    // Not reached for an empty string, whose source pointer may be null, which memcpy does not
    // allow even for zero bytes.
    std::memcpy(out.payload, src.data(), count);
  }
  out.length = static_cast<std::uint8_t>(bytes);
  // Both UTF-16 wire forms end up as plain Utf16 here, matching the expanded payload.
  out.form = form == S::Utf8 ? S::Utf8 : S::Utf16;
  return out;
}

}  // namespace

void NetSerializationExtensions::Serialize(const NativeString256& value, Halyard::Core::ByteWriter& writer) {
  serialize(value, writer);
}

void NetSerializationExtensions::Serialize(const NativeString64& value, Halyard::Core::ByteWriter& writer) {
  serialize(value, writer);
}

template <>
NativeString256 NetSerializationExtensions::Deserialize<NativeString256>(Halyard::Core::ByteReader& reader) {
  return deserialize<256>(reader, "NativeString256");
}

template <>
NativeString64 NetSerializationExtensions::Deserialize<NativeString64>(Halyard::Core::ByteReader& reader) {
  return deserialize<64>(reader, "NativeString64");
}

}  // namespace Quenby::Native::Container
