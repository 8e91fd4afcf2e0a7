// The docking group and the sleep/wait request: game events raised towards the managed client
// (its stand-in answers and sees each record while the caller's copy is alive).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/managed/GameEvents.h"
#include "client/managed/NativeComponentRegistry.h"
#include "client/hooks/HookGroups.h"
#include "client/engine/detours/MenuFreeze.h"
#include "client/hooks/SaveLoad.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/hooks/SleepWait.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/managed/MappingBridge.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"
#include "hly/standin/win32.h"

namespace time_dock_hooks_test {

using namespace Keel::Hooks;
using hly::test::kDir;
using RC::Unreal::UClass;
using RC::Unreal::UObject;
namespace ge = Keel::GameEvents;
namespace ue = hly::standin::ue;
// The type of the id variable itself, so the fixture can save the registry's values without naming
// their type.
template <typename T>
using TypeId = decltype(Hly::ECS::Registry::NativeComponentTypeId<T>);

// Offsets inside the test's game image. PlaceImage puts the functions below at them and the tests
// call through the same offsets, so a call passes through the hook once it is installed.
constexpr std::uint64_t kCommitDocking = 0x4852920, kCommitUndocking = 0x4852D70;
// One shared log for the game's functions and the recorded callbacks, which is what lets a test
// compare their order. It outlives a test, so SetUp clears it.
std::vector<std::string> g_gameCalls;
// Returns the actor so the test can see that the hook hands back the game's own answer.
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

// --- save and load ---
constexpr std::uint64_t kBuildSavPath = 0x357E970, kGetSaveDir = 0xF14160, kCorvaleLoadGame = 0x670FA80,
                        kAddDoor = 0x672C0D0, kRefDestructor = 0x65785C0, kUnrealQuickLoad = 0x48CA790,
                        kUnrealLoad = 0x48BCE90, kQuickLoadInput = 0x4890BC0, kCorvaleSave = 0x67198B0,
                        kPartnerSlot = 0x6580800, kLookupForm = 0x66114B0, kPathingEngine = 0x9480018,
                        kRemoveDoor = 0x672D160, kFormVTable = 0x9380000;
// The functions below are free functions without access to the fixture, so the save test stores
// the image's base here before it runs a load.
std::uintptr_t g_saveBase = 0;
// Lives outside the function that fills it because its address is returned to the caller. The test
// reads it afterwards to see whether the hook replaced the path.
RC::Unreal::FString g_gamePath;
std::map<std::uint32_t, void*> g_forms;  // what the game's form lookup still finds
void* GAME_CALL GameBuildSavPath(void*, void*, void*, void*) {
  g_gameCalls.push_back("build path");
  // Assigned anew on each call, so a path replaced in one case does not carry over into the next.
  g_gamePath = RC::Unreal::FString(HLY_W("C:\\Saves\\slot1.sav"));
  return &g_gamePath;
}
void* GAME_CALL GameSaveDir(void*, void*, void*, void*) { return nullptr; }
std::uint32_t GAME_CALL GameCorvaleLoad(void*, void*, const char*, std::uint32_t) {
  g_gameCalls.push_back("corvale load");
  // An arbitrary answer that the load hook has to pass on unchanged.
  return 9;
}
void GAME_CALL GameAddDoor(void*) { g_gameCalls.push_back("door added"); }
void GAME_CALL GameDestructor(void*) { g_gameCalls.push_back("destroyed"); }
void* GAME_CALL GameQuickLoad(void*, void*) { return nullptr; }
// Builds the path through the image address and not by calling GameBuildSavPath directly. Only
// then does the path hook run, and run while the load is still in progress.
void* GAME_CALL GameUnrealLoad(void*, void*, void*) {
  g_gameCalls.push_back("load");
  using Build = void* GAME_CALL(void*, void*, void*, void*);
  reinterpret_cast<Build*>(g_saveBase + kBuildSavPath)(nullptr, nullptr, nullptr, nullptr);
  return nullptr;
}
void GAME_CALL GameQuickLoadInput(void*) { g_gameCalls.push_back("quick load"); }
// Would answer 1 if it ran; the save test expects 0 and an empty log, which shows that the hook
// took its place.
std::uint32_t GAME_CALL GameSave(void*, void*, const char*) {
  g_gameCalls.push_back("older engine save");
  return 1;
}
// Doors: the partner slot is the 8 bytes at +0x40 of the door.
void** GAME_CALL GamePartnerSlot(void* door) { return reinterpret_cast<void**>(static_cast<std::uint8_t*>(door) + 0x40); }
// Looks before indexing, since operator[] on the map would add an empty entry for an unknown id.
void* GAME_CALL GameLookupForm(std::uint32_t id) { return g_forms.count(id) ? g_forms[id] : nullptr; }
void GAME_CALL GameRemoveDoor(void*) { g_gameCalls.push_back("door removed"); }
std::vector<std::pair<std::uint64_t, const void*>> SaveLoadFunctions() {
  return {{kBuildSavPath, reinterpret_cast<const void*>(&GameBuildSavPath)},
          {kGetSaveDir, reinterpret_cast<const void*>(&GameSaveDir)},
          {kCorvaleLoadGame, reinterpret_cast<const void*>(&GameCorvaleLoad)},
          {kAddDoor, reinterpret_cast<const void*>(&GameAddDoor)},
          {kRefDestructor, reinterpret_cast<const void*>(&GameDestructor)},
          {kUnrealQuickLoad, reinterpret_cast<const void*>(&GameQuickLoad)},
          {kUnrealLoad, reinterpret_cast<const void*>(&GameUnrealLoad)},
          {kQuickLoadInput, reinterpret_cast<const void*>(&GameQuickLoadInput)},
          {kCorvaleSave, reinterpret_cast<const void*>(&GameSave)},
          {kPartnerSlot, reinterpret_cast<const void*>(&GamePartnerSlot)},
          {kLookupForm, reinterpret_cast<const void*>(&GameLookupForm)},
          {kRemoveDoor, reinterpret_cast<const void*>(&GameRemoveDoor)}};
}

// Fixture for hooks that raise events: a game image with recording functions, a fake managed
// client that receives the records and a HookContext that ties the hooks to both. Tests fill in
// the context first and then build and install the group they need.
class EventHooksTest : public hly::test::EngineWorldFixture {
 protected:
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    image.Function(kCommitDocking, reinterpret_cast<const void*>(&GameDock));
    image.Function(kCommitUndocking, reinterpret_cast<const void*>(&GameUndock));
    image.Function(kOnLoadStarted, reinterpret_cast<const void*>(&GameLoadStarted));
    image.Function(kOnLoadFinished, reinterpret_cast<const void*>(&GameLoadFinished));
    image.Function(kEngineLoopExit, reinterpret_cast<const void*>(&GameLoopExit));
    for (const auto& [offset, fn] : SaveLoadFunctions()) image.Function(offset, fn);
    // Null means that there is no pathing engine; the door test points it at a buffer of its own
    // later on.
    image.Global<void*>(kPathingEngine, nullptr);
    // Gives the door test an address inside the game's module to use as a form's table.
    image.Global<std::uint64_t>(kFormVTable, 0);
  }
  void SetUp() override {
    EngineWorldFixture::SetUp();
    // Small files at the paths the loader settings below refer to; their content is only a token.
    sandbox_.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
    settings_ = {kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", true, u"AlcBootstrap.dll",
                 u"AlcBootstrap.AlcHost, AlcBootstrap"};
    // The event manager is given the loader by reference, so the loader is made first and released
    // last.
    loader_ = std::make_unique<DotNetLoader>(settings_, nullptr);
    events_ = std::make_unique<ge::NativeMappedEventManager>(*loader_, nullptr);
    events_->SetManagedBinding(&managedContext_);
    context_.Controls = controls_.Set();
    context_.Events = events_.get();
    // The type ids are global variables shared with other tests, so the old values are kept and
    // put back in TearDown. The distinct numbers 41 to 43 let a test tell from the id alone which
    // event was raised.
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
    // The hooks go before the event manager, because the context they were built from points to
    // it; the loader follows last.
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
  // Empty until a test has filled the context and builds its group.
  std::optional<HookGroup> group_;
  TypeId<ge::DockEvent> savedDock_{}, savedUndock_{}, savedSkip_{}, savedSave_{};
};

// The hook reads the state and markers of the docking actor, raises the event and returns what the
// game returned. Only the pawn has docking data, so the second case uses the bench as the actor to
// get zeros.
TEST_F(EventHooksTest, DockingAndUndockingAreRaisedBeforeTheGameActs) {
  UClass* pawnClass = build_.Class(engine_, u"BP_DockPawn_C", nullptr);
  UObject* pawn = build_.Object(pawnClass, u"Rider");
  UObject* bench = build_.Object(pawnClass, u"Bench");
  // Answers depend on the actor, so a hook that asked about the target would report 0 instead of
  // 7.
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
  // The rows go from a full record to one without actor and target. A null object is shown as
  // <null> in the line and still gives exactly one event.
  const Case cases[] = {
      {pawn, bench, 7, 3, -2, "4|[Docking] CommitDocking dockingActor=Rider dockTarget=Bench sitSleepState=7 marker=3/-2"},
      // no docking component: zeros, still raised
      {bench, nullptr, 0, 0, 0, "4|[Docking] CommitDocking dockingActor=Bench dockTarget=<null> sitSleepState=0 marker=0/0"},
      {nullptr, nullptr, 0, 0, 0, "4|[Docking] CommitDocking dockingActor=<null> dockTarget=<null> sitSleepState=0 marker=0/0"},
  };
  for (const auto& c : cases) {
    // Cleared in each round, so the check for one record and one line speaks for this case alone.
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
  // args[3] is the context object, which Capture does not keep, so it is read from the recorded
  // calls. The first call belongs to the first case, whose actor is the pawn.
  const auto notify = managed_.TypedCalls("NotifyEcsIfApplicable");
  ASSERT_FALSE(notify.empty());
  EXPECT_EQ(notify[0].args[3], reinterpret_cast<std::uint64_t>(pawn)) << "the docking actor is the context object";

  std::vector<std::pair<std::uint32_t, ge::UndockEvent>> undocks;
  // Takes over the method from the docking capture, as the records now have another type and size.
  // The type id 42 confirms which event it was.
  Capture("NotifyEcsIfApplicable", undocks);
  EXPECT_EQ(undock(pawn, nullptr), pawn);
  ASSERT_EQ(undocks.size(), 1u);
  EXPECT_EQ(undocks[0].first, 42u);
  EXPECT_EQ(undocks[0].second.Actor, pawn);
  // The three docking cases and the one undocking each reached the game's function once.
  EXPECT_EQ(g_gameCalls, (std::vector<std::string>{"dock", "dock", "dock", "undock"}));
}

// Follows a level change through the start of a load, its finish and the engine's exit. At the
// start the client's clean-up comes before the game's function, at the finish the game goes first.
TEST_F(EventHooksTest, ALoadEndsPlayInTheAreaFirstAndBeginsInTheNewLevelAfter) {
  ue::EngineLibrary::Install(build_);
  Keel::Control::ForgetEngineLibraryLookupsForTesting();  // an earlier world's functions are gone
  Brig::Unreal::ReflectionCache cache;
  Brig::Unreal::UFunctionCaller caller(cache);
  context_.Functions = &caller;
  auto& order = g_gameCalls;
  // Makes a callback that adds its name to the same log as the game's functions, so that one
  // comparison covers the order of both.
  auto record = [](const char* what) { return [what] { g_gameCalls.push_back(what); }; };
  context_.Load.ResetPuppetMirror = record("puppet mirror reset");
  // Fails on purpose. The steps after it must still run, so the expected order below simply lacks
  // this one and the error appears as a line.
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
  // The save event is used by two tests only, so each sets its id itself and restores it at the
  // end.
  Hly::ECS::Registry::NativeComponentTypeId<ge::GameSaveRequestedEvent> = 44;
  std::vector<HookGroup> groups;
  // Two groups are needed, since the load callbacks and the engine's exit are not hooked by one
  // group alone.
  for (std::size_t number : {15, 24}) {
    groups.push_back(BuildHookGroup(number, context_));
    InstallHooks(groups.back());
  }
  UObject* world = build_.Object(build_.Class(engine_, HLY_W("World"), nullptr), HLY_W("Lowland"));
  using OneObject = void GAME_CALL(void*);

  ClearLines();
  image_->At<OneObject>(kOnLoadStarted)(world);
  // The area's end of play was tried between the flow control and the mirror reset or after it,
  // but leaves no entry because it threw. The game's own function comes last.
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
  const RC::Unreal::FName menu(HLY_W("MenuStateHandler::UpdateMenuState"), RC::Unreal::FNAME_Add);
  // Freezes are kept outside the fixture, so leftovers are cleared first; otherwise the count of 1
  // in the line below would depend on earlier tests.
  ClearStaleBypassedFreezes();
  ASSERT_TRUE(BypassFreeze(&menu, false, true));
  order.clear();
  ClearLines();
  // A level name with the editor's play prefix; the area control must receive a name that is not
  // empty.
  ue::EngineLibrary::SetLevelName(HLY_W("UEDPIE_0_Lowland"));
  image_->At<OneObject>(kOnLoadFinished)(world);
  EXPECT_EQ(order, (std::vector<std::string>{"game load finished", "flow load finished"}));
  EXPECT_FALSE(IsOriginalGameFrozen());
  ASSERT_EQ(areas.size(), 1u) << ::testing::PrintToString(Lines());
  EXPECT_FALSE(areas[0].empty());
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[OnLoadFinishedHook] OnLoadFinished called with object: Lowland",
                                               "0|[MenuFreeze] Cleared 1 stale bypassed freezes on load finish."}));
  // Without a level name there is no area to begin in, so an error line is expected. The freeze
  // line is missing this time because the first finish already dropped the only one.
  ue::EngineLibrary::SetLevelName(HLY_W(""));
  ClearLines();
  image_->At<OneObject>(kOnLoadFinished)(world);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[OnLoadFinishedHook] OnLoadFinished called with object: Lowland",
                                               "4|[Area] Current level name is empty, cannot begin play in area."}));

  order.clear();
  ClearLines();
  image_->At<OneObject>(kEngineLoopExit)(world);
  // The overlay has to be shut down while the engine is still there, so it comes before the game's
  // own exit.
  EXPECT_EQ(order, (std::vector<std::string>{"overlay destroyed", "game exit"}));
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[Cef] The engine is exiting; shutting CEF down."});
  Hly::ECS::Registry::NativeComponentTypeId<ge::GameSaveRequestedEvent> = savedSave_;
}

// Walks through the save and load group: the save that becomes a request, the loads, the
// quick-load key and the doors in the pathing graph. The parts share the game call log, which is
// cleared between them.
TEST_F(EventHooksTest, SavesBecomeRequestsAndLoadsReadTheSharedWorldSave) {
  Keel::Core::RecordGameModule();  // the module's extent: where the game's own tables lie
  g_saveBase = image_->Base();
  std::vector<std::pair<std::uint32_t, ge::GameSaveRequestedEvent>> saves;
  Capture("NotifyEcsIfApplicableNoCtx", saves);
  savedSave_ = Hly::ECS::Registry::NativeComponentTypeId<ge::GameSaveRequestedEvent>;
  Hly::ECS::Registry::NativeComponentTypeId<ge::GameSaveRequestedEvent> = 44;
  group_.emplace(BuildHookGroup(22, context_));
  InstallHooks(*group_);

  // the older engine's save never runs: one request with reason 0
  using Save = std::uint32_t GAME_CALL(void*, void*, const char*);
  // The hook answers 0 where GameSave would have answered 1, and the log stays empty.
  EXPECT_EQ(image_->At<Save>(kCorvaleSave)(nullptr, nullptr, "slot"), 0u);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].first, 44u);
  EXPECT_EQ(saves[0].second.Reason, 0);
  EXPECT_TRUE(g_gameCalls.empty());

  // the older engine's load tells the spawn control first
  std::vector<std::string>& order = g_gameCalls;
  controls_.SpawnControl.OnOnSaveLoadStarted = [&] { order.push_back("spawn control told"); };
  using CorvaleLoad = std::uint32_t GAME_CALL(void*, void*, const char*, std::uint32_t);
  EXPECT_EQ(image_->At<CorvaleLoad>(kCorvaleLoadGame)(nullptr, nullptr, "slot", 0), 9u);
  EXPECT_EQ(order, (std::vector<std::string>{"spawn control told", "corvale load"}));

  // the shared-world save is used only inside the Unreal-side load, and only when it has content.
  // In process the plug-in's folder is the test program's: it is given one inside this test's
  // sandbox, so the save it looks for is this test's own and no run leaves one for the next.
  Dl_info self{};
  // Finds the file of the module that holds GetPluginDirectory, which in this test is the test
  // program itself. Its name is the key under which the virtual path is set.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&GetPluginDirectory), &self), 0);
  hly::standin::win32::SetVirtualPath(self.dli_fname, u"C:\\Game\\Mods\\Halyard\\dlls\\test_client.exe");
  // Removes the virtual path when the test ends, also when a failed ASSERT returns early;
  // otherwise later tests in this process would see the sandbox folder.
  struct ForgetVirtualPath {
    const char* host;
    ~ForgetVirtualPath() { hly::standin::win32::SetVirtualPath(host, u""); }
  } forget{self.dli_fname};
  const hly::WString folder = GetPluginDirectory();
  // The plug-in's folder is two steps up from the module: the file name and the dlls folder are
  // both dropped.
  ASSERT_EQ(hly::U8(folder), "C:\\Game\\Mods\\Halyard");
  const hly::WString worldSave = folder + HLY_W("\\world.sav");
  const std::string shown = hly::U8(worldSave);
  using Load = void* GAME_CALL(void*, void*, void*);
  using Build = void* GAME_CALL(void*, void*, void*, void*);
  // An empty optional leaves the file system as it is, while an empty string writes a file of size
  // 0.
  struct Case {
    std::optional<std::string> content;
    bool inLoad;
    std::string path;
    std::vector<std::string> lines;
  };
  const std::string kept = "; not forcing load, keeping original path 'C:\\Saves\\slot1.sav'.";
  // The order of the rows matters, because each builds on the file the one before it left. The
  // first must run before anything is written to see a missing file. The last writes the same
  // content as the third but asks for the path outside a load, so the original path stays and no
  // warning is logged.
  const Case cases[] = {
      {std::nullopt, true, "C:\\Saves\\slot1.sav",
       {"3|[BuildSavPathHook] World save missing or empty at '" + shown + "' (exists=false, size=0)" + kept}},
      {"", true, "C:\\Saves\\slot1.sav",
       {"3|[BuildSavPathHook] World save missing or empty at '" + shown + "' (exists=true, size=0)" + kept}},
      {"world", true, shown, {}},
      {"world", false, "C:\\Saves\\slot1.sav", {}},
  };
  for (const auto& c : cases) {
    if (c.content) sandbox_.Write(std::u16string(worldSave.begin(), worldSave.end()), *c.content);
    ClearLines();
    if (c.inLoad) {
      image_->At<Load>(kUnrealLoad)(nullptr, nullptr, nullptr);
    } else {
      // Calls the path function directly, with no load around it.
      image_->At<Build>(kBuildSavPath)(nullptr, nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(hly::U8(g_gamePath.GetCharArray()), c.path);
    EXPECT_EQ(Lines(), c.lines);
  }

  // quick load: ignored when the managed side takes the rebirth
  order.clear();
  // The managed client's answer decides: 1 means it handles the key press and the game's function
  // is skipped, 0 lets the game go on. Two presses therefore give one entry.
  bool taken = true;
  managed_.AnswerTyped("NotifyEcsIfApplicableNoCtx", [&](const std::array<std::uint64_t, 6>&) -> std::uint64_t {
    return taken ? 1 : 0;
  });
  using Input = void GAME_CALL(void*);
  image_->At<Input>(kQuickLoadInput)(nullptr);
  taken = false;
  image_->At<Input>(kQuickLoadInput)(nullptr);
  EXPECT_EQ(order, std::vector<std::string>{"quick load"});

  // doors whose partner is no longer a form stay out of the pathing graph
  std::vector<std::uint8_t> door(0x60, 0), live(0x60, 0), dead(0x60, 0), engine(0x2000, 0);
  // The live partner's table lies inside the game's module and the dead one's at an address that
  // cannot be in it, as in memory that has been reused.
  const std::uint64_t table = image_->Base() + kFormVTable, freed = 0x1234;
  std::memcpy(live.data(), &table, 8);
  std::memcpy(dead.data(), &freed, 8);
  const std::uint32_t doorId = 0x00D00001, liveId = 0x00D00002, deadId = 0x00D00003;
  std::memcpy(door.data() + 0x10, &doorId, 4);
  std::memcpy(live.data() + 0x10, &liveId, 4);
  std::memcpy(dead.data() + 0x10, &deadId, 4);
  // The dead partner is also unknown to the form lookup, so it fails both by its table and by its
  // id.
  g_forms = {{liveId, live.data()}};
  auto setPartner = [&](void* partner) { std::memcpy(door.data() + 0x40, &partner, 8); };
  order.clear();
  ClearLines();
  // Three additions with a dead, a live and no partner. Only the first is held back, so a door
  // without any partner is still added as usual.
  setPartner(dead.data());
  image_->At<Input>(kAddDoor)(door.data());
  setPartner(live.data());
  image_->At<Input>(kAddDoor)(door.data());
  setPartner(nullptr);
  image_->At<Input>(kAddDoor)(door.data());
  EXPECT_EQ(order, (std::vector<std::string>{"door added", "door added"}));
  EXPECT_EQ(Lines(), std::vector<std::string>{"3|[DoorPathing] door 0x00D00001 stays out of the pathing graph, its "
                                              "teleport partner at " + hly::test::Hex(reinterpret_cast<std::uintptr_t>(dead.data())) +
                                              " is no longer a form"});
  // destroying a paired door takes the pair out first, unless the pathing engine is busy or absent
  order.clear();
  ClearLines();
  setPartner(live.data());
  // Three destructions in a row: without an engine, with an idle one and with a busy one. Only the
  // second removes the pair, and it does so before the door is destroyed, while its fields can
  // still be read.
  image_->At<Input>(kRefDestructor)(door.data());  // no pathing engine yet
  *image_->At<void*>(kPathingEngine) = engine.data();
  image_->At<Input>(kRefDestructor)(door.data());
  // A non-zero byte here marks the engine as busy.
  engine[0x1844] = 1;
  image_->At<Input>(kRefDestructor)(door.data());
  // Read as three groups: "destroyed", then "door removed" with "destroyed", then "destroyed"
  // again.
  EXPECT_EQ(order, (std::vector<std::string>{"destroyed", "door removed", "destroyed", "destroyed"}));
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "1|[DoorPathing] door 0x00D00001 destroyed, its pair with 0x00D00002 left the pathing graph"});
  *image_->At<void*>(kPathingEngine) = nullptr;
  Hly::ECS::Registry::NativeComponentTypeId<ge::GameSaveRequestedEvent> = savedSave_;
}

// Adds two menu classes with the same property and the same functions. They differ only in their
// class name, so whatever the hook does on one and not on the other must come from that name.
class SleepWaitTest : public EventHooksTest {
 protected:
  void SetUp() override {
    EventHooksTest::SetUp();
    menuClass_ = build_.Class(engine_, u"WBP_ModernMenu_SleepWait_C", nullptr, {{u"SelectedValue"}});
    otherClass_ = build_.Class(engine_, u"WBP_OtherMenu_C", nullptr, {{u"SelectedValue"}});
    for (UClass* cls : {menuClass_, otherClass_}) {
      build_.Function(cls, u"BndEvt__Wait_Button_K2Node", {});
      build_.Function(cls, u"BndEvt__Sleep_Button_K2Node", {});
      // Records the menu it was called on, which shows both that the hook closed a menu and which
      // one.
      build_.Function(cls, u"OnCancelClicked", {}, [this](UObject* self, void*) { cancelled_.push_back(self); });
    }
    // Half past ten in the evening on day 10 with a time scale of 20, late enough for a five-hour
    // wait to cross midnight.
    controls_.TimeControl.OnGetTime = [] { return Keel::Control::TimeValues{22.5f, 10.0f, 20.0f}; };
    callbacks_.emplace();
  }
  void TearDown() override {
    // The registry goes before the engine world it was made in.
    callbacks_.reset();
    EventHooksTest::TearDown();
  }
  // Sends the button's event the way the engine does, through ProcessEvent, which is where the
  // registered callbacks are run.
  void Press(UObject* menu, const char16_t* function) {
    menu->ProcessEvent(functions_.FindFunction(menu, function), nullptr);
  }
  void SetHours(UObject* menu, std::int32_t hours) {
    *static_cast<std::int32_t*>(properties_.GetValuePtr(menu, u"SelectedValue")) = hours;
  }

  UClass* menuClass_ = nullptr;
  UClass* otherClass_ = nullptr;
  std::vector<UObject*> cancelled_;
  // The function caller and the property accessor each hold a reference to a cache, so the caches
  // are declared before them.
  Brig::Unreal::ReflectionCache functionCache_, propertyCache_;
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  Brig::Unreal::FPropertyAccessor properties_{propertyCache_};
  // Made after the world's reset, which drops every registration.
  std::optional<Keel::ProcessEventCallbackRegistry> callbacks_;
};

// A press of Wait with a positive number of hours raises the group request and closes the menu.
// Zero or negative hours and the Sleep button do neither and log nothing.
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
    // The menu is closed exactly when a request is raised, so the two counts go together.
    EXPECT_EQ(cancelled_.size(), c.requested ? 1u : 0u) << hly::U8(c.function) << " " << c.hours;
    ASSERT_EQ(requests.size(), c.requested ? 1u : 0u);
    if (!c.requested) {
      EXPECT_TRUE(Lines().empty());
      continue;
    }
    EXPECT_EQ(requests[0].first, 43u);
    // 22.5 + 5 is 27.5, which wraps to hour 3.5 and carries one day, so 10 days become 11. The
    // time scale is passed on as it is.
    EXPECT_FLOAT_EQ(requests[0].second.GameHour, 3.5f);
    EXPECT_FLOAT_EQ(requests[0].second.DaysPassed, 11.0f);
    EXPECT_FLOAT_EQ(requests[0].second.TimeScale, 20.0f);
    EXPECT_EQ(Lines(), std::vector<std::string>{
                           "0|[SleepWaitHook] Wait requested for 5h (target gameHour=3.5 days=11). Awaiting group gate."});
  }
  // After Stop the same press that worked in the first row must do nothing. The list was already
  // empty here, since the last case did not close the menu.
  hook.Stop();
  SetHours(menu, 5);
  Press(menu, u"BndEvt__Wait_Button_K2Node");
  EXPECT_TRUE(cancelled_.empty()) << "stopped: no callback";
}

// Both menus have a function of the same name. The first press, on the other menu, must be ignored
// without the hook remembering that refusal for the name, or the second press on the sleep menu
// would be lost.
TEST_F(SleepWaitTest, AWaitButtonFirstSeenOnAnotherMenuStillWorksOnTheSleepMenu) {
  std::vector<std::pair<std::uint32_t, ge::GroupTimeSkipRequestEvent>> requests;
  Capture("NotifyEcsIfApplicableNoCtx", requests);
  SleepWaitHook hook(*callbacks_, controls_.TimeControl, *events_, properties_, functions_);
  UObject* other = build_.Object(otherClass_, u"OtherMenu");
  UObject* menu = build_.Object(menuClass_, u"SleepWaitMenu");
  // Both menus hold valid hours, so the other menu is refused for its class and not for its value.
  SetHours(other, 5);
  SetHours(menu, 5);
  Press(other, u"BndEvt__Wait_Button_K2Node");
  EXPECT_TRUE(requests.empty());
  Press(menu, u"BndEvt__Wait_Button_K2Node");
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(cancelled_, std::vector<UObject*>{menu});
}

}  // namespace time_dock_hooks_test
