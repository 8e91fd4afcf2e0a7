/*
 * Finds shortest routes by A* over a directed graph of node indices, and builds that graph from
 * raw points whose links are identities. BuildPathGrid turns identities into indices, then
 * IndexReach works out weak areas and linked-to flags, which let FindRoute give up on some goals
 * without searching. The members that change nodes or links bump a version, so an earlier index
 * stops counting until IndexReach runs again. Searches work without the index too, but then an
 * unreachable goal costs a full search.
 */
#include "client/snippets/agent/PathGrid.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace Keel::GameAgent {
namespace {

double Distance(double ax, double ay, double az, const PathGridNode& b) {
  const double dx = b.X - ax, dy = b.Y - ay, dz = b.Z - az;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double Distance(const PathGridNode& a, const PathGridNode& b) { return Distance(a.X, a.Y, a.Z, b); }

// The index describes the grid only while nothing changed since it was made: a link changed in
// place, with the counts unchanged, makes it wrong.
bool ReachDescribes(const PathGrid& grid) {
  // The size check matters for a grid constructed straight from nodes: its version and that of its
  // empty reach are both 0, so only the missing areas show that it was not indexed.
  const PathGridReach& reach = grid.Reach();
  return reach.Version == grid.Version() && reach.Area.size() == grid.Nodes().size();
}

// True when the reach index proves no route leads from start to goal, which would otherwise take a
// search through every node the start reaches.
bool KnownUnreachable(const PathGrid& grid, std::int32_t start, std::int32_t goal) {
  const PathGridReach& reach = grid.Reach();
  // A start that is also the goal is a one-node route even when nothing links to it, so it must
  // pass before the LinkedTo test. With the single link 0 -> 1 both nodes share area 0, yet 1 to 0
  // is ruled out because LinkedTo[0] is 0. A false result proves nothing: the search may still
  // find no route.
  if (start == goal || !ReachDescribes(grid)) return false;
  const auto s = static_cast<std::size_t>(start), g = static_cast<std::size_t>(goal);
  return reach.Area[s] != reach.Area[g] || reach.LinkedTo[g] == 0;
}

}  // namespace

std::int32_t PathGrid::AddNode(PathGridNode node) {
  nodes_.push_back(std::move(node));
  ++version_;
  return static_cast<std::int32_t>(nodes_.size() - 1);
}

// Hands out a writable reference without touching version_, so a caller that changes the node must
// bump the version itself.
PathGridNode& PathGrid::Node(std::int32_t node) {
  if (node < 0 || static_cast<std::size_t>(node) >= nodes_.size())
    throw std::out_of_range("A path node the grid does not have.");
  return nodes_[static_cast<std::size_t>(node)];
}

void PathGrid::SetLinks(std::int32_t node, std::vector<std::int32_t> links) {
  Node(node).Links = std::move(links);
  ++version_;
}

void PathGrid::AddLink(std::int32_t node, std::int32_t to) {
  Node(node).Links.push_back(to);
  ++version_;
}

void IndexReach(PathGrid& grid) {
  // Clearing first means the early return below leaves an empty Area, which ReachDescribes rejects
  // for a grid that has nodes.
  grid.reach_ = PathGridReach{};
  const std::vector<PathGridNode>& nodes = grid.nodes_;
  const std::size_t count = nodes.size();
  std::vector<std::int32_t> parent(count);
  for (std::size_t i = 0; i < count; ++i) parent[i] = static_cast<std::int32_t>(i);
  auto root = [&parent](std::int32_t n) {
    while (parent[static_cast<std::size_t>(n)] != n) {
      parent[static_cast<std::size_t>(n)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(n)])];
      n = parent[static_cast<std::size_t>(n)];
    }
    return n;
  };
  std::vector<std::uint8_t> linkedTo(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    for (const std::int32_t m : nodes[i].Links) {
      if (m < 0 || static_cast<std::size_t>(m) >= count) return;  // the search has to meet this link
      linkedTo[static_cast<std::size_t>(m)] = 1;
      const std::int32_t a = root(static_cast<std::int32_t>(i)), b = root(m);
      // The lower root wins, so an area ends up numbered by its lowest node index, whatever the
      // order of the links.
      if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
    }
  }
  // Joining roots can leave nodes one or more steps from their root, so each is resolved once
  // more. Links 1 -> 2 and 2 -> 0 leave parent as {0, 0, 1}; this pass makes it {0, 0, 0}, and
  // areas can be compared directly.
  for (std::size_t i = 0; i < count; ++i) parent[i] = root(static_cast<std::int32_t>(i));
  grid.reach_.Area = std::move(parent);
  grid.reach_.LinkedTo = std::move(linkedTo);
  grid.reach_.Version = grid.version_;
}

PathGrid BuildPathGrid(const std::vector<RawPathNode>& raw) {
  std::unordered_map<std::uint64_t, std::int32_t> indexOf;
  std::vector<const RawPathNode*> kept;
  // An index is the position in kept, so identities 7, 9, 7 give 7 -> 0 and 9 -> 1, and the third
  // point is skipped along with its links. All indices must exist before links are translated,
  // since a link may name a point that comes later.
  for (const RawPathNode& node : raw)
    if (indexOf.emplace(node.Id, static_cast<std::int32_t>(kept.size())).second) kept.push_back(&node);

  std::vector<PathGridNode> nodes;
  nodes.reserve(kept.size());
  for (const RawPathNode* node : kept) {
    PathGridNode& out = nodes.emplace_back();
    out.X = node->X;
    out.Y = node->Y;
    out.Z = node->Z;
    for (std::uint64_t link : node->Links)
      if (const auto found = indexOf.find(link); found != indexOf.end()) out.Links.push_back(found->second);
  }
  PathGrid grid(std::move(nodes));
  IndexReach(grid);
  return grid;
}

std::optional<std::int32_t> NearestNode(const PathGrid& grid, float x, float y, float z) {
  std::optional<std::int32_t> best;
  double bestDistance = 0;
  for (std::size_t i = 0; i < grid.Nodes().size(); ++i) {
    const double d = Distance(x, y, z, grid.Nodes()[i]);
    if (!best || d < bestDistance) {
      best = static_cast<std::int32_t>(i);
      bestDistance = d;
    }
  }
  return best;
}

Route FindRoute(const PathGrid& grid, std::int32_t start, std::int32_t goal) {
  const auto count = static_cast<std::int64_t>(grid.Nodes().size());
  if (start < 0 || start >= count || goal < 0 || goal >= count)
    throw std::out_of_range("A route end is not a node of the grid.");
  if (KnownUnreachable(grid, start, goal)) return {};

  const PathGridNode& goalNode = grid.Nodes()[static_cast<std::size_t>(goal)];
  // One record per node keeps a search's state in a single block; the distance to the goal is
  // worked out once per node, on first need.
  struct NodeState {
    double Cost = std::numeric_limits<double>::infinity();
    double ToGoal = -1;
    std::int32_t Previous = -1;
  };
  std::vector<NodeState> state(grid.Nodes().size());
  auto toGoal = [&](std::int32_t n) {
    double& h = state[static_cast<std::size_t>(n)].ToGoal;
    if (h < 0) h = Distance(grid.Nodes()[static_cast<std::size_t>(n)], goalNode);
    return h;
  };

  // Ordered by estimate, then the lower index, so equal routes come back the same on every run.
  using Entry = std::pair<double, std::int32_t>;
  std::vector<Entry> heapStore;
  heapStore.reserve(256);
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open(std::greater<Entry>{},
                                                                           std::move(heapStore));
  state[static_cast<std::size_t>(start)].Cost = 0;
  open.emplace(toGoal(start), start);
  while (!open.empty()) {
    const auto [estimate, n] = open.top();
    open.pop();
    if (n == goal) {
      Route route;
      route.Found = true;
      // Only the start keeps Previous at -1: its cost of 0 cannot be undercut, so no link ever
      // overwrites it.
      for (std::int32_t at = goal; at != -1; at = state[static_cast<std::size_t>(at)].Previous)
        route.Nodes.push_back(at);
      std::reverse(route.Nodes.begin(), route.Nodes.end());
      return route;
    }
    const double costHere = state[static_cast<std::size_t>(n)].Cost;
    // A cheaper path pushes a second entry and leaves the old one in the heap. The entry for the
    // current cost adds the same two numbers and compares equal, so only outdated ones are
    // skipped.
    if (estimate > toGoal(n) + costHere) continue;  // superseded by a cheaper push
    const PathGridNode& node = grid.Nodes()[static_cast<std::size_t>(n)];
    for (const std::int32_t m : node.Links) {
      if (m < 0 || m >= count) throw std::out_of_range("A path node connects to a node the grid does not have.");
      const double candidate = costHere + Distance(node, grid.Nodes()[static_cast<std::size_t>(m)]);
      NodeState& next = state[static_cast<std::size_t>(m)];
      if (next.Cost > candidate) {
        next.Cost = candidate;
        next.Previous = n;
        open.emplace(candidate + toGoal(m), m);
      }
    }
  }
  return {};
}

}  // namespace Keel::GameAgent
