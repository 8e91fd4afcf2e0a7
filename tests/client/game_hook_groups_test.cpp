// Hook groups on the fake image: each group built by its builder, installed, and reached by calling
// the hooked game function from the thread the game would call it on. One table of pass / skip /
// replace decisions per group; the game's own answer where the detour passes the call on.
#include <Windows.h>

#include <gtest/gtest.h>

#include <Unreal/FString.hpp>
#include <Unreal/NameTypes.hpp>
#include <Unreal/UObject.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/core/ProcessTraceLog.h"
#include "client/engine/detours/HookThreadState.h"
#include "client/engine/detours/MenuFreeze.h"
#include "client/hooks/ConsoleCapture.h"
#include "client/hooks/DialogueTextHooks.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/ScriptGuard.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/FakeConsole.h"
#include "tests/support/game/GameImageBuilder.h"

namespace game_hook_groups_test {

namespace ue = hly::standin::ue;
using namespace Keel::Hooks;
using hly::test::GameImageBuilder;
using RC::Unreal::FName;

// What the game's own functions were asked to do, in order.
std::mutex g_gameLock;
std::vector<std::string> g_game;
void Game(std::string what) {
  std::lock_guard lock(g_gameLock);
  g_game.push_back(std::move(what));
}

// Runs `fn` on a thread of its own (the older engine's or the render thread) and waits for it.
template <typename F>
auto OnThread(F fn) {
  using R = decltype(fn());
  // A void result cannot be stored in an optional, so that case gets its own branch.
  if constexpr (std::is_void_v<R>) {
    std::thread(fn).join();
  } else {
    // The optional spares R a default constructor. The join comes before the read, so the result
    // is complete and visible to the caller. An exception leaving fn would end the process, as
    // with any std::thread.
    std::optional<R> result;
    std::thread([&] { result = fn(); }).join();
    return *result;
  }
}

class GameHookGroupTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    std::lock_guard lock(g_gameLock);
    g_game.clear();
    context_.Controls = controls_.Set();
  }
  void TearDown() override {
    // Destroying the group takes its hooks out, and only then can the image be compared with its
    // sealed state. VerifyRestored lists the offsets whose bytes still differ, so an empty list
    // means every patch was undone. The image has to outlive both steps.
    group_.reset();
    if (image_) {
      EXPECT_EQ(image_->VerifyRestored(), std::vector<std::uint64_t>{});
    }
    image_.reset();
    ClientFixture::TearDown();
  }
  // Places the game functions, seals the image, builds group `number` and installs it.
  void Place(const std::vector<std::pair<std::uint64_t, const void*>>& functions) {
    // Placing is kept apart from installing because some tests build their hooks themselves. The
    // functions go in before Seal, the module is recorded after it, and the lines logged on the
    // way are dropped.
    image_.emplace(GameImageBuilder::DefaultPlacement());
    for (const auto& [offset, fn] : functions) image_->Function(offset, fn);
    image_->Seal();
    Keel::Core::RecordGameModule();
    ClearLines();
  }
  void Install(std::size_t number, const std::vector<std::pair<std::uint64_t, const void*>>& functions) {
    Place(functions);
    group_.emplace(BuildHookGroup(number, context_));
    // Drops what building the group logged, so the check below sees the installation alone.
    ClearLines();
    InstallHooks(*group_);
    EXPECT_EQ(Lines(), std::vector<std::string>{}) << "every target relocates";
  }
  template <typename R, typename... A>
  R Call(std::uint64_t offset, A... args) {
    return image_->At<R GAME_CALL(A...)>(offset)(args...);
  }
  std::vector<std::string> TakeGame() {
    std::lock_guard lock(g_gameLock);
    // Hands the list over and leaves it empty, so each check covers just the calls made since the
    // previous one.
    return std::exchange(g_game, {});
  }

  hly::test::FakeControls controls_;
  HookContext context_;
  std::optional<GameImageBuilder> image_;
  std::optional<HookGroup> group_;
};

// --- fast travel (group 2) ---
constexpr std::uint64_t kFastTravelExecute = 0x65F60E0, kAdvanceGameClock = 0x672B160;
std::uintptr_t g_base = 0;
void GAME_CALL GameAdvanceClock(void*, void*, void*, void*) { Game("advance"); }
// Advances the clock twice from inside the travel, once on the travelling thread and once on
// another. Returning the first argument lets the test see that arguments and result pass through
// the detour.
void* GAME_CALL GameFastTravel(void* a, void*, void*, void*) {
  Game("travel");
  using Advance = void GAME_CALL(void*, void*, void*, void*);
  // Goes through the image address so that the clock detour is hit; calling GameAdvanceClock
  // directly would bypass it.
  auto* advance = reinterpret_cast<Advance*>(g_base + kAdvanceGameClock);
  advance(nullptr, nullptr, nullptr, nullptr);              // the travel's own clock step: dropped
  std::thread([&] { advance(a, a, a, a); }).join();        // another thread's step meanwhile: runs
  return a;
}

// The suppression belongs to the thread that travels. Of the two clock steps inside the travel one
// reaches the game, hence a single "advance" after "travel", and a step made once the travel is
// over runs as usual.
TEST_F(GameHookGroupTest, FastTravelKeepsTheClockOnItsOwnThreadOnly) {
  Install(2, {{kFastTravelExecute, reinterpret_cast<const void*>(&GameFastTravel)},
              {kAdvanceGameClock, reinterpret_cast<const void*>(&GameAdvanceClock)}});
  g_base = image_->Base();
  int marker = 0;
  EXPECT_EQ(OnThread([&] { return Call<void*>(kFastTravelExecute, &marker, &marker, &marker, &marker); }), &marker);
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"travel", "advance"}));
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[FastTravel] travel executed, time advance suppressed"});
  OnThread([&] { Call<void>(kAdvanceGameClock, &marker, &marker, &marker, &marker); });
  EXPECT_EQ(TakeGame(), std::vector<std::string>{"advance"});
  EXPECT_EQ(t_timeAdvanceSuppressDepth, 0);
}

// --- generic menu (group 4) ---
constexpr std::uint64_t kShowGenericMenu = 0x6568990;
// Answers 7 so that a passed-on call can be told from a dropped one, for which the detour returns
// 0.
std::uint64_t GAME_CALL GameShowMenu(const char* file, void*, void*, void*) {
  Game(file == nullptr ? "<null>" : file);
  return 7;
}

// The file name decides. "skill_perk.xml" is dropped at any tested depth without a line,
// "quest_added.xml" is dropped with a line once the depth is above 0, and a null name goes to the
// game. The comparison respects case: "Quest_Added.xml" is shown even at depth 1.
TEST_F(GameHookGroupTest, GenericMenuDropsSkillPerkAlwaysAndQuestPopupsWhileSuppressed) {
  Install(4, {{kShowGenericMenu, reinterpret_cast<const void*>(&GameShowMenu)}});
  struct Case {
    int depth;
    const char* file;
    std::uint64_t result;
    bool shown;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0, "quest_added.xml", 7, true, {}},
      {0, "skill_perk.xml", 0, false, {}},
      {0, "inventory.xml", 7, true, {}},
      {0, nullptr, 7, true, {}},
      {1, "quest_added.xml", 0, false, {"0|[GenericMenu] Suppressed the quest popup menu."}},
      {1, "skill_perk.xml", 0, false, {}},
      {2, "quest_added.xml", 0, false, {"0|[GenericMenu] Suppressed the quest popup menu."}},
      {1, "Quest_Added.xml", 7, true, {}},
  };
  for (const auto& c : cases) {
    ClearLines();
    const std::uint64_t result = OnThread([&] {
      // Begin and End count a nesting depth on the calling thread, so they have to run on the same
      // thread as the menu call and in equal numbers.
      for (int i = 0; i < c.depth; ++i) BeginQuestPopupSuppression(0);
      const auto r = Call<std::uint64_t>(kShowGenericMenu, c.file, nullptr, nullptr, nullptr);
      for (int i = 0; i < c.depth; ++i) EndQuestPopupSuppression(0);
      return r;
    });
    const std::string name = c.file == nullptr ? "<null>" : c.file;
    EXPECT_EQ(result, c.result) << name << " at depth " << c.depth;
    EXPECT_EQ(TakeGame(), c.shown ? std::vector<std::string>{name} : std::vector<std::string>{}) << name;
    EXPECT_EQ(Lines(), c.lines) << name;
  }
  // another thread's suppression does not reach this one
  BeginQuestPopupSuppression(0);
  EXPECT_EQ(OnThread([&] { return Call<std::uint64_t>(kShowGenericMenu, "quest_added.xml", nullptr, nullptr, nullptr); }),
            7u);
  EndQuestPopupSuppression(0);
}

// --- quest stage (group 3) ---
constexpr std::uint64_t kGetStageItemLogText = 0x66E8AB0;
const char* GAME_CALL GameStageText(void*, void*) { return "game text"; }

// The detour asks the quest control first and falls back to the game's text when the control
// returns null. Three items are tried but the control counts two calls, because a null item goes
// straight to the game.
TEST_F(GameHookGroupTest, QuestStageTextComesFromTheQuestControlWhenItHasOne) {
  Install(3, {{kGetStageItemLogText, reinterpret_cast<const void*>(&GameStageText)}});
  int known = 0, unknown = 0;
  controls_.QuestControl.OnGetStageLogText = [&](void* item) -> const char* {
    return item == &known ? "shared text" : nullptr;
  };
  struct Case {
    void* item;
    std::string text;
  };
  const Case cases[] = {{&known, "shared text"}, {&unknown, "game text"}, {nullptr, "game text"}};
  for (const auto& c : cases) {
    EXPECT_EQ(OnThread([&] { return std::string(Call<const char*>(kGetStageItemLogText, c.item, nullptr)); }), c.text);
  }
  EXPECT_EQ(controls_.QuestControl.GetStageLogTextCalls.load(), 2) << "a null stage item is not asked about";
}

// --- culture (group 23) ---
constexpr std::uint64_t kSetCurrentCulture = 0xE3A6F0;
bool g_cultureAccepted = true;
// The test sets the answer through a global, since a plain function cannot capture the case.
bool GAME_CALL GameSetCulture(void*, const RC::Unreal::FString*, void*, void*) { return g_cultureAccepted; }

// The detour passes the game's answer back unchanged and tells the control about the culture only
// when that answer was true. A refused "de-DE" and an accepted null name are not reported, while
// an accepted empty string is reported as an empty name.
TEST_F(GameHookGroupTest, OnlyACultureTheEngineAcceptsReachesTheCultureControl) {
  Install(23, {{kSetCurrentCulture, reinterpret_cast<const void*>(&GameSetCulture)}});
  std::vector<hly::WString> applied;
  controls_.CultureControl.OnApplyCulture = [&](const hly::WString& name) { applied.push_back(name); };
  const RC::Unreal::FString german(STR("de-DE")), empty;
  struct Case {
    bool accepted;
    const RC::Unreal::FString* name;
    std::vector<hly::WString> applied;
  };
  const Case cases[] = {{false, &german, {}}, {true, &german, {STR("de-DE")}}, {true, nullptr, {}}, {true, &empty, {STR("")}}};
  for (const auto& c : cases) {
    applied.clear();
    g_cultureAccepted = c.accepted;
    EXPECT_EQ(Call<bool>(kSetCurrentCulture, nullptr, c.name, nullptr, nullptr), c.accepted);
    EXPECT_EQ(applied, c.applied);
  }
}

// --- menu freeze (group 17) ---
constexpr std::uint64_t kFreeze = 0x4958780, kUnfreeze = 0x4975A70, kIsMenuMode = 0x65699B0, kGameUpdate = 0x65D3940,
                        kMenuWorldPause = 0x478F8E0, kSetupView = 0x42E63A0, kPairedObjectFactory = 0x475CB10,
                        kSceneCapture = 0x22E9BE0, kScreenshot = 0x4924EF0, kSetImage = 0x492B580;
std::uintptr_t g_menuBase = 0;
// A null reason is recorded as "freeze " with nothing after the blank, which the last step of the
// table below expects.
void GAME_CALL GameFreeze(void*, const FName* reason, bool) { Game("freeze " + (reason ? hly::U8(reason->ToString()) : "")); }
void GAME_CALL GameUnfreeze(void*, const FName* reason, bool) {
  Game("unfreeze " + (reason ? hly::U8(reason->ToString()) : ""));
}
// Always claims an open menu, so an answer of "closed" can only have come from the detour.
bool GAME_CALL GameIsMenuMode() { return true; }
void GAME_CALL GameUpdateFn(void*) {
  // the world update asks whether a menu is open, on its own thread
  using IsMenu = bool GAME_CALL();
  Game(std::string("update sees menu ") + (reinterpret_cast<IsMenu*>(g_menuBase + kIsMenuMode)() ? "open" : "closed"));
}
void GAME_CALL GamePause(void*) { Game("pause"); }
double g_seenLocation[3];
void GAME_CALL GameSetupView(void*, void*, void* view) {
  // A null view leaves the last seen location untouched.
  if (view != nullptr) std::memcpy(g_seenLocation, static_cast<std::uint8_t*>(view) + 0xB30, sizeof g_seenLocation);
  Game("setup view");
}
void* GAME_CALL GamePaired(void*, void* reference, void*) {
  Game("paired");
  return reference;
}
void GAME_CALL GameCapture(void*, void*, void*, void*) { Game("capture"); }
void GAME_CALL GameScreenshot(void*, void*, void*, void*) { Game("screenshot"); }
void GAME_CALL GameSetImage(void*, void*) { Game("set image"); }

// One slot for a texture pointer. TargetTexture returns the slot's address and NoTargetTexture
// returns null, so the two stand for a render target with and without a texture.
void* g_textureRef[1];
void** GAME_CALL TargetTexture(void*) { return g_textureRef; }
void** GAME_CALL NoTargetTexture(void*) { return nullptr; }

// Installs the menu-freeze group once with all its targets and lets a test steer the detours
// through two booleans. The control callbacks read them at call time, so a change takes effect at
// the next hooked call.
class MenuFreezeGroupTest : public GameHookGroupTest {
 protected:
  void SetUp() override {
    GameHookGroupTest::SetUp();
    // The record of bypassed freezes outlives a hook group. A test may end with a freeze it never
    // undid, so the record is cleared both before and after each test; a leftover would swallow
    // the next test's first matching unfreeze.
    ClearStaleBypassedFreezes();
    controls_.GameFlowControl.OnIsInGameplay = [this] { return inGameplay_; };
    controls_.GameFlowControl.OnIsLoading = [this] { return loading_; };
    Install(17, {{kFreeze, reinterpret_cast<const void*>(&GameFreeze)},
                 {kUnfreeze, reinterpret_cast<const void*>(&GameUnfreeze)},
                 {kIsMenuMode, reinterpret_cast<const void*>(&GameIsMenuMode)},
                 {kGameUpdate, reinterpret_cast<const void*>(&GameUpdateFn)},
                 {kMenuWorldPause, reinterpret_cast<const void*>(&GamePause)},
                 {kSetupView, reinterpret_cast<const void*>(&GameSetupView)},
                 {kPairedObjectFactory, reinterpret_cast<const void*>(&GamePaired)},
                 {kSceneCapture, reinterpret_cast<const void*>(&GameCapture)},
                 {kScreenshot, reinterpret_cast<const void*>(&GameScreenshot)},
                 {kSetImage, reinterpret_cast<const void*>(&GameSetImage)}});
    // Needed by GameUpdateFn, which looks up the menu query by address, so it is set before a test
    // can call the update.
    g_menuBase = image_->Base();
  }
  void TearDown() override {
    ClearStaleBypassedFreezes();
    GameHookGroupTest::TearDown();
  }
  bool inGameplay_ = true;
  bool loading_ = false;
};

// Walks one sequence in which the state carries over from step to step. A freeze is swallowed only
// for the menu-state reason, in gameplay and with no load running; each swallowed freeze then
// swallows one later unfreeze of that reason.
TEST_F(MenuFreezeGroupTest, TheMenuStateFreezeIsKeptFromTheGameDuringGameplay) {
  const FName menu(STR("MenuStateHandler::UpdateMenuState"), RC::Unreal::FNAME_Add), other(STR("PhotoMode"), RC::Unreal::FNAME_Add);
  struct Step {
    std::uint64_t function;
    const FName* reason;
    bool inGameplay, loading;
    std::vector<std::string> game;
  };
  // The fourth step is the one bypass. The menu-state unfreeze that follows is withheld even
  // though gameplay is off by then, so the game never sees an unfreeze whose freeze it was not
  // given. The next one finds no bypass left and passes.
  const Step steps[] = {
      {kFreeze, &menu, true, true, {"freeze MenuStateHandler::UpdateMenuState"}},   // loading
      {kFreeze, &menu, false, false, {"freeze MenuStateHandler::UpdateMenuState"}}, // outside gameplay
      {kFreeze, &other, true, false, {"freeze PhotoMode"}},
      {kFreeze, &menu, true, false, {}},
      {kUnfreeze, &other, true, false, {"unfreeze PhotoMode"}},
      {kUnfreeze, &menu, false, false, {}},  // swallowed whatever the state is now
      {kUnfreeze, &menu, true, false, {"unfreeze MenuStateHandler::UpdateMenuState"}},
      {kFreeze, nullptr, true, false, {"freeze "}},
  };
  for (const auto& s : steps) {
    inGameplay_ = s.inGameplay;
    loading_ = s.loading;
    // Each step runs on a new thread, so the pairing of freeze and unfreeze cannot depend on
    // thread-local state.
    OnThread([&] { Call<void>(s.function, nullptr, s.reason, true); });
    EXPECT_EQ(TakeGame(), s.game);
  }
}

// The update asks for the menu state from within itself. It is told "closed" just for the middle
// call, when a freeze is bypassed and gameplay is on. Before the bypass, and again once gameplay
// is off, it hears the game's own "open".
TEST_F(MenuFreezeGroupTest, OnlyTheWorldUpdateThreadIsToldNoMenuIsOpen) {
  const FName menu(STR("MenuStateHandler::UpdateMenuState"), RC::Unreal::FNAME_Add);
  std::thread world([&] {
    Call<void>(kGameUpdate, nullptr);  // nothing bypassed yet
    Call<void>(kFreeze, nullptr, &menu, false);
    Call<void>(kGameUpdate, nullptr);
    inGameplay_ = false;
    Call<void>(kGameUpdate, nullptr);
    inGameplay_ = true;
  });
  world.join();
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"update sees menu open", "update sees menu closed",
                                                  "update sees menu open"}));
  EXPECT_TRUE(OnThread([&] { return Call<bool>(kIsMenuMode); })) << "another thread gets the game's answer";
  // This query reaches the game's function past the detour, by way of the trampoline the hook
  // made. Once the group is destroyed there is no trampoline, and it answers false instead of
  // calling into removed code.
  EXPECT_TRUE(IsMenuModeUnhooked());
  group_.reset();
  EXPECT_FALSE(IsMenuModeUnhooked()) << "its trampoline went with the group";
}

// Takes the group's remaining detours one after another on a single image. State runs on between
// the parts: the freeze bypassed for the water view is never undone here, and the fixture clears
// it.
TEST_F(MenuFreezeGroupTest, PauseViewPairingCaptureAndBackdropDecisions) {
  // menu world pause: refused in gameplay
  OnThread([&] { Call<void>(kMenuWorldPause, nullptr); });
  // The first call was made in gameplay and refused; this one goes through, which leaves a single
  // "pause" but two log lines.
  inGameplay_ = false;
  OnThread([&] { Call<void>(kMenuWorldPause, nullptr); });
  inGameplay_ = true;
  EXPECT_EQ(TakeGame(), std::vector<std::string>{"pause"});
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[MenuFreeze] SKIPPED menu world pause.",
                                               "3|[MenuFreeze] Allowed menu world pause outside gameplay."}));

  // the water view sees the gameplay location only while a freeze is bypassed, and keeps its own
  std::vector<std::uint8_t> view(0xB30 + 24, 0);
  // The view buffer ends right behind its location: 0xB30 bytes and then three doubles of 8 bytes,
  // 24 in all. Different numbers for own and cached show which of them the game received.
  const double own[3] = {1, 2, 3}, cached[3] = {7, 8, 9};
  std::memcpy(view.data() + 0xB30, own, sizeof own);
  controls_.MenuFreezeControl.OnTryGetCachedView = [&](double* out) {
    std::memcpy(out, cached, sizeof cached);
    return true;
  };
  Call<void>(kSetupView, nullptr, nullptr, view.data());
  // A cached location is already on offer, but no freeze is bypassed yet, so the game sees the
  // view's own x of 1.
  EXPECT_EQ(g_seenLocation[0], 1.0);
  const FName menu(STR("MenuStateHandler::UpdateMenuState"), RC::Unreal::FNAME_Add);
  Call<void>(kFreeze, nullptr, &menu, false);
  Call<void>(kSetupView, nullptr, nullptr, view.data());
  // With the freeze bypassed the detour swaps the cached location in for the length of the call,
  // so the game sees z = 9. The next check finds the view's own values back in place.
  EXPECT_EQ(g_seenLocation[2], 9.0);
  EXPECT_EQ(std::memcmp(view.data() + 0xB30, own, sizeof own), 0);
  // The freeze is still bypassed, but with no cached view to be had the game gets the view's own z
  // of 3.
  controls_.MenuFreezeControl.OnTryGetCachedView = nullptr;
  Call<void>(kSetupView, nullptr, nullptr, view.data());
  EXPECT_EQ(g_seenLocation[2], 3.0);
  // A null view has no location to swap and must simply be passed on.
  Call<void>(kSetupView, nullptr, nullptr, nullptr);
  // Throws away the "setup view" entries so that the next comparison starts empty.
  TakeGame();

  // paired objects are never created for reference id 0
  std::uint8_t zero[0x20] = {}, named[0x20] = {};
  // The reference id sits at offset 0x10, so this one has id 5 while the other buffer keeps id 0.
  named[0x10] = 5;
  ClearLines();
  // The zero-id and the null reference both come back as null, but for different reasons: the
  // first is stopped by the detour, the second goes to the game, which returns what it was given.
  // The two "paired" entries below tell them apart.
  EXPECT_EQ(Call<void*>(kPairedObjectFactory, nullptr, zero, nullptr), nullptr);
  EXPECT_EQ(Call<void*>(kPairedObjectFactory, nullptr, named, nullptr), named);
  EXPECT_EQ(Call<void*>(kPairedObjectFactory, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"paired", "paired"}));
  EXPECT_EQ(Lines(), std::vector<std::string>{"3|[MenuFreeze] Skipped paired-object create for refId 0."});

  // scene captures need both textures (render thread)
  int texture = 0;
  // Gives the slot behind TargetTexture a non-null texture. The same address later serves as the
  // shader's texture.
  g_textureRef[0] = &texture;
  // A fake function table for the render target. The three entries are alike, so the result is the
  // same whichever of these slots the detour calls.
  const void* withTexture[3] = {reinterpret_cast<const void*>(&TargetTexture), reinterpret_cast<const void*>(&TargetTexture),
                                reinterpret_cast<const void*>(&TargetTexture)};
  const void* withoutTexture[3] = {reinterpret_cast<const void*>(&NoTargetTexture),
                                   reinterpret_cast<const void*>(&NoTargetTexture),
                                   reinterpret_cast<const void*>(&NoTargetTexture)};
  // An object whose first word points to its function table, which is the layout a virtual call
  // expects.
  const void* target[1] = {withTexture};
  const void* bare[1] = {withoutTexture};
  std::uint8_t shader[0x18] = {}, noShaderTexture[0x18] = {};
  void* shaderTexture = &texture;
  // The shader resource keeps its texture pointer at offset 0x10; in the other buffer that pointer
  // stays null.
  std::memcpy(shader + 0x10, &shaderTexture, sizeof shaderTexture);
  struct Capture {
    void* target;
    void* shader;
    std::vector<std::string> game;
    std::vector<std::string> lines;
  };
  const std::string skipped = "3|[MenuFreeze] Skipped scene capture with missing RHI texture ";
  // One case with both textures, one for each missing side, and one with null objects, which count
  // as missing and must not be dereferenced. The log line says which side was absent.
  const Capture captures[] = {
      {target, shader, {"capture"}, {}},
      {bare, shader, {}, {skipped + "(target=false shader=true)."}},
      {target, noShaderTexture, {}, {skipped + "(target=true shader=false)."}},
      {nullptr, nullptr, {}, {skipped + "(target=false shader=false)."}},
  };
  for (const auto& c : captures) {
    ClearLines();
    OnThread([&] { Call<void>(kSceneCapture, nullptr, nullptr, c.target, c.shader); });
    EXPECT_EQ(TakeGame(), c.game);
    EXPECT_EQ(Lines(), c.lines);
  }

  // the backdrop is released around the game's swap and put back only when it was released
  std::vector<std::string> order;
  // The reset callback returns this, telling the detour whether there was a backdrop to release.
  bool holdsBackdrop = true;
  controls_.MenuFreezeControl.OnResetBackgroundImage = [&](Keel::Control::UObject*) {
    order.push_back("reset");
    return holdsBackdrop;
  };
  controls_.MenuFreezeControl.OnKeepBackdropOnScreenshotSwap = [&](Keel::Control::UObject*) { order.push_back("keep"); };
  Call<void>(kScreenshot, nullptr, nullptr, nullptr, nullptr);
  Call<void>(kSetImage, nullptr, nullptr);
  holdsBackdrop = false;
  Call<void>(kSetImage, nullptr, nullptr);
  // The screenshot and the first image swap each give "reset" then "keep". The last swap gives
  // "reset" alone, because that reset reported nothing released. The game's own function runs in
  // all three.
  EXPECT_EQ(order, (std::vector<std::string>{"reset", "keep", "reset", "keep", "reset"}));
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"screenshot", "set image", "set image"}));
}

// --- console control (group 20) ---
constexpr std::uint64_t kProcessConsoleExec = 0x2F8B0B0, kConsoleSetState = 0x3822E90, kConsolePrint = 0x656A7A0;
// Returns its first argument plus one, so the test can check in one value that the argument
// arrived and the result came back.
std::uint64_t GAME_CALL GameExec(void* a, void*, void*, void*) {
  Game("exec");
  return reinterpret_cast<std::uintptr_t>(a) + 1;
}
std::uint64_t GAME_CALL GameSetState(void*, void*, void*, void*) { return 0; }

// The print detour formats the line itself, hands the finished text to the game and, on a thread
// that is capturing, keeps a copy. The first half covers capture and its limits, the second the
// conversions and what happens to a line that cannot be formatted.
TEST_F(GameHookGroupTest, ConsoleLinesAreFormattedOnceAndCapturedOnTheirThread) {
  // Set up by hand instead of through Install, because the fake console has to place its own parts
  // in the image before it is sealed.
  image_.emplace(GameImageBuilder::DefaultPlacement());
  hly::test::FakeConsole::Install(*image_);
  image_->Function(kProcessConsoleExec, reinterpret_cast<const void*>(&GameExec));
  image_->Function(kConsoleSetState, reinterpret_cast<const void*>(&GameSetState));
  image_->Seal();
  Keel::Core::RecordGameModule();
  group_.emplace(BuildHookGroup(20, context_));
  InstallHooks(*group_);
  // Used while the hooks are in place, so here the list names the patched offsets. None may fall
  // in the first 16 bytes of the console state function.
  const auto patched = image_->VerifyRestored();
  EXPECT_TRUE(std::none_of(patched.begin(), patched.end(),
                           [](std::uint64_t o) { return o >= kConsoleSetState && o < kConsoleSetState + 16; }))
      << "the console state hook is built disabled";
  using Print = void GAME_CALL(const char*, ...);
  auto* print = image_->At<Print>(kConsolePrint);
  hly::test::FakeConsole::Clear();

  // a line that looks like a format reaches the game as plain text
  std::vector<std::string> captured = CaptureConsoleOutput(
      [&](void*) {
        print("%d-%s", 7, "x");
        // The finished text contains "%d" again. If it were handed on as a format, the game would
        // format it a second time and look for an argument that is not there.
        print("%s", "100%d");
        // Capturing belongs to the thread that started it: this line appears in the game's console
        // but not in the captured list.
        std::thread([&] { print("elsewhere"); }).join();
        // 2.25 is exact in binary, so one decimal is a true tie and goes to the even digit, 2.2.
        // Width 5 puts two blanks in front.
        print("%5.1f|", 2.25);
      },
      nullptr);
  EXPECT_EQ(captured, (std::vector<std::string>{"7-x", "100%d", "  2.2|"}));
  EXPECT_EQ(hly::test::FakeConsole::Printed(), (std::vector<std::string>{"7-x", "100%d", "elsewhere", "  2.2|"}));
  print("after");
  // The command's exception must pass through the capture and still end it. The capture that
  // follows returns just "arg", which shows that "lost" was not left behind.
  EXPECT_THROW(CaptureConsoleOutput(
                   [&](void*) {
                     print("lost");
                     throw std::runtime_error("command failed");
                   },
                   nullptr),
               std::runtime_error);
  EXPECT_EQ(CaptureConsoleOutput([&](void* arg) { print("%s", static_cast<const char*>(arg)); }, const_cast<char*>("arg")),
            std::vector<std::string>{"arg"});

  // The game's runtime's own conversions; a line it cannot format goes out as its format text.
  hly::test::FakeConsole::Clear();
  ClearLines();
  // The second character is 0xE9, which becomes the single byte \xE9 in the narrow output.
  const char16_t wide[] = {u'W', 0xE9, 0};
  const char16_t beyond[] = {u'x', 0x4E2D, 0};  // no byte for it in the "C" locale
  std::int32_t number = -42;
  captured = CaptureConsoleOutput(
      [&](void*) {
        // Wide and narrow arguments in one line: %ws, %S, %wc and %C take wide ones, while %hs
        // takes a narrow string.
        print("%ws|%S|%hs|%wc%C", wide, wide, "n", u'a', u'b');
        // Size prefixes of the Windows runtime. 1 << 40 is 1099511627776, too large for 32 bits,
        // so a prefix read wrongly would show up; 255 in hex is "ff".
        print("%I32d %I64u %Iu %I32x", number, std::uint64_t{1} << 40, std::size_t{9}, 255u);
        // Precision 2 keeps both characters of the wide string and width 5 adds three blanks
        // before them; %-4hc pads 'z' on the right to four places; %#o writes 8 as 010; 4000000000
        // would turn negative if it were read as signed 32-bit.
        print("%5.2ws|%-4hc|%#o|%lu", wide, 'z', 8u, 4000000000u);
        print("%e|%a", 1500.0, 1.0);
        // Starts the four lines that cannot be formatted: a character without a narrow form, a %n,
        // an unknown conversion and a lone percent sign at the end.
        print("%ws", beyond);
        print("%d %n", 1, &number);
        print("%q");
        print("trailing %");
      },
      nullptr);
  const std::vector<std::string> formatted = {"W\xE9|W\xE9|n|ab", "-42 1099511627776 9 ff", "   W\xE9|z   |010|4000000000",
                                              "1.500000e+03|0x1.0000000000000p+0"};
  const std::vector<std::string> refused = {"%ws", "%d %n", "%q", "trailing %"};
  // The game's console gets every line in order, the good ones formatted and the four refused ones
  // as their bare format text. The captured list holds the formatted ones alone.
  std::vector<std::string> printed = formatted;
  printed.insert(printed.end(), refused.begin(), refused.end());
  EXPECT_EQ(captured, formatted) << "a line that cannot be formatted is not captured";
  EXPECT_EQ(hly::test::FakeConsole::Printed(), printed);
  // One identical message for each refused line, so four here.
  EXPECT_EQ(Lines(), std::vector<std::string>(refused.size(), "4|[ConsoleControlHook] A console line could not be "
                                                              "formatted; printing its format string."));

  int console = 0;
  // The arguments are cast to void* because Call builds the function type from them, and it should
  // match the signature of GameExec.
  EXPECT_EQ(OnThread([&] {
              return Call<std::uint64_t>(kProcessConsoleExec, static_cast<void*>(&console), static_cast<void*>(nullptr),
                                         static_cast<void*>(nullptr), static_cast<void*>(nullptr));
            }),
            reinterpret_cast<std::uintptr_t>(&console) + 1);
  EXPECT_EQ(TakeGame(), std::vector<std::string>{"exec"});
}

// --- dialogue and text detours (installed by hand) ---
constexpr std::uint64_t kResponses = 0x6825900, kRunResultScript = 0x6827A40, kTextLookup = 0x4883EA0,
                        kTextFromString = 0xE62E70;
// Returns 5, which is different from the 1 that the detour answers when the dialogue control has
// built the responses itself.
std::uint64_t GAME_CALL GameResponses(void*, void*) {
  Game("game responses");
  return 5;
}
void GAME_CALL GameRunResultScript(void*, void*, void*, void*) { Game("result script"); }
// The text value is a wide string here: the lookup writes the key, the literal path the text itself.
void* GAME_CALL GameTextLookup(void* output, void* text, void*, void*) {
  auto* string = static_cast<RC::Unreal::FString*>(text);
  *static_cast<hly::WString*>(output) = string == nullptr ? STR("no text") : STR("looked up ") + hly::WString(string->GetCharArray());
  return output;
}
void* GAME_CALL GameTextFromString(void* output, const RC::Unreal::FString* text) {
  *static_cast<hly::WString*>(output) = text->GetCharArray();
  return output;
}

// Three detours that belong to no numbered group, each owned by an object here. The image is only
// placed; the hooks are installed one by one and taken out when their objects go out of scope.
TEST_F(GameHookGroupTest, DialogueResponsesSpokenTopicsAndLiteralNames) {
  Place({{kResponses, reinterpret_cast<const void*>(&GameResponses)},
                 {kRunResultScript, reinterpret_cast<const void*>(&GameRunResultScript)},
                 {kTextLookup, reinterpret_cast<const void*>(&GameTextLookup)},
                 {kTextFromString, reinterpret_cast<const void*>(&GameTextFromString)}});
  std::uint8_t shared[0x20] = {}, own[0x20] = {}, speaker[0x20] = {};
  // Topics and speaker carry their id at offset 0x10. The control claims topic 0x11 alone, so 0x22
  // stands for one the game has to answer.
  shared[0x10] = 0x11;
  own[0x10] = 0x22;
  speaker[0x10] = 0x33;
  controls_.DialogueControl.OnBuildResponses = [&](void*, std::uint32_t topic) { return topic == 0x11; };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> said;
  controls_.DialogueControl.OnOnTopicSaid = [&](std::uint32_t topic, std::uint32_t who) { said.emplace_back(topic, who); };
  {
    // The inner scope ends the three hooks before the check on the last line, which asks that the
    // image is back in its sealed state.
    DialogueResponseHook responses(controls_.DialogueControl);
    TopicSaidHook topics(controls_.DialogueControl);
    LocalizationBypassDetour bypass;
    responses.Install();
    topics.Install();
    bypass.Install();
    const auto lines = Lines();
    // One line per hook in the order of installation, so index 1 belongs to the topic hook. The
    // ASSERT guards that index.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "0|[TopicSaidHook] Hooked RunResultScript at " + hly::test::Hex(image_->Base() + kRunResultScript) + ".");

    using Responses = std::uint64_t GAME_CALL(void*, void*);
    auto* build = image_->At<Responses>(kResponses);
    EXPECT_EQ(OnThread([&] { return build(shared, nullptr); }), 1u);
    EXPECT_EQ(OnThread([&] { return build(own, nullptr); }), 5u);
    EXPECT_EQ(OnThread([&] { return build(nullptr, nullptr); }), 5u);
    // Two entries for three calls: the claimed topic never reaches the game, while the unclaimed
    // one and the null one do.
    EXPECT_EQ(TakeGame(), (std::vector<std::string>{"game responses", "game responses"}));

    using Script = void GAME_CALL(void*, void*, void*, void*);
    auto* run = image_->At<Script>(kRunResultScript);
    OnThread([&] { run(own, speaker, nullptr, nullptr); });
    OnThread([&] { run(shared, nullptr, nullptr, nullptr); });
    OnThread([&] { run(nullptr, speaker, nullptr, nullptr); });
    // The script runs in all three calls; the detour only observes. Just the two calls with a
    // topic are reported, and a missing speaker is reported as id 0.
    EXPECT_EQ(TakeGame(), (std::vector<std::string>{"result script", "result script", "result script"}));
    EXPECT_EQ(said, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x22, 0x33}, {0x11, 0}}));

    using Lookup = void* GAME_CALL(void*, void*, void*, void*);
    auto* lookup = image_->At<Lookup>(kTextLookup);
    struct Case {
      const hly_wchar* text;  // null: no string
      hly::WString shown;
    };
    const Case cases[] = {
        {STR("##Caf\\u00e9"), STR("Caf\u00E9")}, {STR("##"), STR("")}, {STR("##a\\u12"), STR("a\\u12")}, {STR("##\\\\x"), STR("\\x")},
        {STR("#Sword"), STR("looked up #Sword")}, {STR("Sword"), STR("looked up Sword")}, {STR(""), STR("looked up ")},
    };
    for (const auto& c : cases) {
      const RC::Unreal::FString text(c.text);
      hly::WString output;
      EXPECT_EQ(OnThread([&] { return lookup(&output, const_cast<RC::Unreal::FString*>(&text), nullptr, nullptr); }), &output);
      EXPECT_EQ(output, c.shown) << hly::U8(c.text);
    }
    hly::WString none;
    // A null text has no prefix to examine, so the game's lookup must get it and answer.
    lookup(&none, nullptr, nullptr, nullptr);
    EXPECT_EQ(none, STR("no text"));
  }
  EXPECT_EQ(image_->VerifyRestored(), std::vector<std::uint64_t>{}) << "each detour removed with its owner";
}

// --- script guard (group 19), call trace (21), present (25) ---
constexpr std::uint64_t kStatement = 0x694C810, kCast = 0x6BFC4D6, kCommandInfo = 0x6948CA0, kInvoke = 0x1000650,
                        kScriptFunction = 0x10EA1B0, kPresent = 0x2563540;
std::uintptr_t g_guardBase = 0;
// Quest-popup depth seen from inside the statement. The start value -1 cannot be mistaken for a
// real depth if the statement never ran.
int g_depthInStatement = -1;
std::uint8_t GAME_CALL GameStatement(void*, void*, std::int32_t opcode, void*, void*, void*, void*, void*, std::uint8_t,
                                     std::uint8_t) {
  g_depthInStatement = t_questPopupSuppressDepth;
  Game("statement " + std::to_string(opcode));
  return 0;
}
// Objects whose first byte is 1 are actors.
void* GAME_CALL GameCast(void* object, std::int32_t, const void* source, const void* target, std::int32_t) {
  const bool refToActor = reinterpret_cast<std::uintptr_t>(source) == g_guardBase + 0x8FE4AF0 &&
                          reinterpret_cast<std::uintptr_t>(target) == g_guardBase + 0x8FE4B18;
  return refToActor && *static_cast<std::uint8_t*>(object) == 1 ? object : nullptr;
}
// The address of this pointer doubles as a command record whose first field is the command's name.
const char* const kAddItemName = "additem";
const char* const kPlayIdleName = "PlayIdle";
// Null for other opcodes, which is what makes the guard print '<unknown>' for 0x1003.
const void* GAME_CALL GameCommandInfo(std::int32_t opcode) {
  if (opcode == 0x1001) return &kAddItemName;
  if (opcode == 0x1002) return &kPlayIdleName;
  return nullptr;
}

// The guard looks at the command and at the object it runs on. An item command on an actor without
// a process is skipped with result 1, while another command on such an actor runs and is only
// reported. Reports come once per opcode, so the order of the cases matters.
TEST_F(GameHookGroupTest, TheScriptGuardSkipsItemCommandsOnProcessLessActorsAndReportsOnce) {
  Place({{kStatement, reinterpret_cast<const void*>(&GameStatement)},
         {kCast, reinterpret_cast<const void*>(&GameCast)},
         {kCommandInfo, reinterpret_cast<const void*>(&GameCommandInfo)},
         {kIsMenuMode, reinterpret_cast<const void*>(&GameIsMenuMode)},
         {kGameUpdate, reinterpret_cast<const void*>(&GameUpdateFn)}});
  g_guardBase = image_->Base();
  // The set of reported opcodes outlives a test; without this a repeated run would miss the
  // expected lines.
  ForgetReportedScriptOpcodesForTesting();
  group_.emplace(BuildHookGroup(19, context_));
  InstallHooks(*group_);
  // The initialisers set just the first byte, which is GameCast's actor mark. Offset 0x10 holds
  // the reference id and offset 0x138 the process pointer, zero unless it is filled in below.
  std::uint8_t noProcess[0x140] = {1}, withProcess[0x140] = {1}, notActor[0x140] = {0}, other[0x140] = {1};
  noProcess[0x10] = 0x21;
  other[0x10] = 0x22;
  void* process = &withProcess;
  // Any non-null address will do, since the test gives the guard a process that exists and nothing
  // more.
  std::memcpy(withProcess + 0x138, &process, 8);
  using Statement = std::uint8_t GAME_CALL(void*, void*, std::int32_t, void*, void*, void*, void*, void*, std::uint8_t,
                                           std::uint8_t);
  auto* run = image_->At<Statement>(kStatement);
  struct Case {
    std::int32_t opcode;
    void* reference;
    std::uint8_t flag;
    std::uint8_t result;
    bool ran;
    std::vector<std::string> lines;
  };
  // The first two cases skip "additem" on different actors, and the second is silent because the
  // opcode was already reported. A flag of 1, a present process, a non-actor or a null object lets
  // the same command run. Opcode 0x0FFF runs without a report even though its actor has no
  // process.
  const Case cases[] = {
      {0x1001, noProcess, 0, 1, false, {"3|[ScriptGuard] Skipped 'additem' on process-less actor refId=0x21"}},
      {0x1001, other, 0, 1, false, {}},  // reported once per opcode
      {0x1001, noProcess, 1, 0, true, {}},
      {0x1001, withProcess, 0, 0, true, {}},
      {0x1001, notActor, 0, 0, true, {}},
      {0x1001, nullptr, 0, 0, true, {}},
      {0x0FFF, noProcess, 0, 0, true, {}},
      {0x1002, noProcess, 0, 0, true, {"0|[ScriptGuard] Command 'PlayIdle' (opcode 0x1002) ran on process-less actor refId=0x21"}},
      {0x1002, noProcess, 0, 0, true, {}},
      {0x1003, noProcess, 0, 0, true, {"0|[ScriptGuard] Command '<unknown>' (opcode 0x1003) ran on process-less actor refId=0x21"}},
  };
  for (const auto& c : cases) {
    ClearLines();
    EXPECT_EQ(OnThread([&] { return run(nullptr, nullptr, c.opcode, c.reference, nullptr, nullptr, nullptr, nullptr, c.flag, 0); }),
              c.result);
    EXPECT_EQ(TakeGame(), c.ran ? std::vector<std::string>{"statement " + std::to_string(c.opcode)} : std::vector<std::string>{});
    EXPECT_EQ(Lines(), c.lines);
  }
  // in menu mode (asked past the menu-freeze detour) the statement's quest popups are held back
  HookGroup menus = BuildHookGroup(17, context_);
  // The menu-freeze group now detours the menu query as well, so the guard has to find the game's
  // own answer, which is "open". The group is local and so comes out before TearDown removes the
  // guard.
  InstallHooks(menus);
  OnThread([&] { run(nullptr, nullptr, 0x10, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0); });
  // The statement saw depth 1: the guard raised the suppression around the call because a menu is
  // open.
  EXPECT_EQ(g_depthInStatement, 1);
  EXPECT_EQ(t_questPopupSuppressDepth, 0);
}

std::uintptr_t g_traceBase = 0;
void GAME_CALL GameScriptFunction(void*, void*, void*, void*, void*) {}
// Calls the script function through its image address, so the second trace hook fires nested
// inside the first.
void GAME_CALL GameInvoke(void* function, void* object, void*, void*) {
  using Script = void GAME_CALL(void*, void*, void*, void*, void*);
  reinterpret_cast<Script*>(g_traceBase + kScriptFunction)(object, function, nullptr, nullptr, nullptr);
}
// Doubles its argument, so the expected 42 for 21 shows that both the value and the result passed
// through.
std::uint64_t GAME_CALL GamePresent(void*, std::int32_t value) {
  Game("present");
  return static_cast<std::uint64_t>(value) * 2;
}

// The call trace must stay silent until tracing is enabled, and the present detour must serve the
// overlay before it calls the game. Both groups share one context, which holds the trace log and
// the overlay callback.
TEST_F(GameHookGroupTest, CallTraceLinesShowTheNestingOnlyWhileTracingAndPresentFeedsTheOverlayFirst) {
  Place({{kInvoke, reinterpret_cast<const void*>(&GameInvoke)},
         {kScriptFunction, reinterpret_cast<const void*>(&GameScriptFunction)},
         {kPresent, reinterpret_cast<const void*>(&GamePresent)}});
  g_traceBase = image_->Base();
  ue::Reset();
  ue::WorldBuilder build;
  auto* cls = build.Class(build.Package(u"/Script/Trace"), u"TraceActor", nullptr);
  auto* function = build.Function(cls, u"ReceiveTick", {});
  auto* object = build.Object(cls, u"Walker");
  // The process id keeps test processes that run side by side out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("hly-calltrace-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Closed before its folder is removed: Windows removes no file that is still open.
  auto traceLog = std::make_unique<Keel::Core::ProcessTraceLog>();
  Keel::Core::ProcessTraceLog& trace = *traceLog;
  trace.Open(hly::Utf8ToUtf16((dir / "Process.log").string()), 1);
  // The context keeps a bare pointer to the log, so it is set before the groups are built and
  // cleared again before the log is destroyed.
  context_.TraceLog = &trace;
  context_.RhiPresent = [] { Game("overlay present"); };
  std::vector<HookGroup> groups;
  for (std::size_t number : {21, 25}) {
    groups.push_back(BuildHookGroup(number, context_));
    InstallHooks(groups.back());
  }
  using Invoke = void GAME_CALL(void*, void*, void*, void*);
  auto* invoke = image_->At<Invoke>(kInvoke);
  invoke(function, object, nullptr, nullptr);  // tracing off: nothing
  trace.EnableTracingForTesting();
  OnThread([&] { invoke(function, object, nullptr, nullptr); });
  using Present = std::uint64_t GAME_CALL(void*, std::int32_t);
  EXPECT_EQ(OnThread([&] { return image_->At<Present>(kPresent)(nullptr, 21); }), 42u);
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"overlay present", "present"}));
  // The hooks come out before the flush, so no detour can add to the log while it is being read.
  groups.clear();
  trace.Flush();
  std::ifstream in(dir / "Process.log");
  std::vector<std::string> traced;
  // Cuts each line after the first "] " and keeps the indentation that follows, since that is what
  // shows the nesting.
  for (std::string line; std::getline(in, line);) traced.push_back(line.substr(line.find("] ") + 2));
  // The nested call comes first and is indented by two blanks; the outer call's line is written
  // after it. The invocation made before tracing was enabled left nothing.
  EXPECT_EQ(traced, (std::vector<std::string>{"  ProcessScriptFunction: ReceiveTick (Context Object: Walker)",
                                              "UFunction: ReceiveTick (UObject: Walker)"}));
  in.close();
  context_.TraceLog = nullptr;
  traceLog.reset();
  std::filesystem::remove_all(dir);
  ue::Reset();
}

// --- game bus (group 16) ---
constexpr std::uint64_t kDispatch = 0x4702A70, kDispatchPtr = 0x490B250, kDispatchFloat = 0x47EB370,
                        kGetGameEventBus = 0x4590590, kBusVTable = 0x7100000, kBusObject = 0x9200000;
void GAME_CALL GameDispatch(void*, void*, void*, const char* name, void*) { Game(std::string("dispatch ") + (name ? name : "")); }
// Records only whether the payload was null, so the test sees that the sixth argument survived the
// detour.
void GAME_CALL GameDispatchPtr(void*, void*, void*, const char*, void*, void* payload) {
  Game(payload != nullptr ? "pointer payload" : "null payload");
}
void GAME_CALL GameDispatchFloat(void*, void*, void*, const char*, void*, float payload) {
  Game("float " + std::to_string(payload));
}
void GAME_CALL GameProcessBus(void*, void*, const char* name, void*) { Game(std::string("process ") + name); }
std::uintptr_t g_busBase = 0;
// Hands out the fake bus inside the image, so the base has to be stored before this can be called.
void* GAME_CALL GameGetBus() { return reinterpret_cast<void*>(g_busBase + kBusObject); }

// Covers both ends of the bus: the dispatch functions, whose events are traced and may raise a
// freeze warning, and the processing function reached through the bus object's table. The events
// always go on to the game.
TEST_F(GameHookGroupTest, GameBusEventsAreTracedAndFreezeWordsWarnWithAStack) {
  image_.emplace(GameImageBuilder::DefaultPlacement());
  image_->Function(kDispatch, reinterpret_cast<const void*>(&GameDispatch));
  image_->Function(kDispatchPtr, reinterpret_cast<const void*>(&GameDispatchPtr));
  image_->Function(kDispatchFloat, reinterpret_cast<const void*>(&GameDispatchFloat));
  // The remaining dispatch targets also get a function, so that the group installs without logging
  // anything. They are not called here.
  for (std::uint64_t offset : {0x47A7F40ull, 0x490AEB0ull, 0x47EB440ull}) {
    image_->Function(offset, reinterpret_cast<const void*>(&GameDispatchPtr));
  }
  image_->Function(kGetGameEventBus, reinterpret_cast<const void*>(&GameGetBus));
  // The table has 32 slots and slot 26 is the processing function. The object placed next holds
  // this table's address as its first word, as a virtual call expects.
  image_->VTable(kBusVTable, 32, {{26, reinterpret_cast<const void*>(&GameProcessBus)}});
  image_->Global<std::uint64_t>(kBusObject, image_->Base() + kBusVTable);
  image_->Seal();
  Keel::Core::RecordGameModule();
  // Stored before the hooks are installed, so that a call to the bus getter during installation
  // already yields an address inside the image.
  g_busBase = image_->Base();

  const auto dir = std::filesystem::temp_directory_path() / ("hly-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Closed before its folder is removed: Windows removes no file that is still open.
  auto traceLog = std::make_unique<Keel::Core::ProcessTraceLog>();
  Keel::Core::ProcessTraceLog& trace = *traceLog;
  trace.Open(hly::Utf8ToUtf16((dir / "Process.log").string()), 1);
  trace.EnableTracingForTesting();
  context_.TraceLog = &trace;
  group_.emplace(BuildHookGroup(16, context_));
  ClearLines();
  InstallHooks(*group_);
  EXPECT_EQ(Lines(), std::vector<std::string>{});

  using Dispatch = void GAME_CALL(void*, void*, void*, const char*, void*);
  using DispatchPtr = void GAME_CALL(void*, void*, void*, const char*, void*, void*);
  using DispatchFloat = void GAME_CALL(void*, void*, void*, const char*, void*, float);
  int payload = 0;
  struct Case {
    std::function<void()> call;
    std::string game;
    bool warns;
    std::string warning;
  };
  // The warning depends on the event name and on its case: "MenuPauseRequested" and
  // "FreezeOriginal" warn, "menu pause" in lower case does not. The payload type in the text comes
  // from which dispatch function was called. The last case checks that a null name is tolerated.
  const Case cases[] = {
      {[&] { image_->At<Dispatch>(kDispatch)(nullptr, nullptr, nullptr, "QuestAdvanced", nullptr); },
       "dispatch QuestAdvanced", false, ""},
      {[&] { image_->At<Dispatch>(kDispatch)(nullptr, nullptr, nullptr, "MenuPauseRequested", nullptr); },
       "dispatch MenuPauseRequested", true, "3|[BusFreeze] MenuPauseRequested (None)"},
      {[&] { image_->At<DispatchPtr>(kDispatchPtr)(nullptr, nullptr, nullptr, "FreezeOriginal", nullptr, &payload); },
       "pointer payload", true, "3|[BusFreeze] FreezeOriginal (Pointer)"},
      {[&] { image_->At<DispatchFloat>(kDispatchFloat)(nullptr, nullptr, nullptr, "menu pause", nullptr, 0.5f); },
       "float 0.500000", false, ""},
      {[&] { image_->At<DispatchPtr>(kDispatchPtr)(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
       "null payload", false, ""},
  };
  for (const auto& c : cases) {
    ClearLines();
    OnThread(c.call);
    EXPECT_EQ(TakeGame(), std::vector<std::string>{c.game});
    const auto lines = Lines();
    if (!c.warns) {
      EXPECT_EQ(lines, std::vector<std::string>{}) << c.game;
      continue;
    }
    // A warning is followed by exactly one stack line.
    ASSERT_EQ(lines.size(), 2u) << c.game;
    EXPECT_EQ(lines[0], c.warning);
    // Compares the beginning only, since the rest of the stack line depends on the run.
    EXPECT_EQ(lines[1].rfind("0|[STACK:BusFreeze] ", 0), 0u) << lines[1];
  }
  // Calls through the object's table as the game would, so the event is traced only if the hook is
  // in effect on that path.
  auto* bus = reinterpret_cast<void*>(image_->Base() + kBusObject);
  using Slot = void(GAME_CALL*)(void*, void*, const char*, void*);
  (*reinterpret_cast<Slot**>(bus))[26](bus, nullptr, "SaveDone", nullptr);
  EXPECT_EQ(TakeGame(), std::vector<std::string>{"process SaveDone"});
  group_.reset();
  // Written out after the group is gone, so that the file holds all events before it is read.
  trace.Flush();
  std::ifstream in(dir / "Process.log");
  std::vector<std::string> traced;
  for (std::string line; std::getline(in, line);) traced.push_back(line.substr(line.find("] [") + 2));  // after the time
  // Every event is traced, whether it warned or not. A null name appears as <null>, and the
  // pointer dispatch is labelled Pointer even when its payload was null.
  EXPECT_EQ(traced, (std::vector<std::string>{
                        "[DispatchEvent] Event fired: QuestAdvanced | Payload type: None",
                        "[DispatchEvent] Event fired: MenuPauseRequested | Payload type: None",
                        "[DispatchEvent] Event fired: FreezeOriginal | Payload type: Pointer",
                        "[DispatchEvent] Event fired: menu pause | Payload type: Float",
                        "[DispatchEvent] Event fired: <null> | Payload type: Pointer",
                        "[ProcessBusEvent] Event processed: SaveDone"}));
  in.close();
  // The context must not keep pointing at a log that the next line destroys.
  context_.TraceLog = nullptr;
  traceLog.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace game_hook_groups_test
