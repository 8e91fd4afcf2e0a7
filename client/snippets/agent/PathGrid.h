// The older engine's path grid as a directed graph of node indices, and A* routes over it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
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
// the nodes no link leads to. Valid only for the grid version it was made at; FindRoute ignores it
// otherwise.
struct PathGridReach {
  std::vector<std::int32_t> Area;      // by node index
  std::vector<std::uint8_t> LinkedTo;  // 1 when some link leads to the node
  std::uint64_t Version = 0;           // the grid's version when indexed
};

// Nodes and links change only through the members below, each of which bumps the version, so a
// search knows whether the reach still describes the grid from one compare.
class PathGrid {
 public:
  PathGrid() = default;
  // The nodes as given, with no reach until IndexReach.
  explicit PathGrid(std::vector<PathGridNode> nodes) : nodes_(std::move(nodes)) {}

  const std::vector<PathGridNode>& Nodes() const { return nodes_; }
  const PathGridReach& Reach() const { return reach_; }
  std::uint64_t Version() const { return version_; }

  // The new node's index.
  std::int32_t AddNode(PathGridNode node);
  // std::out_of_range for a node the grid does not have; a link may name any index.
  void SetLinks(std::int32_t node, std::vector<std::int32_t> links);
  void AddLink(std::int32_t node, std::int32_t to);

 private:
  friend void IndexReach(PathGrid& grid);
  PathGridNode& Node(std::int32_t node);

  std::vector<PathGridNode> nodes_;
  PathGridReach reach_;
  std::uint64_t version_ = 0;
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
