/*
 * Drives move sessions tick by tick against a fake game and compares the ending each one reports.
 * A session sees the world only through the hooks the fake supplies, and time moves only when a
 * test advances nowNs, so the seconds in the messages are exact. One tick queues a position read
 * and the next judges its result, which is why the tests tick in pairs. The limits, the progress
 * test and the route planner are also checked on their own, without a session.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/snippets/agent/AgentMove.h"

namespace agent_move_test {

using namespace Keel::GameAgent;

// The game as a move sees it, on a clock the test turns: reads finish at once.
struct FakeGame {
  std::int64_t nowNs = 0;
  bool loading = false, inGameplay = true, turnWorks = true;
  std::int32_t menu = 0;
  std::optional<Point> player = Point{0, 0, 0};
  std::optional<Point> target;
  int reads = 0, autoOn = 0, autoOff = 0;
  double yaw = 0;

  // The hooks capture this, so the fake must stay where it is and outlive its sessions. The tests
  // declare it first for that reason: a session that is dropped while walking still calls
  // StopAutoMove.
  MoveHooks Hooks() {
    MoveHooks h;
    h.NowNs = [this] { return nowNs; };
    h.IsLoading = [this] { return loading; };
    h.IsInGameplay = [this] { return inGameplay; };
    h.MenuCode = [this] { return menu; };
    h.ReadPositions = [this](const MoveTarget& t) {
      ++reads;
      auto job = std::make_shared<KsrJob<MovePositions>>();
      // A location always reads back as its own point, while an object reads back as the target
      // field. Clearing that field is how a test makes the object disappear.
      job->Result = MovePositions{player, t.IsObject ? target : std::optional<Point>(t.At)};
      // The result is stored before Done is set, so that whoever sees Done also finds the
      // positions.
      job->Done.store(true);
      return job;
    };
    h.Turn = [this](double, double y) {
      yaw = y;
      return turnWorks;
    };
    h.StartAutoMove = [this] {
      ++autoOn;
      return true;
    };
    h.StopAutoMove = [this] { ++autoOff; };
    return h;
  }
  // Ticks, the clock moving by `stepNs` before each, until the move ends (a generous ceiling).
  MoveEnd Run(MoveSession& session, std::int64_t stepNs = 100'000'000, int limit = 10000) {
    // At the default step the limit allows 1000 s of game time, far above the longest time-out of
    // 110 s. A session that still has not ended is a failure, and the caller gets an empty ending
    // instead of an endless loop.
    for (int i = 0; i < limit; ++i) {
      nowNs += stepNs;
      if (auto end = session.Tick()) return *end;
    }
    ADD_FAILURE() << "the move never ended";
    return {};
  }
};

MoveTarget Location(Point at) { return MoveTarget{PositionText(at), 0, false, at}; }
// The fake ignores the form id, so one number serves for every object.
MoveTarget Object(const char* label, Point at) { return MoveTarget{label, 7, true, at}; }

TEST(AgentMove, TimeLimitsAndTheProgressTest) {
  // The limit is clamped to between 1000 and 110000 ms and then given in seconds, so zero and
  // negative values become 1 s.
  const std::vector<std::pair<std::int32_t, double>> limits = {
      {0, 1.0}, {-5, 1.0}, {1000, 1.0}, {1500, 1.5}, {110000, 110.0}, {200000, 110.0}};
  for (const auto& [ms, seconds] : limits) EXPECT_EQ(MoveTimeoutSeconds(ms), seconds) << ms;
  EXPECT_EQ(ObjectLimits(0).ArriveRadius, 150.0);
  EXPECT_EQ(LocationLimits(0).ArriveRadius, 70.0);

  // The arguments are seconds elapsed, distance and height difference. Progress is measured from
  // the 1000 units seen at 0.1 s: at 2.1 s, two seconds later, being 40 units nearer is too little
  // and the move is blocked, while 50 units nearer counts. Reaching the 5 s limit exactly is
  // already a time-out.
  MoveProgress progress{LocationLimits(5000)};
  EXPECT_EQ(progress.Check(10.0, 70.0, 0.0), MoveVerdict::Arrived) << "arrival beats the time-out";
  EXPECT_EQ(progress.Check(0.1, 1000.0, 0.0), MoveVerdict::KeepGoing);
  EXPECT_EQ(progress.Check(2.0, 960.0, 0.0), MoveVerdict::KeepGoing) << "40 units is no progress, but 2 s have not passed";
  EXPECT_EQ(progress.Check(2.1, 960.0, 0.0), MoveVerdict::Blocked);
  EXPECT_EQ(progress.Check(2.2, 950.0, 0.0), MoveVerdict::KeepGoing) << "50 units is progress";
  EXPECT_EQ(progress.Check(5.0, 100.0, 0.0), MoveVerdict::TimedOut);
  EXPECT_EQ(progress.Check(1.0, 10.0, 301.0), MoveVerdict::KeepGoing) << "too far below or above";
}

TEST(AgentMove, ArrivingAtOnceAndTheChecksOfEveryTick) {
  FakeGame game;
  {
    // 50 units lie inside the arrival radius of 70, so the first judged read ends the move on the
    // second tick, at 0.2 s, before auto-move is ever started.
    MoveSession near(game.Hooks(), Location({50, 0, 0}), LocationLimits(5000), MoveMode::Straight, {});
    const MoveEnd end = game.Run(near);
    EXPECT_TRUE(end.Ok);
    EXPECT_EQ(end.Message, "Arrived at UE(X=71, Y=0, Z=0) KSR[x 50, y 0, z 0]: 0.7 m away, at UE(X=0, Y=0, Z=0) KSR[x "
                           "0, y 0, z 0], after 0.2 s.");
    EXPECT_EQ(game.autoOn, 0) << "no step was needed";
  }
  struct Case {
    void (*set)(FakeGame&);
    std::string message;
  };
  // Each row changes one thing after two ticks of 0.1 s, so an ending found on the next tick
  // reports 0.3 s. The last two are found through the position read, and their messages carry no
  // time.
  const Case cases[] = {
      {[](FakeGame& g) { g.loading = true; },
       "Stopped after 0.3 s: a load started (a door was used or the player was moved). Read game_state() for where "
       "the player is now before moving again."},
      {[](FakeGame& g) { g.inGameplay = false; },
       "Stopped after 0.3 s: the game left gameplay. Nothing can move until it is back in gameplay."},
      {[](FakeGame& g) { g.menu = 3; },
       "Stopped after 0.3 s: a menu opened. Close it (press esc until game_state() says \"menu\": \"none\"), then "
       "call the move again."},
      {[](FakeGame& g) { g.target.reset(); },
       "Stopped: the chest is gone: it left the loaded area, went through a door or was removed. Read game_state() "
       "or players() for where it is now."},
      {[](FakeGame& g) { g.player.reset(); }, "Stopped: the player is in no cell (the game is not in gameplay)."},
  };
  for (const Case& c : cases) {
    FakeGame g;
    g.target = Point{5000, 0, 0};
    MoveSession session(g.Hooks(), Object("the chest", {5000, 0, 0}), ObjectLimits(5000), MoveMode::Straight, {});
    g.nowNs += 100'000'000;
    ASSERT_FALSE(session.Tick()) << "the first tick queues the read";
    g.nowNs += 100'000'000;
    ASSERT_FALSE(session.Tick()) << "the second walks: view turned east, auto-move on";
    EXPECT_EQ(g.yaw, 0);
    EXPECT_EQ(g.autoOn, 1);
    c.set(g);
    const MoveEnd end = g.Run(session);
    EXPECT_FALSE(end.Ok);
    EXPECT_EQ(end.Message, c.message);
    EXPECT_EQ(g.autoOff, 1) << "every ending lets auto-move go";
  }
}

TEST(AgentMove, ATargetOnABalconyIsBlockedWithItsHeight) {
  FakeGame game;
  // The target is straight above the player, so no ground distance is left, but 400 units of
  // height is too much to count as arrival. With nothing left to gain, the progress test ends the
  // move long before its 10 s limit.
  game.target = Point{0, 0, 400};
  MoveSession session(game.Hooks(), Object("the balcony", {0, 0, 400}), ObjectLimits(10000), MoveMode::Straight, {});
  const MoveEnd end = game.Run(session, 250'000'000);
  EXPECT_FALSE(end.Ok);
  // rfind with position 0 can match only at the start, so this compares the opening and leaves the
  // rest of the advice free to change.
  EXPECT_EQ(end.Message.rfind("Blocked on the way to the balcony: 0.0 m short of the target, which is 5.7 m above the "
                              "player, no progress for 2 s, at UE(X=0, Y=0, Z=0) KSR[x 0, y 0, z 0], heading 0 degrees "
                              "from north (N). Something is in the way: a wall,",
                              0),
            0u)
      << end.Message;
  EXPECT_NE(end.Message.find("move_along_path_to_object to the same target"), std::string::npos);
  EXPECT_EQ(game.autoOff, 1);
}

TEST(AgentMove, PathLegsIgnoreHeightAndNameTheirNumber) {
  FakeGame game;
  // Heights of 900 would rule out arrival at a final target. The path points must be accepted all
  // the same, and the three of them plus the target make the four legs in the message.
  const std::vector<Point> route = {{100, 0, 900}, {200, 0, -900}, {300, 0, 0}};
  MoveSession session(game.Hooks(), Location({1000, 0, 0}), LocationLimits(3000), MoveMode::AlongPath, route);
  // The player walks onto each path point in turn, then stops short of the target.
  const Point stops[] = {{100, 0, 0}, {200, 0, 0}, {300, 0, 0}};
  for (const Point& stop : stops) {
    game.player = stop;
    game.nowNs += 100'000'000;
    session.Tick();  // queues
    game.nowNs += 100'000'000;
    EXPECT_FALSE(session.Tick()) << "arrived at a path point: the next leg starts";
  }
  // The loop leaves the clock at 0.6 s. Steps of half a second then judge at 1.6, 2.6 and 3.6 s,
  // and the last is the first one past the 3 s limit. From 300 to 1000 is 700 units, or 10 m.
  const MoveEnd end = game.Run(session, 500'000'000);
  EXPECT_EQ(end.Message.rfind("Timed out on the way to UE(X=1429, Y=0, Z=0) KSR[x 1000, y 0, z 0] (leg 4 of 4 along "
                              "the game's path grid) after 3.6 s: 10.0 m short",
                              0),
            0u)
      << end.Message;

  game.player = Point{990, 0, 0};
  MoveSession again(game.Hooks(), Location({1000, 0, 0}), LocationLimits(3000), MoveMode::AlongPath, {});
  EXPECT_EQ(game.Run(again).Message.rfind("Arrived at UE(X=1429, Y=0, Z=0) KSR[x 1000, y 0, z 0] along the game's "
                                          "path grid: 0.1 m away",
                                          0),
            0u);
}

TEST(AgentMove, DroppingAWalkingSessionLetsAutoMoveGo) {
  FakeGame game;
  {
    MoveSession session(game.Hooks(), Location({5000, 0, 0}), LocationLimits(5000), MoveMode::Straight, {});
    // A nanosecond per tick is enough, because walking starts with the second tick and not after
    // some time.
    game.nowNs += 1;
    session.Tick();
    game.nowNs += 1;
    session.Tick();
    EXPECT_EQ(game.autoOn, 1);
  }
  EXPECT_EQ(game.autoOff, 1);

  FakeGame stuck;
  stuck.turnWorks = false;
  MoveSession session(stuck.Hooks(), Location({5000, 0, 0}), LocationLimits(5000), MoveMode::Straight, {});
  EXPECT_EQ(stuck.Run(session).Message, "Stopped: the player's view could not be turned. Call the move again.");
}

TEST(AgentMove, RoutesArePlannedOnTheGrid) {
  const MoveTarget target = Location({900, 0, 0});
  // Returns either the X values of the route or the text of the refusal, so both kinds of outcome
  // compare as strings.
  auto planned = [&target](const PathGridRead& grid) {
    try {
      std::string out;
      for (const Point& p : PlanRoute(grid, target.At, target)) out += std::to_string(static_cast<int>(p.X)) + " ";
      return out;
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  };
  PathGridRead grid;
  EXPECT_EQ(planned(grid), "The player is in no cell.");
  grid.Valid = true;
  EXPECT_EQ(planned(grid).rfind("There is no path grid here", 0), 0u);
  grid.HasGrid = true;
  // Points 1, 2 and 3 form a chain and 4 has no links. The target at 900 is nearest to the point
  // at 1000, so the route ends there; the target itself is not part of it.
  grid.Grid = BuildPathGrid({{1, 0, 0, 0, {2}}, {2, 500, 0, 0, {1, 3}}, {3, 1000, 0, 0, {2}}, {4, 0, 500, 0, {}}});
  EXPECT_EQ(planned(grid), "0 500 1000 ");
  grid.Player = {10, 490, 0};  // nearest the node nothing links to
  EXPECT_EQ(planned(grid).rfind("No route to UE(X=1286, Y=0, Z=0) KSR[x 900, y 0, z 0] on the game's path grid: the "
                                "grid point nearest the player, at UE(X=0, Y=-714, Z=0) KSR[x 0, y 500, z 0], is not "
                                "connected to the one nearest the target, at UE(X=1429, Y=0, Z=0) KSR[x 1000, y 0, z 0].",
                                0),
            0u)
      << planned(grid);
}

}  // namespace agent_move_test
