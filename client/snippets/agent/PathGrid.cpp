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

// The index describes the grid only while every node has exactly the links it was made from: a link
// changed in place, with the counts unchanged, makes it wrong.
bool ReachDescribes(const PathGrid& grid) {
  const PathGridReach& reach = grid.Reach;
  if (reach.Area.size() != grid.Nodes.size() || reach.Links.size() != grid.Nodes.size()) return false;
  for (std::size_t i = 0; i < grid.Nodes.size(); ++i) {
    if (reach.Links[i] != grid.Nodes[i].Links) return false;
  }
  return true;
}

// True when the reach index proves no route leads from start to goal, which would otherwise take a
// search through every node the start reaches.
bool KnownUnreachable(const PathGrid& grid, std::int32_t start, std::int32_t goal) {
  const PathGridReach& reach = grid.Reach;
  if (start == goal || !ReachDescribes(grid)) return false;
  const auto s = static_cast<std::size_t>(start), g = static_cast<std::size_t>(goal);
  return reach.Area[s] != reach.Area[g] || reach.LinkedTo[g] == 0;
}

}  // namespace

void IndexReach(PathGrid& grid) {
  grid.Reach = PathGridReach{};
  const std::size_t count = grid.Nodes.size();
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
    for (const std::int32_t m : grid.Nodes[i].Links) {
      if (m < 0 || static_cast<std::size_t>(m) >= count) return;  // the search has to meet this link
      linkedTo[static_cast<std::size_t>(m)] = 1;
      const std::int32_t a = root(static_cast<std::int32_t>(i)), b = root(m);
      if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
    }
  }
  for (std::size_t i = 0; i < count; ++i) parent[i] = root(static_cast<std::int32_t>(i));
  grid.Reach.Area = std::move(parent);
  grid.Reach.LinkedTo = std::move(linkedTo);
  grid.Reach.Links.reserve(count);
  for (const PathGridNode& node : grid.Nodes) grid.Reach.Links.push_back(node.Links);
}

PathGrid BuildPathGrid(const std::vector<RawPathNode>& raw) {
  std::unordered_map<std::uint64_t, std::int32_t> indexOf;
  std::vector<const RawPathNode*> kept;
  for (const RawPathNode& node : raw)
    if (indexOf.emplace(node.Id, static_cast<std::int32_t>(kept.size())).second) kept.push_back(&node);

  PathGrid grid;
  grid.Nodes.reserve(kept.size());
  for (const RawPathNode* node : kept) {
    PathGridNode& out = grid.Nodes.emplace_back();
    out.X = node->X;
    out.Y = node->Y;
    out.Z = node->Z;
    for (std::uint64_t link : node->Links)
      if (const auto found = indexOf.find(link); found != indexOf.end()) out.Links.push_back(found->second);
  }
  IndexReach(grid);
  return grid;
}

std::optional<std::int32_t> NearestNode(const PathGrid& grid, float x, float y, float z) {
  std::optional<std::int32_t> best;
  double bestDistance = 0;
  for (std::size_t i = 0; i < grid.Nodes.size(); ++i) {
    const double d = Distance(x, y, z, grid.Nodes[i]);
    if (!best || d < bestDistance) {
      best = static_cast<std::int32_t>(i);
      bestDistance = d;
    }
  }
  return best;
}

Route FindRoute(const PathGrid& grid, std::int32_t start, std::int32_t goal) {
  const auto count = static_cast<std::int64_t>(grid.Nodes.size());
  if (start < 0 || start >= count || goal < 0 || goal >= count)
    throw std::out_of_range("A route end is not a node of the grid.");
  if (KnownUnreachable(grid, start, goal)) return {};

  const PathGridNode& goalNode = grid.Nodes[static_cast<std::size_t>(goal)];
  // One record per node keeps a search's state in a single block; the distance to the goal is
  // worked out once per node, on first need.
  struct NodeState {
    double Cost = std::numeric_limits<double>::infinity();
    double ToGoal = -1;
    std::int32_t Previous = -1;
  };
  std::vector<NodeState> state(grid.Nodes.size());
  auto toGoal = [&](std::int32_t n) {
    double& h = state[static_cast<std::size_t>(n)].ToGoal;
    if (h < 0) h = Distance(grid.Nodes[static_cast<std::size_t>(n)], goalNode);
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
      for (std::int32_t at = goal; at != -1; at = state[static_cast<std::size_t>(at)].Previous)
        route.Nodes.push_back(at);
      std::reverse(route.Nodes.begin(), route.Nodes.end());
      return route;
    }
    const double costHere = state[static_cast<std::size_t>(n)].Cost;
    if (estimate > toGoal(n) + costHere) continue;  // superseded by a cheaper push
    const PathGridNode& node = grid.Nodes[static_cast<std::size_t>(n)];
    for (const std::int32_t m : node.Links) {
      if (m < 0 || m >= count) throw std::out_of_range("A path node connects to a node the grid does not have.");
      const double candidate = costHere + Distance(node, grid.Nodes[static_cast<std::size_t>(m)]);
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
