// Byte forms of the quantized and half-float fields, and raw float vectors. Every quantized value
// takes whole bytes (no bit packing across fields); everything is little-endian.
#pragma once

#include <cstdint>

#include "native/float_encoding.hpp"
#include "server/core/byte_buffer.hpp"

namespace Halyard::Relay::Quantization {

// 8 bits: one byte; 16: two bytes; 24: the low 16 bits then bits 16-23. Other widths raise
// ArgumentOutOfRangeException("bits").
void PutBits(Core::ByteWriter& writer, std::uint32_t value, int bits);
std::uint32_t GetBits(Core::ByteReader& reader, int bits);

Vector3 ReadVector3(Core::ByteReader& reader, int bits, float min, float max);

void putHalf(Core::ByteWriter& writer, float value);
float getHalf(Core::ByteReader& reader);
Vector2 ReadHalfVector2(Core::ByteReader& reader);
Vector3 ReadHalfVector3(Core::ByteReader& reader);

}  // namespace Halyard::Relay::Quantization

namespace Halyard::Relay {

// Raw vectors: each component a 4-byte IEEE float, x first.
void Serialize(const Vector3& value, Core::ByteWriter& writer);
void Serialize(const Vector4& value, Core::ByteWriter& writer);
void Deserialize(Vector3& value, Core::ByteReader& reader);
void Deserialize(Vector4& value, Core::ByteReader& reader);

}  // namespace Halyard::Relay
