/*
 * Checks the calls that steer the running game from outside its own code: turning the view,
 * toggling automatic movement, sending console commands and making the window borderless. They go
 * through a fake player controller whose functions read and write the fixture's fields, and
 * through a fake desktop with its own windows and monitors. The controller's class exists from the
 * start but no instance does, so a test sees the refusals first and has to build the object before
 * a call can succeed. Lookups are remembered between calls and are therefore forgotten around each
 * test.
 */
#include <gtest/gtest.h>

#include <Windows.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/core/snippets/SnippetRegistry.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/snippets/agent/AgentLook.h"
#include "client/snippets/agent/EngineCalls.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/EngineWorldFixture.h"

namespace engine_calls_test {

namespace ue = hly::standin::ue;
namespace desk = hly::standin::win32;
using namespace Keel::GameAgent;
using RC::Unreal::UClass;
using RC::Unreal::UObject;

class AgentEngineCalls : public hly::test::EngineWorldFixture {
 protected:
  // The remembered lookups go first, since they could still point into an earlier test's world.
  // Only the controller class is made here, not an object of it.
  void SetUp() override {
    Keel::Control::ForgetEngineLibraryLookupsForTesting();
    ForgetEngineCallLookupsForTesting();
    EngineWorldFixture::SetUp();
    desk::ResetDesktop();
    ue::EngineLibrary::Install(build_);
    controllerClass_ = MakeControllerClass();
  }
  // Forgetting comes after the world is torn down, so that no lookup into the destroyed objects
  // survives into the next test.
  void TearDown() override {
    EngineWorldFixture::TearDown();
    Keel::Control::ForgetEngineLibraryLookupsForTesting();
    ForgetEngineCallLookupsForTesting();
    desk::ResetDesktop();
  }

  // 24 bytes are three doubles, which the handlers below read as pitch, yaw and roll, in that
  // order.
  static ue::PropertySpec Rotation(const char16_t* name) {
    ue::PropertySpec spec;
    spec.name = name;
    spec.kind = ue::PropertyKind::Struct;
    spec.structSize = 24;
    return spec;
  }
  // The handlers capture the fixture, so its fields act as the controller's state.
  // GetControlRotation reports a fixed roll of 5 and leaves roll_ alone.
  UClass* MakeControllerClass() {
    UClass* cls = build_.Class(build_.Package(u"/Script/Plinth"), u"VEnhancedPlinthPlayerController", nullptr);
    build_.Function(cls, u"GetControlRotation", {Rotation(u"ReturnValue")},
                    [this](UObject*, void* p) {
                      auto* r = static_cast<double*>(p);
                      r[0] = pitch_, r[1] = yaw_, r[2] = 5;
                    },
                    u"ReturnValue");
    build_.Function(cls, u"SetControlRotation", {Rotation(u"NewRotation")}, [this](UObject*, void* p) {
      // Thrown before anything is written, so the stored rotation keeps its old values when a call
      // fails.
      if (throwOnSet_) throw std::runtime_error("no pawn");
      auto* r = static_cast<double*>(p);
      pitch_ = r[0], yaw_ = r[1], roll_ = r[2];
    });
    build_.Function(cls, u"DisableAutoMoveToggle", {}, [this](UObject*, void*) { calls_.push_back("off"); });
    build_.Function(cls, u"AutoMoveInput_Pressed", {}, [this](UObject*, void*) { calls_.push_back("pressed"); });
    return cls;
  }

  Brig::Unreal::ReflectionCache functions_;
  Brig::Unreal::UFunctionCaller caller_{functions_};
  UClass* controllerClass_ = nullptr;
  // The roll starts at something other than 0, so that a call that left it unwritten would be
  // noticed.
  double pitch_ = -10, yaw_ = 270, roll_ = 9;
  bool throwOnSet_ = false;
  std::vector<std::string> calls_;
};

TEST_F(AgentEngineCalls, ViewRotationThroughTheController) {
  EXPECT_FALSE(GetControlRotation(caller_).Ok) << "no controller yet";
  EXPECT_FALSE(SetControlRotation(caller_, 1, 2));
  EXPECT_FALSE(RunEngineCommand(caller_, HLY_W("stat fps")));
  EXPECT_FALSE(DisableAutoMove(caller_));

  build_.Object(controllerClass_, u"VEnhancedPlinthPlayerController_0");
  const ViewRotation view = GetControlRotation(caller_);
  EXPECT_TRUE(view.Ok);
  EXPECT_EQ(view.Pitch, -10);
  EXPECT_EQ(view.Yaw, 270);
  EXPECT_TRUE(SetControlRotation(caller_, 12.5, 45));
  EXPECT_EQ(pitch_, 12.5);
  EXPECT_EQ(yaw_, 45);
  EXPECT_EQ(roll_, 0) << "roll is always set to 0";

  throwOnSet_ = true;
  // The exception does not get through to the caller: it becomes one log line and a false result.
  EXPECT_FALSE(SetControlRotation(caller_, 0, 0));
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[UE] Invoke exception fn=SetControlRotation what=no pawn"});

  EXPECT_TRUE(PressAutoMove(caller_));
  EXPECT_EQ(calls_, (std::vector<std::string>{"off", "pressed"})) << "switched off before the press";
}

TEST_F(AgentEngineCalls, ANewControllerIsFoundAfterTheOldOneIsGone) {
  UObject* first = build_.Object(controllerClass_, u"VEnhancedPlinthPlayerController_0");
  EXPECT_EQ(FindPlayerController(), first);
  // The first controller has already been found and remembered at this point. The next lookup must
  // notice that it is gone instead of returning the stale pointer, and the one after it must keep
  // to the new object.
  ue::DestroyObject(first);  // a level change
  UObject* second = build_.Object(controllerClass_, u"VEnhancedPlinthPlayerController_1");
  EXPECT_EQ(FindPlayerController(), second);
  EXPECT_EQ(FindPlayerController(), second);
}

TEST_F(AgentEngineCalls, ConsoleCommandsAndTheBorderlessSwitch) {
  build_.Object(controllerClass_, u"VEnhancedPlinthPlayerController_0");
  EXPECT_TRUE(RunEngineCommand(caller_, HLY_W("stat fps")));
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[GameAgent] Engine command: stat fps"});

  EXPECT_FALSE(MakeBorderlessFullscreen(caller_).Found) << "no window";
  // The window lies wholly on the second monitor, so that one sets the size: 4480 - 1920 = 2560
  // wide and 1440 high. The monitor's full area counts, not the work area, which would give 1400.
  desk::SetMonitors({desk::MonitorSpec{},
                     desk::MonitorSpec{RECT{1920, 0, 4480, 1440}, RECT{1920, 0, 4480, 1400}, false}});
  desk::WindowSpec game;
  game.className = u"UnrealWindow";
  game.frame = RECT{2000, 100, 3000, 900};
  game.client = RECT{2008, 130, 2992, 892};
  // Even a minimized window has to end up in the foreground.
  game.minimized = true;
  HWND window = desk::AddWindow(game);
  const BorderlessResult result = MakeBorderlessFullscreen(caller_);
  EXPECT_TRUE(result.Found);
  EXPECT_EQ(result.Width, 2560);
  EXPECT_EQ(result.Height, 1440);
  EXPECT_TRUE(result.BroughtToFront);
  EXPECT_EQ(GetForegroundWindow(), window);
  // The transcript covers the whole test, so the earlier command is still in it. The attempt
  // without a window has left nothing behind.
  EXPECT_EQ(ue::EngineLibrary::ConsoleTranscript(), (std::vector<std::u16string>{u"stat fps", u"r.SetRes 2560x1440wf"}));

  desk::RefuseForeground(true);
  EXPECT_FALSE(MakeBorderlessFullscreen(caller_).BroughtToFront);
}

// The answers come from two public fields that a test can change between calls. The remaining
// methods do nothing, and both flags are null.
class FakeGameFlow final : public Keel::Control::Contract::GameFlowControl {
 public:
  bool loading = false;
  bool inGameplay = true;
  bool IsInGameplay() override { return inGameplay; }
  bool IsLoading() override { return loading; }
  void OnLoadFinished() override {}
  void OnLoadStarted() override {}
  void RegisterLoadStartedOnKsrThread(std::function<void()>) override {}
  void SetAreaName(hly::WString) override {}
  void TryJoinArea() override {}
  void RegisterKsrSessionReset(std::function<void()>) override {}
  std::uint8_t* CreateSessionResetFlag() override { return nullptr; }
  std::uint8_t* CreateLoadFlag() override { return nullptr; }
};

TEST_F(AgentEngineCalls, SessionDefaultsSwitchTheIdleCameraOffAndGoBorderless) {
  FakeGameFlow flow;
  // Turns either outcome into one comparable string: the exception's text, or the summary with
  // "(none)" in front. The flow is captured by reference, so each call sees the fields as they are
  // at that moment.
  auto failure = [&] {
    try {
      return "(none) " + ApplySessionDefaults(flow, caller_);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  };
  flow.loading = true;
  EXPECT_EQ(failure(), "The game is loading. Wait a few seconds and call again; game_state() says when the load is over.");
  flow.loading = false;
  flow.inGameplay = false;
  EXPECT_EQ(failure(), "The game is at the main menu, not in gameplay; a save has to be loaded first.");
  flow.inGameplay = true;
  EXPECT_EQ(failure(), "The idle camera could not be switched off: the engine console is not reachable.");
  EXPECT_TRUE(ue::EngineLibrary::ConsoleTranscript().empty()) << "nothing is sent before gameplay";

  build_.Object(controllerClass_, u"VEnhancedPlinthPlayerController_0");
  // The camera command is sent before the window is looked for. A failure at the window leaves it
  // in force, and calling again is the way to finish.
  EXPECT_EQ(failure(), "The game's window was not found.");
  EXPECT_EQ(ue::EngineLibrary::ConsoleTranscript(),
            std::vector<std::u16string>{u"vts.Camera.VanityTimeToActivate 1000000"}) << "the camera stays off";

  desk::SetMonitors({desk::MonitorSpec{RECT{0, 0, 2560, 1440}, RECT{0, 0, 2560, 1400}, true}});
  desk::WindowSpec game;
  game.className = u"UnrealWindow";
  desk::AddWindow(game);
  EXPECT_EQ(failure(), "(none) Idle camera off; borderless fullscreen at 2560x1440 for this session (not saved); window in front.");
  // Only the last entry is compared, because the earlier attempts have left their commands in the
  // transcript as well.
  EXPECT_EQ(ue::EngineLibrary::ConsoleTranscript().back(), u"r.SetRes 2560x1440wf");
  // A refusal to bring the window forward is reported in the summary but does not make the call
  // fail.
  desk::RefuseForeground(true);
  EXPECT_EQ(failure(),
            "(none) Idle camera off; borderless fullscreen at 2560x1440 for this session (not saved); window NOT "
            "brought to the front (Windows refused).");
}

// No controller is built here, yet the reset has to report success. The snippet is invoked by name
// through the registry, with the snippet lock held around the call.
TEST_F(AgentEngineCalls, ResetIsTrueWithoutAController) {
  std::lock_guard lock(Keel::SnippetRuntime::SnippetLock());
  auto execution = Keel::SnippetRuntime::SnippetRegistry::Instance().Invoke("ga_reset", nullptr, 0, {});
  ASSERT_TRUE(execution.HasOutcome);
  EXPECT_TRUE(execution.Outcome.Ok);
  EXPECT_EQ(execution.Outcome.Result, (std::vector<std::uint8_t>{4, 1}));
}


TEST_F(AgentEngineCalls, LookingTurnsTheViewFromEyeHeight) {
  build_.Object(controllerClass_, u"VEnhancedPlinthPlayerController_0");
  const Point feet{0, 0, 0};
  struct Case {
    Point target;
    double pitch, yaw;
    std::string text;
  };
  // A target at height 110 gives pitch 0, so the eye is 110 units above the feet. 700 units make
  // 10.0 m, or 70 to the metre, and height does not count towards the distance. North is +Y and
  // the yaw is the bearing minus 90. Straight up or down there is no direction to take a bearing
  // from, and north is used.
  const Case cases[] = {
      {{0, 700, 110}, 0, -90, "Looking at it: 0 degrees from north (N), 10.0 m away."},
      {{700, 0, 110}, 0, 0, "Looking at it: 90 degrees from north (E), 10.0 m away."},
      {{0, 0, 500}, 90, -90, "Looking at it: 0 degrees from north (N), 0.0 m away."},
      {{0, 0, -20}, -90, -90, "Looking at it: 0 degrees from north (N), 0.0 m away."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookAt(caller_, feet, c.target, "it"), c.text);
    EXPECT_NEAR(pitch_, c.pitch, 1e-9) << c.text;
    EXPECT_NEAR(yaw_, c.yaw, 1e-9) << c.text;
  }

  // A person 7 m east on level ground: aimed 100 units above the feet, 10 below the eye.
  WorldSnapshot snapshot;
  NearbyObject person;
  person.FormId = 9;
  person.Kind = ObjectKind::Person;
  // Copied from the person, so the two differ in id and kind alone. The kind is thus what makes
  // the aim points below differ: a container is aimed at where it stands.
  NearbyObject chest = person;
  chest.FormId = 10;
  chest.Kind = ObjectKind::Container;
  snapshot.Objects = {chest, person};
  const Point aim = AimPoint(snapshot, 9, {490, 0, 0});
  EXPECT_EQ(aim.Z, 100.0f);
  EXPECT_EQ(AimPoint(snapshot, 10, {490, 0, 0}).Z, 0.0f);
  // 490 units are 7 m. Ten units down over that distance is about -1.2 degrees, which lies within
  // the two bounds.
  LookAt(caller_, feet, aim, "the guard");
  EXPECT_LT(pitch_, 0);
  EXPECT_GT(pitch_, -2);

  throwOnSet_ = true;
  try {
    // SetControlRotation only returns false here; LookAt is the one that turns this into an
    // exception with a text for the user.
    LookAt(caller_, feet, {1, 1, 1}, "it");
    ADD_FAILURE() << "turned without a working rotation";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The player's view could not be turned.");
  }
  ClearLines();
}

}  // namespace engine_calls_test
