// The game flow: loads, gameplay, session resets and the area join, against the fake older engine's
// room state and the fake managed client's begin-play entry.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/controls/GameFlowControl.h"
#include "client/ecs/ActionIndexCounter.h"
#include "client/ecs/ArchetypeRegistration.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/managed/AreaManagers.h"
#include "client/ui/HalyardCefBridge.h"
#include "client/ui/WidgetControls.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace ue = hly::standin::ue;
using Keel::Control::GameFlowControl;
using Keel::Control::KsrSessionScoped;
using Keel::Control::TakeFlag;

// Frame function for the thread that KsrThread runs. The gate's address arrives as the first of
// four integer arguments and the other three are unused, so one frame amounts to one OnKsrTick on
// the test's gate.
void GAME_CALL FlowGateFrame(std::uintptr_t gate, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
  reinterpret_cast<Keel::Core::KsrThreadGate*>(gate)->OnKsrTick();
}

// Wires a real GameFlowControl to fakes on both sides. PlacePlayer changes the fake engine's
// world, KsrFrames lets the gate's thread observe it, OnFrame plays the game thread's tick, and
// joined_ collects the area names that reach the managed side. Members are declared so that each
// one holding a reference comes after what it refers to.
class GameFlow : public hly::test::ClientFixture {
 protected:
  // The object array and the engine's functions are put into the image before Seal, and the module
  // is recorded once the image is sealed. The flow comes last because it takes the gate, the
  // actors and the area manager by reference.
  void SetUp() override {
    ClientFixture::SetUp();
    ue::Reset();
    ue::SetGameThread();
    image_.ObjectArrayBlock();
    ksr_.Install();
    image_.Seal();
    Hly::State::ForgetLocalPlayerPawn();  // a pawn of an earlier test's world
    Keel::Core::RecordGameModule();
    // The loader settings below name these two files, so both are given to the sandbox with
    // minimal contents before the loader is built.
    sandbox_.Write(std::u16string(hly::test::kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(hly::test::kDir) + u"\\AlcBootstrap.dll", "MZ");
    settings_ = {hly::test::kDir, std::u16string(hly::test::kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", true,
                 u"AlcBootstrap.dll", u"AlcBootstrap.AlcHost, AlcBootstrap"};
    loader_ = std::make_unique<DotNetLoader>(settings_, nullptr);
    areas_ = std::make_unique<Hly::ECS::Managers::AreaManager>(*loader_, nullptr, nullptr);
    areas_->SetManagedBinding(&managedContext_);
    // Stands in for the managed begin-play entry and decodes the name it is handed: byte 0 is the
    // length in bytes, byte 1 is 1 for UTF-16, and the text starts at byte 2. "L_Overworld" has 11
    // code units, so byte 0 holds 22 and the string is sized 22 / 2.
    managed_.AnswerTyped("BeginPlay", [this](const std::array<std::uint64_t, 6>& args) -> std::uint64_t {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(args[1]);
      std::u16string name(bytes[0] / 2, u'\0');
      std::memcpy(name.data(), bytes + 2, bytes[0]);
      joined_.push_back(hly::U8(std::u16string_view(name)) + (bytes[1] == 1 ? "" : " (not UTF-16)"));
      return 0;
    });
    flow_ = std::make_unique<GameFlowControl>(gate_, actors_, controls_.MenuFreezeControl, *areas_, widgets_, overlay_);
  }
  // Users go before what they use: the frame thread ends before the gate shuts down, the flow is
  // destroyed before the area manager it refers to, and the manager before its loader.
  void TearDown() override {
    frames_.reset();
    gate_.Shutdown();
    flow_.reset();
    areas_.reset();
    loader_.reset();
    ksr_.SetPlayer(nullptr);
    hly::standin::nativehost::Reset();
    ue::Reset();
    ClientFixture::TearDown();
  }
  // The thread is created on the first call and reused after that, so every frame of a test runs
  // under one thread id, which the callback test compares against.
  void KsrFrames(int n) {
    if (!frames_) {
      frames_ = std::make_unique<hly::test::KsrThread>(reinterpret_cast<const void*>(&FlowGateFrame),
                                                        std::array<std::uintptr_t, 4>{reinterpret_cast<std::uintptr_t>(&gate_), 0, 0, 0});
    }
    frames_->RunFrames(n);
  }
  // The player stands in a cell, as the KSR thread will record at its next frame.
  void PlacePlayer(std::uint32_t cellId, bool interior) {
    void* cell = ksr_.AddCell(cellId, interior);
    // Just an exterior cell is given a world space; an interior one stays without.
    if (!interior) hly::test::FakeKsrEngine::SetCellWorldSpace(cell, ksr_.AddWorldSpace(0x3C, "Overworld"));
    ksr_.SetPlayer(ksr_.AddActor(0x14, ksr_.AddBaseForm(0x7, hly::test::FakeKsrEngine::kTypeNpc), cell));
  }
  // Keeps the log lines tagged by the area manager or the flow, so that whatever the other parts
  // log cannot upset an exact comparison.
  std::vector<std::string> AreaLines() const {
    std::vector<std::string> out;
    for (const std::string& line : Lines())
      if (line.find("[Area]") != std::string::npos || line.find("[GameFlow]") != std::string::npos) out.push_back(line);
    return out;
  }

  hly::test::FreshNativeHost fresh_;
  hly::test::FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
  DotNetSettings settings_;
  std::unique_ptr<DotNetLoader> loader_;
  int managedContext_ = 0;
  hly::test::GameImageBuilder image_{hly::test::GameImageBuilder::DefaultPlacement()};
  hly::test::FakeKsrEngine ksr_{image_};
  hly::test::FakeControls controls_;
  Hly::ECS::Registry::NativeCorvaleMpArchetypeRegistration archetypes_;
  Keel::Core::KsrThreadGate gate_;
  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::UFunctionCaller functions_{cache_};
  Hly::State::ActionIndexCounter actions_;
  Hly::State::CorvaleMpEntityActorState actors_{controls_.SpawnControl, archetypes_, gate_, functions_, actions_};
  Keel::UI::PingIndicatorWidgetControl ping_{functions_};
  Keel::UI::ModVersionWidgetControl version_{functions_};
  Keel::UI::LobbyStatusWidgetControl lobby_{functions_};
  Keel::UI::InfoMessageWidgetControl info_{functions_};
  Keel::UI::GameMessageWidgetControl message_{functions_};
  Keel::UI::WidgetManager widgets_{ping_, version_, lobby_, info_, message_};
  Hly::HalyardCefBridge overlay_{0, HalyardCefStatus_RuntimeNotInstalled};
  // Held by pointer, like the flow and the frame thread below, so that SetUp can build them late
  // and TearDown can end them in its own order.
  std::unique_ptr<Hly::ECS::Managers::AreaManager> areas_;
  std::unique_ptr<GameFlowControl> flow_;
  std::unique_ptr<hly::test::KsrThread> frames_;
  std::vector<std::string> joined_;
};

// Follows the reset count through two loads. The load from the menu resets once; the load from
// gameplay resets at its start and again when the next OnFrame sees that gameplay has ended. That
// makes three resets, matching the three RestoreCalls checked at the end.
TEST_F(GameFlow, ALoadFromGameplayResetsTwiceAndRaisesTheFlagsOnce) {
  std::vector<std::string> seen;
  flow_->RegisterKsrSessionReset([&] { seen.push_back("first"); });
  flow_->RegisterKsrSessionReset([&] { seen.push_back("second"); });
  std::uint8_t* reset = flow_->CreateSessionResetFlag();
  std::uint8_t* load = flow_->CreateLoadFlag();
  KsrSessionScoped<std::vector<int>> plain(*flow_);
  std::vector<int> sawOld;
  // The watcher is handed the old value before it is emptied, which is why sawOld ends up with {2,
  // 3} while Get() is already empty.
  KsrSessionScoped<std::vector<int>> watched(*flow_, [&](std::vector<int>& old) { sawOld = old; });
  plain.Get() = {1};
  watched.Get() = {2, 3};

  // From the main menu: one reset, one raise.
  flow_->OnLoadStarted();
  EXPECT_TRUE(flow_->IsLoading());
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(plain.Get().empty());
  EXPECT_TRUE(watched.Get().empty());
  EXPECT_EQ(sawOld, (std::vector<int>{2, 3}));
  EXPECT_TRUE(TakeFlag(reset));
  EXPECT_FALSE(TakeFlag(reset)) << "the owner's exchange clears it";
  EXPECT_FALSE(TakeFlag(load)) << "only a join raises the load flags";
  flow_->OnFrame();
  EXPECT_EQ(seen.size(), 2u) << "not in gameplay before either: no falling edge";

  PlacePlayer(0x1F, true);
  KsrFrames(1);
  EXPECT_FALSE(flow_->IsInGameplay()) << "the room state from before counts for nothing while loading";
  flow_->OnLoadFinished();
  EXPECT_FALSE(flow_->IsLoading());
  EXPECT_FALSE(flow_->IsInGameplay()) << "the room state is unknown until the KSR thread records it again";
  KsrFrames(1);
  EXPECT_TRUE(flow_->IsInGameplay());
  // This tick lets the flow note that it is in gameplay. Without it the OnFrame after the next
  // load would have no falling edge to find, and the second reset would not come.
  flow_->OnFrame();

  // From gameplay: reset at the load's start and again at the next tick; the flag once.
  seen.clear();
  flow_->OnLoadStarted();
  flow_->OnFrame();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "first", "second"}));
  EXPECT_TRUE(TakeFlag(reset));
  EXPECT_FALSE(TakeFlag(reset));
  EXPECT_EQ(controls_.MenuFreezeControl.RestoreCalls.load(), 3);
}

// A callback registered for the KSR thread is queued on the gate at each load start, so it cannot
// run until the load's end resumes the gate and a frame drains it.
TEST_F(GameFlow, LoadStartedCallbacksRunOnTheKsrThreadOncePerLoadAfterItEnds) {
  std::mutex lock;
  std::vector<std::uint32_t> threads;
  flow_->RegisterLoadStartedOnKsrThread([&] {
    std::lock_guard guard(lock);
    threads.push_back(GetCurrentThreadId());
  });
  KsrFrames(1);
  flow_->OnLoadStarted();
  // A second start without a finish in between queues the callback again; the two entries are not
  // merged.
  flow_->OnLoadStarted();
  KsrFrames(2);
  {
    std::lock_guard guard(lock);
    EXPECT_TRUE(threads.empty()) << "the gate stays paused during the load";
  }
  flow_->OnLoadFinished();
  KsrFrames(1);
  // The vector is filled on the frame thread, so the test takes the same lock before it reads it.
  std::lock_guard guard(lock);
  ASSERT_EQ(threads.size(), 2u) << "two loads before the gate resumed: twice";
  EXPECT_EQ(threads[0], frames_->ThreadId());
  EXPECT_EQ(threads[1], frames_->ThreadId());
}

// SetAreaName only leaves a name pending. The join happens in a later OnFrame, once a frame of the
// KSR thread has recorded a parent cell, and the load flag goes up with that join.
TEST_F(GameFlow, TheJoinWaitsForTheRoomStateAndNamesTheArea) {
  std::uint8_t* load = flow_->CreateLoadFlag();
  flow_->OnLoadStarted();
  flow_->OnLoadFinished();
  flow_->SetAreaName(u"L_Overworld");
  for (int tick = 0; tick < 3; ++tick) flow_->OnFrame();
  EXPECT_TRUE(joined_.empty());
  EXPECT_EQ(AreaLines(), (std::vector<std::string>{
                             "0|[Area] No parent cell after load, deferring area join (main menu or still loading)."}))
      << "once, not once per tick";

  PlacePlayer(0x2A, false);
  KsrFrames(1);
  flow_->OnFrame();
  flow_->OnFrame();
  EXPECT_EQ(joined_, std::vector<std::string>{"L_Overworld"}) << "exterior: the level name as it stands, once";
  EXPECT_TRUE(TakeFlag(load));

  // An interior cell is an area of its own.
  flow_->OnLoadStarted();
  // The player is moved while the load is still open, but the flow learns of the new cell at the
  // KsrFrames call after OnLoadFinished.
  PlacePlayer(0x1F, true);
  flow_->OnLoadFinished();
  flow_->SetAreaName(u"L_Overworld");
  KsrFrames(1);
  flow_->OnFrame();
  // For an interior the level name is replaced by a fixed prefix plus the cell id in upper-case
  // hex without padding: 0x1F gives "-1F".
  EXPECT_EQ(joined_.back(), "L_PersistentDungeon-1F");

  // A load between the name and the join cancels the join.
  flow_->SetAreaName(u"L_Overworld");
  flow_->OnLoadStarted();
  flow_->OnLoadFinished();
  KsrFrames(1);
  flow_->OnFrame();
  // Still the two joins from before: the load start dropped the pending name, so the later tick
  // has a room state but nothing to join.
  EXPECT_EQ(joined_.size(), 2u);
  EXPECT_EQ(flow_->BuildAreaName(false, 0xABC), u"L_PersistentDungeon-ABC");
}

// Pins both sides of the length limit. 127 code units take 254 bytes, which is exactly the
// capacity; 128 take 256 and are refused with an exception out of OnFrame.
TEST_F(GameFlow, AnAreaNameOf128CodeUnitsIsRefusedAndNotRetried) {
  PlacePlayer(0x2A, false);
  KsrFrames(1);
  flow_->SetAreaName(std::u16string(127, u'a'));
  flow_->OnFrame();
  ASSERT_EQ(joined_.size(), 1u);
  EXPECT_EQ(joined_[0].size(), 127u);

  // Created after the successful join above, so a raise seen at the end could only come from the
  // refused name.
  std::uint8_t* load = flow_->CreateLoadFlag();
  const std::u16string tooLong(128, u'b');
  flow_->SetAreaName(tooLong);
  try {
    flow_->OnFrame();
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "wide byte sequence is too long for NativeString capacity: 254, length: 128, sequence: \"" +
                                         std::string(128, 'b') + "\"");
  }
  // The pending name is gone although the join threw, so this tick neither throws again nor joins.
  flow_->OnFrame();
  EXPECT_EQ(joined_.size(), 1u) << "the join is not tried again";
  EXPECT_FALSE(TakeFlag(load));
}

TEST_F(GameFlow, TheManagedSideRegistersThroughTheBindingAndANullIsRefused) {
  GameFlowControl::NativeBinding block{};
  flow_->GetNativeBinding(block);
  EXPECT_EQ(block.Context, flow_.get());
  // A lambda without captures is needed to convert to the binding's plain function pointer, so the
  // counter has to be static. It is set to 0 separately because the initialiser runs once per
  // process, even when the test is repeated.
  static int managedResets = 0;
  managedResets = 0;
  // The null registration is logged and dropped; the load start below then calls just the valid
  // callback.
  block.RegisterKsrSessionReset(block.Context, nullptr);
  block.RegisterKsrSessionReset(block.Context, [] { ++managedResets; });
  flow_->OnLoadStarted();
  EXPECT_EQ(managedResets, 1);
  EXPECT_EQ(AreaLines(), std::vector<std::string>{"4|[GameFlow] RegisterKsrSessionReset called with a null callback."});
}

// A reset on the game thread must not run beside a job the KSR thread is still executing. The job
// is held open inside a drain, the reset is started on another thread, and the order vector shows
// which finished first.
TEST_F(GameFlow, AResetWaitsForTheDrainUnderWay) {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> order;
  KsrSessionScoped<std::vector<int>> state(*flow_, [&](std::vector<int>&) {
    std::lock_guard guard(lock);
    order.push_back("reset");
  });
  struct Case {
    const char* name;
    bool leaveGameplay;  // else a load starts
  };
  // Leaving gameplay first: the load's start leaves the gate paused.
  for (const Case& c : {Case{"gameplay left without a load", true}, Case{"a load starts", false}}) {
    order.clear();
    if (c.leaveGameplay) {
      PlacePlayer(0x2A, false);
      KsrFrames(1);
      flow_->OnFrame();
      ASSERT_TRUE(flow_->IsInGameplay()) << c.name;
      // The same drain first records that the player is gone and then blocks in the job, so
      // OnFrame sees gameplay end while the job is still running.
      ksr_.SetPlayer(nullptr);  // the next drain records no parent cell, then runs the job below
    }
    bool inJob = false, release = false;
    // The wait gives up the lock while blocked, so the test thread can inspect order and set
    // release. Both booleans are touched only under that lock.
    gate_.Enqueue([&] {
      std::unique_lock guard(lock);
      inJob = true;
      cv.notify_all();
      cv.wait(guard, [&] { return release; });
      order.push_back("job done");
    });
    // The frame cannot finish before the job is released, so it runs on a helper thread and leaves
    // the test thread free.
    std::thread ksr([&] { KsrFrames(1); });
    {
      std::unique_lock guard(lock);
      // The game thread must not start before the job is known to be running. The time limit turns
      // a drain that never comes into a failure instead of a hang.
      ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(30), [&] { return inJob; })) << c.name;
    }
    std::thread game([&] { c.leaveGameplay ? flow_->OnFrame() : flow_->OnLoadStarted(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time for a reset that does not wait
    {
      std::lock_guard guard(lock);
      EXPECT_TRUE(order.empty()) << c.name << ": the reset ran beside the job";
      release = true;
    }
    cv.notify_all();
    game.join();
    ksr.join();
    EXPECT_EQ(order, (std::vector<std::string>{"job done", "reset"})) << c.name;
  }
}

}  // namespace
