// The host game's 32-bit form id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Halyard::Core {
class ByteWriter;
class ByteReader;
class JsonWriter;
class JsonElement;
}  // namespace Halyard::Core

namespace Halyard::Relay::Common::Corvale {

struct FormId {
  std::uint32_t Value = 0;

  constexpr FormId() noexcept = default;
  constexpr explicit FormId(std::uint32_t value) noexcept : Value(value) {}

  constexpr operator std::uint32_t() const noexcept { return Value; }

  // 4 bytes little-endian.
  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  // A bare unsigned JSON number; the caller has written the property name or is inside an array.
  void WriteSave(Core::JsonWriter& writer) const;
  // Reads the current JSON value; on failure the id keeps its value.
  void ReadSave(const Core::JsonElement& value);

  constexpr bool Equals(FormId other) const noexcept { return Value == other.Value; }
  constexpr std::int32_t GetHashCode() const noexcept { return static_cast<std::int32_t>(Value); }
  friend constexpr bool operator==(FormId a, FormId b) noexcept { return a.Value == b.Value; }
};

static_assert(sizeof(FormId) == 4 && alignof(FormId) == 4);

}  // namespace Halyard::Relay::Common::Corvale

template <>
struct std::hash<Halyard::Relay::Common::Corvale::FormId> {
  std::size_t operator()(Halyard::Relay::Common::Corvale::FormId id) const noexcept { return id.Value; }
};
