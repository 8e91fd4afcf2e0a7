#include "server/replication/var_int.hpp"

#include <string>

#include "native/errors.hpp"

namespace Halyard::Relay {
namespace {

// Groups the value into at most N bytes and appends them in one write, so a reused writer with
// capacity never allocates.
template <std::size_t N>
void putGroups(Core::ByteWriter& writer, std::uint32_t value) {
  std::uint8_t bytes[N];
  std::size_t n = 0;
  while (value >= 0x80u) {
    bytes[n++] = static_cast<std::uint8_t>(value | 0x80u);
    value >>= 7;
  }
  bytes[n++] = static_cast<std::uint8_t>(value);
  writer.putBytes(bytes, n);
}

[[noreturn]] void throwTooLong(std::size_t maxBytes) {
  throw InvalidDataException("A varint takes more than " + std::to_string(maxBytes) + " bytes");
}

[[noreturn]] void throwTooWide(const char* ordinal, std::uint8_t last, int widthBits) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const char digits[] = {hex[last >> 4], hex[last & 0xF], '\0'};
  throw InvalidDataException(std::string("A varint's ") + ordinal + " byte is 0x" + digits + ", which goes past " +
                             std::to_string(widthBits) + " bits");
}

// Reads up to MaxBytes groups; the last byte may carry only the bits that fit the width.
template <std::size_t MaxBytes, std::uint8_t LastLimit>
std::uint32_t getGroups(Core::ByteReader& reader, const char* ordinal, int widthBits) {
  const auto rest = reader.rest();
  if (rest.size() >= MaxBytes) {
    // Enough input for the longest form: decode straight from the bytes, one bounds check.
    const std::uint8_t* p = rest.data();
    std::uint32_t value = 0;
    for (std::size_t i = 0; i + 1 < MaxBytes; ++i) {
      value |= static_cast<std::uint32_t>(p[i] & 0x7Fu) << (7 * i);
      if ((p[i] & 0x80u) == 0) {
        reader.skip(i + 1);
        return value;
      }
    }
    const std::uint8_t last = p[MaxBytes - 1];
    reader.skip(MaxBytes);
    if (last & 0x80u) throwTooLong(MaxBytes);
    if (last > LastLimit) throwTooWide(ordinal, last, widthBits);
    return value | static_cast<std::uint32_t>(last) << (7 * (MaxBytes - 1));
  }
  std::uint32_t value = 0;
  for (std::size_t i = 0; i + 1 < MaxBytes; ++i) {
    const std::uint8_t b = NextByte(reader);
    value |= static_cast<std::uint32_t>(b & 0x7Fu) << (7 * i);
    if ((b & 0x80u) == 0) return value;
  }
  const std::uint8_t last = NextByte(reader);
  if (last & 0x80u) throwTooLong(MaxBytes);
  if (last > LastLimit) throwTooWide(ordinal, last, widthBits);
  return value | static_cast<std::uint32_t>(last) << (7 * (MaxBytes - 1));
}

}  // namespace

void PutVarUInt(Core::ByteWriter& writer, std::uint32_t value) { putGroups<5>(writer, value); }

void PutVarUShort(Core::ByteWriter& writer, std::uint16_t value) { putGroups<3>(writer, value); }

std::uint32_t GetVarUInt(Core::ByteReader& reader) { return getGroups<5, 0x0F>(reader, "fifth", 32); }

std::uint16_t GetVarUShort(Core::ByteReader& reader) {
  return static_cast<std::uint16_t>(getGroups<3, 0x03>(reader, "third", 16));
}

std::uint8_t NextByte(Core::ByteReader& reader) {
  if (reader.atEnd()) throw InvalidDataException("The stream ends in the middle of a varint");
  return reader.get<std::uint8_t>();
}

}  // namespace Halyard::Relay
