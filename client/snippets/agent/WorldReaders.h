// The agent's readers of the older engine's world: the player, nearby references, the other
// players' characters and the path grid. Engine thread only (inside gate jobs): they walk lists the
// engine changes on that thread. Every read checks the pointers the engine may leave null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/snippets/agent/AgentGeometry.h"
#include "client/snippets/agent/PathGrid.h"

namespace Keel::GameAgent {

inline constexpr std::uint32_t PuppetBaseFormId = 0x0002AF42;

struct Place {
  std::string EditorName;
  std::string Name;  // a game text key
  bool Interior = false;
  std::string WorldName;
  std::int32_t GridX = 0;
  std::int32_t GridY = 0;
};

enum class ObjectKind : std::int32_t { Door = 0, Person = 1, Creature = 2, Container = 3, Item = 4, Activator = 5 };

struct NearbyObject {
  std::uint32_t FormId = 0;
  ObjectKind Kind = ObjectKind::Item;
  std::string Name;
  float X = 0, Y = 0, Z = 0;
  bool Dead = false;
  std::optional<Place> Destination;
};

struct WorldSnapshot {
  Point Player;
  float Heading = 0;
  Place Cell;
  std::vector<NearbyObject> Objects;
};

struct CharacterEntry {
  std::uint32_t FormId = 0;
  float X = 0, Y = 0, Z = 0, Heading = 0;
};

struct CharactersRead {
  Point Player;
  float Heading = 0;
  std::vector<CharacterEntry> Characters;
};

struct PathGridRead {
  Point Player;
  bool Valid = false;
  bool HasGrid = false;
  PathGrid Grid;
};

// Doors are kept at any distance; other objects within `radius` engine units horizontally.
std::optional<WorldSnapshot> ReadWorldSnapshot(double radius);
Place ReadPlace(const void* cell);
std::optional<CharactersRead> ReadCharacters();
PathGridRead ReadPathGrid();
std::optional<Point> ReadPlayerPoint();
// A placed reference's position by form id; empty for a base form or no form.
std::optional<Point> ReadReferencePoint(std::uint32_t formId);

}  // namespace Keel::GameAgent
