// Console commands through their records' execute callbacks, with the engine's console fakes in a
// game image and the composition root's overlay bridge (the fake overlay deployed where needed).
// Overlay libraries stay loaded once bound: the fake is found through the handle it issued.
#include <Windows.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/UeJobQueue.h"
#include "client/managed/GameEvents.h"
#include "client/plugin/DependencyContainer.h"
#include "hly/standin/nativehost.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/ClientFixture.h"
#include "tests/client/OverlayFakeLookup.h"
#include "tests/support/beside_program.hpp"
#include "tests/support/game/FakeConsole.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/overlay/FakeOverlay.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace nh = hly::standin::nativehost;
using Hly::DependencyContainer;
using Hly::HalyardCefBridge;
using hly::test::ConsoleLine;
using hly::test::FakeConsole;
using hly::test::FakeOverlayCall;
using hly::test::FakeOverlayState;
using hly::test::GameImageBuilder;

using hly::test::kDir;
using hly::test::kOverlay;
// These are offsets from the image base. SetUp plants the fake cast at the first one; the two
// descriptor offsets are only compared as addresses, so nothing has to be written at them.
constexpr std::uint64_t kDynamicCast = 0x6BFC4D6;
constexpr std::uint64_t kRefrDescriptor = 0x8FE5258;
constexpr std::uint64_t kCellDescriptor = 0x8FE4BC8;

// The fake cast is a plain function with no context argument, so it reads the base from here.
// SetUp stores it again for each test's image.
std::uintptr_t g_base = 0;
// The engine's dynamic cast: the object when asked from a reference to a cell, else null.
void* GAME_CALL FakeDynamicCast(void* object, std::int32_t, const void* source, const void* target, std::int32_t) {
  // Both descriptors have to match. A cast in the other direction, or between other types, gives
  // null just as a failed engine cast would.
  const bool refToCell = reinterpret_cast<std::uintptr_t>(source) == g_base + kRefrDescriptor &&
                         reinterpret_cast<std::uintptr_t>(target) == g_base + kCellDescriptor;
  return refToCell ? object : nullptr;
}

using hly::test::FakeOf;

// Each test gets its own sandbox, game image and managed fake, while the root is built on the
// first call to Root(). A test can therefore change the surroundings first, or build a registry of
// its own and no root at all.
class ConsoleTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    sandbox_.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
    image_.emplace(GameImageBuilder::DefaultPlacement());
    FakeConsole::Install(*image_);
    hly::standin::ue::Reset();  // an earlier test's objects live in its own object array
    image_->ObjectArrayBlock();  // the engine's objects, for the command that looks up the player's pawn
    image_->Function(kDynamicCast, reinterpret_cast<const void*>(&FakeDynamicCast));
    // All planting comes before the seal, and the base is read only afterwards. The fake cast then
    // compares against the image that this test really uses.
    image_->Seal();
    g_base = image_->Base();
    // The commands registry finds the game's command table through the recorded base. A test that
    // sets the base back to zero gets the plug-in's commands alone.
    Keel::Core::RecordGameModule();
  }
  void TearDown() override {
    DependencyContainer::Destroy();
    hly::standin::ue::Reset();
    image_.reset();
    nh::Reset();
    ClientFixture::TearDown();
  }
  DependencyContainer& Root() {
    if (DependencyContainer::Instance() == nullptr) {
      // The null last argument means no handoff record, so the root makes a cold start with no
      // overlay taken over from an earlier copy.
      DependencyContainer::GetOrCreate(kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", nullptr);
    }
    return *DependencyContainer::Instance();
  }
  // The search runs over the game's records as well as the plug-in's and returns the first match.
  // An unknown name fails the test here, where the name can still be printed.
  const void* Command(const std::string& name) {
    const auto& registry = Root().Commands;
    for (std::size_t i = 0; i < registry.Count(); ++i) {
      if (FakeConsole::Name(registry.Get(i)) == name) return registry.Get(i);
    }
    ADD_FAILURE() << "no command " << name;
    return nullptr;
  }
  // Printed lines are cleared first, so the answer holds this command's output alone. Execute is
  // expected to return true even when the line is rejected by the parser; a rejection shows only
  // as empty output.
  std::vector<std::string> Run(const std::string& name, const ConsoleLine& line = {}) {
    FakeConsole::Clear();
    EXPECT_TRUE(FakeConsole::Execute(Command(name), line));
    return FakeConsole::Printed();
  }
  // The overlay created through the root's bridge, ready (status 0).
  FakeOverlayState* CreateOverlay() {
    // The library must be in place before Create looks for it. Without this step the root stays at
    // status 2, as the test without an overlay shows.
    sandbox_.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO), kOverlay);
    const UnrealEngineSettings layout = HalyardCefBridge::MakeEngineSettings();
    EXPECT_EQ(Root().Overlay.Create(&layout, &HalyardCefBridge::WidgetSettings()), 0);
    FakeOverlayState* fake = FakeOf(Root().Overlay.Handle());
    EXPECT_NE(fake, nullptr);
    if (fake != nullptr) {
      // The fake's state can outlive a test because its library stays loaded. Dropping the calls
      // made during creation, and the results an earlier test programmed, leaves each test with
      // its own.
      std::lock_guard g(fake->lock);
      fake->calls.clear();
      fake->results.clear();
    }
    return fake;
  }
  // A programmed value stays in force for later calls of that export until it is replaced or the
  // results are cleared.
  void Program(FakeOverlayState* fake, const std::string& name, std::int64_t value) {
    std::lock_guard g(fake->lock);
    fake->results[name] = value;
  }
  std::vector<FakeOverlayCall> TakeCalls(FakeOverlayState* fake) {
    // Copying and clearing happen under one lock, so a call recorded from another thread lands in
    // exactly one batch.
    std::lock_guard g(fake->lock);
    auto calls = fake->calls;
    fake->calls.clear();
    return calls;
  }

  // Members are constructed in the order they are declared. This one has to stay above managed_,
  // or its reset would wipe what the managed fake has just registered.
  struct FreshNativeHost {
    FreshNativeHost() { nh::Reset(); }
  } fresh_;  // before the managed fake registers
  hly::test::FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
  // It is optional so that SetUp can build the image late and TearDown can drop it at a chosen
  // moment, after the root.
  std::optional<GameImageBuilder> image_;
};

TEST_F(ConsoleTest, ThePluginsCommandsFollowTheGamesTable) {
  const auto& registry = Root().Commands;
  // The game's 370 records come first and the plug-in's 29 follow, so the plug-in's first command
  // sits at index 370.
  ASSERT_EQ(registry.Count(), 370u + 29u);
  // The rows sample both sides of the seam and the last record. An opcode is 0x1000 plus the
  // index: 370 is 0x172, which gives Print 0x1172, and 398 is 0x18E, which gives 0x118E.
  struct Row {
    std::size_t index;
    std::string name;
    std::uint32_t opcode;
    std::uint16_t parameters;
  } rows[] = {{0, "GameCommand0", 0x1000, 0},       {369, "GameCommand369", 0x1171, 0}, {370, "Print", 0x1172, 1},
              {371, "PrintInt", 0x1173, 1},         {372, "GetCell", 0x1174, 0},        {373, "Rebirth", 0x1175, 0},
              {374, "CefOverlay", 0x1176, 1},       {383, "CefMouseDown", 0x117F, 4},   {387, "CefKey", 0x1183, 2},
              {396, "CefPlace", 0x118C, 1},         {398, "CefResizeDelay", 0x118E, 1}};
  for (const Row& row : rows) {
    const void* record = registry.Get(row.index);
    ASSERT_NE(record, nullptr) << row.index;
    EXPECT_EQ(FakeConsole::Name(record), row.name) << row.index;
    EXPECT_EQ(FakeConsole::Opcode(record), row.opcode) << row.name;
    EXPECT_EQ(FakeConsole::ParameterCount(record), row.parameters) << row.name;
  }
  // 399 is one past the last index, and the registry answers null for it.
  EXPECT_EQ(registry.Get(399), nullptr);
  // The plug-in's records parse through the game's default parser.
  EXPECT_TRUE(FakeConsole::Parse(registry.Get(387)));
  // The parser was reached once, and the 2 it was given is the parameter count of CefKey at index
  // 387.
  EXPECT_EQ(FakeConsole::ParserCalls(), std::vector<std::uint32_t>{2});
}

TEST_F(ConsoleTest, WithoutTheGameTableThePluginsCommandsStartAt0x1000) {
  // SetUp has already recorded a base, so it is zeroed here. The registry is then built directly,
  // which keeps the root's own log lines out of the comparison below.
  Keel::Core::g_GameBase = 0;
  Keel::Commands::CommandsRegistry registry(Keel::Commands::MakeCommandRegistrations());
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[CommandsRegistry] Failed to get first script command address."});
  ASSERT_EQ(registry.Count(), 29u);
  EXPECT_EQ(FakeConsole::Name(registry.Get(0)), "Print");
  EXPECT_EQ(FakeConsole::Opcode(registry.Get(0)), 0x1000u);
  // With no game records in front, the last index is 28, or 0x1C, and the opcode is 0x101C.
  EXPECT_EQ(FakeConsole::Opcode(registry.Get(28)), 0x101Cu);
}

TEST_F(ConsoleTest, PrintCommandsAndARejectedLine) {
  EXPECT_EQ(Run("Print", ConsoleLine::Text("hello there")), std::vector<std::string>{"Message: hello there"});
  EXPECT_EQ(Run("PrintInt", ConsoleLine::Ints({-42})), std::vector<std::string>{"Arg value is -42"});
  ConsoleLine rejected = ConsoleLine::Ints({1});
  // The argument itself is valid, so the empty output can come only from the rejected parse.
  rejected.reject = true;
  EXPECT_TRUE(Run("PrintInt", rejected).empty());
  EXPECT_EQ(Run("Rebirth"), std::vector<std::string>{});
  // The pawn found by an earlier lookup is remembered across tests. Forgetting it keeps the queued
  // job from using an object of a world that has been reset.
  Hly::State::ForgetLocalPlayerPawn();
  Keel::Core::UeJobQueue::Instance().RunPending();  // its job runs here, not in a later test
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "0|Resurrecting player"), lines.end());
}

// Rebirth answers nothing at the console; its game-thread job asks the managed side to bring the
// local player's pawn back in game, and asks nothing when there is no pawn.
TEST_F(ConsoleTest, RebirthAsksTheManagedSideOnTheGameThreadForThePlayersPawn) {
  namespace ue = hly::standin::ue;
  using RC::Unreal::UClass;
  using RC::Unreal::UObject;
  // The test assigns this id itself, so that the callback below can tell the rebirth event from
  // any other event by its type argument.
  constexpr std::int32_t kRebirthId = 160;
  ue::SetGameThread();
  Hly::State::ForgetLocalPlayerPawn();
  Hly::ECS::Registry::NativeComponentTypeId<Keel::GameEvents::CharacterRebirthEvent> = kRebirthId;
  // Only the address matters: it is the context that must come back as the first argument of each
  // managed call.
  int managedContext = 0;
  Root().Events.SetManagedBinding(&managedContext);
  std::vector<UObject*> asked;
  // The arguments used are the managed context, the event's type id and the address of the event,
  // whose first word is the pawn. The returned 1 is what RaiseLocalPlayerRebirth later reports as
  // true.
  managed_.AnswerTyped("InvokeInGameIfApplicableNoCtx", [&](const std::array<std::uint64_t, 6>& args) -> std::uint64_t {
    EXPECT_EQ(args[0], reinterpret_cast<std::uint64_t>(&managedContext));
    if (args[1] == kRebirthId) asked.push_back(*reinterpret_cast<UObject* const*>(args[2]));
    return 1;
  });

  EXPECT_TRUE(Run("Rebirth").empty());
  // The job does run here. It finds no pawn, so the managed side is not called for a rebirth.
  Keel::Core::UeJobQueue::Instance().RunPending();
  EXPECT_TRUE(asked.empty()) << "no pawn, nobody to bring back";

  ue::WorldBuilder build;
  UClass* actorClass = build.Class(build.Package(u"/Script/Engine"), u"Actor", nullptr);
  UClass* playerClass = build.Class(build.Package(u"/Game/Player"), u"BP_CorvalePlayerCharacter_C", actorClass);
  UObject* player = build.Object(playerClass, u"Player");
  // The first Rebirth logged the same line, so the log is emptied to count only the second one.
  ClearLines();
  EXPECT_TRUE(Run("Rebirth").empty());
  EXPECT_TRUE(asked.empty()) << "the job waits for the game thread";
  // The line is already there before the queue runs, so the command logs it itself and not the
  // job.
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|Resurrecting player"});
  Keel::Core::UeJobQueue::Instance().RunPending();
  EXPECT_EQ(asked, std::vector<UObject*>{player});
  EXPECT_TRUE(Keel::Commands::RaiseLocalPlayerRebirth(Root().Events)) << "the managed side's answer";

  // The type id is static and outlives the test, so it is put back to -1 for the tests that
  // follow.
  Hly::ECS::Registry::NativeComponentTypeId<Keel::GameEvents::CharacterRebirthEvent> = -1;
  // The root was given the address of a local variable. It is destroyed while that local still
  // exists, and TearDown's own Destroy then finds nothing to do.
  DependencyContainer::Destroy();
  // The remembered pawn belongs to the world that TearDown is about to reset.
  Hly::State::ForgetLocalPlayerPawn();
}

TEST_F(ConsoleTest, GetCellNamesTheCallingReferencesCell) {
  // The buffers imitate just the two fields needed: the form id at 0x10 in the cell and the parent
  // cell pointer at 0x80 in the reference. The id 0x1F prints as eight lower-case hex digits,
  // 0000001f.
  alignas(8) std::uint8_t cell[0x20] = {};
  const std::uint32_t formId = 0x1F;
  std::memcpy(cell + 0x10, &formId, 4);
  alignas(8) std::uint8_t reference[0x90] = {};
  void* parent = cell;
  std::memcpy(reference + 0x80, &parent, 8);

  // 7.5 is a value the command would not produce, so an untouched result can be told from the 0.0
  // written once a reference is given.
  double result = 7.5;
  FakeConsole::Clear();
  FakeConsole::Execute(Command("GetCell"), {}, nullptr, &result);
  EXPECT_TRUE(FakeConsole::Printed().empty());
  EXPECT_EQ(result, 7.5) << "no reference: the result is left alone";
  FakeConsole::Execute(Command("GetCell"), {}, reference, &result);
  EXPECT_EQ(FakeConsole::Printed(), std::vector<std::string>{"Cell: 0000001f"});
  EXPECT_EQ(result, 0.0);
}

TEST_F(ConsoleTest, WithoutAnOverlayTheCommandsSaySoAndTheManagedStateStillRuns) {
  ASSERT_EQ(Root().Overlay.Status(), 2) << "a cold start without an overlay: the runtime is not installed";
  EXPECT_EQ(Run("CefStart"), std::vector<std::string>{"CEF is unavailable: the CEF runtime is not installed"});
  EXPECT_EQ(Run("CefMouseDown", ConsoleLine::Ints({10, 10, 1})),
            std::vector<std::string>{"CEF is unavailable: the CEF runtime is not installed"});
  // The press was refused before any button was noted, so no held flag is left for a later overlay
  // to see.
  EXPECT_EQ(Root().Overlay.Buttons, 0u);
  // Building the root may have made managed calls already. After the clear, the single CefState
  // call is known to come from this command.
  managed_.ClearCalls();
  EXPECT_TRUE(Run("CefManagedState").empty());
  EXPECT_EQ(managed_.Calls(), std::vector<std::string>{"CefState"});
}

TEST_F(ConsoleTest, HeldButtonsFollowDownAndUpWhateverTheOverlayAnswers) {
  FakeOverlayState* fake = CreateOverlay();
  ASSERT_NE(fake, nullptr);
  // The overlay handle is the first argument of each recorded call, so it is needed to write the
  // expected lists.
  const auto h = reinterpret_cast<std::uint64_t>(fake->handle);
  TakeCalls(fake);
  EXPECT_EQ(Run("CefMouseDown", ConsoleLine::Ints({10, 10, 5})), std::vector<std::string>{"pressed"});
  EXPECT_EQ(Root().Overlay.Buttons, 0u) << "button 5 has no flag";
  // A press is sent as a move to the point and then the button. After the coordinates come the
  // button, 0 for down or 1 for up, a 1, and the flags of the held buttons.
  EXPECT_EQ(TakeCalls(fake), (std::vector<FakeOverlayCall>{{"HalyardCefDebug_SendMouseMove", {h, 10, 10, 0}},
                                                           {"HalyardCefDebug_SendMouseButton", {h, 10, 10, 5, 0, 1, 0}}}));

  // Answer 7 stays programmed through the press, the move and the release below, so the flag
  // changes are seen while the overlay refuses each button call.
  Program(fake, "HalyardCefDebug_SendMouseButton", 7);
  EXPECT_EQ(Run("CefMouseDown", ConsoleLine::Ints({10, 10, 1})),
            std::vector<std::string>{"Not sent: no browser exists. A MOD creates one; the SDK test mod does it from its "
                                     "web UI key. CefStart only runs the loop."});
  // Button 1 sets flag 32 although nothing was delivered, and the next move carries that flag.
  EXPECT_EQ(Root().Overlay.Buttons, 32u);
  TakeCalls(fake);
  EXPECT_EQ(Run("CefMouseMove", ConsoleLine::Ints({3, 4})), std::vector<std::string>{"moved"});
  EXPECT_EQ(TakeCalls(fake), (std::vector<FakeOverlayCall>{{"HalyardCefDebug_SendMouseMove", {h, 3, 4, 32}}}));
  Run("CefMouseUp", ConsoleLine::Ints({3, 4, 1}));
  EXPECT_EQ(Root().Overlay.Buttons, 0u);
  // The release still sends 32, the flags as they were before it, and only afterwards are the held
  // buttons 0.
  EXPECT_EQ(TakeCalls(fake).back(), (FakeOverlayCall{"HalyardCefDebug_SendMouseButton", {h, 3, 4, 1, 1, 1, 32}}));

  Program(fake, "HalyardCefDebug_SendMouseButton", 0);
  EXPECT_EQ(Run("CefMouseClick", ConsoleLine::Ints({5, 6})), std::vector<std::string>{"clicked"});
  EXPECT_EQ(TakeCalls(fake), (std::vector<FakeOverlayCall>{{"HalyardCefDebug_SendMouseMove", {h, 5, 6, 0}},
                                                           {"HalyardCefDebug_SendMouseButton", {h, 5, 6, 0, 0, 1, 0}},
                                                           {"HalyardCefDebug_SendMouseButton", {h, 5, 6, 0, 1, 1, 0}}}));
  EXPECT_EQ(Run("CefMouseWheel", ConsoleLine::Ints({1, 2, 120})), std::vector<std::string>{"wheeled"});
  // The 120 goes into the second of the two wheel values and the first stays 0. No button is held,
  // so the last argument is 0 too.
  EXPECT_EQ(TakeCalls(fake), (std::vector<FakeOverlayCall>{{"HalyardCefDebug_SendMouseWheel", {h, 1, 2, 0, 120, 0}}}));
}

// Each command's answer to what the overlay reports.
TEST_F(ConsoleTest, OverlayAnswersBecomeConsoleLines) {
  FakeOverlayState* fake = CreateOverlay();
  ASSERT_NE(fake, nullptr);
  {
    std::lock_guard g(fake->lock);
    // The coordinates take four bytes each, low byte first, and the colour bytes are stored blue
    // first. The command prints them as R=3 G=2 B=1 A=4, so a swapped order would show.
    const std::uint8_t probe[12] = {5, 0, 0, 0, 6, 0, 0, 0, 1, 2, 3, 4};  // x 5, y 6, blue 1, green 2, red 3, alpha 4
    std::memcpy(fake->probe, probe, sizeof probe);
  }
  // What a value means depends on the export. For the seam check, presenting, focus and view size,
  // 0 is the failure; for text, keys and probes, a non-zero value is an error code. An empty
  // programmed name leaves the fake's own default answer, which counts as success.
  struct Case {
    std::string command;
    ConsoleLine line;
    std::string programmed;
    std::int64_t value;
    // The placement rows test the range 0 to 2 from both sides: 2 is applied, while -1 and 3 are
    // refused by number. For the resize delay a negative value switches the simulator off and 0
    // still switches it on.
    std::string printed;
  } cases[] = {
      {"CefOverlay", ConsoleLine::Ints({1}), "", 0, "CEF overlay shown"},
      {"CefOverlay", ConsoleLine::Ints({0}), "", 0, "CEF overlay hidden"},
      {"CefVerifyTexture", {}, "HalyardCefDebug_VerifyTextureSeam", 0, "seam check FAILED; see UE4SS.log"},
      {"CefStart", {}, "", 0, "CEF loop started"},
      {"CefStop", {}, "", 0, "CEF loop stopped"},
      {"CefPresentBrowser", {}, "HalyardCefDebug_PresentBrowser", 0, "overlay could not be armed; see UE4SS.log"},
      {"CefType", ConsoleLine::Text("hi"), "", 0, "typed"},
      {"CefType", ConsoleLine::Text("\xF0\x9F\x98\x80"), "HalyardCefDebug_SendText", 1,
       "Refused: that text needs a surrogate pair, which cannot be delivered whole."},
      {"CefKey", ConsoleLine::Ints({65}), "HalyardCefDebug_SendKey", 5,
       "Not sent: the operation failed; see UE4SS.log"},
      {"CefFocus", ConsoleLine::Ints({1}), "", 0, "the mouse belongs to the browser"},
      {"CefFocus", ConsoleLine::Ints({0}), "", 0, "the mouse belongs to the game"},
      {"CefFocus", ConsoleLine::Ints({1}), "HalyardCefDebug_SetFocused", 0,
       "focus refused; there is no player controller yet"},
      {"CefProbe", {}, "", 0, "Pixel (5,6): R=3 G=2 B=1 A=4"},
      {"CefProbeAt", ConsoleLine::Ints({7, 8}), "", 0, "Pixel (7,8): R=3 G=2 B=1 A=4"},
      {"CefProbe", {}, "HalyardCefDebug_ProbeSurfaceCentre", 7,
       "Nothing to probe: a surface exists only once a browser has painted one. A MOD creates the browser; the SDK "
       "test mod does it from its web UI key."},
      {"CefProbe", {}, "HalyardCefDebug_ProbeSurfaceCentre", 8, "Probe failed: the engine layout was never handed over"},
      {"CefStats", {}, "", 0, "stats written to UE4SS.log"},
      {"CefRefreshSize", {}, "HalyardCefDebug_RefreshViewSize", 0, "no browser to ask"},
      {"CefInvalidate", {}, "", 0, "damaged the page"},
      {"CefRehide", {}, "", 0, "hid and showed the page"},
      {"CefSlot", {}, "", 0, "viewport slot and arrangement written to UE4SS.log"},
      {"CefPlace", ConsoleLine::Ints({2}), "", 0, "placement 2 of 3 applied"},
      {"CefPlace", ConsoleLine::Ints({-1}), "", 0, "no placement -1; there are 3, numbered from 0"},
      {"CefPlace", ConsoleLine::Ints({3}), "", 0, "no placement 3; there are 3, numbered from 0"},
      {"CefSurface", ConsoleLine::Ints({640, 480}), "", 0, "drawn size 640x480"},
      {"CefResizeDelay", ConsoleLine::Ints({-1}), "", 0, "resize simulator off"},
      {"CefResizeDelay", ConsoleLine::Ints({0}), "", 0, "resize simulator on"},
      {"CefPresentNone", {}, "", 0, "overlay restored to its own texture"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard g(fake->lock);
      // Old results are cleared so that a failure programmed for one case does not reach the next.
      // The block ends before Run, which means the lock is free when the command calls into the
      // fake.
      fake->results.clear();
      if (!c.programmed.empty()) fake->results[c.programmed] = c.value;
    }
    EXPECT_EQ(Run(c.command, c.line), std::vector<std::string>{c.printed}) << c.command;
  }
}

}  // namespace
