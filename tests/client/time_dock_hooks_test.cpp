// The docking group and the sleep/wait request: game events raised towards the managed client
// (its stand-in answers and sees each record while the caller's copy is alive).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/ecs/GameEvents.h"
#include "client/ecs/NativeComponentRegistry.h"
#include "client/engine/hooks/HookGroups.h"
#include "client/engine/hooks/MenuFreeze.h"
#include "client/engine/hooks/SleepWait.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/managed/MappingBridge.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

using namespace Keel::Hooks;
using hly::test::kDir;
using RC::Unreal::UClass;
using RC::Unreal::UObject;
namespace ge = Keel::GameEvents;
namespace ue = hly::standin::ue;
template <typename T>
using TypeId = decltype(Hly::ECS::Registry::NativeComponentTypeId<T>);

constexpr std::uint64_t kCommitDocking = 0x4852920, kCommitUndocking = 0x4852D70;
std::vector<std::string> g_gameCalls;
void* GAME_CALL GameDock(void* actor, void*) {
  g_gameCalls.push_back("dock");
  return actor;
}
void* GAME_CALL GameUndock(void* actor, void*) {
  g_gameCalls.push_back("undock");
  return actor;
}

constexpr std::uint64_t kOnLoadStarted = 0x488D850, kOnLoadFinished = 0x488D810, kEngineLoopExit = 0x390ECF0;
void GAME_CALL GameLoadStarted(void*) { g_gameCalls.push_back("game load started"); }
void GAME_CALL GameLoadFinished(void*) { g_gameCalls.push_back("game load finished"); }
void GAME_CALL GameLoopExit(void*) { g_gameCalls.push_back("game exit"); }

class EventHooksTest : public hly::test::EngineWorldFixture {
 protected:
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    image.Function(kCommitDocking, reinterpret_cast<const void*>(&GameDock));
    image.Function(kCommitUndocking, reinterpret_cast<const void*>(&GameUndock));
    image.Function(kOnLoadStarted, reinterpret_cast<const void*>(&GameLoadStarted));
    image.Function(kOnLoadFinished, reinterpret_cast<const void*>(&GameLoadFinished));
    image.Function(kEngineLoopExit, reinterpret_cast<const void*>(&GameLoopExit));
  }
  void SetUp() override {
    EngineWorldFixture::SetUp();
    sandbox_.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
    settings_ = {kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", true, u"AlcBootstrap.dll",
                 u"AlcBootstrap.AlcHost, AlcBootstrap"};
    loader_ = std::make_unique<DotNetLoader>(settings_, nullptr);
    events_ = std::make_unique<ge::NativeMappedEventManager>(*loader_, nullptr);
    events_->SetManagedBinding(&managedContext_);
    context_.Controls = controls_.Set();
    context_.Events = events_.get();
    savedDock_ = Hly::ECS::Registry::NativeComponentTypeId<ge::DockEvent>;
    savedUndock_ = Hly::ECS::Registry::NativeComponentTypeId<ge::UndockEvent>;
    savedSkip_ = Hly::ECS::Registry::NativeComponentTypeId<ge::GroupTimeSkipRequestEvent>;
    Hly::ECS::Registry::NativeComponentTypeId<ge::DockEvent> = 41;
    Hly::ECS::Registry::NativeComponentTypeId<ge::UndockEvent> = 42;
    Hly::ECS::Registry::NativeComponentTypeId<ge::GroupTimeSkipRequestEvent> = 43;
    g_gameCalls.clear();
  }
  void TearDown() override {
    Hly::ECS::Registry::NativeComponentTypeId<ge::DockEvent> = savedDock_;
    Hly::ECS::Registry::NativeComponentTypeId<ge::UndockEvent> = savedUndock_;
    Hly::ECS::Registry::NativeComponentTypeId<ge::GroupTimeSkipRequestEvent> = savedSkip_;
    group_.reset();
    events_.reset();
    loader_.reset();
    hly::standin::nativehost::Reset();
    EngineWorldFixture::TearDown();
  }
  // Copies each record of `method` with the type id and context object, while it is alive.
  template <typename Record>
  void Capture(const std::string& method, std::vector<std::pair<std::uint32_t, Record>>& out, bool answer = false) {
    managed_.AnswerTyped(method, [&out, answer](const std::array<std::uint64_t, 6>& args) -> std::uint64_t {
      Record record;
      std::memcpy(&record, reinterpret_cast<const void*>(args[2]), sizeof record);
      out.emplace_back(static_cast<std::uint32_t>(args[1]), record);
      return answer ? 1 : 0;
    });
  }

  hly::test::FreshNativeHost fresh_;
  hly::test::FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
  DotNetSettings settings_;
  std::unique_ptr<DotNetLoader> loader_;
  std::unique_ptr<ge::NativeMappedEventManager> events_;
  int managedContext_ = 0;
  hly::test::FakeControls controls_;
  HookContext context_;
  std::optional<HookGroup> group_;
  TypeId<ge::DockEvent> savedDock_{}, savedUndock_{}, savedSkip_{}, savedSave_{};
};

TEST_F(EventHooksTest, DockingAndUndockingAreRaisedBeforeTheGameActs) {
  UClass* pawnClass = build_.Class(engine_, u"BP_DockPawn_C", nullptr);
  UObject* pawn = build_.Object(pawnClass, u"Rider");
  UObject* bench = build_.Object(pawnClass, u"Bench");
  controls_.DockingControl.OnGetSitSleepState = [&](UObject* actor) -> std::uint8_t { return actor == pawn ? 7 : 0; };
  controls_.DockingControl.OnGetMarkerPrimary = [&](UObject* actor) { return actor == pawn ? 3 : 0; };
  controls_.DockingControl.OnGetMarkerSecondary = [&](UObject* actor) { return actor == pawn ? -2 : 0; };
  std::vector<std::pair<std::uint32_t, ge::DockEvent>> docks;
  Capture("NotifyEcsIfApplicable", docks);
  group_.emplace(BuildHookGroup(8, context_));
  InstallHooks(*group_);
  using Dock = void* GAME_CALL(void*, void*);
  auto* dock = image_->At<Dock>(kCommitDocking);
  auto* undock = image_->At<Dock>(kCommitUndocking);

  struct Case {
    UObject* actor;
    UObject* target;
    std::uint8_t state;
    std::int32_t primary, secondary;
    std::string line;
  };
  const Case cases[] = {
      {pawn, bench, 7, 3, -2, "4|[Docking] CommitDocking dockingActor=Rider dockTarget=Bench sitSleepState=7 marker=3/-2"},
      // no docking component: zeros, still raised
      {bench, nullptr, 0, 0, 0, "4|[Docking] CommitDocking dockingActor=Bench dockTarget=<null> sitSleepState=0 marker=0/0"},
      {nullptr, nullptr, 0, 0, 0, "4|[Docking] CommitDocking dockingActor=<null> dockTarget=<null> sitSleepState=0 marker=0/0"},
  };
  for (const auto& c : cases) {
    docks.clear();
    ClearLines();
    EXPECT_EQ(dock(c.actor, c.target), c.actor) << "the game's own answer";
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
    ASSERT_EQ(docks.size(), 1u);
    EXPECT_EQ(docks[0].first, 41u);
    EXPECT_EQ(docks[0].second.Actor, c.actor);
    EXPECT_EQ(docks[0].second.Target, c.target);
    EXPECT_EQ(docks[0].second.SitSleepState, c.state);
    EXPECT_EQ(docks[0].second.Marker1, c.primary);
    EXPECT_EQ(docks[0].second.Marker2, c.secondary);
  }
  const auto notify = managed_.TypedCalls("NotifyEcsIfApplicable");
  ASSERT_FALSE(notify.empty());
  EXPECT_EQ(notify[0].args[3], reinterpret_cast<std::uint64_t>(pawn)) << "the docking actor is the context object";

  std::vector<std::pair<std::uint32_t, ge::UndockEvent>> undocks;
  Capture("NotifyEcsIfApplicable", undocks);
  EXPECT_EQ(undock(pawn, nullptr), pawn);
  ASSERT_EQ(undocks.size(), 1u);
  EXPECT_EQ(undocks[0].first, 42u);
  EXPECT_EQ(undocks[0].second.Actor, pawn);
  EXPECT_EQ(g_gameCalls, (std::vector<std::string>{"dock", "dock", "dock", "undock"}));
}

TEST_F(EventHooksTest, ALoadEndsPlayInTheAreaFirstAndBeginsInTheNewLevelAfter) {
  ue::EngineLibrary::Install(build_);
  Brig::Unreal::ReflectionCache cache;
  Brig::Unreal::UFunctionCaller caller(cache);
  context_.Functions = &caller;
  auto& order = g_gameCalls;
  auto record = [&order](const char* what) { return [&order, what] { order.push_back(what); }; };
  context_.Load.ResetPuppetMirror = record("puppet mirror reset");
  context_.Load.EndPlayInArea = [&] { throw std::runtime_error("Managed OnEndPlay function pointer is null. Cannot call end play."); };
  context_.Load.RemoveWidgets = record("widgets removed");
  context_.Load.LeaveOverlayGameplay = record("overlay left gameplay");
  context_.Load.ClearFunctionCaches = record("caches cleared");
  context_.Load.DestroyOverlay = record("overlay destroyed");
  controls_.GameFlowControl.OnOnLoadStarted = record("flow load started");
  controls_.GameFlowControl.OnOnLoadFinished = record("flow load finished");
  std::vector<hly::WString> areas;
  controls_.GameFlowControl.OnSetAreaName = [&](hly::WString name) { areas.push_back(name); };
  std::vector<std::pair<std::uint32_t, ge::GameSaveRequestedEvent>> saves;
  Capture("NotifyEcsIfApplicableNoCtx", saves);
  savedSave_ = Hly::ECS::Registry::NativeComponentTypeId<ge::GameSaveRequestedEvent>;
  Hly::ECS::Registry::NativeComponentTypeId<ge::GameSaveRequestedEvent> = 44;
  std::vector<HookGroup> groups;
  for (std::size_t number : {15, 24}) {
    groups.push_back(BuildHookGroup(number, context_));
    InstallHooks(groups.back());
  }
  UObject* world = build_.Object(build_.Class(engine_, HLY_W("World"), nullptr), HLY_W("Lowland"));
  using OneObject = void GAME_CALL(void*);

  ClearLines();
  image_->At<OneObject>(kOnLoadStarted)(world);
  EXPECT_EQ(order, (std::vector<std::string>{"flow load started", "puppet mirror reset", "widgets removed",
                                             "overlay left gameplay", "caches cleared", "game load started"}));
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].first, 44u);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&saves[0].second)[0], 2) << "a load has started";
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[LoadHooks] AreaManager::CallEndPlay failed: Managed OnEndPlay function pointer is null. "
                         "Cannot call end play.",
                         "0|[OnLoadStartedHook] OnLoadStarted called with object: Lowland"}));

  // one bypassed freeze outstanding: the finished load drops it
  const RC::Unreal::FName menu(HLY_W("MenuStateHandler::UpdateMenuState"));
  ClearStaleBypassedFreezes();
  ASSERT_TRUE(BypassFreeze(&menu, false, true));
  order.clear();
  ClearLines();
  ue::EngineLibrary::SetLevelName(HLY_W("UEDPIE_0_Lowland"));
  image_->At<OneObject>(kOnLoadFinished)(world);
  EXPECT_EQ(order, (std::vector<std::string>{"game load finished", "flow load finished"}));
  EXPECT_FALSE(IsOriginalGameFrozen());
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_FALSE(areas[0].empty());
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[OnLoadFinishedHook] OnLoadFinished called with object: Lowland",
                                               "0|[MenuFreeze] Cleared 1 stale bypassed freezes on load finish."}));
  ue::EngineLibrary::SetLevelName(HLY_W(""));
  ClearLines();
  image_->At<OneObject>(kOnLoadFinished)(world);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[OnLoadFinishedHook] OnLoadFinished called with object: Lowland",
                                               "4|[Area] Current level name is empty, cannot begin play in area."}));

  order.clear();
  ClearLines();
  image_->At<OneObject>(kEngineLoopExit)(world);
  EXPECT_EQ(order, (std::vector<std::string>{"overlay destroyed", "game exit"}));
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[Cef] The engine is exiting; shutting CEF down."});
  Hly::ECS::Registry::NativeComponentTypeId<ge::GameSaveRequestedEvent> = savedSave_;
}

class SleepWaitTest : public EventHooksTest {
 protected:
  void SetUp() override {
    EventHooksTest::SetUp();
    menuClass_ = build_.Class(engine_, u"WBP_ModernMenu_SleepWait_C", nullptr, {{u"SelectedValue"}});
    otherClass_ = build_.Class(engine_, u"WBP_OtherMenu_C", nullptr, {{u"SelectedValue"}});
    for (UClass* cls : {menuClass_, otherClass_}) {
      build_.Function(cls, u"BndEvt__Wait_Button_K2Node", {});
      build_.Function(cls, u"BndEvt__Sleep_Button_K2Node", {});
      build_.Function(cls, u"OnCancelClicked", {}, [this](UObject* self, void*) { cancelled_.push_back(self); });
    }
    controls_.TimeControl.OnGetTime = [] { return Keel::Control::TimeValues{22.5f, 10.0f, 20.0f}; };
    callbacks_.emplace();
  }
  void TearDown() override {
    callbacks_.reset();
    EventHooksTest::TearDown();
  }
  void Press(UObject* menu, const char16_t* function) {
    menu->ProcessEvent(functions_.FindFunction(menu, function), nullptr);
  }
  void SetHours(UObject* menu, std::int32_t hours) {
    *static_cast<std::int32_t*>(properties_.GetValuePtr(menu, u"SelectedValue")) = hours;
  }

  UClass* menuClass_ = nullptr;
  UClass* otherClass_ = nullptr;
  std::vector<UObject*> cancelled_;
  Brig::Unreal::ReflectionCache functionCache_, propertyCache_;
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  Brig::Unreal::FPropertyAccessor properties_{propertyCache_};
  // Made after the world's reset, which drops every registration.
  std::optional<Keel::ProcessEventCallbackRegistry> callbacks_;
};

TEST_F(SleepWaitTest, TheWaitButtonBecomesAGroupTimeSkipRequest) {
  std::vector<std::pair<std::uint32_t, ge::GroupTimeSkipRequestEvent>> requests;
  Capture("NotifyEcsIfApplicableNoCtx", requests);
  SleepWaitHook hook(*callbacks_, controls_.TimeControl, *events_, properties_, functions_);
  UObject* menu = build_.Object(menuClass_, u"SleepWaitMenu");
  struct Case {
    const char16_t* function;
    std::int32_t hours;
    bool requested;
  };
  const Case cases[] = {
      {u"BndEvt__Wait_Button_K2Node", 5, true},
      {u"BndEvt__Wait_Button_K2Node", 0, false},
      {u"BndEvt__Wait_Button_K2Node", -3, false},
      {u"BndEvt__Sleep_Button_K2Node", 5, false},
  };
  for (const auto& c : cases) {
    requests.clear();
    cancelled_.clear();
    ClearLines();
    SetHours(menu, c.hours);
    Press(menu, c.function);
    EXPECT_EQ(cancelled_.size(), c.requested ? 1u : 0u) << hly::U8(c.function) << " " << c.hours;
    ASSERT_EQ(requests.size(), c.requested ? 1u : 0u);
    if (!c.requested) {
      EXPECT_TRUE(Lines().empty());
      continue;
    }
    EXPECT_EQ(requests[0].first, 43u);
    EXPECT_FLOAT_EQ(requests[0].second.GameHour, 3.5f);
    EXPECT_FLOAT_EQ(requests[0].second.DaysPassed, 11.0f);
    EXPECT_FLOAT_EQ(requests[0].second.TimeScale, 20.0f);
    EXPECT_EQ(Lines(), std::vector<std::string>{
                           "0|[SleepWaitHook] Wait requested for 5h (target gameHour=3.5 days=11). Awaiting group gate."});
  }
  hook.Stop();
  SetHours(menu, 5);
  Press(menu, u"BndEvt__Wait_Button_K2Node");
  EXPECT_TRUE(cancelled_.empty()) << "stopped: no callback";
}

TEST_F(SleepWaitTest, AWaitButtonFirstSeenOnAnotherMenuStillWorksOnTheSleepMenu) {
  std::vector<std::pair<std::uint32_t, ge::GroupTimeSkipRequestEvent>> requests;
  Capture("NotifyEcsIfApplicableNoCtx", requests);
  SleepWaitHook hook(*callbacks_, controls_.TimeControl, *events_, properties_, functions_);
  UObject* other = build_.Object(otherClass_, u"OtherMenu");
  UObject* menu = build_.Object(menuClass_, u"SleepWaitMenu");
  SetHours(other, 5);
  SetHours(menu, 5);
  Press(other, u"BndEvt__Wait_Button_K2Node");
  EXPECT_TRUE(requests.empty());
  Press(menu, u"BndEvt__Wait_Button_K2Node");
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(cancelled_, std::vector<UObject*>{menu});
}

}  // namespace
