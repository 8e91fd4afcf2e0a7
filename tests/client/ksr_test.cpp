/*
 * Tests the probe that is patched into the engine's frame call and the gate that runs queued jobs
 * on the thread making that call. A built game image holds a frame function whose call normally
 * reaches a fake callee. Once installed, the probe calls that callee first and then ticks the
 * gate, which runs its jobs. Install needs the game module to be recorded beforehand, and Remove
 * must put the original bytes back and wait for frames still inside. The last tests drive the gate
 * by hand and then under load from several threads.
 */
#include <Windows.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "client/core/CallGuard.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ksr/KsrTickProbe.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace {

using namespace Keel::Core;
using hly::test::GameImageBuilder;
using hly::test::ImagePlacement;
using hly::test::KsrThread;
namespace win32 = hly::standin::win32;

constexpr std::uint64_t kSite = Keel::Game::Offsets::KsrFrameCallSite;
// The call sits four bytes into the frame function, so the function starts that far before the
// site.
constexpr std::uint64_t kFrame = kSite - 4;
constexpr std::uint64_t kCallee = 0x65D4000;

// Global because the callee is a plain function with no context to carry state. It is written on
// the frame thread and read on the test thread, hence the lock. Gate jobs also append to the order
// list, which shows how callee and gate interleave.
struct CalleeRecord {
  std::mutex lock;
  std::vector<std::array<std::uintptr_t, 4>> args;
  std::vector<std::string> order;  // "callee" / "gate" per frame
  DWORD thread = 0;
} g_callee;

// Keeps all four arguments and the thread id, so a test can see that the probe passes the call
// through unchanged and on the same thread.
void GAME_CALL FakeCallee(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c, std::uintptr_t d) {
  std::lock_guard lock(g_callee.lock);
  g_callee.args.push_back({a, b, c, d});
  g_callee.order.push_back("callee");
  g_callee.thread = GetCurrentThreadId();
}

class ProbeTest : public hly::test::ClientFixture {
 protected:
  // Lays out a fresh image: the frame function at kFrame, either with the call or without it, and
  // the callee it leads to. The image is sealed once all code is in place, and the global record
  // is cleared because it outlives each test.
  void Build(ImagePlacement placement, bool withCall = true, const void* callee = reinterpret_cast<const void*>(&FakeCallee)) {
    image_.emplace(placement, reinterpret_cast<const void*>(&KsrTickProbe::Probe));
    image_->PlaceInSection(kSite);
    if (withCall) {
      image_->FrameFunction(kFrame, kSite, kCallee);
    } else {
      // Has 0x90 at offset 4, the call site, which is the byte the refusal message reports.
      image_->Code(kFrame, {0x48, 0x83, 0xEC, 0x28, 0x90, 0x90, 0x90, 0x90, 0x90, 0x48, 0x83, 0xC4, 0x28, 0xC3});
    }
    image_->Function(kCallee, callee);
    image_->Seal();
    {
      std::lock_guard lock(g_callee.lock);
      g_callee.args.clear();
      g_callee.order.clear();
    }
  }
  void TearDown() override {
    // Runs before the image and the gate are destroyed, so the probe is not left pointing at
    // either. Where a test made removal fail, this is a second try after write access has come
    // back.
    KsrTickProbe::Remove();
    ClientFixture::TearDown();
  }
  std::optional<GameImageBuilder> image_;
  KsrThreadGate gate_;
};

TEST_F(ProbeTest, NearStubWhenTheProbeIsOutOfReachAndRealFramesDrainTheGate) {
  // PreferredBase, or under sanitizers an anonymous mapping: either lies beyond 2 GB of the program.
  Build(GameImageBuilder::DefaultPlacement());
  // Has to come before Install, which otherwise refuses because the game base is not known.
  RecordGameModule();
  KsrTickProbe::Install(&gate_);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[KSR] Tick probe installed via near stub"}));
  auto* stub = static_cast<std::uint8_t*>(KsrTickProbe::NearStub());
  ASSERT_NE(stub, nullptr);
  // The expected stub is 12 bytes: two of code, the full 8-byte address of the probe, and two more
  // of code. Holding the whole address is what lets it reach a probe that a 32-bit relative call
  // cannot.
  std::uint8_t want[12] = {0x48, 0xB8};
  const auto probe = reinterpret_cast<std::uint64_t>(&KsrTickProbe::Probe);
  std::memcpy(want + 2, &probe, 8);
  want[10] = 0xFF;
  want[11] = 0xE0;
  EXPECT_EQ(std::memcmp(stub, want, 12), 0);

  KsrThread ksr(image_->At(kFrame), {11, 22, 33, 44});
  std::vector<std::string> order;
  gate_.AddRecurring([&] {
    std::lock_guard lock(g_callee.lock);
    g_callee.order.push_back("gate");
  });
  ksr.RunFrames(2);
  {
    std::lock_guard lock(g_callee.lock);
    // In each frame the engine's callee runs first and the gate is drained after it.
    EXPECT_EQ(g_callee.order, (std::vector<std::string>{"callee", "gate", "callee", "gate"}));
    EXPECT_EQ(g_callee.args.at(0), (std::array<std::uintptr_t, 4>{11, 22, 33, 44}));
    EXPECT_EQ(g_callee.thread, ksr.ThreadId());
  }
  // The gate learns the thread id from the ticks, nobody sets it.
  EXPECT_EQ(gate_.KsrThreadId(), ksr.ThreadId());

  KsrTickProbe::Remove();
  EXPECT_EQ(KsrTickProbe::NearStub(), nullptr);
  // The pointer was saved before removal. It is used here just as an address to query and is not
  // read through.
  EXPECT_EQ(win32::PageProtection(stub), 0u);  // freed
  EXPECT_EQ(image_->VerifyRestored(), std::vector<std::uint64_t>{});
  ksr.RunFrames(1);
  std::lock_guard lock(g_callee.lock);
  EXPECT_EQ(g_callee.order.back(), "callee");
  // Two frames with callee and gate gave four entries. The frame after removal adds a callee and
  // no gate, which makes five.
  EXPECT_EQ(g_callee.order.size(), 5u);
}

TEST_F(ProbeTest, DirectPatchWhenTheProbeIsWithinReach) {
  Build(ImagePlacement::NearAddress);
  RecordGameModule();
  KsrTickProbe::Install(&gate_);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[KSR] Tick probe installed by patching callsite directly"}));
  EXPECT_EQ(KsrTickProbe::NearStub(), nullptr);
  std::atomic<int> runs{0};
  // Queued before any frame thread exists, so the job has to wait for the first frame.
  gate_.Enqueue([&] { runs++; });
  KsrThread ksr(image_->At(kFrame), {1, 2, 3, 4});
  ksr.RunFrames(1);
  EXPECT_EQ(runs, 1);
  KsrTickProbe::Remove();
  EXPECT_EQ(image_->VerifyRestored(), std::vector<std::uint64_t>{});
}

// A second install finds its own call at the site: the engine's callee must still be the one called.
TEST_F(ProbeTest, ASecondInstallKeepsTheEnginesCallee) {
  // The two placements cover both ways of installing, the direct patch and the near stub.
  for (ImagePlacement placement : {ImagePlacement::NearAddress, GameImageBuilder::DefaultPlacement()}) {
    Build(placement);
    RecordGameModule();
    // A new gate for each round, since its recurring job refers to a counter that lives for one
    // round.
    KsrThreadGate gate;
    KsrTickProbe::Install(&gate);
    KsrTickProbe::Install(&gate);
    std::atomic<int> ticks{0};
    gate.AddRecurring([&] { ticks++; });
    {
      // The inner scope ends the frame thread before the probe is removed and the image is
      // destroyed.
      KsrThread ksr(image_->At(kFrame), {5, 6, 7, 8});
      ksr.RunFrames(2);
    }
    {
      std::lock_guard lock(g_callee.lock);
      EXPECT_EQ(g_callee.args.size(), 2u) << static_cast<int>(placement);
    }
    // Two frames give two ticks and not four, so installing twice does not chain the probe.
    EXPECT_EQ(ticks.load(), 2);
    KsrTickProbe::Remove();
    EXPECT_EQ(image_->VerifyRestored(), std::vector<std::uint64_t>{});
    image_.reset();
  }
}

TEST_F(ProbeTest, RefusalsLeaveTheGameCodeUntouched) {
  Build(GameImageBuilder::DefaultPlacement(), /*withCall=*/false);
  // The first attempt runs before the module is recorded and the second finds no call at the site,
  // one error line each.
  KsrTickProbe::Install(&gate_);
  RecordGameModule();
  KsrTickProbe::Install(&gate_);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[KSR] Game base not initialized",
                         "4|[KSR] Expected CALL rel32 (E8) at exe+0x65D3278 but found 0x90"}));
  KsrTickProbe::Remove();
  EXPECT_EQ(image_->VerifyRestored(), std::vector<std::uint64_t>{});
}

TEST_F(ProbeTest, UnrestorableCallSiteKeepsTheStubAndTheModule) {
  Build(GameImageBuilder::DefaultPlacement());
  RecordGameModule();
  KsrTickProbe::Install(&gate_);
  ClearLines();
  // Makes the write that restores the call site fail. Access is given back right after Remove, so
  // that TearDown can restore the bytes.
  image_->DropWriteAccess(kSite);
  KsrTickProbe::Remove();
  image_->RestoreWriteAccess(kSite);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[KSR] Failed to restore the call site at exe+0x65D3278; the probe stays in place.",
                         "0|[CorvaleMp] The engine's frame call site could not be restored; this copy of the plug-in stays loaded."}));
  // The call site still leads through the stub, so freeing it would send the next frame into
  // unmapped memory.
  EXPECT_NE(KsrTickProbe::NearStub(), nullptr);
  EXPECT_TRUE(ModuleKeptLoaded());
  // The frame still reaches the engine's callee; the gate is no longer ticked.
  std::atomic<int> runs{0};
  gate_.Enqueue([&] { runs++; });
  KsrThread ksr(image_->At(kFrame), {1, 2, 3, 4});
  ksr.RunFrames(1);
  EXPECT_EQ(runs, 0);
  {
    std::lock_guard lock(g_callee.lock);
    EXPECT_EQ(g_callee.order, (std::vector<std::string>{"callee"}));
  }
}

// The probe left in place leads into this library, which pins itself.
TEST_F(ProbeTest, UnrestorableCallSitePinsTheLibrary) {
  Build(GameImageBuilder::DefaultPlacement());
  RecordGameModule();
  KsrTickProbe::Install(&gate_);
  image_->DropWriteAccess(kSite);
  KsrTickProbe::Remove();
  image_->RestoreWriteAccess(kSite);
  // Checks the pin itself, where the test above checks the recorded decision to stay loaded.
  EXPECT_FALSE(win32::PinnedModules().empty());
}

// A frame held inside the engine's callee is still inside the probe: removal waits for it before
// the stub is freed and before the library may go.
std::promise<void> g_calleeParked;
std::shared_future<void> g_calleeRelease;
// Reports that a frame is inside and then blocks until the test lets it go. A promise can be
// fulfilled once, so each test installs a new one and runs a single frame. A second call on the
// same promise would throw.
void GAME_CALL ParkingCallee(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
  g_calleeParked.set_value();
  g_calleeRelease.wait();
}

TEST_F(ProbeTest, RemovalWaitsForAFrameInsideTheProbe) {
  Build(GameImageBuilder::DefaultPlacement(), true, reinterpret_cast<const void*>(&ParkingCallee));
  RecordGameModule();
  KsrTickProbe::Install(&gate_);
  std::atomic<int> runs{0};
  gate_.AddRecurring([&] { runs++; });
  // Both globals are renewed before the frame thread starts, because the callee uses them as soon
  // as a frame runs.
  g_calleeParked = std::promise<void>();
  std::promise<void> release;
  g_calleeRelease = release.get_future().share();
  KsrThread ksr(image_->At(kFrame), {1, 2, 3, 4});
  // RunFrames does not return while the callee is parked, so it needs a thread of its own.
  std::thread frames([&] { ksr.RunFrames(1); });
  // From here on the frame is known to be inside the callee, and thus inside the probe.
  g_calleeParked.get_future().wait();
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    KsrTickProbe::Remove();
    removed = true;
  });
  // Gives a removal that does not wait enough time to finish, so that the next check would catch
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(removed);
  // Releasing the callee lets the frame leave the probe, and that in turn lets the removal finish.
  // The joins have to come after it.
  release.set_value();
  frames.join();
  remover.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(runs, 0);  // the gate was dropped before the callee returned
  EXPECT_EQ(KsrTickProbe::NearStub(), nullptr);
  EXPECT_EQ(image_->VerifyRestored(), std::vector<std::uint64_t>{});
}

// A frame still inside after the wait's ceiling returns through the probe later: the library stays.
TEST_F(ProbeTest, AFrameStillInsideAfterTheWaitKeepsTheModule) {
  Build(GameImageBuilder::DefaultPlacement(), true, reinterpret_cast<const void*>(&ParkingCallee));
  RecordGameModule();
  KsrTickProbe::Install(&gate_);
  g_calleeParked = std::promise<void>();
  std::promise<void> release;
  g_calleeRelease = release.get_future().share();
  KsrThread ksr(image_->At(kFrame), {1, 2, 3, 4});
  std::thread frames([&] { ksr.RunFrames(1); });
  g_calleeParked.get_future().wait();
  ClearLines();
  // Shortens the wait so that it runs out quickly while the frame stays parked. The times are
  // static and shared with other tests, so they are set again right after Remove.
  CallGuard::SetTimesForTesting(std::chrono::milliseconds(5), std::chrono::milliseconds(50));
  KsrTickProbe::Remove();
  CallGuard::SetTimesForTesting(std::chrono::milliseconds(50), std::chrono::milliseconds(2000));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[KSR] Frames still running in the probe after removal; the near stub is left allocated.",
                         "0|[CorvaleMp] Frames were still running in the tick probe after its removal; this copy of the "
                         "plug-in stays loaded."}));
  EXPECT_TRUE(ModuleKeptLoaded());
  // The frame is let go after the checks and returns through a probe that must still be loaded.
  release.set_value();
  frames.join();
  // The call site was restored even though the wait ran out, and just the stub was left behind.
  EXPECT_EQ(image_->VerifyRestored(), std::vector<std::uint64_t>{});
}

// The gate on its own: a thread plays the KSR thread and calls OnKsrTick.
class GateTest : public hly::test::ClientFixture {
 protected:
  void Frame() {
    std::thread([this] {
      ksrId_ = GetCurrentThreadId();
      gate_.OnKsrTick();
    }).join();
  }
  void FrameOn(std::thread::id) {}
  KsrThreadGate gate_;
  std::vector<std::string> ran_;
  DWORD ksrId_ = 0;
};

TEST_F(GateTest, OrderPausesNestingAndShutdown) {
  // A persistent KSR thread, so the recorded thread id stays that of the thread running frames.
  std::mutex lock;
  std::condition_variable cv;
  int frames = 0;
  bool quit = false;
  std::function<void()> onKsr;
  // Plays the engine's frame thread. It sleeps until there is a task, a frame or a request to
  // quit, and lets go of the lock while a task or tick runs.
  std::thread ksr([&] {
    std::unique_lock l(lock);
    for (;;) {
      cv.wait(l, [&] { return quit || frames > 0 || onKsr; });
      if (quit) return;
      if (onKsr) {
        auto f = std::move(onKsr);
        // A moved-from std::function has an unspecified state, so it is emptied by hand. Otherwise
        // the loop could take the same task again.
        onKsr = nullptr;
        l.unlock();
        f();
        l.lock();
      } else {
        l.unlock();
        gate_.OnKsrTick();
        l.lock();
        // Counted down after the tick has returned, so frame() comes back once the last tick is
        // over and the results can be read without a lock.
        --frames;
      }
      cv.notify_all();
    }
  });
  auto frame = [&](int n = 1) {
    std::unique_lock l(lock);
    frames = n;
    cv.notify_all();
    cv.wait(l, [&] { return frames == 0; });
  };
  auto onKsrThread = [&](std::function<void()> f) {
    std::unique_lock l(lock);
    onKsr = std::move(f);
    cv.notify_all();
    cv.wait(l, [&] { return !onKsr; });
  };
  std::vector<std::string> ran;
  // The name is captured by value because the job outlives the call that made it, while ran is
  // shared by reference.
  auto job = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };

  // Before the first frame RunOrEnqueue queues, even on the KSR thread.
  onKsrThread([&] { gate_.RunOrEnqueue(job("early")); });
  EXPECT_TRUE(ran.empty());
  gate_.AddRecurring(job("R"));
  // Each producer is joined before the next starts, which fixes the order a, b, c although three
  // threads queue them.
  std::thread t1([&] { gate_.Enqueue(job("a")); });
  t1.join();
  std::thread t2([&] { gate_.Enqueue(job("b")); });
  t2.join();
  std::thread t3([&] { gate_.Enqueue(job("c")); });
  t3.join();
  frame();
  // In this first pass "early" comes before "R" because it was queued before R was added. In later
  // passes the recurring job comes first.
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "R", "a", "b", "c"}));

  // A job queued inside a job runs on the next frame, after the kept recurring job.
  ran.clear();
  gate_.Enqueue([&] {
    ran.push_back("outer");
    gate_.Enqueue(job("inner"));
  });
  frame();
  frame();
  // The first frame runs R and outer. The inner job was added during that pass, so it waits for
  // the second frame and follows R there.
  EXPECT_EQ(ran, (std::vector<std::string>{"R", "outer", "R", "inner"}));

  // Paused: jobs are kept; RunOrEnqueue on the KSR thread runs at once.
  ran.clear();
  gate_.SetPaused(true);
  gate_.Enqueue(job("kept"));
  // Two frames pass without running even the recurring job.
  frame(2);
  EXPECT_TRUE(ran.empty());
  onKsrThread([&] { gate_.RunOrEnqueue(job("now")); });
  EXPECT_EQ(ran, (std::vector<std::string>{"now"}));
  gate_.SetPaused(false);
  frame();
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "R", "kept"}));

  // A throwing job is logged and the pass goes on; an empty job is refused with a warning.
  ran.clear();
  gate_.Enqueue([] { throw std::runtime_error("boom"); });
  gate_.Enqueue([] { throw 7; });
  gate_.Enqueue(job("after"));
  // Refused at once on the calling thread, so its warning is logged before the errors of the
  // throwing jobs, although it was queued last.
  gate_.Enqueue(KsrThreadGate::Callable());
  frame();
  EXPECT_EQ(ran, (std::vector<std::string>{"R", "after"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "3|[KsrThreadGate] WARNING: Attempted to enqueue empty job on KSR thread gate, skipping.",
                         "4|[KsrThreadGate] Job threw std::exception: boom",
                         "4|[KsrThreadGate] Job threw unknown exception"}));

  // After shutdown nothing runs and nothing is queued.
  ran.clear();
  // Queued while the gate was still open, yet it must not run: shutdown drops pending jobs as well
  // as refusing new ones.
  gate_.Enqueue(job("dropped"));
  gate_.Shutdown();
  gate_.Enqueue(job("late"));
  gate_.AddRecurring(job("late R"));
  frame();
  EXPECT_TRUE(ran.empty());
  {
    // Set under the lock so that the worker cannot miss it between testing its condition and going
    // to sleep.
    std::lock_guard l(lock);
    quit = true;
  }
  cv.notify_all();
  ksr.join();
}

TEST_F(GateTest, FreeRunningFramesWithThreeProducers) {
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  image.FrameFunction(kFrame, kSite, kCallee);
  image.Function(kCallee, reinterpret_cast<const void*>(&FakeCallee));
  image.Seal();
  RecordGameModule();
  KsrTickProbe::Install(&gate_);
  std::atomic<int> ran{0};
  std::atomic<int> recurring{0};
  gate_.AddRecurring([&] { recurring++; });
  {
    KsrThread ksr(image.At(kFrame), {0, 0, 0, 0});
    // Frames now run on their own while jobs are being queued, so adding to the gate and draining
    // it overlap.
    ksr.FreeRun(2000);
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&] {
        // Three producers with 300 jobs each make the 900 expected below, so a lost or repeated
        // job shows up in the count.
        for (int i = 0; i < 300; ++i) gate_.Enqueue([&] { ran++; });
      });
    }
    for (auto& t : producers) t.join();
    // Gives the gate up to 2000 sleeps of 1 ms to drain what is left and stops early once all 900
    // have run.
    for (int i = 0; i < 2000 && ran < 900; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Frames are stopped before the probe is removed, so removal has none to wait for.
    ksr.Stop();
  }
  KsrTickProbe::Remove();
  gate_.Shutdown();
  EXPECT_EQ(ran, 900);
  // The number of free-running frames is not fixed, so the test asks just for at least one
  // recurring run.
  EXPECT_GT(recurring, 0);
  EXPECT_EQ(image.VerifyRestored(), std::vector<std::uint64_t>{});
}

}  // namespace
