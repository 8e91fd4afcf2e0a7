// A set of networked component ids, 0 to 255, as four 64-bit words: id n is bit n % 64 of word
// n / 64. On the wire the four words in order, 8 bytes little-endian each (32 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "server/core/byte_buffer.hpp"
#include "server/replication/network_id.hpp"

namespace Halyard::Relay {

struct NetworkedComponentMask {
  std::uint64_t Word0 = 0, Word1 = 0, Word2 = 0, Word3 = 0;

  static constexpr std::size_t WireSize = 32;

  constexpr NetworkedComponentMask With(NetworkedComponentId id) const noexcept {
    NetworkedComponentMask copy = *this;
    copy.word(id.Value / 64) |= std::uint64_t{1} << (id.Value % 64);
    return copy;
  }
  constexpr bool Has(NetworkedComponentId id) const noexcept {
    return (word(id.Value / 64) >> (id.Value % 64)) & 1u;
  }
  constexpr bool isEmpty() const noexcept { return (Word0 | Word1 | Word2 | Word3) == 0; }

  // x = the XOR of the words, then the low 32 bits of x ^ (x >> 32).
  std::uint32_t GetHashCode() const noexcept {
    const std::uint64_t x = Word0 ^ Word1 ^ Word2 ^ Word3;
    return static_cast<std::uint32_t>(x ^ (x >> 32));
  }

  void Serialize(Core::ByteWriter& writer) const {
    writer.put(Word0);
    writer.put(Word1);
    writer.put(Word2);
    writer.put(Word3);
  }
  void Deserialize(Core::ByteReader& reader) {
    reader.require(WireSize);  // all or nothing
    Word0 = reader.get<std::uint64_t>();
    Word1 = reader.get<std::uint64_t>();
    Word2 = reader.get<std::uint64_t>();
    Word3 = reader.get<std::uint64_t>();
  }

  friend constexpr bool operator==(const NetworkedComponentMask&, const NetworkedComponentMask&) noexcept = default;

 private:
  constexpr std::uint64_t& word(int i) noexcept { return i == 0 ? Word0 : i == 1 ? Word1 : i == 2 ? Word2 : Word3; }
  constexpr std::uint64_t word(int i) const noexcept {
    return i == 0 ? Word0 : i == 1 ? Word1 : i == 2 ? Word2 : Word3;
  }
};

static_assert(sizeof(NetworkedComponentMask) == 32);

}  // namespace Halyard::Relay

template <>
struct std::hash<Halyard::Relay::NetworkedComponentMask> {
  std::size_t operator()(const Halyard::Relay::NetworkedComponentMask& m) const noexcept { return m.GetHashCode(); }
};
