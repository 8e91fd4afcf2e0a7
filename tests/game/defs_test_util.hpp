// Helpers shared by the game definition tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/core/byte_buffer.hpp"

namespace DefsTest {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes wireOf(const T& value) {
  Halyard::Core::ByteWriter w;
  value.Serialize(w);
  return Bytes(w.bytes().begin(), w.bytes().end());
}

// Reads a whole record back and checks that it used every byte.
template <typename T>
T readAll(const Bytes& bytes, T into = T{}) {
  Halyard::Core::ByteReader r(bytes.data(), bytes.size());
  into.Deserialize(r);
  if (!r.atEnd()) throw std::runtime_error("record left " + std::to_string(r.remaining()) + " bytes unread");
  return into;
}

inline Bytes f32(float v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  return Bytes(b, b + 4);
}

// Concatenation of byte pieces, for readable expected encodings.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace DefsTest
