/*
 * Runs diagnostic snippets against a fake engine and console, and checks their result bytes, their
 * printed lines and the thread their engine calls came from. The fixture fills and seals a fake
 * game image, then notes the id of the engine thread. Its Run helper pumps a snippet on the test
 * thread and ticks the thread gate on the engine thread between pumps, until a poll reports the
 * end. Work queued for the engine waits for such a tick, so two tests pump by hand to control when
 * it comes.
 */
#include <gtest/gtest.h>

#include <Windows.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/core/snippets/SnippetRegistry.h"
#include "client/core/snippets/SnippetRunner.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/game/FakeConsole.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace diagnostic_snippets_test {

using hly::test::FakeConsole;
using hly::test::FakeKsrEngine;
using hly::test::GameImageBuilder;
using hly::test::KsrCalls;
using Keel::SnippetRuntime::SnippetRunner;
using Keel::SnippetRuntime::SnippetValue;

// The extra list's two readers, which the fake engine leaves to its users: -1 for an entry the
// list does not hold.
float GAME_CALL GetExtraHealth(void* list) {
  // Recorded by hand so that the thread check at the end of a test covers this reader too.
  FakeKsrEngine::Current()->Record(Keel::Game::Offsets::StackExtraValue1);
  const auto* l = static_cast<const FakeKsrEngine::ExtraList*>(list);
  return l->hasDurability != 0 ? l->durability : -1.0f;
}
float GAME_CALL GetExtraCharge(void* list) {
  FakeKsrEngine::Current()->Record(Keel::Game::Offsets::StackExtraValue2);
  const auto* l = static_cast<const FakeKsrEngine::ExtraList*>(list);
  return l->hasCharge != 0 ? l->charge : -1.0f;
}

// How a snippet ended. The result is one type byte followed by the value, so {2, 7, 0, 0, 0} reads
// as 7. Int() gives 0 for a result that is not five bytes long, so a 0 alone does not prove that
// an integer came back.
struct End {
  bool ok = false;
  std::vector<std::uint8_t> result;
  std::string message;
  std::int32_t Int() const {
    std::int32_t v = 0;
    if (result.size() == 5) std::memcpy(&v, result.data() + 1, 4);
    return v;
  }
};

class DiagnosticSnippets : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    engine_.Install();
    engine_.InstallMenus();  // the root's pickpocket control watches the menus every engine tick
    FakeConsole::Install(image_, false);
    image_.Function(Keel::Game::Offsets::StackExtraValue1, reinterpret_cast<const void*>(&GetExtraHealth));
    image_.Function(Keel::Game::Offsets::StackExtraValue2, reinterpret_cast<const void*>(&GetExtraCharge));
    image_.Seal();
    Keel::Core::RecordGameModule();
    // The id is taken inside a job on that thread, for comparison with the thread of each recorded
    // engine call.
    ksr_.Run([this] { ksrThread_ = std::this_thread::get_id(); });
  }
  void TearDown() override {
    // The image is a member and is destroyed after TearDown, so the recorded base is cleared first
    // and does not outlive it.
    Keel::Core::g_GameBase = 0;
    ClientFixture::TearDown();
  }

  // Pumps the snippet on this thread (the game thread) with one engine frame between pumps, until
  // it ends; a generous ceiling of frames.
  End Run(const char* name, std::vector<SnippetValue> args = {}, int framesBetween = 1) {
    auto& runner = SnippetRunner::Instance();
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(runner.Begin(name, args.data(), static_cast<std::int32_t>(args.size()), 0));
    for (int pump = 0; pump < 1000; ++pump) {
      runner.Pump();
      bool finished = false, ok = false;
      const std::uint8_t* data = nullptr;
      std::int32_t length = 0;
      const char* message = "";
      runner.Poll(finished, ok, data, length, message);
      // The bytes are copied, so the returned End does not depend on the runner's buffer when
      // another snippet begins.
      if (finished) return End{ok, std::vector<std::uint8_t>(data, data + length), message};
      for (int f = 0; f < framesBetween; ++f) ksr_.Run([] { Keel::Core::TheKsrThreadGate().OnKsrTick(); });
    }
    ADD_FAILURE() << name << " did not end";
    return {};
  }
  void ExpectEngineCallsOnTheEngineThread() {
    // An empty list would let the loop pass without checking anything, so it fails first.
    const auto calls = engine_.Calls();
    EXPECT_FALSE(calls.empty());
    for (const auto& [function, thread] : calls) EXPECT_EQ(thread, ksrThread_) << std::hex << function;
  }

  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine_{image_};
  KsrCalls ksr_;
  std::thread::id ksrThread_;
};

TEST_F(DiagnosticSnippets, PointerCellsRoundTrip) {
  // Goes straight to the registry, holding the snippet lock and without the runner, so the snippet
  // must have its outcome as soon as Invoke returns.
  auto invoke = [](const char* name, SnippetValue arg) {
    std::lock_guard lock(Keel::SnippetRuntime::SnippetLock());
    auto execution = Keel::SnippetRuntime::SnippetRegistry::Instance().Invoke(name, &arg, 1, {});
    EXPECT_TRUE(execution.HasOutcome && execution.Outcome.Ok) << name << ": " << execution.Outcome.Message;
    return execution.Outcome.Result;
  };
  // Type 2 with the value 7 goes in; type 6 and an eight-byte address come out, nine bytes in all.
  const auto cell = invoke("ptr_alloc", SnippetValue{2, {}, 7, nullptr, 0, {}});
  ASSERT_EQ(cell.size(), 9u);
  EXPECT_EQ(cell[0], 6) << "a pointer";
  std::uint64_t address = 0;
  std::memcpy(&address, cell.data() + 1, 8);
  EXPECT_NE(address, 0u);
  const SnippetValue pointer{6, {}, address, nullptr, 0, {}}, null{6, {}, 0, nullptr, 0, {}};
  EXPECT_EQ(invoke("ptr_read", pointer), (std::vector<std::uint8_t>{2, 7, 0, 0, 0}));
  // Reading a null pointer gives the integer 0, and freeing null is accepted as well. The real
  // cell is freed last, after its one read.
  EXPECT_EQ(invoke("ptr_read", null), (std::vector<std::uint8_t>{2, 0, 0, 0, 0}));
  invoke("ptr_free", null);
  invoke("ptr_free", pointer);
}

TEST_F(DiagnosticSnippets, AlchemyDumpListsCreatedPotionsOnTheEngineThread) {
  // Without a player the result is -1, which keeps it apart from the 0 for a player with no
  // potions.
  End end = Run("alch_dump");
  EXPECT_TRUE(end.ok) << end.message;
  EXPECT_EQ(end.Int(), -1);
  EXPECT_EQ(FakeConsole::Printed(), std::vector<std::string>{"[alch_dump] no player"});
  FakeConsole::Clear();

  void* player = engine_.AddActor(0x14, engine_.AddBaseForm(0x7, FakeKsrEngine::kTypeNpc));
  engine_.SetPlayer(player);
  EXPECT_EQ(Run("alch_dump").Int(), 0) << "no inventory";
  EXPECT_EQ(FakeConsole::Printed(), std::vector<std::string>{"[alch_dump] crafted potions: 0"});
  FakeConsole::Clear();

  // An entry is listed if its id starts with FF, its type is 0x28 and its count is above zero.
  // Loaded Potion fails on the id, Made Sword on the type and Drunk on the count, which leaves
  // two.
  void* brewed = engine_.AddBaseForm(0xFF000A01, 0x28, "Weak Cure %s");  // a format directive stays text
  // The dump reads the weight at 0x110 and the model path at 0xB0. The unnamed potion has neither
  // set and prints 0.000 and an empty model.
  FakeKsrEngine::Write<float>(brewed, 0x110, 0.5f);
  FakeKsrEngine::Write<const char*>(brewed, 0xB0, "Clutter\\Potions\\PotionWeak01.nif");
  void* unnamed = engine_.AddBaseForm(0xFF000A02, 0x28);
  engine_.AddInventoryChange(player, engine_.AddBaseForm(0x000A03, 0x28, "Loaded Potion"), 2);
  engine_.AddInventoryChange(player, brewed, 1);
  engine_.AddInventoryChange(player, engine_.AddBaseForm(0xFF000A04, 0x21, "Made Sword"), 1);
  engine_.AddInventoryChange(player, unnamed, 3);
  engine_.AddInventoryChange(player, engine_.AddBaseForm(0xFF000A05, 0x28, "Drunk"), 0);
  end = Run("alch_dump");
  EXPECT_EQ(end.Int(), 2);
  EXPECT_EQ(FakeConsole::Printed(),
            (std::vector<std::string>{"[alch_dump] refid=FF000A01 name='Weak Cure %s' weight=0.500 "
                                      "model='Clutter\\Potions\\PotionWeak01.nif' icon=''",
                                      "[alch_dump] refid=FF000A02 name='<none>' weight=0.000 model='' icon=''",
                                      "[alch_dump] crafted potions: 2"}));
  ExpectEngineCallsOnTheEngineThread();
}

TEST_F(DiagnosticSnippets, ExtraListSelfTestWaitsForTheEngineThread) {
  auto& runner = SnippetRunner::Instance();
  ASSERT_TRUE(runner.Begin("extra_selftest", nullptr, 0, 0));
  for (int pump = 0; pump < 3; ++pump) runner.Pump();
  // Starts as true so that the check below proves Poll cleared it.
  bool finished = true, ok = false;
  const std::uint8_t* data = nullptr;
  std::int32_t length = 0;
  const char* message = "";
  runner.Poll(finished, ok, data, length, message);
  EXPECT_FALSE(finished) << "no engine frame ran yet";
  EXPECT_TRUE(engine_.Calls().empty());

  End first;
  for (int pump = 0; pump < 1000 && !first.ok; ++pump) {
    // One engine frame before each pump lets the queued job run, and the pump then lets the
    // snippet see its result.
    ksr_.Run([] { Keel::Core::TheKsrThreadGate().OnKsrTick(); });
    runner.Pump();
    finished = false;
    runner.Poll(finished, ok, data, length, message);
    if (finished) first = End{ok, std::vector<std::uint8_t>(data, data + length), message};
  }
  EXPECT_TRUE(first.ok) << first.message;
  EXPECT_EQ(first.Int(), 1);
  // The -1.00 values are what the two readers return while the list's flags are zero; 42.00 and
  // 17.00 are read after both entries are set.
  EXPECT_EQ(FakeConsole::Printed(),
            std::vector<std::string>{"[extra_selftest] RESULT=1 empty(H=-1.00 C=-1.00) set(H=42.00 C=17.00) "
                                     "emptyOk=1 healthOk=1 chargeOk=1"});
  ExpectEngineCallsOnTheEngineThread();
}

}  // namespace diagnostic_snippets_test

namespace diagnostic_snippets_test {

TEST_F(DiagnosticSnippets, AStopWhileTheJobWaitsEndsTheSnippetAndTheJobRunsHarmlesslyLater) {
  auto& runner = SnippetRunner::Instance();
  // The last argument is the time limit in milliseconds, as the expected message shows; the other
  // tests pass 0.
  ASSERT_TRUE(runner.Begin("extra_selftest", nullptr, 0, 20));
  bool finished = false, ok = true;
  const std::uint8_t* data = nullptr;
  std::int32_t length = 0;
  const char* message = "";
  // The limit runs on real time, so the loop sleeps 1 ms per pass. The 30000 passes are only a
  // ceiling that stops a hung test.
  for (int pump = 0; pump < 30000 && !finished; ++pump) {
    runner.Pump();  // no engine frame: the job stays queued past the deadline
    runner.Poll(finished, ok, data, length, message);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(finished);
  EXPECT_FALSE(ok);
  EXPECT_STREQ(message, "snippet 'extra_selftest' timed out after 20 ms");
  EXPECT_TRUE(engine_.Calls().empty());
  // The first engine frame comes after the snippet has ended. The job is still queued and runs
  // now, so it must not rely on anything that went away with the snippet.
  ksr_.Run([] { Keel::Core::TheKsrThreadGate().OnKsrTick(); });
  EXPECT_EQ(FakeConsole::Printed().size(), 1u) << "the job still ran, into a record nobody reads";
}

}  // namespace diagnostic_snippets_test
