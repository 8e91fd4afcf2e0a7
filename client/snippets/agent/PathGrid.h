// The older engine's path grid as a directed graph of node indices, and A* routes over it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace Keel::GameAgent {

// One gathered grid point; Id is the engine node's identity, used for nothing but matching links.
struct RawPathNode {
  std::uint64_t Id = 0;
  float X = 0;
  float Y = 0;
  float Z = 0;
  std::vector<std::uint64_t> Links;
};

struct PathGridNode {
  float X = 0;
  float Y = 0;
  float Z = 0;
  std::vector<std::int32_t> Links;  // directed: a route may step from this node to each
};

// What a search can rule out before it starts: weakly connected areas (links taken both ways) and
// the nodes no link leads to. Valid only while every node still has exactly the links it was made
// for (kept here to compare); FindRoute ignores it otherwise.
struct PathGridReach {
  std::vector<std::int32_t> Area;      // by node index
  std::vector<std::uint8_t> LinkedTo;  // 1 when some link leads to the node
  std::vector<std::vector<std::int32_t>> Links;  // each node's links when indexed
};

struct PathGrid {
  std::vector<PathGridNode> Nodes;
  PathGridReach Reach;
};

struct Route {
  std::vector<std::int32_t> Nodes;  // start to goal, both included
  bool Found = false;
};

// A repeated identity keeps its first node; links to identities not gathered are dropped. The
// grid comes with its reach indexed.
PathGrid BuildPathGrid(const std::vector<RawPathNode>& raw);
// (Re)makes the grid's reach after its nodes or links changed; a grid with a link to a node it does
// not have gets none, so its searches still find that link.
void IndexReach(PathGrid& grid);
// The nearest node (lowest index among equals), none for an empty grid.
std::optional<std::int32_t> NearestNode(const PathGrid& grid, float x, float y, float z);
// std::out_of_range for an end outside the grid or a link to a node the grid does not have; no
// connection is not an error (Found false).
Route FindRoute(const PathGrid& grid, std::int32_t start, std::int32_t goal);

}  // namespace Keel::GameAgent
