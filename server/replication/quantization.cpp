/*
 * Moves quantized steps, half floats and raw float vectors between memory and the wire. PutBits
 * and GetBits carry a step number in one to three whole bytes, and ReadVector3 maps three of them
 * back into a float range. The vector readers take x first, one statement per component, because
 * the order of statements is the wire order.
 */
#include "server/replication/quantization.hpp"

#include "native/errors.hpp"

namespace Halyard::Relay::Quantization {

// Bits above the chosen width are dropped without a check, so the caller must pass a step that
// fits: 0x1FF written with 8 bits becomes 0xFF.
void PutBits(Core::ByteWriter& writer, std::uint32_t value, int bits) {
  switch (bits) {
    case 8:
      writer.put(static_cast<std::uint8_t>(value));
      return;
    case 16:
      writer.put(static_cast<std::uint16_t>(value));
      return;
    case 24: {
      // The low byte goes first: 0x123456 is written as 56 34 12, which GetBits reassembles with
      // the same shifts.
      const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                     static_cast<std::uint8_t>(value >> 16)};
      writer.putBytes(bytes, 3);
      return;
    }
    default:
      StepsOf(bits);  // raises the width error
  }
}

std::uint32_t GetBits(Core::ByteReader& reader, int bits) {
  switch (bits) {
    case 8:
      return reader.get<std::uint8_t>();
    case 16:
      return reader.get<std::uint16_t>();
    case 24: {
      const auto b = reader.getBytes(3);
      return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
             static_cast<std::uint32_t>(b[2]) << 16;
    }
    default:
      return StepsOf(bits);  // raises the width error
  }
}

// The width and range do not travel with the data, so bits, min and max must equal the ones the
// writer quantized with.
Vector3 ReadVector3(Core::ByteReader& reader, int bits, float min, float max) {
  Vector3 v;
  v.x = Dequantize(GetBits(reader, bits), bits, min, max);
  v.y = Dequantize(GetBits(reader, bits), bits, min, max);
  v.z = Dequantize(GetBits(reader, bits), bits, min, max);
  return v;
}

void putHalf(Core::ByteWriter& writer, float value) { writer.put(ToHalfBits(value)); }

float getHalf(Core::ByteReader& reader) { return FromHalfBits(reader.get<std::uint16_t>()); }

Vector2 ReadHalfVector2(Core::ByteReader& reader) {
  Vector2 v;
  v.x = getHalf(reader);
  v.y = getHalf(reader);
  return v;
}

Vector3 ReadHalfVector3(Core::ByteReader& reader) {
  Vector3 v;
  v.x = getHalf(reader);
  v.y = getHalf(reader);
  v.z = getHalf(reader);
  return v;
}

}  // namespace Halyard::Relay::Quantization

namespace Halyard::Relay {

// Copies the struct's memory as it stands, so its floats must lie x first without padding to match
// the component-wise Deserialize.
void Serialize(const Vector3& value, Core::ByteWriter& writer) { writer.putBytes(&value, sizeof value); }
void Serialize(const Vector4& value, Core::ByteWriter& writer) { writer.putBytes(&value, sizeof value); }

void Deserialize(Vector3& value, Core::ByteReader& reader) {
  value.x = reader.get<float>();
  value.y = reader.get<float>();
  value.z = reader.get<float>();
}

void Deserialize(Vector4& value, Core::ByteReader& reader) {
  value.x = reader.get<float>();
  value.y = reader.get<float>();
  value.z = reader.get<float>();
  value.w = reader.get<float>();
}

}  // namespace Halyard::Relay
