/*
 * Turns raw engine memory into plain value types by copying fields from fixed byte offsets. Each
 * read that starts at the player first requires a player reference with a parent cell, then walks
 * the cells around it and the linked lists hanging off those cells. Filters run from cheap field
 * reads to engine calls, and what passes is copied out as numbers and strings, so callers hold no
 * engine pointers. Engine functions are reached by adding an offset to the module base. The
 * offsets and signatures used here have to match the running game build, since the compiler can
 * check none of them.
 */
#include "client/snippets/agent/WorldReaders.h"

#include <cmath>
#include <cstring>

#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/OlderEngineData.h"
#include "hly/platform.h"

namespace Keel::GameAgent {
namespace {

namespace Offsets = Game::Offsets;

// Not in the shared offset table: only the agent asks a reference for its world space.
constexpr double kExteriorCellSize = 4096.0;
// Two bits, 0x0800 and 0x0020; Skipped drops a reference when either one is set.
constexpr std::uint16_t kSkippedReferenceFlags = 0x0820;
constexpr std::uint8_t kExtraTeleport = 0x32;
constexpr std::uint8_t kExtraEditorName = 0x0A;
// An index into the virtual table, not a byte offset: with 8-byte pointers, slot 108 lies 864
// bytes into the table.
constexpr std::size_t kDeadTestSlot = 108;

using LookupExteriorCellFn = void*(GAME_CALL*)(void* worldSpace, std::int32_t x, std::int32_t y);
using LookupFormFn = void*(GAME_CALL*)(std::uint32_t id);
using WorldSpaceFn = void*(GAME_CALL*)(void* reference);
using DeadTestFn = std::uint8_t(GAME_CALL*)(void* self, std::int32_t);

// Copying through memcpy avoids the alignment and aliasing rules a cast pointer would have to
// meet. T must be trivially copyable, and the object must not be null, because the offset is added
// unchecked.
template <class T>
T At(const void* object, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(object) + offset, sizeof(T));
  return value;
}

// Fn must carry the exact signature and calling convention of the function at that offset; the
// cast silences the compiler if they differ.
template <class Fn>
Fn GameFunction(std::uint64_t offset) {
  return reinterpret_cast<Fn>(Core::g_GameBase + offset);
}

// An engine text: pointer and 16-bit length, copied byte for byte.
std::string TextAt(const void* object, std::size_t pointerOffset, std::size_t lengthOffset) {
  // The length is read only for a non-null pointer. It decides where the text ends, so no
  // terminating zero is needed.
  const char* text = At<const char*>(object, pointerOffset);
  return text != nullptr ? std::string(text, At<std::uint16_t>(object, lengthOffset)) : std::string();
}

// The module global holds a pointer to the player, hence the extra dereference. It can be null, so
// callers test the result before reading any field.
void* PlayerReference() { return *reinterpret_cast<void**>(Core::g_GameBase + Offsets::PlayerCharacter); }

Point PositionOf(const void* reference) {
  return Point{At<float>(reference, 0x64), At<float>(reference, 0x68), At<float>(reference, 0x6C)};
}

void* ParentCell(const void* reference) { return At<void*>(reference, 0x80); }
// A null result marks an interior; ForEachNearbyCell and ReadPlace both decide by it.
void* WorldSpaceOf(const void* cell) { return At<void*>(cell, 0xC8); }

// The first extra entry of a type in a list {type +0x08, next +0x10}.
const void* FindExtra(const void* first, std::uint8_t type) {
  for (const void* entry = first; entry != nullptr; entry = At<const void*>(entry, 0x10)) {
    if (At<std::uint8_t>(entry, 0x08) == type) return entry;
  }
  return nullptr;
}

// The parent cell in an interior; the 3 x 3 exterior cells around the player's grid otherwise, x
// outer and y inner, leaving out grid positions without a cell.
template <class Visit>
void ForEachNearbyCell(void* cell, const Point& player, Visit visit) {
  if (WorldSpaceOf(cell) == nullptr) {
    visit(cell);
    return;
  }
  // floor matters for negative coordinates: X = -100 gives -0.02 and so cell -1, where a bare cast
  // would give 0. X = 5000 gives cell 1, and the loop then covers 0 to 2.
  const auto gx = static_cast<std::int32_t>(std::floor(player.X / kExteriorCellSize));
  const auto gy = static_cast<std::int32_t>(std::floor(player.Y / kExteriorCellSize));
  const auto lookup = GameFunction<LookupExteriorCellFn>(Offsets::LookupExteriorCell);
  for (std::int32_t x = gx - 1; x <= gx + 1; ++x) {
    for (std::int32_t y = gy - 1; y <= gy + 1; ++y) {
      if (void* found = lookup(WorldSpaceOf(cell), x, y); found != nullptr) visit(found);
    }
  }
}

// The cell's references {reference +0x00, next +0x08}, empty entries left out.
template <class Visit>
void ForEachReference(const void* cell, Visit visit) {
  for (const void* entry = At<const void*>(cell, 0xB8); entry != nullptr; entry = At<const void*>(entry, 0x08)) {
    if (void* reference = At<void*>(entry, 0); reference != nullptr) visit(reference);
  }
}

// Maps the type byte of a base form, not of the placed reference. An empty result makes
// CollectObjects drop the object, so a new kind needs a case here.
std::optional<ObjectKind> KindOfType(std::uint8_t type) {
  switch (type) {
    case 18: return ObjectKind::Activator;
    case 19: case 20: case 21: case 22: case 25: case 27: case 33: case 34: case 38: case 39: case 40: case 42:
      return ObjectKind::Item;
    case 23: return ObjectKind::Container;
    case 24: return ObjectKind::Door;
    case 35: return ObjectKind::Person;
    case 36: return ObjectKind::Creature;
    default: return std::nullopt;
  }
}

bool Skipped(const void* reference) { return (At<std::uint16_t>(reference, 0x0C) & kSkippedReferenceFlags) != 0; }

// Empty means the door has no teleport data or no destination reference. With a parent cell the
// full place is read. Without one only the world name can be filled, so the grid stays 0, 0 and
// Interior stays false.
std::optional<Place> DoorDestination(const void* door) {
  const void* teleport = FindExtra(At<const void*>(door, 0x90), kExtraTeleport);
  const void* data = teleport != nullptr ? At<const void*>(teleport, 0x18) : nullptr;
  void* destination = data != nullptr ? At<void*>(data, 0) : nullptr;
  if (destination == nullptr) return std::nullopt;
  if (const void* cell = ParentCell(destination); cell != nullptr) return ReadPlace(cell);
  Place place;
  if (const void* space = GameFunction<WorldSpaceFn>(Offsets::GetReferenceWorldSpace)(destination); space != nullptr) {
    place.WorldName = TextAt(space, 0x38, 0x40);
  }
  return place;
}

// Appends to out, so one vector gathers the objects of several cells. Doors skip both the radius
// and the name test and may therefore arrive with an empty name; everything else needs a name and
// a horizontal distance of at most radius.
void CollectObjects(const void* cell, const void* player, const Point& at, double radius,
                    std::vector<NearbyObject>& out) {
  ForEachReference(cell, [&](void* reference) {
    const void* base = At<const void*>(reference, 0x50);
    // The base test must come before the type byte is read from base below.
    if (reference == player || base == nullptr || Skipped(reference)) return;
    const std::optional<ObjectKind> kind = KindOfType(At<std::uint8_t>(base, 0x08));
    if (!kind) return;
    const bool door = *kind == ObjectKind::Door;
    const Point position = PositionOf(reference);
    if (!door && HorizontalDistance(at, position) > radius) return;
    const void* component = Game::GetFormNameComponent(reference);
    std::string name = component != nullptr ? TextAt(component, 0x08, 0x10) : std::string();
    if (!door && name.empty()) return;
    NearbyObject object;
    object.FormId = At<std::uint32_t>(reference, 0x10);
    object.Kind = *kind;
    object.Name = std::move(name);
    object.X = position.X, object.Y = position.Y, object.Z = position.Z;
    if (*kind == ObjectKind::Person || *kind == ObjectKind::Creature) {
      // A polymorphic object begins with its virtual table pointer. The slot is called just for
      // persons and creatures, and the reference itself is passed as self.
      void* const* table = At<void* const*>(reference, 0);
      object.Dead = reinterpret_cast<DeadTestFn>(table[kDeadTestSlot])(reference, 0) != 0;
    }
    if (door) object.Destination = DoorDestination(reference);
    out.push_back(std::move(object));
  });
}

}  // namespace

// Takes a non-null cell. The names and the grid position are optional: a missing one leaves its
// default, so GridX and GridY of 0 can mean either cell 0, 0 or no grid data.
Place ReadPlace(const void* cell) {
  Place place;
  if (const void* entry = FindExtra(At<const void*>(cell, 0x88), kExtraEditorName); entry != nullptr) {
    place.EditorName = TextAt(entry, 0x18, 0x20);
  }
  place.Name = TextAt(cell, 0x38, 0x40);
  const void* space = WorldSpaceOf(cell);
  place.Interior = space == nullptr;
  if (space != nullptr) {
    place.WorldName = TextAt(space, 0x38, 0x40);
    if (const void* grid = At<const void*>(cell, 0xA0); grid != nullptr) {
      place.GridX = At<std::int32_t>(grid, 0);
      place.GridY = At<std::int32_t>(grid, 4);
    }
  }
  return place;
}

std::optional<WorldSnapshot> ReadWorldSnapshot(double radius) {
  void* player = PlayerReference();
  void* cell = player != nullptr ? ParentCell(player) : nullptr;
  if (cell == nullptr) return std::nullopt;
  WorldSnapshot snapshot;
  // Set before the walk, because both the choice of cells and the radius test measure from this
  // point.
  snapshot.Player = PositionOf(player);
  snapshot.Heading = At<float>(player, 0x60);
  snapshot.Cell = ReadPlace(cell);
  ForEachNearbyCell(cell, snapshot.Player,
                    [&](const void* c) { CollectObjects(c, player, snapshot.Player, radius, snapshot.Objects); });
  return snapshot;
}

// Finds the characters by the form id of their base, within the same cells as the snapshot but
// without a radius or name test. Empty means there is no player in a cell; an empty list means
// nobody was found.
std::optional<CharactersRead> ReadCharacters() {
  void* player = PlayerReference();
  void* cell = player != nullptr ? ParentCell(player) : nullptr;
  if (cell == nullptr) return std::nullopt;
  CharactersRead read;
  read.Player = PositionOf(player);
  read.Heading = At<float>(player, 0x60);
  ForEachNearbyCell(cell, read.Player, [&](const void* c) {
    ForEachReference(c, [&](void* reference) {
      const void* base = At<const void*>(reference, 0x50);
      if (reference == player || base == nullptr || At<std::uint32_t>(base, 0x10) != PuppetBaseFormId) return;
      if (Skipped(reference)) return;
      const Point at = PositionOf(reference);
      read.Characters.push_back({At<std::uint32_t>(reference, 0x10), at.X, at.Y, at.Z, At<float>(reference, 0x60)});
    });
  });
  return read;
}

// Valid says that the player was in a cell, HasGrid that nodes came out of the build. A valid read
// without a grid is normal where the cells carry no path data.
PathGridRead ReadPathGrid() {
  PathGridRead read;
  void* player = PlayerReference();
  void* cell = player != nullptr ? ParentCell(player) : nullptr;
  if (cell == nullptr) return read;
  read.Player = PositionOf(player);
  read.Valid = true;
  std::vector<RawPathNode> raw;
  ForEachNearbyCell(cell, read.Player, [&raw](const void* c) {
    const void* grid = At<const void*>(c, 0xB0);
    const void* nodes = grid != nullptr ? At<const void*>(grid, 0x48) : nullptr;
    const auto* array = nodes != nullptr ? At<const void* const*>(nodes, 0x08) : nullptr;
    const std::uint16_t count = nodes != nullptr ? At<std::uint16_t>(nodes, 0x14) : 0;
    if (array == nullptr) return;
    for (std::uint16_t i = 0; i < count; ++i) {
      const void* node = array[i];
      if (node == nullptr) continue;
      // The node's address serves as its identifier. Links store target addresses in the same
      // form, so they can be matched across cells once all nodes are collected; that is why the
      // grid is built after the walk.
      RawPathNode out{reinterpret_cast<std::uintptr_t>(node), At<float>(node, 0x20), At<float>(node, 0x24),
                      At<float>(node, 0x28), {}};
      for (const void* link = At<const void*>(node, 0x30); link != nullptr; link = At<const void*>(link, 0x08)) {
        const void* target = At<const void*>(link, 0);
        // A null target ends the link list here, whereas a null node above is merely passed over.
        if (target == nullptr) break;
        out.Links.push_back(reinterpret_cast<std::uintptr_t>(target));
      }
      raw.push_back(std::move(out));
    }
  });
  read.Grid = BuildPathGrid(raw);
  read.HasGrid = !read.Grid.Nodes().empty();
  return read;
}

std::optional<Point> ReadPlayerPoint() {
  void* player = PlayerReference();
  if (player == nullptr || ParentCell(player) == nullptr) return std::nullopt;
  return PositionOf(player);
}

std::optional<Point> ReadReferencePoint(std::uint32_t formId) {
  const void* form = GameFunction<LookupFormFn>(Offsets::LookupFormById)(formId);
  if (form == nullptr) return std::nullopt;
  const std::uint8_t type = At<std::uint8_t>(form, 0x08);
  // PositionOf reads up to byte 0x70, so the type has to be checked first; only types 49, 50 and
  // 51 get that far.
  if (type < 49 || type > 51) return std::nullopt;
  return PositionOf(form);
}

}  // namespace Keel::GameAgent
