// The small value types that name pieces of the shared world: archetype and player numbers, area
// and cell names, their pair, and the identity of a saved entity. Plain values, all-zero by
// default, used as map and index keys, inside networked components (same layout on the client),
// in log lines and in saves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "native/native_string.hpp"
#include "server/core/guid.hpp"

namespace Halyard::Api::Idents {

using Quenby::Native::Container::NativeString256;

// Unsigned 8-bit archetype number, handed out from 0 in registration order.
struct ArchetypeId {
  std::uint8_t Value = 0;

  constexpr ArchetypeId() noexcept = default;
  constexpr explicit ArchetypeId(std::uint8_t value) noexcept : Value(value) {}

  std::uint32_t GetHashCode() const noexcept { return Value; }
  std::string ToString() const;  // "ArchetypeId[<n>]"
  friend constexpr bool operator==(ArchetypeId, ArchetypeId) noexcept = default;
};

// Unsigned 16-bit player number; 0 is the server. Byte-packed (alignment 1) because components
// place it right after the previous member.
class PlayerId {
 public:
  static const PlayerId Server;

  constexpr PlayerId() noexcept = default;
  constexpr explicit PlayerId(std::uint16_t value) noexcept
      : bytes_{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)} {}

  constexpr std::uint16_t value() const noexcept { return static_cast<std::uint16_t>(bytes_[0] | bytes_[1] << 8); }
  constexpr bool isServer() const noexcept { return value() == 0; }

  std::uint32_t GetHashCode() const noexcept { return value(); }
  std::string ToString() const;  // "PlayerId.Server" for 0, else "PlayerId[<n>]"
  friend constexpr bool operator==(PlayerId, PlayerId) noexcept = default;

 private:
  std::uint8_t bytes_[2] = {0, 0};  // little-endian
};

inline constexpr PlayerId PlayerId::Server{};

// The name of an area (a level or a world space). Equality and hash are those of the string, so the
// same text in UTF-8 and in UTF-16 form names two different areas.
struct AreaId {
  NativeString256 Value;

  AreaId() noexcept = default;
  explicit AreaId(const NativeString256& value) noexcept : Value(value) {}
  AreaId(std::string_view text, bool utf16) : Value(text, utf16) {}

  std::uint32_t GetHashCode() const noexcept { return Value.GetHashCode(); }
  std::string ToString() const;  // "AreaId.Invalid" for the all-zero value, else "AreaId[<text>]"
  friend bool operator==(const AreaId& a, const AreaId& b) noexcept { return a.Value == b.Value; }
};

// The name of a cell inside an area.
struct CellId {
  NativeString256 Value;

  CellId() noexcept = default;
  explicit CellId(const NativeString256& value) noexcept : Value(value) {}
  CellId(std::string_view text, bool utf16) : Value(text, utf16) {}

  std::uint32_t GetHashCode() const noexcept { return Value.GetHashCode(); }
  std::string ToString() const;  // "CellId.Invalid" for the all-zero value, else "CellId[<text>]"
  friend bool operator==(const CellId& a, const CellId& b) noexcept { return a.Value == b.Value; }
};

// An area followed by a cell of it (the area's 256 bytes first).
struct FullCellId {
  AreaId Area;
  CellId Cell;

  FullCellId() noexcept = default;
  FullCellId(const AreaId& area, const CellId& cell) noexcept : Area(area), Cell(cell) {}

  // hash(area) * 397 ^ hash(cell), wrapping at 32 bits: swapping the texts changes the hash.
  std::uint32_t GetHashCode() const noexcept { return (Area.GetHashCode() * 397u) ^ Cell.GetHashCode(); }
  std::string ToString() const;  // "FullCellId[<area text form>, <cell text form>]"
  friend bool operator==(const FullCellId& a, const FullCellId& b) noexcept {
    return a.Area == b.Area && a.Cell == b.Cell;
  }
};

static_assert(sizeof(ArchetypeId) == 1 && alignof(ArchetypeId) == 1);
static_assert(sizeof(PlayerId) == 2 && alignof(PlayerId) == 1);
static_assert(sizeof(AreaId) == 256 && alignof(AreaId) == 1);
static_assert(sizeof(CellId) == 256 && alignof(CellId) == 1);
static_assert(sizeof(FullCellId) == 512 && alignof(FullCellId) == 1);
static_assert(offsetof(FullCellId, Area) == 0 && offsetof(FullCellId, Cell) == 256);
static_assert(std::is_trivially_copyable_v<PlayerId> && std::is_trivially_copyable_v<FullCellId>);

}  // namespace Halyard::Api::Idents

namespace Halyard::Api::ECS::Values {

// Names a saved entity across runs. Text and save form: 32 lower-case hex digits.
struct PersistentId {
  Halyard::Core::Guid Value;

  PersistentId() noexcept = default;
  explicit PersistentId(const Halyard::Core::Guid& value) noexcept : Value(value) {}

  bool isEmpty() const noexcept { return Value.isEmpty(); }  // the all-zero id means none

  // Exactly 32 hex digits (no hyphens, braces or blanks); raises FormatException otherwise.
  static PersistentId parse(std::string_view digits);

  std::uint32_t GetHashCode() const noexcept { return Value.hashCode(); }
  std::string ToString() const;  // "PersistentId[<32 lower-case hex digits>]"
  friend bool operator==(const PersistentId&, const PersistentId&) noexcept = default;
};

static_assert(sizeof(PersistentId) == 16 && std::is_trivially_copyable_v<PersistentId>);

}  // namespace Halyard::Api::ECS::Values

namespace Halyard::Api::ECS::Components {

// Carried by every entity of an archetype with a savable component; the entity store indexes it,
// so an entity can be found by its persistent id.
struct PersistentIdComponent {
  Values::PersistentId Value;

  Values::PersistentId GetIndexedValue() const noexcept { return Value; }
};

static_assert(sizeof(PersistentIdComponent) == 16 && std::is_trivially_copyable_v<PersistentIdComponent>);

}  // namespace Halyard::Api::ECS::Components

#define HLY_WORLD_ID_HASH(Type)                                                               \
  template <>                                                                                 \
  struct std::hash<Type> {                                                                    \
    std::size_t operator()(const Type& v) const noexcept { return v.GetHashCode(); }          \
  };
HLY_WORLD_ID_HASH(Halyard::Api::Idents::ArchetypeId)
HLY_WORLD_ID_HASH(Halyard::Api::Idents::PlayerId)
HLY_WORLD_ID_HASH(Halyard::Api::Idents::AreaId)
HLY_WORLD_ID_HASH(Halyard::Api::Idents::CellId)
HLY_WORLD_ID_HASH(Halyard::Api::Idents::FullCellId)
HLY_WORLD_ID_HASH(Halyard::Api::ECS::Values::PersistentId)
#undef HLY_WORLD_ID_HASH
