// The older engine's hook groups on the fake image and the fake older engine: each group built by
// its builder, installed with InstallHooks and reached by calling the hooked game function on the
// KSR thread, with one table of pass / skip / replace decisions per group.
#include <Windows.h>

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/game/GameOffsets.h"
#include "client/engine/hooks/HookGroups.h"
#include "client/engine/hooks/groups/CharacterCreationHooks.h"
#include "client/engine/ue/UeJobQueue.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace {

using namespace Keel::Hooks;
using hly::test::FakeKsrEngine;
using hly::test::GameImageBuilder;
namespace Offsets = Keel::Game::Offsets;

// What the game's own functions did, in order.
std::mutex g_gameLock;
std::vector<std::string> g_game;
void Game(std::string what) {
  std::lock_guard lock(g_gameLock);
  g_game.push_back(std::move(what));
}

// Runs calls of the image's functions on the older engine's thread.
class KsrCalls {
 public:
  template <typename F>
  void Run(F fn) {
    job_ = std::function<void()>(std::move(fn));
    thread_.RunFrames(1);
    job_ = nullptr;
  }

 private:
  static void GAME_CALL Frame(std::uintptr_t self, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
    reinterpret_cast<KsrCalls*>(self)->job_();
  }
  std::function<void()> job_;
  hly::test::KsrThread thread_{reinterpret_cast<const void*>(&Frame), {reinterpret_cast<std::uintptr_t>(this), 0, 0, 0}};
};

class ActorHookGroupTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    {
      std::lock_guard lock(g_gameLock);
      g_game.clear();
    }
    context_.Controls = controls_.Set();
    engine_.Install();
  }
  void TearDown() override {
    group_.reset();
    EXPECT_EQ(image_.VerifyRestored(), std::vector<std::uint64_t>{});
    Keel::Core::UeJobQueue::Instance().RunPending();
    ClientFixture::TearDown();
  }
  // Places the game functions, seals the image, builds group `number` and installs it.
  void Install(std::size_t number, const std::vector<std::pair<std::uint64_t, const void*>>& functions) {
    for (const auto& [offset, fn] : functions) image_.Function(offset, fn);
    image_.Seal();
    Keel::Core::RecordGameModule();
    group_.emplace(BuildHookGroup(number, context_));
    ClearLines();
    InstallHooks(*group_);
    EXPECT_EQ(Lines(), std::vector<std::string>{}) << "every target relocates";
  }
  template <typename R, typename... A>
  R Call(std::uint64_t offset, A... args) {
    return image_.At<R GAME_CALL(A...)>(offset)(args...);
  }
  std::vector<std::string> TakeGame() {
    std::lock_guard lock(g_gameLock);
    return std::exchange(g_game, {});
  }

  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine_{image_};
  hly::test::FakeControls controls_;
  HookContext context_;
  std::optional<HookGroup> group_;
  KsrCalls ksr_;
};

// --- character creation (group 5) ---
constexpr std::size_t kAttributes = 0x100, kSkills = 0x1B8, kClass = 0x1D0;
std::array<std::uint8_t, 8> g_calcAttributes{};
std::uint8_t g_calcSkill = 0;
std::uint32_t g_openMenu = 0;  // the menu type the fake shows as open, 0 for none
std::uintptr_t g_creationBase = 0;

void GAME_CALL GameAutocalc(void* npc, bool recalculate) {
  Game(recalculate ? "autocalc" : "autocalc without recalculation");
  if (!recalculate) return;
  std::memcpy(static_cast<std::uint8_t*>(npc) + kAttributes, g_calcAttributes.data(), 8);
  std::memset(static_cast<std::uint8_t*>(npc) + kSkills, g_calcSkill, 21);
}
void GAME_CALL GameShowRaceSex() {
  Game("show race");
  g_openMenu = 1036;
}
void GAME_CALL GameShowClass(void* argument) {
  Game(argument != nullptr ? "show class" : "show class without argument");
  g_openMenu = 1030;
}
void* GAME_CALL GameFindOpenMenu(std::uint32_t type) { return type == g_openMenu && type != 0 ? &g_openMenu : nullptr; }
void* g_player = nullptr;
// The game's accept recalculates (through the hooked function) and resets the player's progress.
void AcceptAndReset(const char* what) {
  Game(what);
  auto* autocalc = reinterpret_cast<void(GAME_CALL*)(void*, bool)>(g_creationBase + Offsets::NpcAutocalcStats);
  autocalc(FakeKsrEngine::Read<void*>(g_player, FakeKsrEngine::kRefBaseForm), true);
  FakeKsrEngine::Write<std::uint32_t>(g_player, 0x36C, 0);
  std::memset(static_cast<std::uint8_t*>(g_player) + 0x3C4, 0, 89);
}
void GAME_CALL GameAcceptRaceSex() { AcceptAndReset("accept race"); }
void GAME_CALL GameAcceptClass() { AcceptAndReset("accept class"); }
void GAME_CALL GameAcceptBirthSign() { Game("accept birth sign"); }
void GAME_CALL GameAfterProgressRestored(void* player) { Game(player == g_player ? "progress restored" : "?"); }

// Twenty-one skills of one value, as the log lists them.
std::string Repeat(int value) {
  std::string s = std::to_string(value);
  for (int i = 1; i < 21; ++i) s += " " + std::to_string(value);
  return s;
}

class CharacterCreationTest : public ActorHookGroupTest {
 protected:
  void SetUp() override {
    ActorHookGroupTest::SetUp();
    ResetCharacterCreationSessionForTesting();
    g_openMenu = 0;
    image_.Global<std::uint32_t>(Offsets::UnprotectedClassFormId, 0x0000C1A5);
    image_.Function(Offsets::FindOpenMenu, reinterpret_cast<const void*>(&GameFindOpenMenu));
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
    FakeKsrEngine::Write<std::uint32_t>(g_player, 0x36C, 0x1234);
    std::memset(static_cast<std::uint8_t*>(g_player) + 0x3C4, 0x5A, 89);
  }
  void SetAttributes(std::array<std::uint8_t, 8> values, std::uint8_t skill) {
    std::memcpy(static_cast<std::uint8_t*>(npc_) + kAttributes, values.data(), 8);
    std::memset(static_cast<std::uint8_t*>(npc_) + kSkills, skill, 21);
  }
  std::array<std::uint8_t, 8> Attributes() const {
    std::array<std::uint8_t, 8> out;
    std::memcpy(out.data(), static_cast<std::uint8_t*>(npc_) + kAttributes, 8);
    return out;
  }
  void* classForm_ = nullptr;
  void* npc_ = nullptr;
};

TEST(CharacterCreation, CombiningKeepsTrainedValues) {
  struct Case {
    std::uint8_t start, open, now, expected;
  };
  for (const Case& c : {Case{40, 40, 50, 50}, Case{95, 40, 50, 100}, Case{120, 40, 50, 120}, Case{5, 40, 30, 0},
                        Case{250, 10, 5, 245}, Case{100, 50, 60, 100}, Case{60, 10, 255, 100}}) {
    EXPECT_EQ(CombineStat(c.start, c.open, c.now), c.expected) << int(c.start) << " " << int(c.open) << " " << int(c.now);
  }
}

TEST_F(CharacterCreationTest, AMenuVisitKeepsTrainedValuesAndAcceptingKeepsProgress) {
  SetAttributes({40, 95, 120, 5, 60, 60, 60, 60}, 70);
  g_calcAttributes = {40, 40, 40, 40, 50, 50, 50, 50};
  g_calcSkill = 30;
  ksr_.Run([&] { Call<void>(Offsets::ShowRaceSexMenu); });
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"autocalc", "show race"}));
  EXPECT_EQ(Attributes(), (std::array<std::uint8_t, 8>{40, 95, 120, 5, 60, 60, 60, 60})) << "opening changes nothing";

  // The race in the menu changes: every recalculation is the trained value plus the change.
  g_calcAttributes = {50, 50, 50, 30, 50, 50, 50, 50};
  g_calcSkill = 31;
  ksr_.Run([&] { Call<void>(Offsets::NpcAutocalcStats, npc_, true); });
  EXPECT_EQ(Attributes(), (std::array<std::uint8_t, 8>{50, 100, 120, 0, 60, 60, 60, 60}));
  EXPECT_EQ(static_cast<std::uint8_t*>(npc_)[kSkills + 20], 71);

  // Other forms and non-recalculating calls pass untouched.
  void* other = engine_.AddBaseForm(0x8, FakeKsrEngine::kTypeNpc);
  ksr_.Run([&] {
    Call<void>(Offsets::NpcAutocalcStats, other, true);
    Call<void>(Offsets::NpcAutocalcStats, npc_, false);
  });
  EXPECT_EQ(static_cast<std::uint8_t*>(other)[kAttributes + 1], 50);
  EXPECT_EQ(Attributes(), (std::array<std::uint8_t, 8>{50, 100, 120, 0, 60, 60, 60, 60}));
  TakeGame();

  ClearLines();
  ksr_.Run([&] { Call<void>(Offsets::AcceptRaceSexMenu); });
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"accept race", "autocalc", "progress restored"}));
  EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(g_player, 0x36C), 0x1234u);
  EXPECT_EQ(static_cast<std::uint8_t*>(g_player)[0x41C], 0x5A);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[CharacterCreation] Race accepted. Base attributes [40 95 120 5 60 60 60 60] -> "
                         "[50 100 120 0 60 60 60 60], start values before [40 40 40 40 50 50 50 50]",
                         "0|[CharacterCreation] Race accepted. Base skills [" + Repeat(70) + "] -> [" + Repeat(71) +
                             "], start values before [" + Repeat(30) + "]"}));
  EXPECT_EQ(controls_.CharacterIdentityControl.MarkIdentityChangedCalls.load(), 1);
  EXPECT_EQ(controls_.AppearanceControl.SetAppearanceChangedCalls.load(), 0) << "set by a game-thread job";
  Keel::Core::UeJobQueue::Instance().RunPending();
  EXPECT_EQ(controls_.AppearanceControl.SetAppearanceChangedCalls.load(), 1);

  // The menu closed: a recalculation now ends the session and stands.
  g_openMenu = 0;
  ClearLines();
  ksr_.Run([&] { Call<void>(Offsets::NpcAutocalcStats, npc_, true); });
  EXPECT_EQ(Attributes()[1], 50);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[CharacterCreation] Player stats reset outside the race and class menus, session ended"}));
}

// Decisions without a session: the game's own behaviour, no lines.
TEST_F(CharacterCreationTest, WithoutASessionTheGameRunsAlone) {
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
    ResetCharacterCreationSessionForTesting();
    FakeKsrEngine::Write<void*>(npc_, kClass, c.noClass ? nullptr : classForm_);
    *image_.At<std::uint32_t>(Offsets::UnprotectedClassFormId) = c.unprotectedClass ? 0x0000C1A1 : 0x0000C1A5;
    SetAttributes({40, 40, 40, 40, 40, 40, 40, 40}, 40);
    g_calcAttributes = {10, 10, 10, 10, 10, 10, 10, 10};
    FakeKsrEngine::Write<std::uint32_t>(g_player, 0x36C, 0x1234);
    ClearLines();
    TakeGame();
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
