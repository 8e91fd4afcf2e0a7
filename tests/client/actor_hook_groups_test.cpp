// The older engine's hook groups on the fake image and the fake older engine: each group built by
// its builder, installed with InstallHooks and reached by calling the hooked game function on the
// KSR thread, with one table of pass / skip / replace decisions per group.
#include <Windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <tuple>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/ecs/ActionIndexCounter.h"
#include "client/ecs/NetworkIdRegistry.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/OlderEngineData.h"
#include "client/engine/gameplay/NpcFreeze.h"
#include "client/hooks/HookGroups.h"
#include "client/engine/detours/HookThreadState.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UnrealValues.h"
#include "tests/support/game/ksr/PairingBridge.h"
#include "client/engine/detours/PairingSpawnHooks.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/hooks/groups/CharacterCreationHooks.h"
#include "client/engine/ue/UeJobQueue.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/CharacterGroupTargets.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace {

using namespace Keel::Hooks;
using hly::test::FakeKsrEngine;
using hly::test::GameImageBuilder;
using RC::Unreal::UObject;
namespace Offsets = Keel::Game::Offsets;

// What the game's own functions did, in order.
std::mutex g_gameLock;
// Shared by the fakes, which append on the thread that calls them (mostly the KSR thread), and by
// the test thread, which empties it through TakeGame. It outlives a single test, so SetUp clears
// it; otherwise entries left by one test would appear in the first comparison of the next.
std::vector<std::string> g_game;
// Appends one entry under the lock. Tests compare the whole record with an exact list, so both the
// text and the point inside a fake where Game is called matter: a fake that calls another hooked
// function before its own Game call shows up after it in the record.
void Game(std::string what) {
  std::lock_guard lock(g_gameLock);
  g_game.push_back(std::move(what));
}

using hly::test::KsrCalls;

// The actor's virtual that prepares its deletion (table offset 0x118).
void GAME_CALL GameActorPrepareDelete(void* actor, std::uint8_t how) {
  // The id at offset 0x10 is printed in decimal, so 0xFF000001 appears as 4278190081 in the
  // expected text. The byte `how` is promoted to int by to_string and prints as a number, not as a
  // character.
  Game("prepare delete " + std::to_string(how) + " " + std::to_string(FakeKsrEngine::Read<std::uint32_t>(actor, 0x10)));
}

// Stands in for the targets of group 12 that a suite does not supply itself. Because records are
// compared exactly, an unexpected call to such a target shows up as an extra "stub" entry instead
// of passing unnoticed.
void GAME_CALL GameStub() { Game("stub"); }

// Base of the hook suites in this document. The order it keeps is: set virtuals, install the fake
// engine, place functions and globals, seal the image, record the module, build the group, install
// it. On the way out the group goes first, and only then is the image compared with its untouched
// state.
class ActorHookGroupTest : public hly::test::ClientFixture {
 protected:
  // Derived fixtures that need more actor or process virtuals set them before calling this,
  // because engine_.Install() runs at its end. The other additions, such as image functions and
  // globals, come after it and before Install seals the image.
  void SetUp() override {
    ClientFixture::SetUp();
    {
      std::lock_guard lock(g_gameLock);
      g_game.clear();
    }
    // The hooks reach the fake controls through context_. Tests assign the individual On...
    // callbacks later, often after the group is installed, and the hooks are still expected to use
    // them.
    context_.Controls = controls_.Set();
    // Virtuals are named by their byte offset in the table and set by slot index, with eight bytes
    // per pointer: 0x118 / 8 is slot 35. The same division is used wherever this document sets a
    // virtual.
    engine_.SetActorVirtual(0x118 / 8, reinterpret_cast<const void*>(&GameActorPrepareDelete));
    engine_.Install();
  }
  // The group must be destroyed before VerifyRestored, which expects an empty list of changed
  // places; a hook still in the image would be reported there. The job queue is a process-wide
  // instance, so jobs this test queued are run now, while the fake controls still exist, and do
  // not leak into the next test.
  void TearDown() override {
    group_.reset();
    EXPECT_EQ(image_.VerifyRestored(), std::vector<std::uint64_t>{});
    Keel::Core::UeJobQueue::Instance().RunPending();
    ClientFixture::TearDown();
  }
  // Places the game functions, seals the image, builds group `number` and installs it.
  void Install(std::size_t number, std::vector<std::pair<std::uint64_t, const void*>> functions,
               const std::vector<std::pair<std::uint64_t, const void*>>& more = {}) {
    // Both lists are merged before anything is placed, because the stub loop for group 12 searches
    // `functions` alone. A target that came through `more` would otherwise look unsupplied and be
    // given GameStub on top of its own fake.
    functions.insert(functions.end(), more.begin(), more.end());
    for (const auto& [offset, fn] : functions) image_.Function(offset, fn);
    // Group 12 hooks more targets than one suite wants to fake. Filling the rest with stubs lets
    // each suite list just the functions it checks, while the group still finds code at the
    // targets in the list and the "every target relocates" check below holds.
    if (number == 12) {
      for (std::uint64_t target : hly::test::kCharacterGroupTargets) {
        if (std::none_of(functions.begin(), functions.end(), [&](const auto& f) { return f.first == target; }))
          image_.Function(target, reinterpret_cast<const void*>(&GameStub));
      }
    }
    // Placement ends here. Suites that need further functions or globals, such as GetMenuByType or
    // LoadDoorPursuerLimit, place them before they call Install.
    image_.Seal();
    // The module has to be recorded before anything is hooked, as the hooks work from the game's
    // base address. The single-detour test shows the other order: SendCommandHook::Install then
    // logs "Game base not initialized" and installs nothing.
    Keel::Core::RecordGameModule();
    group_.emplace(BuildHookGroup(number, context_));
    // Drops whatever was logged while building, so the comparison after InstallHooks covers the
    // installation alone. A target that could not be hooked would leave a line there and fail the
    // test before any hook is called.
    ClearLines();
    InstallHooks(*group_);
    EXPECT_EQ(Lines(), std::vector<std::string>{}) << "every target relocates";
  }
  // Calls the image's function at `offset`, and so the hook once one is installed. The signature
  // is deduced from the arguments, so they must have exactly the types the game function takes.
  // That is why callers write static_cast<void*>(nullptr), std::uint64_t{41} or 31u: a bare
  // nullptr or a plain int would deduce a different function type.
  template <typename R, typename... A>
  R Call(std::uint64_t offset, A... args) {
    return image_.At<R GAME_CALL(A...)>(offset)(args...);
  }
  // Returns the record and empties it in one locked step, so each check sees what happened since
  // the previous one. Tests also call it without using the result, to discard entries that belong
  // to a step they do not check.
  std::vector<std::string> TakeGame() {
    std::lock_guard lock(g_gameLock);
    return std::exchange(g_game, {});
  }

  // Declared before engine_, which is constructed from it. Members are initialised in declaration
  // order, so swapping the two would hand the fake engine an image that does not exist yet.
  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine_{image_};
  hly::test::FakeControls controls_;
  HookContext context_;
  // Optional because a group can be built only after the image is sealed and its module recorded.
  // It stays empty in suites that test helpers without a hook group; resetting it in TearDown is
  // then a no-op.
  std::optional<HookGroup> group_;
  // Runs a lambda on the KSR thread. Tests read variables the lambda captured by reference
  // straight after Run, so they depend on Run returning only when the lambda has finished.
  KsrCalls ksr_;
};

// --- character creation (group 5) ---
constexpr std::size_t kAttributes = 0x100, kSkills = 0x1B8, kClass = 0x1D0;
// What the next recalculation will write into the base form. Tests change it between calls to play
// the part of the player picking another race in the open menu.
std::array<std::uint8_t, 8> g_calcAttributes{};
// One value for all twenty-one skills, which keeps the expected log lines to a Repeat() call.
std::uint8_t g_calcSkill = 0;
std::uint32_t g_openMenu = 0;  // the menu type the fake shows as open, 0 for none
// The image base, kept here because the fakes are free functions and cannot reach the fixture.
// They add an offset to it to call a game function through its hook.
std::uintptr_t g_creationBase = 0;

// A recalculation overwrites the trained values completely, as a game reset would; whatever
// survives in the tests was put back by the hook. With `recalculate` false the values are left
// alone, but the call is still recorded under a different text.
void GAME_CALL GameAutocalc(void* npc, bool recalculate) {
  Game(recalculate ? "autocalc" : "autocalc without recalculation");
  if (!recalculate) return;
  std::memcpy(static_cast<std::uint8_t*>(npc) + kAttributes, g_calcAttributes.data(), 8);
  // Each skill is a single byte, so memset can fill all twenty-one. They take 0x1B8 to 0x1CC and
  // end before the class pointer at 0x1D0.
  std::memset(static_cast<std::uint8_t*>(npc) + kSkills, g_calcSkill, 21);
}
// Records the call and then marks type 1036 as open, so that GameGetMenuByType finds the race menu
// from now on. The hook decides by that lookup whether a later recalculation still belongs to a
// menu visit.
void GAME_CALL GameShowRaceSex() {
  Game("show race");
  g_openMenu = 1036;
}
// Marks type 1030 as open. g_openMenu holds a single type, so opening the class menu also makes
// the race menu count as closed.
void GAME_CALL GameShowClass(void* argument) {
  Game(argument != nullptr ? "show class" : "show class without argument");
  g_openMenu = 1030;
}
// The address of g_openMenu is just a convenient non-null answer. Type 0 has to be refused
// explicitly: with no menu open g_openMenu is 0 as well, and a lookup of 0 would otherwise match.
void* GAME_CALL GameGetMenuByType(std::uint32_t type) { return type == g_openMenu && type != 0 ? &g_openMenu : nullptr; }
void* g_player = nullptr;
// The game's accept recalculates (through the hooked function) and resets the player's progress.
void AcceptAndReset(const char* what) {
  // Recorded before the recalculation, so an accept reads "accept race", "autocalc" in that order,
  // followed by "progress restored" when the hook has put the progress back.
  Game(what);
  // Goes through the address in the image and not straight to GameAutocalc, so the hook on the
  // recalculation sees this nested call, as it would when the game's own accept recalculates.
  auto* autocalc = reinterpret_cast<void(GAME_CALL*)(void*, bool)>(g_creationBase + Offsets::NpcAutocalcStats);
  autocalc(FakeKsrEngine::Read<void*>(g_player, FakeKsrEngine::kRefBaseForm), true);
  FakeKsrEngine::Write<std::uint32_t>(g_player, 0x36C, 0);
  // Clears 89 bytes from 0x3C4, which end at 0x41C. The tests read that last byte afterwards, so a
  // restore that stopped one byte short would be noticed.
  std::memset(static_cast<std::uint8_t*>(g_player) + 0x3C4, 0, 89);
}
void GAME_CALL GameAcceptRaceSex() { AcceptAndReset("accept race"); }
void GAME_CALL GameAcceptClass() { AcceptAndReset("accept class"); }
void GAME_CALL GameAcceptBirthSign() { Game("accept birth sign"); }
// Checks its argument by the text it records: for anything but the player the entry is "?", and
// the exact comparison of the record fails.
void GAME_CALL GameAfterProgressRestored(void* player) { Game(player == g_player ? "progress restored" : "?"); }

// Twenty-one skills of one value, as the log lists them.
std::string Repeat(int value) {
  // Builds the value twenty-one times with single spaces and none at the end, for example "70 70
  // ... 70", which is the form inside the brackets of the log lines.
  std::string s = std::to_string(value);
  for (int i = 1; i < 21; ++i) s += " " + std::to_string(value);
  return s;
}

// Adds a player whose base form has a class and trained values, and the fakes of the menus around
// it. The hooks of group 5 keep a session from opening a menu to leaving it, and the tests drive
// that session by calling the show, recalculate and accept functions in turn.
class CharacterCreationTest : public ActorHookGroupTest {
 protected:
  void SetUp() override {
    ActorHookGroupTest::SetUp();
    // The session is process-wide state of the hooks, not of this fixture. Without the reset a
    // session left open by an earlier test would decide how the first recalculation here is
    // treated.
    ResetCharacterCreationSessionForTesting();
    g_openMenu = 0;
    // Deliberately different from the player's class 0x0000C1A1, so a menu visit is protected by
    // default. The test without a session overwrites this global with the class's own id to switch
    // the protection off.
    image_.Global<std::uint32_t>(Offsets::UnprotectedClassFormId, 0x0000C1A5);
    // The hooks call this function and the next themselves, one to see whether a menu is open and
    // one after restoring progress. They are placed separately from the hook targets handed to
    // Install.
    image_.Function(Offsets::GetMenuByType, reinterpret_cast<const void*>(&GameGetMenuByType));
    image_.Function(Offsets::AfterProgressRestored, reinterpret_cast<const void*>(&GameAfterProgressRestored));
    Install(5, {{Offsets::NpcAutocalcStats, reinterpret_cast<const void*>(&GameAutocalc)},
                {Offsets::ShowRaceSexMenu, reinterpret_cast<const void*>(&GameShowRaceSex)},
                {Offsets::ShowClassMenu, reinterpret_cast<const void*>(&GameShowClass)},
                {Offsets::AcceptRaceSexMenu, reinterpret_cast<const void*>(&GameAcceptRaceSex)},
                {Offsets::AcceptClassMenu, reinterpret_cast<const void*>(&GameAcceptClass)},
                {Offsets::AcceptBirthSignMenu, reinterpret_cast<const void*>(&GameAcceptBirthSign)}});
    g_creationBase = image_.Base();
    classForm_ = engine_.AddBaseForm(0x0000C1A1, 0);
    npc_ = engine_.AddBaseForm(0x7, FakeKsrEngine::kTypeNpc);
    FakeKsrEngine::Write<void*>(npc_, kClass, classForm_);
    g_player = engine_.AddActor(0x14, npc_);
    engine_.SetPlayer(g_player);
    // Non-zero patterns, here and in the 89 bytes below, because the game's accept writes zeros.
    // Reading the pattern back proves a restore, reading zero proves that the game's reset was
    // left standing.
    FakeKsrEngine::Write<std::uint32_t>(g_player, 0x36C, 0x1234);
    std::memset(static_cast<std::uint8_t*>(g_player) + 0x3C4, 0x5A, 89);
  }
  // Writes the trained values straight into the base form without passing any hook, so a test can
  // set a starting state even while a session is open.
  void SetAttributes(std::array<std::uint8_t, 8> values, std::uint8_t skill) {
    std::memcpy(static_cast<std::uint8_t*>(npc_) + kAttributes, values.data(), 8);
    std::memset(static_cast<std::uint8_t*>(npc_) + kSkills, skill, 21);
  }
  // Returns a copy, so a value taken before a call does not change with it.
  std::array<std::uint8_t, 8> Attributes() const {
    std::array<std::uint8_t, 8> out;
    std::memcpy(out.data(), static_cast<std::uint8_t*>(npc_) + kAttributes, 8);
    return out;
  }
  void* classForm_ = nullptr;
  void* npc_ = nullptr;
};

// The result is the starting value plus the change since the menu opened, kept between 0 and the
// larger of 100 and the starting value. Traced: 95 + (50 - 40) is 105 and becomes 100; 120 + 10
// becomes 120, since a stat already above 100 is neither raised nor cut; 5 + (30 - 40) becomes 0;
// 250 + (5 - 10) is 245; 60 + (255 - 10) becomes 100.
TEST(CharacterCreation, CombiningKeepsTrainedValues) {
  struct Case {
    // `start` is the trained value before the menu, `open` what a recalculation gave when the menu
    // opened, and `now` what it gives at present. All are bytes, so the sum has to be formed in a
    // wider type or 60 + 245 would wrap.
    std::uint8_t start, open, now, expected;
  };
  for (const Case& c : {Case{40, 40, 50, 50}, Case{95, 40, 50, 100}, Case{120, 40, 50, 120}, Case{5, 40, 30, 0},
                        Case{250, 10, 5, 245}, Case{100, 50, 60, 100}, Case{60, 10, 255, 100}}) {
    // The bytes are cast to int for the message, since a uint8_t would be streamed as a character.
    EXPECT_EQ(CombineStat(c.start, c.open, c.now), c.expected) << int(c.start) << " " << int(c.open) << " " << int(c.now);
  }
}

// Follows one session from opening to its end: open the race menu, change race, recalculate
// another form, accept, close the menu, recalculate again. The steps share the session and the
// base form, so their order is part of the test.
TEST_F(CharacterCreationTest, AMenuVisitKeepsTrainedValuesAndAcceptingKeepsProgress) {
  SetAttributes({40, 95, 120, 5, 60, 60, 60, 60}, 70);
  g_calcAttributes = {40, 40, 40, 40, 50, 50, 50, 50};
  g_calcSkill = 30;
  // The "autocalc" entry comes before "show race": the hook lets the game recalculate once to
  // learn the start values (40 and 50 here), puts the trained values back, and only then opens the
  // menu. Later changes are measured against these start values.
  ksr_.Run([&] { Call<void>(Offsets::ShowRaceSexMenu); });
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"autocalc", "show race"}));
  EXPECT_EQ(Attributes(), (std::array<std::uint8_t, 8>{40, 95, 120, 5, 60, 60, 60, 60})) << "opening changes nothing";

  // The race in the menu changes: every recalculation is the trained value plus the change.
  g_calcAttributes = {50, 50, 50, 30, 50, 50, 50, 50};
  g_calcSkill = 31;
  // The change since opening is added to each trained value: 40 + (50 - 40) is 50, 95 + 10 stops
  // at 100, 120 stays 120, 5 + (30 - 40) stops at 0, and the last four have no change. The skills
  // go from 70 to 70 + (31 - 30) = 71.
  ksr_.Run([&] { Call<void>(Offsets::NpcAutocalcStats, npc_, true); });
  EXPECT_EQ(Attributes(), (std::array<std::uint8_t, 8>{50, 100, 120, 0, 60, 60, 60, 60}));
  // Index 20 is the last of the twenty-one skills, so a loop that ended early would be caught
  // here.
  EXPECT_EQ(static_cast<std::uint8_t*>(npc_)[kSkills + 20], 71);

  // Other forms and non-recalculating calls pass untouched.
  void* other = engine_.AddBaseForm(0x8, FakeKsrEngine::kTypeNpc);
  // The session belongs to the player's base form. Another form gets the game's raw result (50),
  // and a call with `recalculate` false must not add the change a second time.
  ksr_.Run([&] {
    Call<void>(Offsets::NpcAutocalcStats, other, true);
    Call<void>(Offsets::NpcAutocalcStats, npc_, false);
  });
  EXPECT_EQ(static_cast<std::uint8_t*>(other)[kAttributes + 1], 50);
  EXPECT_EQ(Attributes(), (std::array<std::uint8_t, 8>{50, 100, 120, 0, 60, 60, 60, 60}));
  TakeGame();

  ClearLines();
  // GameAcceptRaceSex recalculates and clears the progress fields. The hook combines the
  // recalculated values as before, so the base attributes equal those already shown in the menu,
  // and it writes the progress back after the game's function returns. "progress restored" is
  // therefore the last entry.
  ksr_.Run([&] { Call<void>(Offsets::AcceptRaceSexMenu); });
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"accept race", "autocalc", "progress restored"}));
  EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(g_player, 0x36C), 0x1234u);
  EXPECT_EQ(static_cast<std::uint8_t*>(g_player)[0x41C], 0x5A);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[CharacterCreation] Race accepted. Base attributes [40 95 120 5 60 60 60 60] -> "
                         "[50 100 120 0 60 60 60 60], start values before [40 40 40 40 50 50 50 50]",
                         "0|[CharacterCreation] Race accepted. Base skills [" + Repeat(70) + "] -> [" + Repeat(71) +
                             "], start values before [" + Repeat(30) + "]"}));
  // Two effects with different timing: the identity change is reported at once from the hook,
  // while the appearance change waits in the job queue for the game thread. RunPending plays the
  // game thread here, which is why that counter moves only after it.
  EXPECT_EQ(controls_.CharacterIdentityControl.MarkIdentityChangedCalls.load(), 1);
  EXPECT_EQ(controls_.AppearanceControl.SetAppearanceChangedCalls.load(), 0) << "set by a game-thread job";
  Keel::Core::UeJobQueue::Instance().RunPending();
  EXPECT_EQ(controls_.AppearanceControl.SetAppearanceChangedCalls.load(), 1);

  // The menu closed: a recalculation now ends the session and stands.
  g_openMenu = 0;
  ClearLines();
  // With g_openMenu at 0 both menu lookups answer null. The hook takes this as a reset from
  // outside the menus: it ends the session with one line and leaves the raw 50 where the session
  // would have given 100.
  ksr_.Run([&] { Call<void>(Offsets::NpcAutocalcStats, npc_, true); });
  EXPECT_EQ(Attributes()[1], 50);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[CharacterCreation] Player stats reset outside the race and class menus, session ended"}));
}

// Decisions without a session: the game's own behaviour, no lines.
TEST_F(CharacterCreationTest, WithoutASessionTheGameRunsAlone) {
  // One row per reason why no session protects the stats. The unprotected class is silent, a
  // missing class logs a line when the menu is opened, and the birth sign menu is accepted without
  // any session being started.
  struct Case {
    const char* name;
    bool unprotectedClass;
    bool noClass;
    std::uint64_t accept;
    std::vector<std::string> lines;
  };
  const std::string noPlayer =
      "0|[CharacterCreation] Menu opened without a player base form or class, stats are not protected";
  for (const Case& c : {Case{"unprotected class, race", true, false, Offsets::AcceptRaceSexMenu, {}},
                        Case{"no class, class", false, true, Offsets::AcceptClassMenu, {noPlayer}},
                        Case{"birth sign", false, false, Offsets::AcceptBirthSignMenu, {}}}) {
    // Needed for each row, since the session is process-wide and an earlier row must not influence
    // the next.
    ResetCharacterCreationSessionForTesting();
    FakeKsrEngine::Write<void*>(npc_, kClass, c.noClass ? nullptr : classForm_);
    *image_.At<std::uint32_t>(Offsets::UnprotectedClassFormId) = c.unprotectedClass ? 0x0000C1A1 : 0x0000C1A5;
    SetAttributes({40, 40, 40, 40, 40, 40, 40, 40}, 40);
    // Recalculating gives 10 where the trained value is 40, so the final value tells the outcomes
    // apart: 10 means the game's reset stood, 40 means nothing was recalculated.
    g_calcAttributes = {10, 10, 10, 10, 10, 10, 10, 10};
    FakeKsrEngine::Write<std::uint32_t>(g_player, 0x36C, 0x1234);
    ClearLines();
    TakeGame();
    // The race and class rows go through the show function first, because that is where the hook
    // decides whether to open a session. The birth sign row has no such step and calls its accept
    // function directly.
    if (c.accept != Offsets::AcceptBirthSignMenu) {
      ksr_.Run([&] { Call<void>(c.accept == Offsets::AcceptRaceSexMenu ? Offsets::ShowRaceSexMenu : Offsets::ShowClassMenu); });
    }
    ksr_.Run([&] { Call<void>(c.accept); });
    EXPECT_EQ(Lines(), c.lines) << c.name;
    if (c.accept == Offsets::AcceptBirthSignMenu) {
      EXPECT_EQ(Attributes()[0], 40) << c.name << ": the birth sign touches no value";
      EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(g_player, 0x36C), 0x1234u) << c.name;
    } else {
      EXPECT_EQ(Attributes()[0], 10) << c.name << ": the game's reset stands";
      EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(g_player, 0x36C), 0u) << c.name;
    }
  }
}

}  // namespace

namespace {

// --- actor level (group 10) ---
std::uint16_t GAME_CALL GameGetLevel(void*) { return 33; }

// Actor base data as the older engine lays it out: flags +0x08, offset +0x12, minimum +0x14, maximum +0x16.
struct BaseData {
  // A raw block instead of named members, so that the offsets the hook reads are spelled out.
  // Bytes not written by the constructor stay zero.
  std::uint8_t bytes[0x20] = {};
  // Write stores as many bytes as the argument's type has, so the parameter types carry the
  // layout: the signed 16-bit offset fills 0x12 and 0x13 and ends right before the minimum at
  // 0x14.
  BaseData(std::uint8_t flags, std::int16_t offset, std::uint16_t minimum, std::uint16_t maximum) {
    FakeKsrEngine::Write(bytes, 0x08, flags);
    FakeKsrEngine::Write(bytes, 0x12, offset);
    FakeKsrEngine::Write(bytes, 0x14, minimum);
    FakeKsrEngine::Write(bytes, 0x16, maximum);
  }
};

// While an override is set, relative data gives the server's level plus the offset, raised to the
// minimum (at least 1) and cut to the maximum unless that is 0. With 10 as the level: 10 - 3 is 7;
// 10 - 12 is -2 and becomes 5, or 1 without a minimum; 10 + 8 becomes 15. Data without flag 0x80,
// or without an override, keeps the game's 33.
TEST_F(ActorHookGroupTest, ActorLevelsFollowTheServersLevelWhileItIsSet) {
  Install(10, {{Offsets::ActorBaseDataGetLevel, reinterpret_cast<const void*>(&GameGetLevel)}});
  void* playerBase = engine_.AddBaseForm(0x7, FakeKsrEngine::kTypeNpc);
  engine_.SetPlayer(engine_.AddActor(0x14, playerBase));
  std::optional<std::uint16_t> override;
  // Captures the local optional by reference, so each row changes the control's answer just by
  // assigning it. `level` is written only when an override exists; the return value tells the hook
  // whether to read it.
  controls_.ScalingControl.OnTryGetThreadLevelOverride = [&](std::uint16_t* level) {
    if (override) *level = *override;
    return override.has_value();
  };
  struct Case {
    const char* name;
    std::optional<std::uint16_t> override;
    BaseData data;
    bool player;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"relative -3, minimum 5", 10, {0x80, -3, 5, 0}, false, 7},
      {"relative -12, minimum 5", 10, {0x80, -12, 5, 0}, false, 5},
      {"relative -12, no minimum", 10, {0x80, -12, 0, 0}, false, 1},
      {"relative +8, maximum 15", 10, {0x80, 8, 0, 15}, false, 15},
      {"not relative: the game's level", 10, {0x00, -3, 5, 0}, false, 33},
      {"no override: the game's level", std::nullopt, {0x80, -3, 5, 0}, false, 33},
      {"the player's own data", 10, {0x80, -3, 5, 0}, true, 10},
  };
  for (const Case& c : cases) {
    override = c.override;
    BaseData data = c.data;
    // The player's data is recognised by where it lies, at 0x48 inside the player's base form. The
    // row copies the same bytes with offset -3 to that place and expects 10, not 7: for the player
    // the server's level is taken as it is.
    void* at = c.player ? static_cast<std::uint8_t*>(playerBase) + 0x48 : static_cast<void*>(data.bytes);
    if (c.player) std::memcpy(at, data.bytes, sizeof data.bytes);
    std::uint16_t level = 0;
    ksr_.Run([&] { level = Call<std::uint16_t>(Offsets::ActorBaseDataGetLevel, at); });
    EXPECT_EQ(level, c.expected) << c.name;
  }
}

// --- leveled spawns and items (group 11) ---
std::vector<void*> g_emptied;
// Returns its first argument, so the test can see that the hook passes the game's answer through
// unchanged.
void* GAME_CALL GameLeveledSpawn(void* node, void*) {
  Game("spawn");
  return node;
}
void GAME_CALL GameRollItems(void*) { Game("roll"); }
// Remembers which list was emptied, so the test can check the address: the list lies inside the
// spawn point at offset 0x110.
void GAME_CALL GameEmptySpawnList(void* list) { g_emptied.push_back(list); }

// Two decisions of group 11 on one flag. A spawn point is handled before the game's spawn runs, by
// emptying its list, and the game's function is still called; an item roll is decided by its owner
// and may not reach the game at all.
TEST_F(ActorHookGroupTest, LeveledSpawnsAndItemRollsAreTheServersWhileScalingIsActive) {
  image_.Function(Offsets::EmptySpawnList, reinterpret_cast<const void*>(&GameEmptySpawnList));
  Install(11, {{Offsets::LeveledCreatureSpawn, reinterpret_cast<const void*>(&GameLeveledSpawn)},
               {Offsets::RollLeveledItems, reinterpret_cast<const void*>(&GameRollItems)}});
  bool scaling = false;
  // Reads the local flag on each call, so the loop below can switch scaling without reinstalling
  // the hooks.
  controls_.ScalingControl.OnReadActiveFlag = [&] { return scaling; };
  std::vector<std::uint32_t> cleared;
  controls_.ContainerControl.OnClearApplyFlag = [&](std::uint32_t refId) { cleared.push_back(refId); };
  void* cell = engine_.AddCell(0x0000CE11, true);
  void* spawnPoint = engine_.AddReference(0x00012345, engine_.AddBaseForm(0x51, 0x2A), cell);
  int node = 0;
  g_emptied.clear();

  // Spawn points: untouched while scaling is off; emptied, flagged and logged while it is on.
  for (bool active : {false, true}) {
    scaling = active;
    ClearLines();
    void* result = nullptr;
    ksr_.Run([&] { result = Call<void*>(Offsets::LeveledCreatureSpawn, static_cast<void*>(&node), spawnPoint); });
    EXPECT_EQ(result, &node) << "the game's own answer";
    EXPECT_EQ(TakeGame(), std::vector<std::string>{"spawn"});
    // The byte at 0x130 of the spawn point is the flag the hook sets when it skips the point. The
    // pass with scaling off runs first, so the zero it expects is the untouched state.
    EXPECT_EQ(FakeKsrEngine::Read<std::uint8_t>(spawnPoint, 0x130), active ? 1 : 0);
    EXPECT_EQ(g_emptied.size(), active ? 1u : 0u);
    const std::vector<std::string> skipped = {"0|[Scaling] Spawn point 00012345 in cell 0000CE11 skipped, the server spawns"};
    EXPECT_EQ(Lines(), active ? skipped : std::vector<std::string>());
  }
  EXPECT_EQ(g_emptied.at(0), static_cast<std::uint8_t*>(spawnPoint) + 0x110);

  // Item rolls by owner.
  void* npcBase = engine_.AddBaseForm(0x60, FakeKsrEngine::kTypeNpc);
  void* creatureBase = engine_.AddBaseForm(0x61, FakeKsrEngine::kTypeCreature);
  void* chestBase = engine_.AddBaseForm(0x62, FakeKsrEngine::kTypeContainer);
  void* player = engine_.AddActor(0x14, npcBase);
  engine_.SetPlayer(player);
  // These rows run with `scaling` still true from the last pass of the loop above. Rolls for NPCs,
  // creatures and containers are suppressed, while the player's and those without an owner stay
  // the game's.
  struct Case {
    const char* name;
    void* owner;
    bool rolls;
  };
  const Case cases[] = {{"an NPC", engine_.AddActor(0xFF000100, npcBase), false},
                        {"a creature", engine_.AddActor(0xFF000101, creatureBase), false},
                        {"the player", player, true},
                        {"a container", engine_.AddReference(0x00044444, chestBase), false},
                        {"no owner", nullptr, true}};
  for (const Case& c : cases) {
    // The block handed to the roll carries its owner at offset 0x08; nothing else in it is set.
    std::uint8_t changes[0x20] = {};
    FakeKsrEngine::Write<void*>(changes, 0x08, c.owner);
    ksr_.Run([&] { Call<void>(Offsets::RollLeveledItems, static_cast<void*>(changes)); });
    EXPECT_EQ(TakeGame(), c.rolls ? std::vector<std::string>{"roll"} : std::vector<std::string>{}) << c.name;
  }
  // Exactly one id is expected: suppressing the roll of an NPC or a creature must not clear an
  // apply flag, only the container's does.
  EXPECT_EQ(cleared, std::vector<std::uint32_t>{0x00044444}) << "a container's roll only clears its apply flag";
}

}  // namespace

namespace {

// --- NPC freeze ---
void GAME_CALL GameReferenceDisable(void* reference) {
  // Part of the deletion sequence of a restored creature. It only records the call; the fake actor
  // stays registered, so the discovery step at the end of the test can use the same creature
  // again.
  Game("delete " + std::to_string(FakeKsrEngine::Read<std::uint32_t>(reference, 0x10)));
}

// Tests NpcFreeze without any hook group, so the image is sealed and the module recorded by hand.
// A creature is deleted only if all four conditions hold: scaling is active, the id is a run-time
// one (0xFF...), the form exists, and it came from a leveled list.
TEST_F(ActorHookGroupTest, RestoredLeveledCreaturesAreDeletedOnlyWhileTheServerOwnsSpawns) {
  image_.Function(Offsets::ReferenceDisable, reinterpret_cast<const void*>(&GameReferenceDisable));
  image_.Seal();
  Keel::Core::RecordGameModule();
  bool scaling = true;
  controls_.ScalingControl.OnReadActiveFlag = [&] { return scaling; };
  std::function<void()> loadStarted;
  // NpcFreeze registers its callbacks while it is constructed. Both fakes must therefore be set
  // before the object is created; they keep the callbacks so the test can play a load start and a
  // discovery itself.
  controls_.GameFlowControl.OnRegisterLoadStartedOnKsrThread = [&](std::function<void()> f) { loadStarted = f; };
  Keel::Control::DiscoveryFilter filter;
  controls_.SpawnControl.OnAddDiscoveryFilter = [&](Keel::Control::DiscoveryFilter f) { filter = f; };
  Keel::Core::KsrThreadGate gate;
  Keel::Gameplay::NpcFreeze freeze(controls_.SpawnControl, controls_.GameFlowControl, controls_.ScalingControl, gate);
  // Stops the test if either registration did not happen, since calling an empty std::function
  // later would throw.
  ASSERT_TRUE(loadStarted && filter);

  void* base = engine_.AddBaseForm(0x0000BA5E, FakeKsrEngine::kTypeCreature);
  // Creates a run-time or placed creature. Bit 0x20 of the byte at 0x9E is what marks an actor as
  // coming from a leveled list.
  auto leveled = [&](std::uint32_t refId, bool fromList) {
    void* actor = engine_.AddActor(refId, base);
    FakeKsrEngine::Write<std::uint8_t>(actor, 0x9E, fromList ? 0x20 : 0x00);
    return actor;
  };
  leveled(0xFF000001, true);
  leveled(0xFF000002, false);
  leveled(0x00012000, true);
  struct Case {
    const char* name;
    std::uint32_t refId;
    bool scaling;
    bool deleted;
  };
  // The first four rows each break one condition and expect no call and no line. The successful
  // row comes last and uses the same actor as the "scaling off" row, which shows that the flag
  // alone made the difference.
  for (const Case& c : {Case{"a placed reference", 0x00012000, true, false}, Case{"scaling off", 0xFF000001, false, false},
                        Case{"not from a leveled list", 0xFF000002, true, false},
                        Case{"no such form", 0xFF0000FF, true, false},
                        Case{"a restored leveled creature", 0xFF000001, true, true}}) {
    scaling = c.scaling;
    ClearLines();
    bool deleted = false;
    ksr_.Run([&] { deleted = freeze.KsrDeleteRestoredLeveledCreature(c.refId); });
    EXPECT_EQ(deleted, c.deleted) << c.name;
    // Preparing the deletion through the actor's virtual comes before disabling the reference.
    // Both entries print 0xFF000001 in decimal.
    const std::vector<std::string> deletion = {"prepare delete 1 4278190081", "delete 4278190081"};
    EXPECT_EQ(TakeGame(), c.deleted ? deletion : std::vector<std::string>()) << c.name;
    const std::vector<std::string> line = {
        "0|[Scaling] Leveled creature FF000001 (base 0000BA5E) restored from the save deleted, the server owns spawns"};
    EXPECT_EQ(Lines(), c.deleted ? line : std::vector<std::string>()) << c.name;
  }

  // Discovery only queues the clean-up for the KSR thread; a load start freezes every NPC again.
  bool cancel = false;
  // The filter must neither cancel the discovery nor call into the game, because it may run on
  // another thread than the KSR thread. The two deletion entries appear only after the gate's
  // tick.
  filter(nullptr, 0xFF000001, FakeKsrEngine::kTypeCreature, cancel);
  EXPECT_FALSE(cancel);
  EXPECT_TRUE(TakeGame().empty());
  ksr_.Run([&] { gate.OnKsrTick(); });
  EXPECT_EQ(TakeGame().size(), 2u);
  // Marks an NPC as simulated here, so that the load start has something to undo; afterwards it
  // counts as frozen again.
  freeze.SetSimulatedHere(0xFF000010, true);
  EXPECT_TRUE(freeze.IsSimulatedHere(0xFF000010));
  loadStarted();
  EXPECT_FALSE(freeze.IsSimulatedHere(0xFF000010));
  gate.Shutdown();
}

}  // namespace

namespace {

// --- reverse pairing's carry-over walk (group 18) ---
void* GAME_CALL GameCarryOverWalk(void* owner, void* record) {
  // Reads the record when the walk itself runs, after the hook. "walk without actor" for a record
  // that held a pointer proves that the hook cleared the field before calling the game.
  Game(FakeKsrEngine::Read<void*>(record, 0x8) != nullptr ? "walk with actor" : "walk without actor");
  return owner;
}

// The hook compares the carried pointer with the engine's object array. A registered object
// passes, an unregistered pointer is cleared with a warning, and a null pointer passes without
// one. The game's walk runs in all three rows and its answer is returned.
TEST_F(ActorHookGroupTest, AStaleCarriedOverActorIsDroppedBeforeTheWalk) {
  hly::standin::ue::Reset();
  image_.ObjectArrayBlock();  // the engine's object array, read to tell registered objects
  Install(18, {{Offsets::ReversePairingCarryOverWalk, reinterpret_cast<const void*>(&GameCarryOverWalk)}});
  hly::standin::ue::SetGameThread();
  hly::standin::ue::WorldBuilder world;
  auto* live = world.Object(world.Class(world.Package(u"/Script/Engine"), u"Actor", nullptr), u"Carried");
  // Zeroed memory with an object's alignment that was never registered. It stands for an actor
  // destroyed since it was stored, while the memory itself stays readable for the test.
  alignas(8) std::uint8_t stale[64] = {};
  struct Case {
    const char* name;
    void* actor;
    const char* game;
    bool warned;
  };
  int owner = 0;
  for (const Case& c : {Case{"a registered actor", live, "walk with actor", false},
                        Case{"a destroyed actor", stale, "walk without actor", true},
                        Case{"no actor", nullptr, "walk without actor", false}}) {
    std::uint8_t record[16] = {};
    FakeKsrEngine::Write<void*>(record, 0x8, c.actor);
    ClearLines();
    void* result = Call<void*>(Offsets::ReversePairingCarryOverWalk, static_cast<void*>(&owner), static_cast<void*>(record));
    EXPECT_EQ(result, &owner) << c.name;
    EXPECT_EQ(TakeGame(), std::vector<std::string>{c.game}) << c.name;
    const std::vector<std::string> warning = {"3|[PairingHooks] Dropped stale carry-over actor " +
                                              hly::test::Hex(reinterpret_cast<std::uintptr_t>(stale))};
    EXPECT_EQ(Lines(), c.warned ? warning : std::vector<std::string>()) << c.name;
  }
  group_.reset();
  hly::standin::ue::Reset();
}

}  // namespace

namespace {

// --- the single detours around pairing and spawning ---
std::uint64_t GAME_CALL GameSendCommand(std::uint64_t first, const char* name, std::uint64_t, std::int32_t*, std::int32_t*,
                                        std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*,
                                        std::int32_t*, std::int32_t*, std::int32_t*, std::uint64_t*, std::int32_t*,
                                        std::uint8_t*, std::uint8_t*) {
  // The answer is the first argument plus one: a result of 42 for 41 shows that the argument
  // arrived and that the return value came back through the hook.
  Game(std::string("send ") + (name != nullptr ? name : "<null>"));
  return first + 1;
}
// Doubles its first argument for the same reason: 21 in and 42 out needs both directions to work.
std::uint64_t GAME_CALL GameSpawnActor(std::uint64_t a, std::uint32_t refId, std::uint64_t, std::uint64_t) {
  Game("spawn actor " + std::to_string(refId));
  return a * 2;
}
void GAME_CALL GameStringParam(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                               const void*) {
  Game("string param");
}

// The game's narrow standard string: inline below 16 characters of capacity, else a pointer.
struct GameString {
  // Which member is in use follows from the capacity, not from a tag: 15 means the text is stored
  // inline, a larger value means `pointer` is valid. The braces zero the inline array, so a text
  // of up to 15 characters is always terminated.
  union {
    char inline_[16];
    const char* pointer;
  } text{};
  std::uint64_t length = 0;
  std::uint64_t capacity = 15;
  explicit GameString(const char* s) {
    // "short" has length 5 and is copied inline with capacity 15. The longer text of 33 characters
    // is kept by pointer with capacity 33. It is not copied, so the argument has to outlive this
    // object; the tests pass string literals.
    length = std::strlen(s);
    if (length < 16) {
      std::memcpy(text.inline_, s, length);
    } else {
      text.pointer = s;
      capacity = length;
    }
  }
};

// Covers three detours that install and remove themselves through static functions instead of a
// hook group. group_ stays empty here, so the test must uninstall them itself before TearDown
// checks the image.
TEST_F(ActorHookGroupTest, PairingAndSpawnSingleDetours) {
  image_.Function(Offsets::SendCommand, reinterpret_cast<const void*>(&GameSendCommand));
  image_.Function(Offsets::SpawnActor, reinterpret_cast<const void*>(&GameSpawnActor));
  image_.Function(Offsets::StringParam, reinterpret_cast<const void*>(&GameStringParam));
  image_.Seal();
  // Called too early on purpose: the module has not been recorded, so the hook reports an error
  // line and leaves the game function alone. The same call succeeds after RecordGameModule.
  SendCommandHook::Install();
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[SendCommand] Game base not initialized"});
  Keel::Core::RecordGameModule();
  ClearLines();
  SendCommandHook::Install();
  SpawnActorHook::Install(controls_.SpawnControl);
  StringParamHook::Install();
  ASSERT_EQ(Lines().size(), 3u);
  // rfind with position 0 is a prefix test. The trampoline's address differs from run to run, so
  // the comparison stops right after "trampoline=0x".
  EXPECT_EQ(Lines()[0].rfind("0|[SendCommand] Hooked at " + hly::test::Hex(image_.Base() + Offsets::SendCommand) +
                                 ", trampoline=0x",
                             0),
            0u);

  // Commands: only "Spawn_Paired_Actor" and longer names are captured; pointers read as values.
  std::int32_t values[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::uint64_t wide = 0x1122334455667788;
  std::int32_t narrow = -5;
  std::uint8_t flag = 2, byte = 0x7F;
  // Passes all seventeen arguments. With `nulls` set, five of the pointers become null: the second
  // value, the wide and the narrow number, the flag and the byte. Each conditional has the
  // pointer's type even when it yields null, so Call still deduces the right signature.
  auto send = [&](const char* name, bool nulls) {
    std::uint64_t result = 0;
    ksr_.Run([&] {
      result = Call<std::uint64_t>(Offsets::SendCommand, std::uint64_t{41}, name, std::uint64_t{3}, &values[0],
                                   nulls ? nullptr : &values[1], &values[2], &values[3], &values[4], &values[5],
                                   &values[6], &values[7], &values[8], &values[9], nulls ? nullptr : &wide,
                                   nulls ? nullptr : &narrow, nulls ? nullptr : &flag, nulls ? nullptr : &byte);
    });
    return result;
  };
  const char* longName = "Spawn_Paired_Actor_With_A_Name_Longer_Than_Thirty_One";
  EXPECT_EQ(send(longName, false), 42u) << "the game's own answer";
  // The capture is copied out to the caller. It holds the values the pointers referred to at the
  // time of the call, not the pointers themselves.
  SpawnPairedActorCapture capture{};
  ASSERT_TRUE(SendCommandHook::CopyLastCapture(&capture));
  // The name field keeps 31 characters of a longer name.
  EXPECT_EQ(std::string(capture.NameText), std::string(longName).substr(0, 31));
  EXPECT_EQ(capture.Values[1], 2);
  EXPECT_EQ(capture.Value64, wide);
  EXPECT_EQ(capture.Value32, -5);
  EXPECT_EQ(capture.Flag, 1) << "a byte 2 counts as set";
  EXPECT_EQ(capture.Byte, 0x7F);
  send("Spawn_Paired", false);
  send("Spawn_Paired_Actor", true);
  ASSERT_TRUE(SendCommandHook::CopyLastCapture(&capture));
  EXPECT_EQ(std::string(capture.NameText), "Spawn_Paired_Actor") << "a shorter beginning is not captured";
  // Null pointers are captured as zero. The five fields are checked in one sum.
  EXPECT_EQ(capture.Values[1] + capture.Value64 + capture.Value32 + capture.Flag + capture.Byte, 0u) << "null pointers";
  EXPECT_NE(SendCommandHook::GetTrampoline(), nullptr);

  // A respawned reference is told to the spawn control, then the game spawns.
  std::vector<std::uint32_t> respawned;
  // Collects the ids reported to the spawn control. The game's spawn still runs and its result, 21
  // * 2, comes back.
  controls_.SpawnControl.OnOnRefRespawned = [&](std::uint32_t refId) { respawned.push_back(refId); };
  std::uint64_t spawned = 0;
  ksr_.Run([&] { spawned = Call<std::uint64_t>(Offsets::SpawnActor, std::uint64_t{21}, 0xFF000042u, std::uint64_t{0}, std::uint64_t{0}); });
  EXPECT_EQ(spawned, 42u);
  EXPECT_EQ(respawned, std::vector<std::uint32_t>{0xFF000042});

  // The string parameter, inline, on the heap and missing.
  GameString shortText("short"), longText("a text of more than fifteen bytes");
  ClearLines();
  // Passes each of the two storage forms of the string and a null pointer. The hook must choose
  // the inline array or the pointer by the capacity, and it logs "<empty>" for null without
  // reading anything.
  ksr_.Run([&] {
    for (const void* text : {static_cast<const void*>(&shortText), static_cast<const void*>(&longText), static_cast<const void*>(nullptr)}) {
      Call<void>(Offsets::StringParam, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{4},
                 std::uint64_t{5}, std::uint64_t{6}, text);
    }
  });
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[StringParam] param7=\"short\"",
                                               "0|[StringParam] param7=\"a text of more than fifteen bytes\"",
                                               "0|[StringParam] param7=\"<empty>\""}));
  TakeGame();
  // These hooks are not owned by group_, so nothing else would remove them, and VerifyRestored in
  // TearDown would report their places. A null trampoline afterwards confirms the removal, and the
  // last send still gets 42 from the game function alone.
  SendCommandHook::Uninstall();
  SpawnActorHook::Uninstall();
  StringParamHook::Uninstall();
  EXPECT_EQ(SendCommandHook::GetTrampoline(), nullptr);
  EXPECT_EQ(send("Spawn_Paired_Actor", false), 41u + 1u) << "removed: the game runs unhooked";
}

}  // namespace

namespace {

// --- the older engine's data helpers, on the KSR thread against the fake engine ---
class OlderEngineDataTest : public ActorHookGroupTest {
 protected:
  // No function is placed and no group is built: the helpers work on the fake engine's own data.
  // Sealing and recording the module still have to happen before they are called.
  void SetUp() override {
    ActorHookGroupTest::SetUp();
    image_.Seal();
    Keel::Core::RecordGameModule();
  }
  using List = FakeKsrEngine::ExtraList;
};

// -1 means "not set" for both values, durability first and charge second. With both unset no list
// is allocated at all, so the caller gets null and has nothing to release.
TEST_F(OlderEngineDataTest, ExtraDataListsCarryOnlyTheValuesThatAreSet) {
  ksr_.Run([&] {
    const std::size_t before = engine_.Allocations();
    EXPECT_EQ(Keel::Game::CreateExtraDataList(-1.0f, -1.0f), nullptr);
    EXPECT_EQ(engine_.Allocations(), before) << "no list is needed";
    auto* list = static_cast<List*>(Keel::Game::CreateExtraDataList(-1.0f, 150.0f));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->hasDurability, 0);
    EXPECT_EQ(list->hasCharge, 1);
    EXPECT_EQ(list->charge, 150.0f);
    auto* both = static_cast<List*>(Keel::Game::CreateExtraDataList(80.0f, 5.0f));
    // Compares the old pair with the new one and touches only what differs. Durability goes from
    // 80 to -1 and is removed from the list; the charge is 5 in both and stays.
    Keel::Game::ApplyExtraDataChanges(both, {80.0f, 5.0f}, {-1.0f, 5.0f});
    EXPECT_EQ(both->hasDurability, 0) << "removed";
    EXPECT_EQ(both->hasCharge, 1) << "unchanged";
  });
}

// The count may not fall below what the stacks hold plus the base container's count. The stacks
// hold 3 (the negative one counts as none) and the base has -5, so the floor is -2. Starting at 2:
// +1 gives 3, -10 would give -7 and stops at -2, and a further -1 changes nothing and reports
// false.
TEST_F(OlderEngineDataTest, ContainerChangeCountsStayAboveWhatTheStacksHold) {
  void* item = engine_.AddBaseForm(0x0000A001, 0x29);
  void* chestBase = engine_.AddBaseForm(0x0000C001, FakeKsrEngine::kTypeContainer);
  void* chest = engine_.AddReference(0x00055555, chestBase);
  engine_.SetBaseContainerCount(chestBase, item, -5);
  void* entry = engine_.AddInventoryChange(chest, item, 2);
  engine_.AddStackToChange(entry, 3);
  engine_.AddStackToChange(entry, -4);  // a negative stack counts as none: floor = 3 - 5 = -2
  void* actor = engine_.AddActor(0xFF000200, engine_.AddBaseForm(0x0000C002, FakeKsrEngine::kTypeNpc));
  // A second container whose base count is positive. Its change is refused, and so is one on an
  // actor, whatever the delta.
  void* positiveBase = engine_.AddBaseForm(0x0000C003, FakeKsrEngine::kTypeContainer);
  void* positive = engine_.AddReference(0x00055556, positiveBase);
  engine_.SetBaseContainerCount(positiveBase, item, 4);
  engine_.AddInventoryChange(positive, item, 1);
  struct Case {
    const char* name;
    void* reference;
    std::int32_t delta;
    bool applied;
    std::int32_t count;  // the chest's entry afterwards
  };
  // The rows build on each other, because they share the chest's entry: the later ones start from
  // the count the earlier ones left. The entry is also checked for the rows about other
  // references, where it must not move.
  for (const Case& c : {Case{"no change", chest, 0, false, 2}, Case{"an actor", actor, 1, false, 2},
                        Case{"a base count of 4", positive, 1, false, 2}, Case{"one more", chest, 1, true, 3},
                        Case{"down to the floor", chest, -10, true, -2}, Case{"below the floor", chest, -1, false, -2}}) {
    bool applied = false;
    // Returns whether the count changed. A delta that is cut to the floor still counts as applied,
    // as in the row that goes from 3 to -2.
    ksr_.Run([&] { applied = Keel::Game::AdjustContainerChangeCount(c.reference, item, c.delta); });
    EXPECT_EQ(applied, c.applied) << c.name;
    EXPECT_EQ(FakeKsrEngine::ChangeCount(entry), c.count) << c.name;
  }
}

TEST_F(OlderEngineDataTest, ConditionsAreAppendedUntilOneCannotBeResolved) {
  void* subject = engine_.AddBaseForm(0x0000D001, FakeKsrEngine::kTypeNpc);
  engine_.AddBaseForm(0x0000D002, 0x29);
  std::uint8_t head[16] = {};  // the owner's head node {data, next}
  // Walks the chain from the head node and counts nodes that carry data. The head is embedded in
  // the owner and exists even for an empty list, so its null data pointer must not be counted.
  auto count = [&] {
    int n = 0;
    for (void* node = head; node != nullptr; node = FakeKsrEngine::Read<void*>(node, 0x08)) {
      n += FakeKsrEngine::Read<void*>(node, 0x00) != nullptr ? 1 : 0;
    }
    return n;
  };
  using Keel::Game::ConditionSpec;
  ClearLines();
  bool ok = false;
  // An empty list of conditions is a success and still logs a line with count 0; the head stays
  // untouched.
  ksr_.Run([&] { ok = Keel::Game::ApplyConditions(head, subject, {}, "Quest", 0x00012345); });
  EXPECT_TRUE(ok);
  ksr_.Run([&] {
    ok = Keel::Game::ApplyConditions(head, subject, {ConditionSpec::ForForm(0x0000D002), ConditionSpec::ForSubject(2, 7)},
                                     "Quest", 0x00012345);
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(count(), 2);
  void* first = FakeKsrEngine::Read<void*>(head, 0x00);
  // 72 is the 0x48 that the error line prints for a condition on a form. The number at 0x08 is the
  // value the condition compares with.
  EXPECT_EQ(FakeKsrEngine::Read<std::uint16_t>(first, 0x10), 72);
  EXPECT_EQ(FakeKsrEngine::Read<float>(first, 0x08), 1.0f);
  // The first of the two conditions resolves and is appended, the second names a form that does
  // not exist and ends the call with false. The count of 3 is two from before plus that one:
  // records already added are not taken back.
  ksr_.Run([&] {
    ok = Keel::Game::ApplyConditions(head, subject, {ConditionSpec::ForSubject(1, 3), ConditionSpec::ForForm(0x0000DEAD)},
                                     "Quest", 0x00012345);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(count(), 3) << "records before the failure stay";
  // A condition on a named flag needs a global that was looked up beforehand. Without it the call
  // fails with its own line and appends nothing.
  ksr_.Run([&] { ok = Keel::Game::ApplyConditions(head, subject, {ConditionSpec::ForFlag("Night", 1.0f)}, "Quest", 0x00012345); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[Quest] Applied 0 condition(s) to 0x00012345",
                                               "0|[Quest] Applied 2 condition(s) to 0x00012345",
                                               "4|[Quest] Condition 0x48 param 0x0000DEAD unresolved on 0x00012345",
                                               "4|[Quest] Condition on flag 'Night' was never resolved to a global on 0x00012345"}));
}

// For a reference the helper goes to its base form; for a form it answers directly. Both ways give
// the same component, and a form without a name gives null, which callers have to check.
TEST_F(OlderEngineDataTest, AReferenceIsNamedByItsBaseForm) {
  void* named = engine_.AddBaseForm(0x0000E001, 0x29, "Lantern");
  void* reference = engine_.AddReference(0x00066666, named);
  void* bare = engine_.AddBaseForm(0x0000E002, 0x29);
  ksr_.Run([&] {
    void* fromReference = Keel::Game::GetFormNameComponent(reference);
    ASSERT_NE(fromReference, nullptr);
    // The component holds a text pointer at 0x08 and a 16-bit length at 0x10. The string is built
    // from both, so the check does not depend on a terminator.
    EXPECT_EQ(std::string(FakeKsrEngine::Read<const char*>(fromReference, 0x8), FakeKsrEngine::Read<std::uint16_t>(fromReference, 0x10)),
              "Lantern");
    EXPECT_EQ(Keel::Game::GetFormNameComponent(named), fromReference);
    EXPECT_EQ(Keel::Game::GetFormNameComponent(bare), nullptr);
  });
}

}  // namespace

namespace {

// Has the four-argument shape in which KsrThread calls its frame function. The first argument
// carries the gate's address, so each frame of the free-running thread is one tick of that gate.
void GAME_CALL FreeRunGateFrame(std::uintptr_t gate, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
  reinterpret_cast<Keel::Core::KsrThreadGate*>(gate)->OnKsrTick();
}

// The KSR, game and render threads run freely through hooked functions and the registry while the
// game thread pairs, marks and releases actors (a stress run; the sanitizer tree checks its races).
TEST_F(ActorHookGroupTest, FreeRunningThreadsWhileTheRegistryPairsAndReleasesActors) {
  // Three threads run at once here: the KSR thread through the gate's recurring job, a render
  // thread of its own, and the test thread as the game thread. What they share is the registry and
  // the installed hooks; the list of actors is finished before the others start and is only read
  // afterwards.
  hly::standin::ue::Reset();
  image_.ObjectArrayBlock();
  // Both groups share one image, so the walk's target has to be placed before Install(10) seals
  // it, although its group is built later.
  image_.Function(Offsets::ReversePairingCarryOverWalk, reinterpret_cast<const void*>(&GameCarryOverWalk));
  Install(10, {{Offsets::ActorBaseDataGetLevel, reinterpret_cast<const void*>(&GameGetLevel)}});
  // A second group next to group_. TearDown does not know about it, so it is emptied by hand at
  // the end of the test.
  HookGroup walk = BuildHookGroup(18, context_);
  InstallHooks(walk);
  hly::standin::ue::SetGameThread();
  // Answers a constant and captures nothing, because the KSR thread and the render thread both
  // call it without a lock.
  controls_.ScalingControl.OnTryGetThreadLevelOverride = [](std::uint16_t* level) {
    *level = 10;
    return true;
  };
  Brig::Unreal::ReflectionCache propertyCache, functionCache;
  Brig::Unreal::FPropertyAccessor properties(propertyCache);
  Brig::Unreal::UFunctionCaller functions(functionCache);
  Keel::Core::KsrThreadGate gate;
  Keel::Corvale::KsrUeRegistry registry(gate, properties, functions);
  hly::test::PairingBridge bridge;
  constexpr int kActors = 64;
  // Filled completely before the threads start, so no thread can see the vector move its elements.
  std::vector<hly::test::PairingBridge::Paired> actors;
  for (int i = 0; i < kActors; ++i) actors.push_back(bridge.Spawn(0xFF000400 + i, 0x2AF42, 35));
  BaseData data(0x80, -3, 5, 0);

  // Counts of finished rounds. The game-thread loop and the final checks use them to make sure
  // that the other two threads really ran alongside it.
  std::atomic<std::uint64_t> ksrRounds{0}, renderRounds{0};
  std::atomic<bool> stop{false};
  // Runs on each tick. It reads the registry by id while the game thread registers and clears the
  // same ids, so the answers may be either; they are only summed to be used. The hooked level of
  // `data` is 10 - 3 = 7, so the sum is never 0 and each pass counts as a round.
  gate.AddRecurring([&] {
    std::uint64_t sum = 0;
    for (int i = 0; i < kActors; ++i) {
      sum += registry.KsrIsPuppet(0xFF000400 + i) ? 1 : 0;
      sum += registry.FindRefIdValue(0xFF000400 + i);
    }
    sum += Call<std::uint16_t>(Offsets::ActorBaseDataGetLevel, static_cast<void*>(data.bytes));
    if (sum != 0) ksrRounds.fetch_add(1);
  });
  hly::test::KsrThread ksr(reinterpret_cast<const void*>(&FreeRunGateFrame), {reinterpret_cast<std::uintptr_t>(&gate), 0, 0, 0});
  ksr.FreeRun(2000);
  // Looks up by actor where the KSR thread looks up by id, so both directions of the registry are
  // read during changes. It has its own BaseData and shares only the hook with the KSR thread.
  std::thread render([&] {
    BaseData own(0x80, 1, 0, 0);
    while (!stop.load()) {
      for (const auto& a : actors) (void)registry.IsPuppetActor(a.actor);
      (void)registry.FindByActor(actors[0].actor);
      (void)Call<std::uint16_t>(Offsets::ActorBaseDataGetLevel, static_cast<void*>(own.bytes));
      renderRounds.fetch_add(1);
    }
  });
  registry.BeginDiscovery();
  // Runs at least 40 rounds, then goes on until both other threads have finished 20, but never
  // beyond 400. The upper limit keeps a stuck thread from hanging the loop; the checks at the end
  // then fail instead.
  for (int round = 0; round < 400 && (round < 40 || ksrRounds.load() < 20 || renderRounds.load() < 20); ++round) {
    for (int i = 0; i < kActors; ++i) {
      registry.Register(0xFF000400 + i, {actors[i].actor, actors[i].component, 0x2AF42, 35, {}});
      // Each round marks a quarter of the actors: in round 5 these are 1, 5, 9 and so on. Even
      // rounds set the mark, odd rounds take it away.
      if (i % 4 == round % 4) registry.MarkPuppet(0xFF000400 + i, round % 2 == 0);
    }
    std::uint8_t record[16] = {};
    // The game thread goes through its own hook as well, with an actor that is registered, so the
    // walk receives it unchanged while other threads are inside the level hook.
    FakeKsrEngine::Write<void*>(record, 0x8, actors[round % kActors].actor);
    (void)Call<void*>(Offsets::ReversePairingCarryOverWalk, static_cast<void*>(&round), static_cast<void*>(record));
    // Releases all pairs, so the next round registers every actor anew and the readers meet both
    // filled and empty states.
    registry.ClearPairs();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  registry.EndDiscovery();
  // The threads are ended before anything they use: the render thread through the flag and join,
  // the KSR thread through Stop, then the gate is shut down. The hooks are removed after that,
  // when no thread can still be inside one.
  stop = true;
  render.join();
  ksr.Stop();
  gate.Shutdown();
  EXPECT_GE(ksrRounds.load(), 20u);
  EXPECT_GE(renderRounds.load(), 20u);
  TakeGame();
  // Assigning an empty group destroys the installed one and with it its hook. This must happen
  // before TearDown compares the image with its original state.
  walk = HookGroup();
  group_.reset();
  hly::standin::ue::Reset();
}

}  // namespace

namespace {

// The first casting tag in the fixed order picks the animation slot, from either kind of set.
TEST(CastingTagForHand, TheFirstTagInOrderPicksTheSlot) {
  hly::standin::ue::Reset();
  hly::standin::ue::SetGameThread();
  hly::standin::ue::WorldBuilder world;
  auto* cls = world.Class(world.Package(u"/Script/Engine"), u"AnimSequence", nullptr);
  // One object per slot, so the returned pointer shows which slot was chosen.
  RC::Unreal::UObject* slots[6];
  for (int i = 0; i < 6; ++i) slots[i] = world.Object(cls, std::u16string(u"Cast_") + static_cast<char16_t>(u'0' + i));
  // The container lists Self.Left first, yet Touch.Right is expected to win. The fixed order of
  // the function decides, not the order in which the tags are held.
  Brig::Unreal::FGameplayTag held[2] = {{RC::Unreal::FName(STR("Actor.Action.Casting.Self.Left"), RC::Unreal::FNAME_Add)},
                                         {RC::Unreal::FName(STR("Actor.Action.Casting.Touch.Right"), RC::Unreal::FNAME_Add)}};
  Brig::Unreal::FGameplayTagContainer tags{{held, 2, 2}, {nullptr, 0, 0}};
  Brig::Unreal::FGameplayTagContainer none{{nullptr, 0, 0}, {nullptr, 0, 0}};
  EXPECT_EQ(Keel::Game::CastingTagForHand(slots, tags, false), slots[1]) << "Touch.Right comes before Self.Left";
  EXPECT_EQ(Keel::Game::CastingTagForHand(slots, none, false), nullptr);
  // The other kind of set: each slot is an array of objects, laid out as pointer, count and
  // padding. The last argument of CastingTagForHand says which kind is passed, as the parameter
  // itself does not.
  struct Array {
    RC::Unreal::UObject** data;
    std::int32_t count;
    std::int32_t padding;
  } multi[6] = {};
  // Slot 1 refers to two objects, slots[4] and slots[5], and the first of them is expected. With
  // the count at 0 the result is null even though the data pointer is still set.
  multi[1] = {&slots[4], 2, 0};
  EXPECT_EQ(Keel::Game::CastingTagForHand(multi, tags, true), slots[4]);
  multi[1].count = 0;
  EXPECT_EQ(Keel::Game::CastingTagForHand(multi, tags, true), nullptr) << "an empty slot selects nothing";
  hly::standin::ue::Reset();
}

}  // namespace

namespace {

// --- load-door pursuit (group 12) ---
constexpr std::uint32_t kDoorLimit = 2;
std::map<void*, void*> g_combatTargets;  // actor -> its combat target
std::set<void*> g_atTheDoor;             // actors the game lets through while the count is below the limit
// The player whose pursuit counter at 0x33C the fake moves read and raise. It has to be set before
// a move function is called, because GameMoveTo reads the counter even for a null actor.
void* g_pursuitPlayer = nullptr;

// Uses find so that asking about an unknown actor, null included, does not add an entry.
void* GAME_CALL GameCombatTarget(void* actor) {
  auto it = g_combatTargets.find(actor);
  return it != g_combatTargets.end() ? it->second : nullptr;
}
// This and the next three fakes give fixed answers, which reappear in the expected diagnostic line
// as blocker=0, playerProcess=4, flee=0 and healthOk=1.
std::uint8_t GAME_CALL GameBlocker(void*) { return 0; }
std::int32_t GAME_CALL GameProcessState(void*) { return 4; }
std::uint8_t GAME_CALL GameIsFleeing(void*, std::int32_t) { return 0; }
std::uint8_t GAME_CALL GameHealthOk(void*) { return 1; }
// Shared body of the three move functions. An actor at the door takes a slot by raising the
// player's counter while it is below the limit, and the hook has to find out from that counter
// what happened. The result carries the low byte of the id, 0x5002 for 0xFF000A02, so the test can
// see that the game's own answer is returned.
std::uint64_t GameMoveTo(void* actor) {
  const auto count = FakeKsrEngine::Read<std::int32_t>(g_pursuitPlayer, 0x33C);
  if (g_atTheDoor.contains(actor) && count < static_cast<std::int32_t>(kDoorLimit))
    FakeKsrEngine::Write<std::int32_t>(g_pursuitPlayer, 0x33C, count + 1);
  return actor != nullptr ? 0x5000 + (FakeKsrEngine::Read<std::uint32_t>(actor, 0x10) & 0xFF) : 0x5000;
}
// Separate functions, so that each of the three hooked offsets holds its own code.
std::uint64_t GAME_CALL GameMoveToLow(void* actor) { return GameMoveTo(actor); }
std::uint64_t GAME_CALL GameMoveToMiddleHigh(void* actor) { return GameMoveTo(actor); }
std::uint64_t GAME_CALL GameMoveToMiddleLow(void* actor) { return GameMoveTo(actor); }
void GAME_CALL GameMoveRefToNewSpace(void*, void*, void*) { Game("move to new space"); }
// Records the depth that applies while the game's function runs, which is where the hook must have
// raised it. The id is shortened to its last three hexadecimal digits.
void GAME_CALL GamePickpocketResolve(void*, void* target, std::uint64_t, std::uint32_t) {
  Game(fmt::format("resolve {:X} at depth {}", FakeKsrEngine::Read<std::uint32_t>(target, 0x10) & 0xFFF,
                   Keel::Hooks::t_pickpocketResolveDepth));
}

// Fixture for the part of group 12 that deals with changing space. It collects the reports to the
// simulation control as short texts: "A02 took" or "A02 stayed" for the door, and name, exterior
// flag and grid position for a known destination.
class LoadDoorPursuitHookTest : public ActorHookGroupTest {
 protected:
  void SetUp() override {
    // The virtuals come before the base SetUp, which installs the engine at its end.
    engine_.SetActorVirtual(0x6F8 / 8, reinterpret_cast<const void*>(&GameCombatTarget));
    engine_.SetActorVirtual(0x728 / 8, reinterpret_cast<const void*>(&GameBlocker));
    engine_.SetProcessVirtual(0x10 / 8, reinterpret_cast<const void*>(&GameProcessState));
    ActorHookGroupTest::SetUp();
    g_combatTargets.clear();
    g_atTheDoor.clear();
    image_.Global<std::int32_t>(Offsets::LoadDoorPursuerLimit, kDoorLimit);
    image_.Global<void*>(Offsets::ReferenceCreatorGlobal, nullptr);
    image_.Function(Offsets::ActorIsFleeing, reinterpret_cast<const void*>(&GameIsFleeing));
    image_.Function(Offsets::ActorHealthOk, reinterpret_cast<const void*>(&GameHealthOk));
    Install(12, {{Offsets::PickpocketResolve, reinterpret_cast<const void*>(&GamePickpocketResolve)},
                 {Offsets::ActorMoveToLow, reinterpret_cast<const void*>(&GameMoveToLow)},
                 {Offsets::ActorMoveToMiddleHigh, reinterpret_cast<const void*>(&GameMoveToMiddleHigh)},
                 {Offsets::ActorMoveToMiddleLow, reinterpret_cast<const void*>(&GameMoveToMiddleLow)},
                 {Offsets::MoveRefToNewSpace, reinterpret_cast<const void*>(&GameMoveRefToNewSpace)}});
    // Set after the hooks are installed. Only the last three digits of the id are kept, which are
    // distinct within each test.
    controls_.NpcSimulationControl.OnQueueLoadDoorTransit = [this](std::uint32_t id, bool took) {
      transits_.push_back(fmt::format("{:X} {}", id & 0xFFF, took ? "took" : "stayed"));
    };
    controls_.NpcSimulationControl.OnQueueLoadDoorTransitTo = [this](std::uint32_t id, const Keel::Control::LoadDoorTransit& t) {
      transits_.push_back(fmt::format("{:X} {} {} ({}, {})", id & 0xFFF, t.Destination, int(t.Exterior), t.GridX, t.GridY));
    };
  }
  // Writes the position as three floats with height 0, so distances in the test are plain: (100,
  // 0) is 100 units from a door at the origin.
  static void Place(void* reference, float x, float y) {
    FakeKsrEngine::Write<float>(reference, 0x64, x);
    FakeKsrEngine::Write<float>(reference, 0x68, y);
    FakeKsrEngine::Write<float>(reference, 0x6C, 0.0f);
  }
  std::vector<std::string> transits_;
};

// The hook ranks the pursuers by distance and lets only as many follow as the limit allows, here
// two. The fake game lets any of the four actors take a slot, so whenever the counter stays where
// it was, it is the hook that held the actor back or returned the slot.
TEST_F(LoadDoorPursuitHookTest, TheClosestPursuersFollowAndPuppetsNeverUseASlot) {
  void* npcBase = engine_.AddBaseForm(0x70, FakeKsrEngine::kTypeNpc);
  void* cell = engine_.AddCell(0x0000C001, true);
  void* player = engine_.AddActor(0x14, npcBase, cell);
  engine_.SetPlayer(player);
  g_pursuitPlayer = player;
  void* door = engine_.AddReference(0x0000D001, engine_.AddBaseForm(0x71, 0x18), cell);
  void* oldDoor = engine_.AddReference(0x0000D002, engine_.AddBaseForm(0x72, 0x18), cell);
  void* nearer = engine_.AddActor(0xFF000A02, npcBase, cell);
  void* nearActor = engine_.AddActor(0xFF000A01, npcBase, cell);
  void* farActor = engine_.AddActor(0xFF000A03, npcBase, cell);
  // Recognised as a puppet by its base form alone; it is not marked in any registry here.
  void* puppet = engine_.AddActor(0xFF000A04, engine_.AddBaseForm(FakeKsrEngine::kPuppetBaseFormId, FakeKsrEngine::kTypeNpc), cell);
  Place(door, 0, 0);
  Place(nearActor, 100, 0);
  Place(nearer, 0, 50);
  Place(farActor, 300, 0);
  // All four want the player and stand at the door, including the puppet, so the game alone would
  // hand slots to whoever moves first.
  for (void* pursuer : {nearActor, nearer, farActor, puppet}) {
    g_combatTargets[pursuer] = player;
    g_atTheDoor.insert(pursuer);
  }
  // The list names the nearest pursuer second, so the ranking cannot just follow its order. The
  // unknown id has no form and is left out, which is why the lines say "of 3".
  controls_.NpcSimulationControl.OnCollectRefIdsTargeting = [](std::uint32_t id, std::vector<std::uint32_t>& out) {
    if (id == 0x14) out = {0xFF000A01, 0xFF000A02, 0xFF000A03, 0xFF00DEAD};  // the last one is unknown
  };
  // The pursuit state is process-wide: a door change to null forgets what earlier tests left.
  for (void* d : {oldDoor, static_cast<void*>(nullptr)}) {
    // The player's door is read at 0x7E0. A call with a null actor is enough to make the hook
    // notice a change, and it moves nobody.
    FakeKsrEngine::Write<void*>(player, 0x7E0, d);
    ksr_.Run([&] { Call<std::uint64_t>(Offsets::ActorMoveToLow, static_cast<void*>(nullptr)); });
  }
  FakeKsrEngine::Write<void*>(player, 0x7E0, door);
  ClearLines();

  // The rows are one continuous story: the counter and the ranking carry over. The far actor ranks
  // the door and stays at 0, the nearest goes 0 to 1, its second call would make 2 and is put back
  // to 1, the puppet's slot is returned as well, and the second in rank takes the last slot.
  struct Case {
    const char* name;
    std::uint64_t function;
    void* actor;
    std::int32_t countAfter;
    std::vector<std::string> lines;
    std::vector<std::string> transits;
  };
  const Case cases[] = {
      {"a pursuer beyond the limit ranks the door and is held back", Offsets::ActorMoveToLow, farActor, 0,
       {"0|[Combat] refId=0xFF000A02 ranked 1 of 3 to take the load door, 50 units from it",
        "0|[Combat] refId=0xFF000A01 ranked 2 of 3 to take the load door, 100 units from it",
        "0|[Combat] refId=0xFF000A03 stays at Low, closer pursuers take the load door",
        "0|[DoorDiag] refId=0xFF000A03 stayed at Low: target=0x00000014 targetIsPlayer=true pursue=0/2 "
        "playerProcess=4 flee=0 healthOk=1 blocker=0 gate=-1"},
       {"A03 stayed"}},
      {"a ranked pursuer takes the door", Offsets::ActorMoveToMiddleHigh, nearer, 1,
       {"0|[Combat] refId=0xFF000A02 takes the load door after the player in 0.2s at MiddleHigh, pursue=0->1"},
       {"A02 took"}},
      {"counted again for the same door", Offsets::ActorMoveToMiddleLow, nearer, 1,
       {"0|[DoorDiag] refId=0xFF000A02 counted again at MiddleLow, pursue stays 1"}, {}},
      {"a puppet's slot is given back", Offsets::ActorMoveToLow, puppet, 1,
       {"0|[DoorDiag] puppet refId=0xFF000A04 took a door slot at Low, pursue stays 1"}, {}},
      {"the second ranked pursuer takes the last slot", Offsets::ActorMoveToLow, nearActor, 2,
       {"0|[Combat] refId=0xFF000A01 takes the load door after the player in 0.3s at Low, pursue=1->2"},
       {"A01 took"}},
      {"the player itself", Offsets::ActorMoveToLow, player, 2, {}, {}},
      {"no actor", Offsets::ActorMoveToMiddleHigh, nullptr, 2, {}, {}},
  };
  for (const Case& c : cases) {
    transits_.clear();
    ClearLines();
    std::uint64_t result = 0;
    ksr_.Run([&] { result = Call<std::uint64_t>(c.function, c.actor); });
    // Computes the answer GameMoveTo gives for this actor, so the hook's corrections to the
    // counter must not alter the result.
    const std::uint64_t own = 0x5000 + (c.actor != nullptr ? FakeKsrEngine::Read<std::uint32_t>(c.actor, 0x10) & 0xFF : 0);
    EXPECT_EQ(result, own) << c.name << ": the game's own result";
    EXPECT_EQ(FakeKsrEngine::Read<std::int32_t>(player, 0x33C), c.countAfter) << c.name;
    EXPECT_EQ(Lines(), c.lines) << c.name;
    EXPECT_EQ(transits_, c.transits) << c.name;
  }

  // A taker that stays on a later call is reported back.
  g_atTheDoor.erase(nearer);
  // The nearest pursuer no longer reaches the door, so the counter does not move during its call.
  // Having been reported as taking it before, it is now reported as staying.
  transits_.clear();
  ksr_.Run([&] { Call<std::uint64_t>(Offsets::ActorMoveToLow, nearer); });
  EXPECT_EQ(transits_, std::vector<std::string>{"A02 stayed"});
}

// The game's function is reached only with an actor that has a process. An actor without one, a
// container and a null target are all dropped before it, so nothing is recorded for them. While
// the game's function runs, the depth is 1.
TEST_F(LoadDoorPursuitHookTest, PickpocketingResolvesOnlyAgainstActorsWithAProcess) {
  void* npcBase = engine_.AddBaseForm(0x70, FakeKsrEngine::kTypeNpc);
  void* thief = engine_.AddActor(0x14, npcBase);
  struct Case {
    const char* name;
    void* target;
    std::vector<std::string> game;
  };
  const Case cases[] = {
      {"an actor", engine_.AddActor(0xFF000E01, npcBase), {"resolve E01 at depth 1"}},
      {"an actor without a process", engine_.AddActor(0xFF000E02, npcBase, nullptr, false), {}},
      {"no actor", engine_.AddReference(0x00000E03, engine_.AddBaseForm(0x73, FakeKsrEngine::kTypeContainer)), {}},
      {"no target", nullptr, {}},
  };
  for (const Case& c : cases) {
    ksr_.Run([&] { Call<void>(Offsets::PickpocketResolve, thief, c.target, std::uint64_t{0}, std::uint32_t{1}); });
    EXPECT_EQ(TakeGame(), c.game) << c.name;
    EXPECT_EQ(Keel::Hooks::t_pickpocketResolveDepth, 0) << c.name << ": lowered on the test thread too";
  }
}

// The hook reports where an NPC goes when the game itself moves it through a load door. It reports
// only NPCs simulated here, and only when they leave for an interior or another world space; the
// move itself is never prevented.
TEST_F(LoadDoorPursuitHookTest, OnlyNpcsSimulatedHereThatChangeSpaceAreReported) {
  void* npcBase = engine_.AddBaseForm(0x70, FakeKsrEngine::kTypeNpc);
  void* plains = engine_.AddWorldSpace(0x0000E001, "Brackenmoor");
  void* hills = engine_.AddWorldSpace(0x0000E002, "Emberfield");
  // The two last numbers are the cell's position in the grid. Interiors are created without them
  // and are reported at (0, 0).
  void* here = engine_.AddCell(0x0000C011, false, 3, 4);
  void* nextDoor = engine_.AddCell(0x0000C012, false, 5, 6);
  void* across = engine_.AddCell(0x0000C013, false, 7, -2);
  void* hall = engine_.AddCell(0x0001A2B3, true);
  void* vault = engine_.AddCell(0x0000CE99, true);
  // Two exterior cells share a world space, so a move between them is not a change of space; the
  // third lies in another one.
  FakeKsrEngine::SetCellWorldSpace(here, plains);
  FakeKsrEngine::SetCellWorldSpace(nextDoor, plains);
  FakeKsrEngine::SetCellWorldSpace(across, hills);
  // The interior's reported name is made from its form id, L_-1A2B3, but the cell still needs an
  // editor id: the vault has none and is logged as unknown, without a report.
  engine_.SetEditorId(hall, "InnerHall");
  void* player = engine_.AddActor(0x14, npcBase, here);
  engine_.SetPlayer(player);
  void* local = engine_.AddActor(0xFF000B01, npcBase, here);
  void* elsewhere = engine_.AddActor(0xFF000B02, npcBase, here);
  void* unknown = engine_.AddActor(0xFF000B03, npcBase, here);
  // Used when only a world space is given and the grid must come from the position. It is rounded
  // down, so x = -5000 lies in column -2, where cutting off the fraction would give -1; y = 9000
  // lies in row 2.
  Place(local, -5000, 9000);
  // A found value of 0 means simulated here and 1 means elsewhere; an empty answer means not
  // tracked. Both of the latter keep the hook silent.
  controls_.NpcSimulationControl.OnGetRefSimulationState = [](std::uint32_t id) {
    if (id == 0xFF000B01) return Keel::Control::ByteLookup{0, true};
    if (id == 0xFF000B02) return Keel::Control::ByteLookup{1, true};
    return Keel::Control::ByteLookup{};
  };

  struct Case {
    const char* name;
    void* reference;
    void* cell;
    void* worldSpace;
    std::vector<std::string> lines;
    std::vector<std::string> transits;
  };
  const Case cases[] = {
      {"no reference", nullptr, hall, nullptr, {}, {}},
      {"the player", player, hall, nullptr, {}, {}},
      {"simulated elsewhere", elsewhere, hall, nullptr, {}, {}},
      {"not tracked", unknown, hall, nullptr, {}, {}},
      {"its own cell", local, here, nullptr, {}, {}},
      {"the same world space", local, nextDoor, nullptr, {}, {}},
      {"no destination", local, nullptr, nullptr, {}, {}},
      {"into an interior", local, hall, nullptr,
       {"0|[NpcSimulation] refId=0xFF000B01 takes a load door on its own to L_-1A2B3 cell (0, 0)"},
       {"B01 L_-1A2B3 0 (0, 0)"}},
      {"into another world space's cell", local, across, nullptr,
       {"0|[NpcSimulation] refId=0xFF000B01 takes a load door on its own to L_Emberfield cell (7, -2)"},
       {"B01 L_Emberfield 1 (7, -2)"}},
      {"into another world space at its position", local, nullptr, hills,
       {"0|[NpcSimulation] refId=0xFF000B01 takes a load door on its own to L_Emberfield cell (-2, 2)"},
       {"B01 L_Emberfield 1 (-2, 2)"}},
      {"into a place without editor id", local, vault, nullptr,
       {"0|[NpcSimulation] refId=0xFF000B01 takes a load door into form 0x0000CE99 with no editor id, the destination "
        "stays unknown"},
       {}},
  };
  for (const Case& c : cases) {
    // Cleared for each row so that a report from the previous move cannot satisfy this one.
    transits_.clear();
    ClearLines();
    ksr_.Run([&] { Call<void>(Offsets::MoveRefToNewSpace, c.reference, c.cell, c.worldSpace); });
    EXPECT_EQ(TakeGame(), std::vector<std::string>{"move to new space"}) << c.name << ": the game always moves it";
    EXPECT_EQ(Lines(), c.lines) << c.name;
    EXPECT_EQ(transits_, c.transits) << c.name;
  }
}

}  // namespace

namespace {

// --- magic resist (group 9) ---
std::uintptr_t g_rollImageBase = 0;
std::vector<std::int32_t> g_drawn;  // what the game's check drew through the hooked random function

// A constant the shared stream is not expected to produce three times in a row. Seeing it means
// that the draw fell through to the game's own random function.
std::int32_t GAME_CALL GameRand(std::uint32_t) { return 12345; }
// Draws through the hooked address. Three draws check that the stream moves on instead of
// returning its first number again.
void DrawThree() {
  auto rand = reinterpret_cast<std::int32_t(GAME_CALL*)(std::uint32_t)>(g_rollImageBase + Offsets::RandWrapper);
  for (int i = 0; i < 3; ++i) g_drawn.push_back(rand(100));
}
// The third argument decides the answer, which lets the test ask for true and false and check that
// the hook changes only the random numbers, not the game's verdict.
bool GAME_CALL GameCheckReflect(void*, void*, void* answer, void*) {
  DrawThree();
  return answer != nullptr;
}
bool GAME_CALL GameCheckAbsorb(void*, void*, void* answer, void*, bool) {
  DrawThree();
  return answer != nullptr;
}

// The stream the rule gives: seed combined with kind, cast index and both network ids; splitmix64 draws.
std::vector<std::int32_t> ExpectedDraws(std::uint64_t kind, std::uint64_t castIndex, std::uint64_t casterId,
                                        std::uint64_t casterCreator, std::uint64_t targetId, std::uint64_t targetCreator) {
  // Used twice: to mix the parts into the seed and as the step of splitmix64. An independent copy
  // of the rule in the test keeps the two sides honest: a change to the order of the parts or to a
  // constant makes them differ.
  constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;
  std::uint64_t seed = golden;
  // Order matters: each part is folded into a seed that already depends on those before it, so
  // swapping caster and target gives another stream. All machines that know the same six numbers
  // get the same draws.
  for (std::uint64_t part : {kind, castIndex, casterId, casterCreator, targetId, targetCreator})
    seed ^= part + golden + (seed << 6) + (seed >> 2);
  std::vector<std::int32_t> draws;
  for (int i = 0; i < 3; ++i) {
    seed += golden;
    std::uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // Keeps the low 15 bits, so a draw lies between 0 and 32767 and is never negative.
    draws.push_back(static_cast<std::int32_t>((z ^ (z >> 31)) & 0x7FFF));
  }
  return draws;
}

// Inside a reflect or absorb check the hooked random function draws from a stream seeded with
// shared numbers. The rows show what that needs: both actors known, both with a network id, and a
// cast index for the caster. If one is absent, all three draws are the game's 12345.
TEST_F(ActorHookGroupTest, ReflectAndAbsorbRollsDrawTheSharedStream) {
  g_rollImageBase = image_.Base();
  Install(9, {{Offsets::RandWrapper, reinterpret_cast<const void*>(&GameRand)},
              {Offsets::CheckReflect, reinterpret_cast<const void*>(&GameCheckReflect)},
              {Offsets::CheckAbsorb, reinterpret_cast<const void*>(&GameCheckAbsorb)}});
  // Actors as the game lays them out: the reference id 0x168 bytes before the magic target part
  // and 0x138 bytes before the magic caster part.
  struct Actor {
    // The hook receives the magic parts and has to step back to the id: the target part lies at
    // 0x178 and the caster part at 0x148, with the id at 0x10. The id is copied with memcpy
    // because the block is only bytes.
    alignas(8) std::uint8_t bytes[0x200] = {};
    explicit Actor(std::uint32_t refId) { std::memcpy(bytes + 0x10, &refId, 4); }
    void* Target() { return bytes + 0x10 + 0x168; }
    void* Caster() { return bytes + 0x10 + 0x138; }
  };
  Actor caster(0xFF000C01), target(0xFF000C02), stranger(0xFF000C03), unnumbered(0xFF000C04);
  // These numbers are never read; their addresses serve as the identity of the four pawns in the
  // registry and the counter.
  int casterPawn = 0, targetPawn = 0, strangerPawn = 0, unnumberedPawn = 0;
  controls_.CorvaleAttributeControl.OnFindKsrEntry = [&](std::uint32_t refId) -> Keel::Control::UObject* {
    switch (refId) {
      case 0xFF000C01: return reinterpret_cast<Keel::Control::UObject*>(&casterPawn);
      case 0xFF000C02: return reinterpret_cast<Keel::Control::UObject*>(&targetPawn);
      case 0xFF000C03: return reinterpret_cast<Keel::Control::UObject*>(&strangerPawn);
      case 0xFF000C04: return reinterpret_cast<Keel::Control::UObject*>(&unnumberedPawn);
      default: return nullptr;
    }
  };
  Hly::ECS::Registry::NativeNetworkIdRegistry networkIds;
  using Record = Hly::ECS::Registry::NativeNetworkIdRegistry::PublishedRecord;
  // The stranger is missing here and so has no network id. The unnumbered actor has one but gets
  // no cast index below, which separates the two reasons for falling back.
  const Record records[] = {{reinterpret_cast<std::uint64_t>(&casterPawn), 0x111, 3, 0},
                            {reinterpret_cast<std::uint64_t>(&targetPawn), 0x222, 5, 0},
                            {reinterpret_cast<std::uint64_t>(&unnumberedPawn), 0x333, 7, 0}};
  Hly::ECS::Registry::NativeNetworkIdRegistry::Publish(&networkIds, records, 3);
  Hly::State::ActionIndexCounter actions;
  // Slot 0 holds the caster's cast number, 41, and slot 1 its melee number. Using 99 would change
  // all draws.
  actions.Set(&casterPawn, 0, 41);
  actions.Set(&casterPawn, 1, 99);  // a melee number never seeds a roll
  // Put into the context after the group was built and installed, so the test relies on the hooks
  // reading these pointers at the time of the call.
  context_.NetworkIds = &networkIds;
  context_.Actions = &actions;

  const std::vector<std::int32_t> own = {12345, 12345, 12345};
  // The streams of the two checks differ in the first part alone, 2 for reflect and 1 for absorb.
  // The assertion below makes sure that this is enough to tell them apart, as a mix-up would
  // otherwise go unseen.
  const std::vector<std::int32_t> reflect = ExpectedDraws(2, 41, 0x111, 3, 0x222, 5);
  const std::vector<std::int32_t> absorb = ExpectedDraws(1, 41, 0x111, 3, 0x222, 5);
  ASSERT_NE(reflect, absorb);
  Actor unknown(0xFF00DEAD);
  struct Case {
    const char* name;
    bool absorbCheck;
    void* target;
    void* caster;
    std::vector<std::int32_t> draws;
  };
  const Case cases[] = {
      {"reflect", false, target.Target(), caster.Caster(), reflect},
      {"absorb", true, target.Target(), caster.Caster(), absorb},
      {"a target without network id", false, stranger.Target(), caster.Caster(), own},
      {"a caster without cast index", false, target.Target(), unnumbered.Caster(), own},
      {"an unknown target", true, unknown.Target(), caster.Caster(), own},
      {"no caster", false, target.Target(), nullptr, own},
      {"no target", true, nullptr, caster.Caster(), own},
  };
  for (const Case& c : cases) {
    for (bool answer : {true, false}) {
      g_drawn.clear();
      // Starts as the opposite of the expected answer, so a call that never assigned it would
      // fail.
      bool result = !answer;
      void* passed = answer ? &casterPawn : nullptr;
      ksr_.Run([&] {
        // The two checks have different signatures: absorb takes one more argument, a bool, so
        // each needs its own call.
        result = c.absorbCheck ? Call<bool>(Offsets::CheckAbsorb, c.target, c.caster, passed, static_cast<void*>(nullptr), true)
                               : Call<bool>(Offsets::CheckReflect, c.target, c.caster, passed, static_cast<void*>(nullptr));
      });
      EXPECT_EQ(result, answer) << c.name << ": the game's own answer";
      EXPECT_EQ(g_drawn, c.draws) << c.name;
    }
  }
  // Outside a check, and after one, the game's own numbers.
  g_drawn.clear();
  // Drawing outside a check must use the game's function again, which shows that the shared stream
  // ended with the check.
  ksr_.Run([&] { DrawThree(); });
  EXPECT_EQ(g_drawn, own);
  // Both objects are local to this test, while the hooks stay installed until TearDown. Clearing
  // the pointers keeps the context from referring to destroyed objects in between.
  context_.NetworkIds = nullptr;
  context_.Actions = nullptr;
}

}  // namespace

namespace {

// --- magic effects (group 14) ---
void* g_effectPlayer = nullptr;
void* g_summonCreated = nullptr;  // what the game's update got back from creating its creature
std::uintptr_t g_effectImageBase = 0;
// The level that decides which band of a leveled list is used.
std::int32_t g_effectLevel = 0;

// The first byte of an effect block is its number in this test. It names the effect in the records
// and selects the answers of the fake summon control.
std::string EffectName(std::uint8_t* effect) { return effect != nullptr ? std::to_string(effect[0]) : "none"; }
void GAME_CALL GameBoundItem(std::uint8_t* effect) { Game("bound item " + EffectName(effect)); }
void GAME_CALL GameClairvoyance(std::uint8_t* effect) { Game("clairvoyance " + EffectName(effect)); }
void GAME_CALL GameEnchant(void*, void*, void*, bool flag) { Game(flag ? "enchant allowed" : "enchant refused"); }
// Each call returns the address of the same static, a creature that is recognisably not the
// adopted one.
void* GAME_CALL GameCreateReference(void*, void*, const float*, const float*, void*, void*, void*) {
  static int fresh = 0;
  return &fresh;
}
// Creates its creature through the hooked address and keeps what it got. This is where the hook
// can hand over a creature that already exists instead of letting the game create one.
void GAME_CALL GameSummonUpdate(std::uint8_t* effect) {
  auto create = reinterpret_cast<void*(GAME_CALL*)(void*, void*, const float*, const float*, void*, void*, void*)>(
      g_effectImageBase + Offsets::CreateReferenceAt);
  g_summonCreated = create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  Game("summon update " + EffectName(effect));
}
void GAME_CALL GameSummonRemove(std::uint8_t* effect) { Game("summon remove " + EffectName(effect)); }
void GAME_CALL GameRemoveEffect(void*, std::uint8_t* effect) { Game("remove effect " + EffectName(effect)); }
// The magic parts in this fake are the actors themselves.
void* GAME_CALL GamePartActor(void* part) { return part; }
void GAME_CALL GameEndEffect(std::uint8_t* effect, std::int32_t) { Game("end " + EffectName(effect)); }
std::uint16_t GAME_CALL GameActorLevel(void*) { return static_cast<std::uint16_t>(g_effectLevel); }
void GAME_CALL GameConstructList(void* list) { FakeKsrEngine::Write<void*>(list, 0, nullptr); }
void GAME_CALL GameDestroyList(void*) { Game("list destroyed"); }
// Integer division picks the band: level 12 gives 12 / 10 = 1, the second form. The table has two
// entries, so levels up to 19 are valid.
void GAME_CALL GameFillList(void* data, std::uint16_t level, std::int32_t, void* list) {
  // The fake's list data: one form per level band of 10.
  FakeKsrEngine::Write<void*>(list, 0, static_cast<void**>(data)[level / 10]);
}
void* GAME_CALL GameFirstForm(void* list, std::int32_t) { return FakeKsrEngine::Read<void*>(list, 0); }
void GAME_CALL GameAfterPlayerEffectRemoved() { Game("player effects refreshed"); }

// Covers group 14 in four parts: the table of update and remove decisions, the handing over of an
// adopted creature, enchanting while equipment is applied, and the refresh after an effect leaves
// the player.
TEST_F(ActorHookGroupTest, MagicEffectsOfPuppetsAndSummonsFollowTheServer) {
  g_effectImageBase = image_.Base();
  for (auto [offset, fn] : std::initializer_list<std::pair<std::uint64_t, const void*>>{
           {Offsets::MagicPartActor, reinterpret_cast<const void*>(&GamePartActor)},
           {Offsets::EndActiveEffect, reinterpret_cast<const void*>(&GameEndEffect)},
           {Offsets::ActorGetLevel, reinterpret_cast<const void*>(&GameActorLevel)},
           {Offsets::ConstructFormList, reinterpret_cast<const void*>(&GameConstructList)},
           {Offsets::DestroyFormList, reinterpret_cast<const void*>(&GameDestroyList)},
           {Offsets::FillFromLeveledList, reinterpret_cast<const void*>(&GameFillList)},
           {Offsets::FirstFormOfList, reinterpret_cast<const void*>(&GameFirstForm)},
           {Offsets::AfterPlayerEffectRemoved, reinterpret_cast<const void*>(&GameAfterPlayerEffectRemoved)}})
    image_.Function(offset, fn);
  Install(14, {{Offsets::BoundItemEffectUpdate, reinterpret_cast<const void*>(&GameBoundItem)},
               {Offsets::ClairvoyanceEffectUpdate, reinterpret_cast<const void*>(&GameClairvoyance)},
               {Offsets::AddObjectEnchantment, reinterpret_cast<const void*>(&GameEnchant)},
               {Offsets::SummonCreatureEffectUpdate, reinterpret_cast<const void*>(&GameSummonUpdate)},
               {Offsets::SummonCreatureEffectRemove, reinterpret_cast<const void*>(&GameSummonRemove)},
               {Offsets::MagicTargetRemoveActiveEffect, reinterpret_cast<const void*>(&GameRemoveEffect)},
               {Offsets::CreateReferenceAt, reinterpret_cast<const void*>(&GameCreateReference)}});
  void* npcBase = engine_.AddBaseForm(0x80, FakeKsrEngine::kTypeNpc);
  void* player = engine_.AddActor(0x14, npcBase);
  engine_.SetPlayer(player);
  g_effectPlayer = player;
  void* npc = engine_.AddActor(0xFF000D01, npcBase);
  void* elsewhere = engine_.AddActor(0xFF000D02, npcBase);
  void* puppet = engine_.AddActor(0xFF000D03, engine_.AddBaseForm(FakeKsrEngine::kPuppetBaseFormId, FakeKsrEngine::kTypeNpc));
  void* wolf = engine_.AddBaseForm(0x90, FakeKsrEngine::kTypeCreature);
  void* bear = engine_.AddBaseForm(0x91, FakeKsrEngine::kTypeCreature);
  void* leveled = engine_.AddBaseForm(0x92, 37);
  void* bands[] = {wolf, bear};
  // The leveled form refers to its bands at 0x48, and GameFillList receives that pointer as its
  // data. The array is local, so it must live as long as the calls below.
  FakeKsrEngine::Write<void*>(leveled, 0x48, static_cast<void*>(bands));
  int adopted = 0;

  // An effect: its number at +0, the running float at +0x08 against +0x74 plus +0x94.
  auto effect = [](std::uint8_t number, void* caster, void* item, bool due) {
    // Shared ownership, because the rows are copied into the table while the hooks only get the
    // raw address. An effect is due when the float at 0x08 has reached the sum of the two others:
    // 2.0 against 1.0 + 0.5 is due, 0.5 is not.
    auto block = std::make_shared<std::array<std::uint8_t, 0xA0>>();
    block->fill(0);
    (*block)[0] = number;
    FakeKsrEngine::Write<float>(block->data(), 0x08, due ? 2.0f : 0.5f);
    FakeKsrEngine::Write<float>(block->data(), 0x74, 1.0f);
    FakeKsrEngine::Write<float>(block->data(), 0x94, 0.5f);
    FakeKsrEngine::Write<void*>(block->data(), 0x30, caster);
    FakeKsrEngine::Write<void*>(block->data(), 0x60, item);
    return block;
  };
  std::map<std::uint8_t, Keel::Control::ByteLookup> states;
  std::vector<std::string> calls;
  auto& summons = controls_.SummonControl;
  // Only the caster named "elsewhere" belongs to another machine. Its summon is ended here and its
  // request released.
  summons.OnIsCasterSimulatedHere = [&](void* caster) { return caster != elsewhere; };
  // The answer depends on the effect's number. An effect without an entry gets an empty lookup,
  // which the hook takes as a summon that has not been requested yet.
  summons.OnTryGetRequestState = [&](void* e) {
    auto it = states.find(static_cast<std::uint8_t*>(e)[0]);
    return it != states.end() ? it->second : Keel::Control::ByteLookup{};
  };
  summons.OnLinkToEffect = [&](void* e) -> void* { return static_cast<std::uint8_t*>(e)[0] == 4 ? &adopted : nullptr; };
  summons.OnRecordRequest = [&](void* e, void*, std::uint32_t form) {
    calls.push_back(fmt::format("request {} {:X}", static_cast<std::uint8_t*>(e)[0], form));
  };
  summons.OnReleaseRequest = [&](void* e) { calls.push_back("release " + std::to_string(static_cast<std::uint8_t*>(e)[0])); };
  summons.OnEndRequest = [&](void* e) { calls.push_back("end request " + std::to_string(static_cast<std::uint8_t*>(e)[0])); };
  // The states as the rows below use them: 2 is settled and runs the game's update, 0 waits for
  // the server and does nothing, 1 is adopted. Effects 4 and 5 are both adopted, but only 4 has a
  // creature linked to it; 5 is ended.
  states[2] = {2, true};
  states[3] = {0, true};
  states[4] = {1, true};
  states[5] = {1, true};

  struct Case {
    const char* name;
    std::uint64_t function;
    std::shared_ptr<std::array<std::uint8_t, 0xA0>> effect;
    std::vector<std::string> game;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"an NPC's bound item", Offsets::BoundItemEffectUpdate, effect(1, npc, nullptr, false), {"bound item 1"}, {}, {}},
      {"a puppet's bound item", Offsets::BoundItemEffectUpdate, effect(1, puppet, nullptr, false), {}, {}, {}},
      {"no caster's clairvoyance", Offsets::ClairvoyanceEffectUpdate, effect(1, nullptr, nullptr, false), {"clairvoyance 1"}, {}, {}},
      {"a puppet's clairvoyance", Offsets::ClairvoyanceEffectUpdate, effect(1, puppet, nullptr, false), {}, {}, {}},
      {"a summon cast elsewhere", Offsets::SummonCreatureEffectUpdate, effect(1, elsewhere, wolf, true), {"end 1"}, {"release 1"}, {}},
      {"a settled summon", Offsets::SummonCreatureEffectUpdate, effect(2, npc, wolf, true), {"summon update 2"}, {}, {}},
      {"a summon waiting for the server", Offsets::SummonCreatureEffectUpdate, effect(3, npc, wolf, true), {}, {}, {}},
      {"an adopted creature", Offsets::SummonCreatureEffectUpdate, effect(4, npc, wolf, true), {"summon update 4"}, {}, {}},
      {"adopted without a creature", Offsets::SummonCreatureEffectUpdate, effect(5, npc, wolf, true), {"end 5"}, {}, {}},
      {"a new summon not yet due", Offsets::SummonCreatureEffectUpdate, effect(6, npc, wolf, false), {"summon update 6"}, {}, {}},
      {"a new summon becomes a request", Offsets::SummonCreatureEffectUpdate, effect(7, npc, wolf, true), {}, {"request 7 90"}, {}},
      {"a leveled summon resolves for the level", Offsets::SummonCreatureEffectUpdate, effect(8, npc, leveled, true),
       {"list destroyed"}, {"request 8 91"}, {}},
      {"a summon without creature", Offsets::SummonCreatureEffectUpdate, effect(9, npc, nullptr, true), {"end 9"}, {},
       {"0|[Summon] refId=0xFF000D01 cast a summon effect with no creature, finishing it"}},
      {"a summon's removal", Offsets::SummonCreatureEffectRemove, effect(10, npc, wolf, true), {"summon remove 10"}, {"end request 10"}, {}},
  };
  // Falls into the second band of the leveled form, so the request of effect 8 names the bear,
  // form 0x91. "list destroyed" shows that the temporary list was released after the lookup.
  g_effectLevel = 12;
  for (const Case& c : cases) {
    calls.clear();
    ClearLines();
    g_summonCreated = nullptr;
    // The effect block belongs to the row and stays alive during the call. An empty list of game
    // calls means that the update was held back entirely.
    ksr_.Run([&] { Call<void>(c.function, c.effect->data()); });
    EXPECT_EQ(TakeGame(), c.game) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(Lines(), c.lines) << c.name;
  }
  // The adopted creature reaches the game once; the next creation is the game's own.
  ksr_.Run([&] { Call<void>(Offsets::SummonCreatureEffectUpdate, effect(4, npc, wolf, true)->data()); });
  EXPECT_EQ(g_summonCreated, &adopted);
  // Runs an ordinary settled summon directly after an adopted one. If the replacement stayed armed
  // after its first use, this creation would get the adopted creature as well.
  ksr_.Run([&] { Call<void>(Offsets::SummonCreatureEffectUpdate, effect(2, npc, wolf, true)->data()); });
  EXPECT_NE(g_summonCreated, &adopted);
  TakeGame();

  // Enchanting is allowed while equipment is applied for the server.
  std::uint32_t depth = 0;
  // A depth above 0 means that equipment is being applied for the server. The hook then passes
  // true for the flag, whatever the caller gave; at depth 0 the caller's flag goes through.
  controls_.EquipmentControl.OnEquipApplyDepth = [&] { return depth; };
  for (auto [d, flag, want] : {std::tuple{0u, false, "enchant refused"}, std::tuple{0u, true, "enchant allowed"},
                               std::tuple{1u, false, "enchant allowed"}}) {
    depth = d;
    const bool applying = flag;  // clang 14 cannot capture a structured binding
    ksr_.Run([&] { Call<void>(Offsets::AddObjectEnchantment, static_cast<void*>(nullptr), static_cast<void*>(nullptr),
                              static_cast<void*>(nullptr), applying); });
    EXPECT_EQ(TakeGame(), std::vector<std::string>{want}) << d << flag;
  }

  // Removing an effect from the player refreshes its effects after the game's removal.
  auto removed = effect(11, npc, nullptr, false);
  // The order in the player's row matters: the refresh comes after the game has removed the
  // effect. For another actor the removal stands alone.
  for (auto [target, want] : {std::pair{player, std::vector<std::string>{"remove effect 11", "player effects refreshed"}},
                              std::pair{npc, std::vector<std::string>{"remove effect 11"}}}) {
    auto* const from = target;
    ksr_.Run([&] { Call<void>(Offsets::MagicTargetRemoveActiveEffect, from, removed->data()); });
    EXPECT_EQ(TakeGame(), want);
  }
}

// --- actor behaviour (group 12) ---
std::array<std::uint8_t, 0x140> g_aiTickState{};
// Filled by subscripting, so asking about an actor nobody set adds an entry with false, meaning
// alive.
std::map<void*, bool> g_deadActors;
std::map<void*, void*> g_behaviourTargets;  // actor -> its combat target
// What the process virtuals answer for the current procedure and its step. The package test
// changes both for each row.
void* g_procedureOf = nullptr;
std::int32_t g_procedureStep = 0;
// Serves as the open menu and as its data record at once, since GameMenuData returns the menu it
// was given. Tests write the container and the mode bytes straight into it.
std::uint8_t g_menuData[0x100] = {};
bool g_containerMenuOpen = false;

// Prints the last three hexadecimal digits, so 0xFF000B03 becomes B03 and the player 14. Null is
// allowed, because several hooks must pass a null actor on to the game.
std::string IdText(void* form) { return form != nullptr ? fmt::format("{:X}", FakeKsrEngine::Read<std::uint32_t>(form, 0x10) & 0xFFF) : "null"; }
void GAME_CALL GamePairing(void* ref, std::uint32_t, std::uint32_t, bool, bool, const char*, std::int32_t) { Game("pairing " + IdText(ref)); }
// Returns 5, so a skipped call, which gives 0, is visible in the result as well as in the record.
std::uint64_t GAME_CALL GameResponses(void*, void* speaker, void*, void*, void*) {
  Game("responses " + IdText(speaker));
  return 5;
}
void GAME_CALL GameIdle(void* ref, std::int32_t) { Game("idle " + IdText(ref)); }
void GAME_CALL GameLoadMenu(bool) { Game("load menu"); }
// Prints the depth as it is during the game's kill. It has to be 1 there and 0 again afterwards.
void GAME_CALL GameKill(void* victim, void*) { Game(fmt::format("kill {} at depth {}", IdText(victim), t_killActorDepth)); }
std::uint64_t GAME_CALL GameCachedValue(void*, std::uint8_t, void*) {
  Game("cached");
  return 9;
}
// Records the byte at 0x130 as the game sees it during the tick. The hook may change it for the
// duration of the call, and the test checks later that the old value is back.
void GAME_CALL GameAiTick(void* actor, float) { Game(fmt::format("ai tick {} byte={}", IdText(actor), g_aiTickState[0x130])); }
void GAME_CALL GameFillEquipment(void*, void* ref, char, char, char, char) { Game("fill " + IdText(ref)); }
std::uint32_t GAME_CALL GameCombatUpdate(void* combat, float) {
  Game("combat " + IdText(FakeKsrEngine::Read<void*>(combat, 0x70)));
  return 77;
}
void GAME_CALL GameAlarm(void* actor, std::uint8_t*, std::int32_t, char, void* target) { Game("alarm " + IdText(actor) + " " + IdText(target)); }
// Sets the disabled bit as the real function would. The enable hook looks at this bit to decide
// whether the process has to go, so the fake cannot just record the call.
void GAME_CALL GameDisable(void* ref) {
  Game("disable " + IdText(ref));
  FakeKsrEngine::Write<std::uint8_t>(ref, 0x0D, FakeKsrEngine::Read<std::uint8_t>(ref, 0x0D) | 0x08);
}
void GAME_CALL GameEnable(void* ref) {
  Game("enable " + IdText(ref));
  FakeKsrEngine::Write<std::uint8_t>(ref, 0x0D, FakeKsrEngine::Read<std::uint8_t>(ref, 0x0D) & ~0x08);
}
void GAME_CALL GameHitBy(void* victim, void* attacker, void*) { Game("hit by " + IdText(victim) + " " + IdText(attacker)); }
void GAME_CALL GameDamage(void* victim, std::int32_t av, float amount, void*, bool) {
  Game(fmt::format("damage {} av={} {}", IdText(victim), av, amount));
}
void GAME_CALL GameDamageInt(void* victim, std::int32_t av, std::int32_t amount, void*, bool) {
  Game(fmt::format("damage int {} av={} {}", IdText(victim), av, amount));
}
void GAME_CALL GamePublish(void*, void*) { Game("publish"); }
void GAME_CALL GameProcedure(void*, void*, std::int32_t) { Game("procedure"); }
void* GAME_CALL GameAiTickState() { return g_aiTickState.data(); }
// Two values that occur nowhere else, so the byte stored in the process shows which way the update
// was asked to go.
std::uint8_t GAME_CALL GameProcessByteUpdate(void*, bool set) { return set ? 0x42 : 0x24; }
void* g_processVTable = nullptr;
// Gives the new process the function table of an existing fake process. Later calls through its
// virtuals, such as deleting it, then reach the fakes below.
void* GAME_CALL GameConstructProcess(void* memory) {
  Game("construct process");
  FakeKsrEngine::Write<void*>(memory, 0, g_processVTable);
  return memory;
}
void* GAME_CALL GameFindMenu(std::uint32_t type) { return type == 1008 && g_containerMenuOpen ? g_menuData : nullptr; }
std::uint8_t* GAME_CALL GameMenuData(void* menu) { return static_cast<std::uint8_t*>(menu); }
bool GAME_CALL GamePuppetCombatCheck(void*) { return false; }
bool GAME_CALL GameBehaviourDead(void* actor, bool) { return g_deadActors[actor]; }
void* GAME_CALL GameBehaviourTarget(void* actor) { return g_behaviourTargets[actor]; }
void GAME_CALL GameDeleteProcess(void* process, std::int32_t how) { Game(fmt::format("delete process {}", how)); (void)process; }
// Prints its numbers without separators between a, b and c and between d and g. The expected "100
// 1 0101" therefore reads as 1, 0, 0, then the check flag, then 0, 1, 0, 1.
void GAME_CALL GameStartCombat(void*, void* attacker, void* victim, std::int32_t a, std::int32_t b, std::int32_t c, bool check,
                               std::int32_t d, std::int32_t e, std::int32_t f, std::int32_t g) {
  Game(fmt::format("start combat {} {} {}{}{} {} {}{}{}{}", IdText(attacker), IdText(victim), a, b, c, int(check), d, e, f, g));
}
void* GAME_CALL GameProcedureOf(void*) { return g_procedureOf; }
std::int32_t GAME_CALL GameProcedureStep(void*) { return g_procedureStep; }

// Fixture for the behaviour hooks of group 12. It provides one actor for each role the hooks
// distinguish: the player, a marked puppet, a copy known only by its base form, an NPC simulated
// here and one simulated elsewhere.
class ActorBehaviourHookTest : public ActorHookGroupTest {
 protected:
  // Fakes of the pickpocket and container-menu targets, for a suite that calls them.
  virtual std::vector<std::pair<std::uint64_t, const void*>> ContainerMenuFunctions() { return {}; }
  void SetUp() override {
    // The virtuals are set before the base SetUp, which installs the fake engine. Offset 0 of the
    // process table is its deletion.
    engine_.SetActorVirtual(0x360 / 8, reinterpret_cast<const void*>(&GameBehaviourDead));
    engine_.SetActorVirtual(0x6F8 / 8, reinterpret_cast<const void*>(&GameBehaviourTarget));
    engine_.SetProcessVirtual(0, reinterpret_cast<const void*>(&GameDeleteProcess));
    engine_.SetProcessVirtual(0x478 / 8, reinterpret_cast<const void*>(&GameStartCombat));
    engine_.SetProcessVirtual(0x330 / 8, reinterpret_cast<const void*>(&GameProcedureOf));
    engine_.SetProcessVirtual(0x328 / 8, reinterpret_cast<const void*>(&GameProcedureStep));
    ActorHookGroupTest::SetUp();
    g_aiTickState.fill(0);
    g_deadActors.clear();
    g_behaviourTargets.clear();
    g_containerMenuOpen = false;
    std::memset(g_menuData, 0, sizeof g_menuData);
    // The hooks need the registry, the gate and the freeze state to tell the roles apart, so these
    // are in the context before the group is built.
    context_.Registry = &registry_;
    context_.Gate = &gate_;
    context_.Freeze = &freeze_;
    // Both globals are kept as pointers into the image, so a test can change them after it has
    // been sealed.
    aiTickGlobal_ = image_.Global<std::uint8_t>(Offsets::AiTickGlobalByte, 0);
    procedureTable_ = image_.Global<std::array<std::int32_t*, 8>>(Offsets::AiProcedureTable, {});
    for (auto [offset, fn] : std::initializer_list<std::pair<std::uint64_t, const void*>>{
             {Offsets::AiTickState, reinterpret_cast<const void*>(&GameAiTickState)},
             {Offsets::ActorProcessByteUpdate, reinterpret_cast<const void*>(&GameProcessByteUpdate)},
             {Offsets::ConstructAiProcess, reinterpret_cast<const void*>(&GameConstructProcess)},
             {Offsets::GetMenuByType, reinterpret_cast<const void*>(&GameFindMenu)},
             {Offsets::MenuStateRecord, reinterpret_cast<const void*>(&GameMenuData)},
             {Offsets::PuppetCombatStartCheck, reinterpret_cast<const void*>(&GamePuppetCombatCheck)}})
      image_.Function(offset, fn);
    // The last argument adds the targets of a derived suite. The virtual call reaches the override
    // because SetUp runs after construction, and it happens before Install seals the image, so the
    // override may still place functions.
    Install(12, {{Offsets::DialoguePairing, reinterpret_cast<const void*>(&GamePairing)},
                 {Offsets::BuildSpokenResponses, reinterpret_cast<const void*>(&GameResponses)},
                 {Offsets::SetDynamicIdle, reinterpret_cast<const void*>(&GameIdle)},
                 {Offsets::ShowLoadMenu, reinterpret_cast<const void*>(&GameLoadMenu)},
                 {Offsets::KillActor, reinterpret_cast<const void*>(&GameKill)},
                 {Offsets::UpdateActorValueCached, reinterpret_cast<const void*>(&GameCachedValue)},
                 {Offsets::ActorAITick, reinterpret_cast<const void*>(&GameAiTick)},
                 {Offsets::ActorAIFillEquipment, reinterpret_cast<const void*>(&GameFillEquipment)},
                 {Offsets::ActorAICombatUpdate, reinterpret_cast<const void*>(&GameCombatUpdate)},
                 {Offsets::ActorInitiateAlarm, reinterpret_cast<const void*>(&GameAlarm)},
                 {Offsets::KsrObjectRefDisable, reinterpret_cast<const void*>(&GameDisable)},
                 {Offsets::KsrObjectRefEnable, reinterpret_cast<const void*>(&GameEnable)},
                 {Offsets::ActorOnHitBy, reinterpret_cast<const void*>(&GameHitBy)},
                 {Offsets::ActorApplyDamageAVMod, reinterpret_cast<const void*>(&GameDamage)},
                 {Offsets::ActorApplyDamageAVModInt, reinterpret_cast<const void*>(&GameDamageInt)},
                 {Offsets::PlayerApplyDamageAVMod, reinterpret_cast<const void*>(&GameDamage)},
                 {Offsets::PlayerApplyDamageAVModInt, reinterpret_cast<const void*>(&GameDamageInt)},
                 {Offsets::AiPackagePublish, reinterpret_cast<const void*>(&GamePublish)},
                 {Offsets::AiProcedureAdvance, reinterpret_cast<const void*>(&GameProcedure)}},
            ContainerMenuFunctions());
    npcBase_ = engine_.AddBaseForm(0x70, FakeKsrEngine::kTypeNpc);
    puppetBase_ = engine_.AddBaseForm(FakeKsrEngine::kPuppetBaseFormId, FakeKsrEngine::kTypeNpc);
    player_ = engine_.AddActor(0x14, npcBase_);
    engine_.SetPlayer(player_);
    puppet_ = engine_.AddActor(0xFF000B01, npcBase_);          // marked in the registry
    copy_ = engine_.AddActor(0xFF000B02, puppetBase_);         // a remote player's copy not yet marked
    local_ = engine_.AddActor(0xFF000B03, npcBase_);           // simulated here
    frozen_ = engine_.AddActor(0xFF000B04, npcBase_);          // simulated by another client
    // The tick that follows runs on the KSR thread and lets it take over the new mark before any
    // hook asks about it. Tests that mark further puppets do the same.
    registry_.MarkPuppet(0xFF000B01, true);
    ksr_.Run([&] { gate_.OnKsrTick(); });
    freeze_.SetSimulatedHere(0xFF000B03, true);
    // Taken from a process the fake engine made itself, for GameConstructProcess to give to new
    // ones.
    g_processVTable = FakeKsrEngine::Read<void*>(engine_.Process(local_), 0);
    ClearLines();
  }
  // Runs a hooked function on the KSR thread and brings its result back. The void case needs its
  // own branch, because there is no void variable to hold a result.
  template <typename R, typename... A>
  R OnKsr(std::uint64_t offset, A... args) {
    if constexpr (std::is_void_v<R>) {
      ksr_.Run([&] { Call<void>(offset, args...); });
    } else {
      R result{};
      ksr_.Run([&] { result = Call<R>(offset, args...); });
      return result;
    }
  }

  // Declared first because the registry and the freeze state are constructed from it. All of these
  // outlive the installed hooks, which TearDown removes before the members are destroyed.
  Keel::Core::KsrThreadGate gate_;
  Brig::Unreal::ReflectionCache propertyCache_, functionCache_;
  Brig::Unreal::FPropertyAccessor properties_{propertyCache_};
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  Keel::Corvale::KsrUeRegistry registry_{gate_, properties_, functions_};
  Keel::Gameplay::NpcFreeze freeze_{controls_.SpawnControl, controls_.GameFlowControl, controls_.ScalingControl, gate_};
  std::uint8_t* aiTickGlobal_ = nullptr;
  std::array<std::int32_t*, 8>* procedureTable_ = nullptr;
  void* npcBase_ = nullptr;
  void* puppetBase_ = nullptr;
  void* player_ = nullptr;
  void* puppet_ = nullptr;
  void* copy_ = nullptr;
  void* local_ = nullptr;
  void* frozen_ = nullptr;
};

// A table of calls that must or must not reach the game. An empty record means that the hook held
// the call back; the result is then 0. Calls with a null object show that the hooks do not treat
// "no actor" as a puppet.
TEST_F(ActorBehaviourHookTest, PuppetsAreKeptOutOfDialogueIdlesEquipmentAndLocalDeaths) {
  // Says for which ids the server keeps the attributes. Only the marked puppet is in it, so its
  // kill is refused while the local NPC's goes through.
  std::map<std::uint32_t, bool> replicated;
  controls_.CorvaleAttributeControl.OnAllowsLocalWrite = [&](std::uint32_t id) { return !replicated[id]; };
  replicated[0xFF000B01] = true;
  std::vector<std::string> damage;
  // Returning true means that the control has taken the damage and the game must not apply it too.
  // Here that holds for the local NPC alone; for others the call is noted and the game goes on.
  controls_.CorvaleAttributeControl.OnRecordDamage = [&](void* victim, void*, float amount) {
    damage.push_back(IdText(victim) + " " + fmt::format("{}", amount));
    return victim == local_;
  };
  void* nothing = nullptr;
  struct Case {
    const char* name;
    std::function<std::uint64_t()> call;
    std::vector<std::string> game;
    std::uint64_t result;
  };
  // These helpers return a closure for the table. The object is captured by value, because the
  // helper's parameter is gone by the time the row is run; the rest is captured by reference and
  // lives as long as the test.
  auto pairing = [&](void* ref) {
    return [&, ref] { OnKsr<void>(Offsets::DialoguePairing, ref, 1u, 2u, true, false, static_cast<const char*>(nullptr), 0); return std::uint64_t{0}; };
  };
  auto responses = [&](void* speaker) {
    return [&, speaker] { return OnKsr<std::uint64_t>(Offsets::BuildSpokenResponses, nothing, speaker, nothing, nothing, nothing); };
  };
  auto idle = [&](void* ref) { return [&, ref] { OnKsr<void>(Offsets::SetDynamicIdle, ref, 3); return std::uint64_t{0}; }; };
  auto fill = [&](void* ref) {
    return [&, ref] { OnKsr<void>(Offsets::ActorAIFillEquipment, nothing, ref, 'a', 'b', 'c', 'd'); return std::uint64_t{0}; };
  };
  auto kill = [&](void* victim) { return [&, victim] { OnKsr<void>(Offsets::KillActor, victim, nothing); return std::uint64_t{0}; }; };
  // The integer and the float variants need their own argument types, since Call deduces the
  // signature from them. The amounts also differ, 12 and 12.5, so the record of damage shows which
  // variant was used.
  auto damageOf = [&](std::uint64_t fn, void* victim, std::int32_t av) {
    return [&, fn, victim, av] {
      if (fn == Offsets::ActorApplyDamageAVModInt || fn == Offsets::PlayerApplyDamageAVModInt) {
        OnKsr<void>(fn, victim, av, std::int32_t{12}, nothing, false);
      } else {
        OnKsr<void>(fn, victim, av, 12.5f, nothing, false);
      }
      return std::uint64_t{0};
    };
  };
  const Case cases[] = {
      {"dialogue pairing of a puppet", pairing(puppet_), {}, 0},
      {"dialogue pairing of an unmarked copy", pairing(copy_), {}, 0},
      {"dialogue pairing of an NPC", pairing(local_), {"pairing B03"}, 0},
      {"dialogue pairing of no reference", pairing(nullptr), {"pairing null"}, 0},
      {"responses of a puppet", responses(puppet_), {}, 0},
      {"responses of an unmarked copy", responses(copy_), {}, 0},
      {"responses of an NPC", responses(frozen_), {"responses B04"}, 5},
      {"responses without a speaker", responses(nullptr), {"responses null"}, 5},
      {"idle of a puppet", idle(puppet_), {}, 0},
      {"idle of an unmarked copy (the base alone does not count)", idle(copy_), {"idle B02"}, 0},
      {"idle of no reference", idle(nullptr), {"idle null"}, 0},
      {"equipment of an unmarked copy", fill(copy_), {}, 0},
      {"equipment of an NPC", fill(frozen_), {"fill B04"}, 0},
      {"a replicated actor is not killed locally", kill(puppet_), {}, 0},
      {"a local kill raises the kill depth", kill(local_), {"kill B03 at depth 1"}, 0},
      {"recorded health damage is not applied", damageOf(Offsets::ActorApplyDamageAVMod, local_, 8), {}, 0},
      {"health damage the control does not take", damageOf(Offsets::ActorApplyDamageAVModInt, frozen_, 8),
       {"damage int B04 av=8 12"}, 0},
      {"the player's magicka damage", damageOf(Offsets::PlayerApplyDamageAVMod, local_, 9), {"damage B03 av=9 12.5"}, 0},
      {"the player's recorded health damage", damageOf(Offsets::PlayerApplyDamageAVModInt, local_, 8), {}, 0},
      {"a cached value without object", [&] { return OnKsr<std::uint64_t>(Offsets::UpdateActorValueCached, nothing, std::uint8_t{1}, nothing); }, {}, 0},
      {"a cached value", [&] { return OnKsr<std::uint64_t>(Offsets::UpdateActorValueCached, player_, std::uint8_t{1}, nothing); }, {"cached"}, 9},
      {"a package is published unchanged", [&] { OnKsr<void>(Offsets::AiPackagePublish, nothing, nothing); return std::uint64_t{0}; }, {"publish"}, 0},
  };
  for (const Case& c : cases) {
    TakeGame();
    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(TakeGame(), c.game) << c.name;
  }
  // Three entries for four damage calls: value 9 is the player's magicka and is never offered to
  // the control. The second entry is the NPC whose damage the control declined, so being offered
  // does not depend on being taken.
  EXPECT_EQ(damage, (std::vector<std::string>{"B03 12.5", "B04 12", "B03 12"})) << "only health damage is offered";
  EXPECT_EQ(t_killActorDepth, 0);

  // The load menu stays closed while the player is dead, and opens normally without a player.
  for (auto [dead, want] : {std::pair{true, std::vector<std::string>{}}, std::pair{false, std::vector<std::string>{"load menu"}}}) {
    // The dead flag is what the game's virtual answers for the player. Only the row with a dead
    // player holds the menu back and logs a line.
    g_deadActors[player_] = dead;
    ClearLines();
    OnKsr<void>(Offsets::ShowLoadMenu, true);
    EXPECT_EQ(TakeGame(), want);
    EXPECT_EQ(Lines(), dead ? std::vector<std::string>{"0|[ShowLoadMenuHook] Player is dead, skipping load menu."}
                            : std::vector<std::string>{});
  }
  // The flag stays set, but there is no player to ask, so the menu opens as the game wants.
  g_deadActors[player_] = true;
  engine_.SetPlayer(nullptr);
  OnKsr<void>(Offsets::ShowLoadMenu, true);
  EXPECT_EQ(TakeGame(), std::vector<std::string>{"load menu"});
}

// Three hooks and one question, whether this machine runs the actor. The AI tick always reaches
// the game but with its state byte cleared for others, the combat update is skipped for them, and
// an alarm needs a target with a process.
TEST_F(ActorBehaviourHookTest, OnlyActorsSimulatedHereRunTheirAiAndCombat) {
  Keel::Control::ActorControlEntry entry;
  int object = 0;  // stands for the puppet's Unreal object
  // The actor refers at 0x48 to a pair whose second pointer is the Unreal object. The unmarked
  // copy has no such link, which is why its sneaking byte stays as it was.
  void* link[2] = {nullptr, &object};
  FakeKsrEngine::Write<void*>(puppet_, 0x48, static_cast<void*>(link));
  // A trap: the tick runs on the KSR thread and must ask the forced-sneaking lookup below instead,
  // so any call here fails the test.
  controls_.MovementControl.OnFindEntry = [](UObject*) -> Keel::Control::ActorControlEntry* {
    ADD_FAILURE() << "the entries belong to the game thread";
    return nullptr;
  };
  // Bit 2 of the flags means sneaking, and it counts only while the entry holds flags. An object
  // it does not know gets an empty answer, which differs from a found 0: the hook then leaves the
  // actor's byte alone.
  controls_.MovementControl.OnKsrForcedSneaking = [&](UObject* o) -> Keel::Control::ByteLookup {
    if (reinterpret_cast<int*>(o) != &object) return {};
    const bool sneaking = entry.HasCharacterStateFlags != 0 && (entry.CharacterStateFlags & 2) != 0;
    return {static_cast<std::uint8_t>(sneaking ? 1 : 0), true};
  };
  void* puppetProcess = engine_.Process(puppet_);
  struct Case {
    const char* name;
    void* actor;
    std::uint16_t flags;
    bool hasFlags;
    std::uint8_t processByte, globalByte;
    std::string game;
    int sneaking, processAfter;
  };
  // The sneaking byte at 0x275 becomes 2 or 0 for a puppet with a known object and keeps 0x55
  // otherwise. The process byte at 0x272 is recomputed for a puppet if it or the global byte is
  // set: 1 and 0 give 0x42, 0 and 1 give 0x24, and two zeros leave 0.
  const Case cases[] = {
      {"a puppet sneaking as its owner", puppet_, 2, true, 0, 0, "ai tick B01 byte=0", 2, 0},
      {"a puppet standing", puppet_, 1, true, 1, 0, "ai tick B01 byte=0", 0, 0x42},
      {"a puppet whose entry holds no flags", puppet_, 2, false, 0, 1, "ai tick B01 byte=0", 0, 0x24},
      {"an unmarked copy without an object keeps its byte", copy_, 2, true, 0, 0, "ai tick B02 byte=0", 0x55, 0},
      {"the player", player_, 0, false, 0, 0, "ai tick 14 byte=7", 0x55, 0},
      {"an NPC simulated here", local_, 0, false, 0, 0, "ai tick B03 byte=7", 0x55, 0},
      {"an NPC simulated elsewhere", frozen_, 0, false, 0, 0, "ai tick B04 byte=0", 0x55, 0},
  };
  for (const Case& c : cases) {
    // The value the game left in its state. The player and the local NPC tick with 7, the others
    // with 0, and after each call it must be 7 again.
    g_aiTickState[0x130] = 7;
    entry.CharacterStateFlags = c.flags;
    entry.HasCharacterStateFlags = c.hasFlags ? 1 : 0;
    FakeKsrEngine::Write<std::uint8_t>(c.actor, 0x275, 0x55);
    FakeKsrEngine::Write<std::uint8_t>(engine_.Process(c.actor), 0x272, c.processByte);
    *aiTickGlobal_ = c.globalByte;
    OnKsr<void>(Offsets::ActorAITick, c.actor, 0.5f);
    EXPECT_EQ(TakeGame(), std::vector<std::string>{c.game}) << c.name;
    EXPECT_EQ(g_aiTickState[0x130], 7) << c.name << ": restored";
    EXPECT_EQ(FakeKsrEngine::Read<std::uint8_t>(c.actor, 0x275), c.sneaking) << c.name;
    EXPECT_EQ(FakeKsrEngine::Read<std::uint8_t>(engine_.Process(c.actor), 0x272), c.processAfter) << c.name;
  }
  (void)puppetProcess;

  // Combat AI: an NPC simulated elsewhere keeps the stored value until it becomes local.
  struct Combat {
    const char* name;
    void* actor;
    std::string game;
    std::uint32_t result;
  };
  const Combat combats[] = {
      {"the player", player_, "combat 14", 77},
      {"an NPC simulated here", local_, "combat B03", 77},
      {"an NPC simulated elsewhere", frozen_, "", 0xBC0},
      {"a puppet simulated here still does not fight", puppet_, "", 0xBC0},
      {"no actor", nullptr, "combat null", 77},
  };
  // Combat data with the actor at 0x70 and the last result at 0xBC. When the update is skipped,
  // the hook returns this stored number instead of the game's 77.
  std::uint8_t combat[0xC0] = {};
  FakeKsrEngine::Write<std::uint32_t>(combat, 0xBC, 0xBC0);
  // Removes the obvious reason for skipping the puppet: even when marked as simulated here, it
  // does not fight by local AI.
  freeze_.SetSimulatedHere(0xFF000B01, true);
  for (const Combat& c : combats) {
    FakeKsrEngine::Write<void*>(combat, 0x70, c.actor);
    EXPECT_EQ(OnKsr<std::uint32_t>(Offsets::ActorAICombatUpdate, static_cast<void*>(combat), 0.1f), c.result) << c.name;
    EXPECT_EQ(TakeGame(), c.game.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.game}) << c.name;
  }
  // The same NPC that was skipped above now runs the game's update, so the decision is made on
  // each call and not remembered.
  freeze_.SetSimulatedHere(0xFF000B04, true);
  FakeKsrEngine::Write<void*>(combat, 0x70, frozen_);
  EXPECT_EQ(OnKsr<std::uint32_t>(Offsets::ActorAICombatUpdate, static_cast<void*>(combat), 0.1f), 77u) << "now local";
  TakeGame();

  // Alarms against targets without a process are dropped.
  void* processLess = engine_.AddActor(0xFF000B05, npcBase_, nullptr, false);
  std::uint8_t crime[0x20] = {};
  // The crime names its target at 0x10. It is used when no target is passed directly, as in the
  // first alarm below.
  FakeKsrEngine::Write<void*>(crime, 0x10, processLess);
  void* nothing = nullptr;
  OnKsr<void>(Offsets::ActorInitiateAlarm, local_, static_cast<std::uint8_t*>(crime), 0, 'x', nothing);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "0|[Combat] refId=0xFF000B03 alarm against refId=0xFF000B05 dropped, the target has no process"});
  OnKsr<void>(Offsets::ActorInitiateAlarm, nothing, static_cast<std::uint8_t*>(nullptr), 0, 'x', processLess);
  // A target passed directly wins over the one in the crime: the NPC has a process, so the alarm
  // goes through although the crime still names the actor without one. With neither target the
  // call goes through as well.
  OnKsr<void>(Offsets::ActorInitiateAlarm, local_, static_cast<std::uint8_t*>(crime), 0, 'x', frozen_);
  OnKsr<void>(Offsets::ActorInitiateAlarm, local_, static_cast<std::uint8_t*>(nullptr), 0, 'x', nothing);
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"alarm B03 B04", "alarm B03 null"}));
}

// The steps depend on each other: the actor disabled first gets a process and the disabled bit,
// and enabling it afterwards needs both to show that the process is deleted.
TEST_F(ActorBehaviourHookTest, DisablingAndEnablingKeepProcessesAndHitsStartPuppetCombat) {
  // Disabling a run-time actor without a process gives it one; a placed one gets none.
  void* processLess = engine_.AddActor(0xFF000B06, npcBase_, nullptr, false);
  void* placed = engine_.AddActor(0x00000B07, npcBase_, nullptr, false);
  std::size_t before = engine_.Allocations();
  // The game's disable runs first and the process is constructed after it, with exactly one
  // allocation. The placed actor, whose id is not a run-time one, stays without a process.
  OnKsr<void>(Offsets::KsrObjectRefDisable, processLess);
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"disable B06", "construct process"}));
  EXPECT_NE(engine_.Process(processLess), nullptr);
  EXPECT_EQ(engine_.Allocations(), before + 1);
  OnKsr<void>(Offsets::KsrObjectRefDisable, placed);
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"disable B07"}));
  EXPECT_EQ(engine_.Process(placed), nullptr);
  // Enabling a disabled actor with a process deletes the process first.
  OnKsr<void>(Offsets::KsrObjectRefEnable, processLess);
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"delete process 1", "enable B06"}));
  EXPECT_EQ(engine_.Process(processLess), nullptr);
  OnKsr<void>(Offsets::KsrObjectRefEnable, local_);
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"enable B03"})) << "not disabled: the process stays";
  // A barter menu open while something is disabled refreshes the inventory.
  g_containerMenuOpen = true;
  // The byte at 0xA9 tells a barter menu from other container menus. Of the two disables only the
  // one with the byte set asks for a refresh, which gives the single call expected below.
  for (std::uint8_t barter : {0, 1}) {
    g_menuData[0xA9] = barter;
    OnKsr<void>(Offsets::KsrObjectRefDisable, local_);
  }
  EXPECT_EQ(controls_.ContainerControl.RequestInventoryRefreshCalls.load(), 1);
  TakeGame();

  // A puppet with a process that hits an NPC simulated here starts combat on a later engine tick.
  struct Hit {
    const char* name;
    void* victim;
    void* attacker;
    bool queued;
  };
  const Hit hits[] = {
      {"a puppet hits an NPC simulated here", local_, puppet_, true},
      {"an unmarked copy hits the NPC", local_, copy_, true},
      {"an NPC hits an NPC", local_, frozen_, false},
      {"a puppet hits an NPC simulated elsewhere", frozen_, puppet_, false},
      {"a puppet hits a puppet", copy_, puppet_, false},
      {"no attacker", local_, nullptr, false},
  };
  for (const Hit& h : hits) {
    OnKsr<void>(Offsets::ActorOnHitBy, h.victim, h.attacker, static_cast<void*>(nullptr));
    // The game's hit function is called at once for each row, and nothing else has happened up to
    // this point. Combat starts only in the tick that follows.
    EXPECT_EQ(TakeGame(), std::vector<std::string>{"hit by " + IdText(h.victim) + " " + IdText(h.attacker)}) << h.name;
    ClearLines();
    ksr_.Run([&] { gate_.OnKsrTick(); });
    if (h.queued) {
      EXPECT_EQ(TakeGame(), std::vector<std::string>{"start combat " + IdText(h.attacker) + " B03 100 1 0101"}) << h.name;
      EXPECT_EQ(Lines(), std::vector<std::string>{fmt::format("0|[Combat] puppet refId=0x{:08X} now in combat with refId=0xFF000B03",
                                                              FakeKsrEngine::Read<std::uint32_t>(h.attacker, 0x10))})
          << h.name;
    } else {
      EXPECT_EQ(TakeGame(), std::vector<std::string>{}) << h.name;
    }
  }
  // Already fighting the victim, or deleted before the tick: nothing starts.
  g_behaviourTargets[puppet_] = local_;
  OnKsr<void>(Offsets::ActorOnHitBy, local_, puppet_, static_cast<void*>(nullptr));
  OnKsr<void>(Offsets::ActorOnHitBy, local_, copy_, static_cast<void*>(nullptr));
  engine_.Remove(copy_);
  TakeGame();
  ksr_.Run([&] { gate_.OnKsrTick(); });
  EXPECT_EQ(TakeGame(), std::vector<std::string>{});
}

// The procedure ids come from a table by type and step. Type 1 has {3, 44, 7}, so step 1 gives 44,
// the Done procedure, and step 2 gives 7. Only Done together with a marker at 0x160 of the process
// reports the package as finished; the game's own advance runs in all rows.
TEST_F(ActorBehaviourHookTest, AFinishedPackageHandsItsPlacedMarkerOn) {
  std::int32_t ids[] = {3, 44, 7};
  (*procedureTable_)[1] = ids;
  std::uint8_t procedure[0x40] = {};
  void* process = engine_.Process(local_);
  int marker = 0;
  struct Case {
    const char* name;
    std::int32_t type, step;
    bool hasProcedure, hasMarker;
    int added;
  };
  // The last rows guard the table access: type 2 has no ids, and a negative step or type must not
  // be used as an index.
  const Case cases[] = {
      {"the Done procedure with a marker", 1, 1, true, true, 1},
      {"another procedure", 1, 2, true, true, 0},
      {"without a marker", 1, 1, true, false, 0},
      {"without a procedure", 1, 1, false, true, 0},
      {"a type without ids", 2, 1, true, true, 0},
      {"a negative step", 1, -1, true, true, 0},
      {"a negative type", -1, 1, true, true, 0},
  };
  for (const Case& c : cases) {
    // The counter keeps growing over the rows, so each row compares the difference.
    const int before = controls_.AiIntentExecutor.MarkInjectedPackageFinishedCalls.load();
    FakeKsrEngine::Write<std::int32_t>(procedure, 0x30, c.type);
    g_procedureOf = c.hasProcedure ? procedure : nullptr;
    g_procedureStep = c.step;
    FakeKsrEngine::Write<void*>(process, 0x160, c.hasMarker ? &marker : nullptr);
    OnKsr<void>(Offsets::AiProcedureAdvance, process, local_, 0);
    EXPECT_EQ(TakeGame(), std::vector<std::string>{"procedure"}) << c.name;
    EXPECT_EQ(controls_.AiIntentExecutor.MarkInjectedPackageFinishedCalls.load() - before, c.added) << c.name;
  }
  OnKsr<void>(Offsets::AiProcedureAdvance, static_cast<void*>(nullptr), local_, 0);
  EXPECT_EQ(TakeGame(), std::vector<std::string>{"procedure"});
}

// --- pickpocket and container menus (group 12) ---
std::uintptr_t g_menuBase = 0;
// The player and the gold form are kept in globals for the fakes that act for the game and call
// hooked functions themselves.
void* g_menuPlayer = nullptr;
std::map<void*, bool> g_sneakingUnseen;
template <typename R, typename... A>
R HookedAt(std::uint64_t offset, A... args) {
  // Like Call, but for the free functions, which have no fixture. The same rule holds: the
  // argument types form the signature.
  return reinterpret_cast<R(GAME_CALL*)(A...)>(g_menuBase + offset)(args...);
}
bool GAME_CALL GameActivate(void*, void* target, void*, bool, void*, std::int32_t) {
  Game(fmt::format("activate {} at depth {}", IdText(target), t_pickpocketResolveDepth));
  return true;
}
bool GAME_CALL GameSneakingUnseen(void* actor) { return g_sneakingUnseen[actor]; }
// The game's transfer: the merchant pays 5 gold to the player through the hooked notification.
void* g_gold = nullptr;
// Pays the gold first and records afterwards. In a barter the hook on the notification adds the
// amount to SaleGold, so the entry shows 5; otherwise an "add notify" entry comes before this one
// and SaleGold is 0.
void GAME_CALL GameContainerTransfer(void* menu, std::int32_t action, void*) {
  HookedAt<void>(Offsets::ActorAddItemNotify, static_cast<std::uint8_t*>(g_menuPlayer), static_cast<std::uint8_t*>(g_gold),
                 static_cast<void*>(nullptr), 5);
  Game(fmt::format("transfer {} running={} sale gold={}", action, t_containerMenuTransfer.Menu == menu,
                   t_containerMenuTransfer.SaleGold));
}
// Closing the menu trains sneaking and another skill through the hooked advance.
void GAME_CALL GameContainerClose() {
  // Skill 31 is sneaking; 12 is any other and shows that the hook drops the one alone.
  for (std::uint32_t skill : {31u, 12u}) HookedAt<void>(Offsets::PlayerAdvanceSkill, g_menuPlayer, skill, 0, 1.0f);
  Game("close");
}
void GAME_CALL GameAdvanceSkill(void*, std::uint32_t skill, std::int32_t, float) { Game("advance " + std::to_string(skill)); }
// Returns the owner, so a call the hook answered itself, with null, can be told from one that
// reached the game.
void* GAME_CALL GamePuppetRemove(void* owner, void*, void*, std::int32_t count, bool, bool, void*, void*, void*, bool, bool) {
  Game("remove x" + std::to_string(count));
  return owner;
}
void GAME_CALL GameAddNotify(std::uint8_t* actor, std::uint8_t*, void*, std::int32_t count) {
  Game(fmt::format("add notify {} x{}", IdText(actor), count));
}
void GAME_CALL GameNotifyWithoutAmmo(std::uint8_t* actor, std::uint8_t*, void*, std::int32_t count) {
  Game(fmt::format("notify without ammo {} x{}", IdText(actor), count));
}
void GAME_CALL GameAmmoFollowUp(void* actor, std::uint32_t code) { Game(fmt::format("ammo follow-up {} {}", IdText(actor), code)); }
bool GAME_CALL GameSecondInterfaceAnswer(void*) { return true; }

// Adds the container, pickpocket and activation targets to the behaviour fixture, using the same
// actors and the same group 12.
class ContainerMenuHookTest : public ActorBehaviourHookTest {
 protected:
  // Called from the base SetUp while the image is still open. The first three functions are called
  // by the hooks, the returned ones are hooked.
  std::vector<std::pair<std::uint64_t, const void*>> ContainerMenuFunctions() override {
    image_.Function(Offsets::IsSneakingUndetected, reinterpret_cast<const void*>(&GameSneakingUnseen));
    image_.Function(Offsets::AddItemNotifyWithoutAmmo, reinterpret_cast<const void*>(&GameNotifyWithoutAmmo));
    image_.Function(Offsets::ActorAmmoFollowUp, reinterpret_cast<const void*>(&GameAmmoFollowUp));
    return {{Offsets::NpcActivate, reinterpret_cast<const void*>(&GameActivate)},
            {Offsets::ContainerMenuTransfer, reinterpret_cast<const void*>(&GameContainerTransfer)},
            {Offsets::ContainerMenuClose, reinterpret_cast<const void*>(&GameContainerClose)},
            {Offsets::PlayerAdvanceSkill, reinterpret_cast<const void*>(&GameAdvanceSkill)},
            {Offsets::PuppetRemoveItem, reinterpret_cast<const void*>(&GamePuppetRemove)},
            {Offsets::ActorAddItemNotify, reinterpret_cast<const void*>(&GameAddNotify)}};
  }
  void SetUp() override {
    ActorBehaviourHookTest::SetUp();
    g_menuBase = image_.Base();
    // Set after the base SetUp, which creates the player. Nothing calls the fakes that use these
    // globals before this point.
    g_menuPlayer = player_;
    g_sneakingUnseen.clear();
    g_gold = engine_.AddBaseForm(0x0000000F, 0);
  }
  // A container menu's data: the container, the barter and pickpocket bytes.
  struct Menu {
    // The container is at 0x88, the barter byte at 0xA9 and the pickpocket byte at 0xAB. The
    // take-all byte at 0xAC stays 0 unless a test sets it.
    std::uint8_t bytes[0x100] = {};
    Menu(void* container, bool barter, bool pickpocket) {
      FakeKsrEngine::Write<void*>(bytes, 0x88, container);
      bytes[0xA9] = barter ? 1 : 0;
      bytes[0xAB] = pickpocket ? 1 : 0;
    }
  };
};

// Another player's copy can be activated only if it is alive, the player sneaks undetected and the
// copy has not seen the player. The refusal logs all three answers. A puppet without the copy's
// base form, an NPC and a null target are left to the game.
TEST_F(ContainerMenuHookTest, OnlyAnUnseenSneakingThiefOpensAnotherPlayersCopy) {
  void* deadCopy = engine_.AddActor(0xFF000B11, puppetBase_);
  registry_.MarkPuppet(0xFF000B11, true);
  void* puppetCopy = engine_.AddActor(0xFF000B12, puppetBase_);
  registry_.MarkPuppet(0xFF000B12, true);
  ksr_.Run([&] { gate_.OnKsrTick(); });
  g_deadActors[deadCopy] = true;
  bool seen = false;
  // One flag for all ids. It is also true in the rows for the plain puppet and the NPC, which
  // shows that it matters for copies alone.
  controls_.CombatControl.OnTryGetRefFlag = [&](std::uint32_t) { return Keel::Control::ByteLookup{seen ? std::uint8_t{1} : std::uint8_t{0}, true}; };
  struct Case {
    const char* name;
    void* target;
    bool sneaking, seen;
    bool result;
    std::string line;
  };
  const Case cases[] = {
      {"sneaking unseen", puppetCopy, true, false, true, ""},
      {"seen by the copy", puppetCopy, true, true, false,
       "0|[Pickpocket] refusing to activate copy 0xFF000B12: dead=false sneakingUndetected=true seenByTarget=true"},
      {"not sneaking", puppetCopy, false, false, false,
       "0|[Pickpocket] refusing to activate copy 0xFF000B12: dead=false sneakingUndetected=false seenByTarget=false"},
      {"a dead copy", deadCopy, true, false, false,
       "0|[Pickpocket] refusing to activate copy 0xFF000B11: dead=true sneakingUndetected=true seenByTarget=false"},
      {"a marked puppet without the copy's base is never seen", puppet_, true, true, true, ""},
      {"an NPC", local_, false, true, true, ""},
      {"nothing", nullptr, false, false, true, ""},
  };
  for (const Case& c : cases) {
    g_sneakingUnseen[player_] = c.sneaking;
    seen = c.seen;
    ClearLines();
    void* none = nullptr;
    bool result = false;
    // When the hook refuses, it returns false itself and the game's function is not called. When
    // it allows the call, the pickpocket depth is 1 while the game's function runs.
    ksr_.Run([&] { result = Call<bool>(Offsets::NpcActivate, none, c.target, player_, false, none, 0); });
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(Lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(TakeGame(), c.result ? std::vector<std::string>{"activate " + IdText(c.target) + " at depth 1"}
                                   : std::vector<std::string>{})
        << c.name;
  }
}

// Covers three hooks that share the mark of the running menu transfer: removing an item,
// transferring, and the add notification. The last part is about ammunition, which does not depend
// on a menu.
TEST_F(ContainerMenuHookTest, PickpocketingAPuppetAsksTheServerAndBarterGoldIsCounted) {
  Menu pickpocket(puppet_, false, true), looting(puppet_, false, false), barter(local_, true, false);
  void* ring = engine_.AddBaseForm(0x6E01, 0);
  struct Case {
    const char* name;
    Menu* menu;
    void* owner;
    std::int32_t count;
    std::vector<std::string> game;
    std::vector<std::string> lines;
  };
  // Removal is turned into a request only if a pickpocket transfer is running, the owner is a
  // puppet and the count is above 0. The four other rows each miss one of these and reach the
  // game.
  const Case cases[] = {
      {"three items from a puppet", &pickpocket, puppet_, 3, {},
       {"0|[Pickpocket] asking the server for 3 of form 0x00006E01 from ref 0xFF000B01"}},
      {"outside a pickpocket menu", &looting, puppet_, 3, {"remove x3"}, {}},
      {"from an NPC", &pickpocket, local_, 3, {"remove x3"}, {}},
      {"nothing to take", &pickpocket, puppet_, 0, {"remove x0"}, {}},
      {"no menu transfer", nullptr, puppet_, 3, {"remove x3"}, {}},
  };
  for (const Case& c : cases) {
    ClearLines();
    void* result = g_menuData;  // overwritten by the call
    ksr_.Run([&] {
      // The mark is set, used and cleared inside one call on the KSR thread, because that is where
      // the hook reads it. Left set, it would influence the next row.
      t_containerMenuTransfer = {c.menu != nullptr ? c.menu->bytes : nullptr, 0, 0};
      void* none = nullptr;
      result = Call<void*>(Offsets::PuppetRemoveItem, c.owner, ring, none, c.count, false, false, none, none, none, false, false);
      t_containerMenuTransfer = {};
    });
    EXPECT_EQ(TakeGame(), c.game) << c.name;
    EXPECT_EQ(Lines(), c.lines) << c.name;
    // A request to the server yields null, since nothing has been removed yet; a real removal
    // yields the game's answer.
    EXPECT_EQ(result, c.game.empty() ? nullptr : c.owner) << c.name;
  }

  // The merchant's gold to the player during a barter transfer is counted, not added; the transfer
  // mark lasts for the game's transfer only.
  void* none = nullptr;
  // The merchant's 5 gold do not reach the game's add function, so there is no "add notify" entry.
  // They appear as the sale's gold, and the entry also confirms that the mark named this menu
  // during the transfer.
  ksr_.Run([&] { Call<void>(Offsets::ContainerMenuTransfer, static_cast<void*>(barter.bytes), 32, none); });
  EXPECT_EQ(TakeGame(), std::vector<std::string>{"transfer 32 running=true sale gold=5"});
  // A dead actor's contents are the server's: its take-all is asked of the server and then closes
  // the menu, its put-all is refused; neither runs the game's transfer.
  g_deadActors[local_] = true;
  Menu corpse(local_, false, false);
  for (const bool takesAll : {true, false}) {
    corpse.bytes[0xAC] = takesAll ? 1 : 0;
    ClearLines();
    // With take-all set, the closing trains both skills: no menu counts as open in the lookup
    // here, so the sneaking rule for puppets does not apply. The put-all pass leaves no entry at
    // all, only a line.
    ksr_.Run([&] { Call<void>(Offsets::ContainerMenuTransfer, static_cast<void*>(corpse.bytes), 32, none); });
    // The menu close after a take-all is the game's own (through its hook).
    EXPECT_EQ(TakeGame(), takesAll ? (std::vector<std::string>{"advance 31", "advance 12", "close"}) : std::vector<std::string>{});
    EXPECT_EQ(Lines(), takesAll ? std::vector<std::string>{}
                                : std::vector<std::string>{"0|[Item] refusing to put everything into server container ref 0xFF000B03"});
  }
  g_deadActors[local_] = false;
  // The same payment outside a barter menu: the gold is added in the usual way and SaleGold stays
  // 0. Afterwards the mark must be empty again.
  ksr_.Run([&] { Call<void>(Offsets::ContainerMenuTransfer, static_cast<void*>(looting.bytes), 4, none); });
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"add notify 14 x5", "transfer 4 running=true sale gold=0"}));
  EXPECT_EQ(t_containerMenuTransfer.Menu, nullptr);
  ksr_.Run([&] {
    Call<void>(Offsets::ActorAddItemNotify, static_cast<std::uint8_t*>(player_), static_cast<std::uint8_t*>(g_gold), none, 7);
  });
  EXPECT_EQ(TakeGame(), std::vector<std::string>{"add notify 14 x7"}) << "gold outside a barter is added";

  // Ammunition for an actor without a process skips the game's ammunition update.
  void* arrows = engine_.AddBaseForm(0x6E02, 34);
  void* processLess = engine_.AddActor(0xFF000B13, npcBase_, nullptr, false);
  // A function table with a single entry. The actor's second interface at 0x38 points to it, so a
  // call to that interface's first virtual answers true.
  void* second[] = {reinterpret_cast<void*>(&GameSecondInterfaceAnswer)};
  FakeKsrEngine::Write<void*>(processLess, 0x38, static_cast<void*>(second));
  ClearLines();
  // The actor without a process gets the notification variant without ammunition, followed by the
  // follow-up call with code 11, and a line is logged. The other actor has a process and takes the
  // game's normal path.
  for (void* actor : {processLess, local_}) {
    ksr_.Run([&] {
      Call<void>(Offsets::ActorAddItemNotify, static_cast<std::uint8_t*>(actor), static_cast<std::uint8_t*>(arrows), none, 20);
    });
  }
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"notify without ammo B13 x20", "ammo follow-up B13 11", "add notify B03 x20"}));
  EXPECT_EQ(Lines(), std::vector<std::string>{fmt::format("0|[CharacterHooks] Skipped ammo-count update for process-less actor 0x{:X}",
                                                          reinterpret_cast<std::uintptr_t>(processLess))});
}

// Closing the menu of a puppet or a copy must not advance sneaking, while other skills still
// advance. The closing hook has to look at the open menu's container before the game closes it,
// and the skill hook acts on that only while the closing runs.
TEST_F(ContainerMenuHookTest, ClosingAPuppetsMenuNeverTrainsSneaking) {
  Menu puppetMenu(puppet_, false, true), copyMenu(copy_, false, false), npcMenu(local_, false, false);
  g_containerMenuOpen = true;
  struct Case {
    const char* name;
    Menu* menu;
    std::vector<std::string> game;
  };
  const Case cases[] = {
      {"a puppet's menu", &puppetMenu, {"advance 12", "close"}},
      {"an unmarked copy's menu", &copyMenu, {"advance 12", "close"}},
      {"an NPC's menu", &npcMenu, {"advance 31", "advance 12", "close"}},
      {"no open menu", nullptr, {"advance 31", "advance 12", "close"}},
  };
  for (const Case& c : cases) {
    g_containerMenuOpen = c.menu != nullptr;
    // Copies the row's menu into the record that the menu lookup returns. In the row without a
    // menu the lookup answers null, and old bytes in the record are not looked at.
    if (c.menu != nullptr) std::memcpy(g_menuData, c.menu->bytes, sizeof g_menuData);
    ksr_.Run([&] { Call<void>(Offsets::ContainerMenuClose); });
    EXPECT_EQ(TakeGame(), c.game) << c.name;
  }
  // Outside a closing menu the sneak skill advances as the game decides.
  ksr_.Run([&] { Call<void>(Offsets::PlayerAdvanceSkill, player_, 31u, 0, 1.0f); });
  EXPECT_EQ(TakeGame(), std::vector<std::string>{"advance 31"});
}

}  // namespace
