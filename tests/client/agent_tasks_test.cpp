/*
 * Checks queued work on the engine thread and the readiness test made before a game call. OnKsr
 * puts a callable on a gate and returns a shared job; ticking the gate runs it, and Take then
 * returns its value or rethrows what it threw. RequireGameplay looks at the flow control and the
 * open menu and throws a message while the game is not ready. The gate tests tick by hand, so a
 * job can be checked before and after its run.
 */
#include <gtest/gtest.h>

#include <Windows.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/game/GameModule.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/snippets/agent/AgentTasks.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"

namespace agent_tasks_test {

using namespace Keel::GameAgent;

// The gate drained on a thread of its own, as the older engine's thread drains it.
void DrainOnAnotherThread(Keel::Core::KsrThreadGate& gate) { std::thread([&gate] { gate.OnKsrTick(); }).join(); }

TEST(AgentTasks, JobsRunOnTheGateAndHandBackTheirResultOrError) {
  Keel::Core::KsrThreadGate gate;
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id ranOn;
  // ranOn is written on the draining thread and read here only after that thread was joined, so a
  // plain variable is enough.
  auto job = OnKsr(
      [&ranOn] {
        ranOn = std::this_thread::get_id();
        return std::vector<std::string>{"line"};
      },
      gate);
  EXPECT_FALSE(job->Done.load()) << "queued, not run";
  DrainOnAnotherThread(gate);
  ASSERT_TRUE(job->Done.load());
  EXPECT_NE(ranOn, self);
  EXPECT_EQ(job->Take(), std::vector<std::string>{"line"});

  // Both jobs wait for the same drain, so the second one also shows that a job that throws does
  // not stop the job behind it.
  auto failing = OnKsr([]() -> int { throw std::runtime_error("out of memory"); }, gate);
  auto odd = OnKsr([]() -> int { throw 5; }, gate);
  DrainOnAnotherThread(gate);
  ASSERT_TRUE(failing->Done.load() && odd->Done.load());
  EXPECT_THROW(
      {
        try {
          failing->Take();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "out of memory");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(odd->Take(), int);
}

TEST(AgentTasks, AJobOutlivesTheTaskThatDroppedIt) {
  Keel::Core::KsrThreadGate gate;
  std::weak_ptr<KsrJob<int>> watch;
  {
    auto job = OnKsr([] { return 7; }, gate);
    // A weak pointer does not keep the job alive, so after this scope only the gate's own share
    // can.
    watch = job;
  }
  EXPECT_FALSE(watch.expired()) << "the queued job holds its share";
  DrainOnAnotherThread(gate);
  EXPECT_TRUE(watch.expired()) << "released once it ran";

  gate.Shutdown();
  auto dropped = OnKsr([] { return 1; }, gate);
  DrainOnAnotherThread(gate);
  EXPECT_FALSE(dropped->Done.load()) << "a stopped gate drops the job; it never becomes done";
}

std::int32_t g_menuCode = 0;
std::int32_t GAME_CALL OpenMenuCode() { return g_menuCode; }

class RequireGameplayTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // RequireGameplay gets the menu code through the function planted at this offset, so
    // g_menuCode decides what it sees.
    image_.Function(0x65699F0, reinterpret_cast<const void*>(&OpenMenuCode));
    image_.Seal();
    Keel::Core::RecordGameModule();
  }
  hly::test::GameImageBuilder image_{hly::test::GameImageBuilder::DefaultPlacement()};
};

TEST_F(RequireGameplayTest, LoadingThenMainMenuThenAnOpenMenu) {
  const std::string loading =
      "The game is loading. Wait a few seconds and call again; game_state() says when the load is over.";
  const std::string mainMenu = "The game is at the main menu, not in gameplay; a save has to be loaded first.";
  const std::string menu = "A menu is open. Close it first: press esc until game_state() says \"menu\": \"none\".";
  struct Case {
    bool hasFlow, loading, inGameplay;
    std::int32_t menuCode;
    bool allowMenu;
    std::string error;  // empty: passes
  };
  // The rows fix the order of the checks: loading wins over the main menu and over an open menu,
  // and the main menu wins over menu code 7. A missing flow control counts as loading even with
  // inGameplay true, and code 0 means no menu is open.
  const Case cases[] = {
      {false, false, true, 0, true, loading},     {true, true, true, 7, false, loading},
      {true, true, false, 0, true, loading},      {true, false, false, 7, false, mainMenu},
      {true, false, true, 7, false, menu},        {true, false, true, 7, true, ""},
      {true, false, true, 0, false, ""},
  };
  for (const Case& c : cases) {
    hly::test::FakeGameFlowControl flow;
    flow.OnIsLoading = [&c] { return c.loading; };
    flow.OnIsInGameplay = [&c] { return c.inGameplay; };
    g_menuCode = c.menuCode;
    std::string error;
    try {
      RequireGameplay(c.hasFlow ? &flow : nullptr, c.allowMenu);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.hasFlow << c.loading << c.inGameplay << c.menuCode << c.allowMenu;
  }
}

}  // namespace agent_tasks_test
