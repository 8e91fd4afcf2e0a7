#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/snippets/agent/PathGrid.h"

namespace {

using namespace Keel::GameAgent;

using Cell = std::pair<int, int>;  // column, row

// A map of open cells ('.') and blocked ones ('#'), 100 units apart, each open cell linked both ways
// to its four neighbours. Blocked cells are not gathered, so their links drop out as the engine's
// links to unloaded nodes do.
struct MapGrid {
  PathGrid Grid;
  std::vector<Cell> CellOf;  // by node index

  explicit MapGrid(const std::vector<std::string>& rows) {
    const int height = static_cast<int>(rows.size());
    const int width = static_cast<int>(rows[0].size());
    auto id = [width](int c, int r) { return static_cast<std::uint64_t>(0x1000 + r * width + c); };
    std::vector<RawPathNode> raw;
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < width; ++c) {
        if (rows[r][c] == '#') continue;
        RawPathNode node{id(c, r), c * 100.0f, r * 100.0f, 0.0f, {}};
        const Cell around[] = {{c + 1, r}, {c - 1, r}, {c, r + 1}, {c, r - 1}};
        for (const auto& [nc, nr] : around)
          if (nc >= 0 && nc < width && nr >= 0 && nr < height) node.Links.push_back(id(nc, nr));
        raw.push_back(std::move(node));
        CellOf.emplace_back(c, r);
      }
    Grid = BuildPathGrid(raw);
  }

  std::int32_t At(Cell cell) const {
    for (std::size_t i = 0; i < CellOf.size(); ++i)
      if (CellOf[i] == cell) return static_cast<std::int32_t>(i);
    return -1;
  }

  std::vector<Cell> Walk(const Route& route) const {
    std::vector<Cell> cells;
    for (std::int32_t n : route.Nodes) cells.push_back(CellOf[static_cast<std::size_t>(n)]);
    return cells;
  }
};

TEST(PathGrid, RoutesOnMaps) {
  struct Case {
    const char* name;
    std::vector<std::string> map;
    Cell from, to;
    bool found;
    std::vector<Cell> walk;
  };
  const Case cases[] = {
      {"start is goal", {"..", ".."}, {1, 1}, {1, 1}, true, {{1, 1}}},
      {"around blocked cells",
       {".#..", ".#.#", "...."},
       {0, 0},
       {3, 2},
       true,
       {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}}},
      {"wall between", {"..#..", "..#..", "..#.."}, {0, 0}, {4, 2}, false, {}},
      // Two equally short ways: the lower index is expanded first, so the upper way wins.
      {"tie", {"..", ".."}, {0, 0}, {1, 1}, true, {{0, 0}, {1, 0}, {1, 1}}},
      {"goal walled in", {"...", ".#.", "#.#"}, {0, 0}, {1, 2}, false, {}},
      {"spiral",
       {"......", ".####.", ".#..#.", ".#.##.", ".#....", "######"},
       {2, 2},
       {0, 0},
       true,
       {{2, 2}, {2, 3}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {5, 3}, {5, 2}, {5, 1}, {5, 0}, {4, 0}, {3, 0}, {2, 0},
        {1, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MapGrid map(c.map);
    for (int run = 0; run < 2; ++run) {
      const Route route = FindRoute(map.Grid, map.At(c.from), map.At(c.to));
      EXPECT_EQ(route.Found, c.found);
      EXPECT_EQ(map.Walk(route), c.walk);
    }
  }
}

TEST(PathGrid, OneWayLinksAndBadEnds) {
  PathGrid grid({{0, 0, 0, {1}}, {100, 0, 0, {}}, {0, 100, 0, {}}});
  EXPECT_EQ(FindRoute(grid, 0, 1).Nodes, (std::vector<std::int32_t>{0, 1}));
  const Route back = FindRoute(grid, 1, 0);
  EXPECT_FALSE(back.Found);
  EXPECT_TRUE(back.Nodes.empty());
  EXPECT_FALSE(FindRoute(grid, 0, 2).Found);

  const std::pair<std::int32_t, std::int32_t> badEnds[] = {{-1, 0}, {0, -1}, {3, 0}, {0, 3}};
  for (const auto& [start, goal] : badEnds) {
    try {
      FindRoute(grid, start, goal);
      ADD_FAILURE() << start << " to " << goal << " did not fail";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "A route end is not a node of the grid.");
    }
  }

  EXPECT_THROW(grid.SetLinks(3, {0}), std::out_of_range);
  EXPECT_THROW(grid.AddLink(-1, 0), std::out_of_range);
  grid.SetLinks(1, {7});
  EXPECT_FALSE(FindRoute(grid, 1, 1).Nodes.empty());  // a bad link that is never followed does no harm
  try {
    FindRoute(grid, 0, 2);
    ADD_FAILURE() << "the link to node 7 was followed without failing";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "A path node connects to a node the grid does not have.");
  }
}

TEST(PathGrid, BuildKeepsFirstOfRepeatsAndDropsUngatheredLinks) {
  const std::vector<RawPathNode> raw = {
      {0xA0, 1, 2, 3, {0xB0, 0xDEAD, 0xA0}},
      {0xB0, 4, 5, 6, {0xA0}},
      {0xA0, 9, 9, 9, {0xB0}},  // repeated identity: dropped with its links
      {0xC0, 7, 8, 9, {0xDEAD, 0xB0}},
  };
  const PathGrid grid = BuildPathGrid(raw);
  ASSERT_EQ(grid.Nodes().size(), 3u);
  EXPECT_EQ(grid.Nodes()[0].X, 1);
  EXPECT_EQ(grid.Nodes()[0].Z, 3);
  EXPECT_EQ(grid.Nodes()[0].Links, (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(grid.Nodes()[1].Links, (std::vector<std::int32_t>{0}));
  EXPECT_EQ(grid.Nodes()[2].Y, 8);
  EXPECT_EQ(grid.Nodes()[2].Links, (std::vector<std::int32_t>{1}));
  EXPECT_TRUE(BuildPathGrid({}).Nodes().empty());
}

TEST(PathGrid, NearestNode) {
  EXPECT_FALSE(NearestNode(PathGrid{}, 0, 0, 0).has_value());
  const PathGrid grid({{0, 0, 500, {}}, {300, 0, 0, {}}, {-300, 0, 0, {}}, {0, 100, 0, {}}});
  struct Case {
    float x, y, z;
    std::int32_t node;
  };
  const Case cases[] = {
      {0, 0, 0, 3},      // height counts: node 0 is above
      {0, 0, 400, 0},    //
      {0, -200, 0, 3},   //
      {0, -1000, 0, 1},  // 1 and 2 equally near: the lower index
  };
  for (const Case& c : cases) EXPECT_EQ(NearestNode(grid, c.x, c.y, c.z), c.node) << c.x << " " << c.y << " " << c.z;
}

}  // namespace

// The reach index only short-cuts searches: every pair gets the route a plain search gives.
TEST(PathGrid, ReachIndexChangesNoRoute) {
  MapGrid map({
      ".....#..",
      ".###.#..",
      ".#.#.###",
      ".###....",
      "......#.",
  });
  // A one-way way into the walled-in cell (2, 2), and a node nothing links to.
  map.Grid.AddNode({250, 250, 0, {map.At({2, 2})}});
  IndexReach(map.Grid);
  const std::int32_t lone = map.Grid.AddNode({900, 900, 0, {0}});
  IndexReach(map.Grid);
  ASSERT_EQ(map.Grid.Reach().Area.size(), map.Grid.Nodes().size());
  EXPECT_EQ(map.Grid.Reach().LinkedTo[static_cast<std::size_t>(lone)], 0);
  EXPECT_NE(map.Grid.Reach().Area[static_cast<std::size_t>(map.At({6, 0}))], map.Grid.Reach().Area[0]) << "an island";

  const PathGrid plain(map.Grid.Nodes());  // no reach: every search runs in full
  int found = 0, missing = 0;
  for (std::int32_t s = 0; s < static_cast<std::int32_t>(plain.Nodes().size()); ++s)
    for (std::int32_t g = 0; g < static_cast<std::int32_t>(plain.Nodes().size()); ++g) {
      const Route indexed = FindRoute(map.Grid, s, g), full = FindRoute(plain, s, g);
      EXPECT_EQ(indexed.Found, full.Found) << s << " to " << g;
      EXPECT_EQ(indexed.Nodes, full.Nodes) << s << " to " << g;
      ++(full.Found ? found : missing);
    }
  EXPECT_GT(found, 0);
  EXPECT_GT(missing, 0);

  // A reach left behind by a later change is not trusted: a link changed in place, with every count
  // as it was, leads to the lone node now.
  {
    PathGrid changed = map.Grid;
    std::vector<std::int32_t> links = changed.Nodes()[0].Links;
    ASSERT_FALSE(links.empty());
    links[0] = lone;
    changed.SetLinks(0, links);
    EXPECT_TRUE(FindRoute(changed, 0, lone).Found) << "the index would say no link leads there";
    EXPECT_FALSE(FindRoute(map.Grid, 0, lone).Found) << "the copy's change left the original alone";
    IndexReach(changed);
    EXPECT_TRUE(FindRoute(changed, 0, lone).Found) << "indexed again with the change";
  }
  // The new link to the lone node counts.
  map.Grid.AddLink(0, lone);
  EXPECT_TRUE(FindRoute(map.Grid, 0, lone).Found);
  // Nor is one of a grid with a link to a node it does not have: the search still meets the link.
  map.Grid.AddLink(0, 99);
  IndexReach(map.Grid);
  EXPECT_TRUE(map.Grid.Reach().Area.empty());
  EXPECT_THROW(FindRoute(map.Grid, 0, map.At({6, 0})), std::out_of_range);
}
