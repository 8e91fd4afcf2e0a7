// The console line and the entry into gameplay, ticked on the test's own clock.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/snippets/agent/AgentConsole.h"
#include "client/snippets/agent/EnterGameplay.h"

namespace agent_console_test {

using namespace Keel::GameAgent;

// Drives two tick-based sessions, one that runs a console line and one that goes from the main
// menu into gameplay, through hooks that read a fake game held by the test. A session is ticked
// until it returns its text or throws; between ticks the test moves a nanosecond clock and changes
// the load state, the jobs or the menu. Nothing waits in real time, so limits of 90, 120 and 150
// seconds are reached by adding to `now`. The hooks keep a pointer to their game, which must
// therefore outlive its session.
constexpr std::int64_t kSecond = 1'000'000'000;

// The job is over before the caller first looks at it, for hooks whose waiting is not under test.
template <class T>
std::shared_ptr<KsrJob<T>> Finished(T value) {
  auto job = std::make_shared<KsrJob<T>>();
  job->Result = std::move(value);
  // Done is set after Result, so whoever sees Done finds the value in place.
  job->Done.store(true);
  return job;
}

// The expected texts are built on these values. The KSR position 70, 140 appears there as UE 100,
// -200, since 70 / 0.7 = 100 and 140 / -0.7 = -200.
WorldSnapshot Inn() {
  WorldSnapshot snapshot;
  snapshot.Player = {70, 140, 0};
  snapshot.Cell.Interior = true;
  snapshot.Cell.Name = "InnCell";
  snapshot.Cell.EditorName = "InnEditor";
  return snapshot;
}

// A game whose load state, clock and jobs the test sets; jobs stay open until the test finishes them.
struct ConsoleGame {
  std::int64_t now = 0;
  bool loading = false;
  std::vector<std::string> linesRun;
  std::shared_ptr<ConsoleJob> command = std::make_shared<ConsoleJob>();
  std::shared_ptr<LocationJob> location = std::make_shared<LocationJob>();
  int locationReads = 0;

  ConsoleHooks Hooks() {
    ConsoleHooks hooks;
    hooks.NowNs = [this] { return now; };
    hooks.IsLoading = [this] { return loading; };
    // The same job is handed out for any line, so a test may finish it before the first tick or
    // several ticks later.
    hooks.RunLine = [this](const std::string& line) {
      linesRun.push_back(line);
      return command;
    };
    hooks.ReadLocation = [this] {
      ++locationReads;
      return location;
    };
    hooks.NewNames = [] { return DisplayNameCache([](const std::string& key) { return "Name of " + key; }); };
    return hooks;
  }
  void Print(std::vector<std::string> lines) {
    command->Result = std::move(lines);
    command->Done.store(true);
  }
};

// Ticks until the session answers; the number of ticks taken in `ticks`.
std::optional<std::string> RunSession(ConsoleSession& session, int maxTicks, int& ticks) {
  // Counting starts at 1, so `ticks` is the number of the tick that answered. When none did, it
  // ends at maxTicks + 1, for instance 101 for a limit of 100.
  for (ticks = 1; ticks <= maxTicks; ++ticks) {
    if (std::optional<std::string> done = session.Tick()) return done;
  }
  return std::nullopt;
}

// Fifteen lines give twelve quoted ones and a closing line that counts 15 - 12 = 3, while exactly
// twelve give no closing line.
TEST(AgentConsole, OutputTextsQuoteTwelveLinesAndCountTheRest) {
  std::vector<std::string> fifteen;
  for (int i = 1; i <= 15; ++i) fifteen.push_back("line " + std::to_string(i));
  std::string expected = "Ran `coc Inn`. The console printed:";
  for (int i = 1; i <= 12; ++i) expected += "\nline " + std::to_string(i);
  expected += "\n(and 3 more lines from the scripts the command ran)";
  EXPECT_EQ(ConsoleOutputText("coc Inn", fifteen), expected);
  EXPECT_EQ(ConsoleOutputText("tgm", {}), "Ran `tgm`. The console printed nothing.");
  EXPECT_EQ(ConsoleOutputText("", {"one"}), "Ran ``. The console printed:\none");
  std::vector<std::string> twelve(fifteen.begin(), fifteen.begin() + 12);
  EXPECT_EQ(ConsoleOutputText("x", twelve).find("more lines"), std::string::npos);
}

TEST(AgentConsole, WithoutALoadTheTextComesOnTheSixtiethTickAfterTheOutput) {
  ConsoleGame game;
  ConsoleSession session(game.Hooks(), "player.additem 0000000F 5");
  EXPECT_FALSE(session.Tick()) << "the command's job is queued";
  EXPECT_FALSE(session.Tick()) << "still running on the engine thread";
  // The output arrives only after two ticks, which shows that the watch is counted from the tick
  // that picked it up and not from the start of the command: the answer comes on tick 3 + 60 = 63
  // of the session.
  game.Print({});
  EXPECT_FALSE(session.Tick()) << "the output is written, then the load watch begins";
  int ticks = 0;
  const std::optional<std::string> text = RunSession(session, 100, ticks);
  ASSERT_TRUE(text);
  EXPECT_EQ(ticks, LoadWatchTicks);
  EXPECT_EQ(*text, "Ran `player.additem 0000000F 5`. The console printed nothing.");
  EXPECT_EQ(game.linesRun, std::vector<std::string>{"player.additem 0000000F 5"});
  EXPECT_EQ(game.locationReads, 0);
}

TEST(AgentConsole, ALoadSeenWithinTheWatchIsFollowedToWhereThePlayerIs) {
  struct Case {
    int loadAtTick;          // of the watch; 0: none
    double loadSeconds;      // how long the load runs
    bool cell;
    int expectedReads;
    std::string tail;        // after the output text
  };
  const std::string inn = "\nA load followed; the player is now in Name of InnCell (interior, cell InnEditor) at "
                          "UE(X=100, Y=-200, Z=0) KSR[x 70, y 140, z 0].";
  const Case cases[] = {
      {1, 5, true, 1, inn},
      {60, 5, true, 1, inn},  // the last tick of the watch still counts
      {61, 5, true, 0, ""},   // too late to be mentioned
      {30, 200, true, 1, inn},  // read after 90 s however long the load goes on
      {10, 5, false, 1, "\nA load followed and has not finished."},
  };
  for (const Case& c : cases) {
    ConsoleGame game;
    ConsoleSession session(game.Hooks(), "coc InnEditor");
    // With the output ready beforehand, a single tick starts the command, takes its lines and
    // opens the watch, so tick 1 of the loop below is tick 1 of the watch.
    game.Print({"Loading InnEditor"});
    ASSERT_FALSE(session.Tick());
    std::optional<std::string> text;
    std::int64_t loadStart = -1;
    // 2000 ticks of 0.1 s are 200 s. The longest case needs about 930 of them: 30 until the load
    // starts and 900 for the 90 s wait.
    for (int tick = 1; tick <= 2000 && !text; ++tick) {
      game.now += kSecond / 10;
      if (tick == c.loadAtTick) loadStart = game.now;
      // The end of the load is exclusive: a 5 s load from tick 1 is on from 0.1 s until just
      // before 5.1 s. With loadAtTick 61 the session has already answered on tick 60, so that load
      // never starts.
      game.loading = loadStart >= 0 && game.now - loadStart < static_cast<std::int64_t>(c.loadSeconds * kSecond);
      // The read was requested by the previous tick and is finished only here, so the clock is one
      // step of 0.1 s past the request; the tolerance of 0.25 s below allows for that.
      if (game.locationReads > 0 && !game.location->Done.load()) {
        game.location->Result = c.cell ? std::optional<WorldSnapshot>(Inn()) : std::nullopt;
        game.location->Done.store(true);
        if (c.loadSeconds > LoadWaitLimitSeconds) {
          EXPECT_NEAR(static_cast<double>(game.now - loadStart) / kSecond, LoadWaitLimitSeconds, 0.25)
              << "read once the wait's limit passed";
          EXPECT_TRUE(game.loading);
        } else {
          EXPECT_FALSE(game.loading) << "read only after the load";
        }
      }
      text = session.Tick();
    }
    ASSERT_TRUE(text) << c.loadAtTick;
    EXPECT_EQ(*text, "Ran `coc InnEditor`. The console printed:\nLoading InnEditor" + c.tail) << c.loadAtTick;
    EXPECT_EQ(game.locationReads, c.expectedReads) << c.loadAtTick;
  }
}

TEST(AgentConsole, AnErrorOfTheCommandEndsTheSession) {
  ConsoleGame game;
  ConsoleSession session(game.Hooks(), "bad");
  game.command->Error = std::make_exception_ptr(std::runtime_error("capture failed"));
  game.command->Done.store(true);
  // The exception stored in the job must come out of Tick with its message intact, and catching it
  // by hand lets the message be compared.
  try {
    session.Tick();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "capture failed");
  }
}

// --- entering gameplay ---
struct MenuGame {
  // Unlike in ConsoleGame, the location job is finished at once, so the clock and the three flags
  // steer the session.
  std::int64_t now = 0;
  bool loading = false, inGameplay = false, offered = false;
  int continues = 0, reads = 0;
  std::optional<WorldSnapshot> location = Inn();

  EnterHooks Hooks() {
    EnterHooks hooks;
    hooks.NowNs = [this] { return now; };
    hooks.IsLoading = [this] { return loading; };
    hooks.IsInGameplay = [this] { return inGameplay; };
    hooks.ContinueOffered = [this] { return offered; };
    hooks.Continue = [this] {
      ++continues;
      // Continuing starts a load that lasts until the test clears the flag; being in gameplay does
      // not count while a load runs.
      loading = true;
      return hly::WString(u"C:\\Game\\Mods\\Halyard\\world.sav");
    };
    hooks.ReadLocation = [this] {
      ++reads;
      return Finished(location);
    };
    hooks.NewNames = [] { return DisplayNameCache([](const std::string& key) { return key; }); };
    return hooks;
  }
};

std::string Outcome(EnterGameplaySession& session, MenuGame& game, const std::function<void(MenuGame&)>& step) {
  // Answers and errors both become strings, so one table column can hold either. Each round ticks
  // first, then moves the clock by 0.5 s and lets `step` react, so the next tick sees the new
  // state at that same time. 5000 rounds are 2500 s, well past the two limits together, 270 s.
  for (int tick = 0; tick < 5000; ++tick) {
    try {
      if (std::optional<std::string> done = session.Tick()) return *done;
    } catch (const std::runtime_error& e) {
      return std::string("error: ") + e.what();
    }
    game.now += kSecond / 2;
    step(game);
  }
  return "still running";
}

TEST(AgentEnterGameplay, AlreadyInGameplayDoesNothingElse) {
  MenuGame game;
  game.inGameplay = true;
  EnterGameplaySession session(game.Hooks());
  EXPECT_EQ(session.Tick(), std::optional<std::string>("Already in gameplay."));
  EXPECT_EQ(game.continues + game.reads, 0);
}

TEST(AgentEnterGameplay, WaitsForContinueThenForGameplay) {
  struct Case {
    double offerAfter;     // seconds; negative: never
    double gameplayAfter;  // seconds after continuing; negative: never
    bool startLoading;     // a load runs when the snippet starts
    bool cell;
    std::string outcome;
  };
  const std::string entered =
      "In gameplay from the world save C:\\Game\\Mods\\Halyard\\world.sav; the player is in InnCell (interior, cell "
      "InnEditor).";
  const Case cases[] = {
      {0, 3, false, true, entered},
      {119, 3, false, true, entered},
      {-1, 3, false, true, "error: The main menu did not offer Continue within 120 s."},
      {-1, 3, true, true, "error: The main menu did not offer Continue within 120 s."},
      {5, 149, false, true, entered},
      {5, -1, false, true, "error: Gameplay did not start within 150 s of continuing."},
      {5, 3, false, false, "In gameplay from the world save C:\\Game\\Mods\\Halyard\\world.sav; the player is in no cell yet."},
  };
  for (const Case& c : cases) {
    MenuGame game;
    game.loading = c.startLoading;
    game.inGameplay = c.startLoading;  // a load from gameplay is no answer either
    if (!c.cell) game.location = std::nullopt;
    EnterGameplaySession session(game.Hooks());
    std::int64_t continuedAt = -1;
    const std::string outcome = Outcome(session, game, [&](MenuGame& g) {
      g.offered = c.offerAfter >= 0 && g.now >= static_cast<std::int64_t>(c.offerAfter * kSecond);
      // Continue ran in the tick before the clock moved, so this mark is 0.5 s late. With
      // gameplayAfter 149, gameplay begins 149.5 s after the call, still inside the 150 s.
      if (g.continues > 0 && continuedAt < 0) continuedAt = g.now;
      if (continuedAt >= 0 && c.gameplayAfter >= 0 &&
          g.now - continuedAt >= static_cast<std::int64_t>(c.gameplayAfter * kSecond)) {
        g.loading = false;
        g.inGameplay = true;
      }
    });
    EXPECT_EQ(outcome, c.outcome) << c.offerAfter << " " << c.gameplayAfter;
    // Continue is called once when offered and not repeated while waiting, even if gameplay never
    // starts. The location is read only on the way to a successful answer.
    EXPECT_EQ(game.continues, c.offerAfter >= 0 ? 1 : 0) << c.offerAfter;
    EXPECT_EQ(game.reads, outcome.rfind("In gameplay", 0) == 0 ? 1 : 0) << c.offerAfter;
  }
}

TEST(AgentEnterGameplay, AFailedContinueEndsTheSession) {
  MenuGame game;
  game.offered = true;
  // The hooks are built separately so that one can be replaced before they move into the session;
  // the others still read `game`.
  EnterHooks hooks = game.Hooks();
  hooks.Continue = []() -> hly::WString { throw std::runtime_error("The game's save system was not found."); };
  EnterGameplaySession session(std::move(hooks));
  EXPECT_EQ(Outcome(session, game, [](MenuGame&) {}), "error: The game's save system was not found.");
}

}  // namespace agent_console_test
