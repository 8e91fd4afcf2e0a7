#include <Windows.h>

#include <atomic>
#include <optional>
#include <thread>

#include "client/core/HwWatch.h"
#include "tests/client/ClientFixture.h"

namespace {

using namespace Keel::Core;
namespace win32 = hly::standin::win32;

class WatchTest : public hly::test::ClientFixture {};

TEST_F(WatchTest, StoppingClearsTheRegisterOnEveryThreadAndTheLastStopRemovesTheHandler) {
  // Only this test's threads are checked: a thread another test left behind may end between the
  // test's look at the process and the watch's, and an ended thread keeps what it was given.
  std::atomic<bool> stop{false};
  std::atomic<DWORD> ids[3] = {};
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i) {
    others.emplace_back([&, i] {
      ids[i] = GetCurrentThreadId();
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  std::vector<DWORD> threads{GetCurrentThreadId()};
  for (auto& id : ids) {
    while (id == 0) std::this_thread::yield();
    threads.push_back(id);
  }
  std::int32_t none = -1;
  HwWatch::Stop(&none);  // the plug-in's own case: nothing, no line
  EXPECT_TRUE(Lines().empty());

  // Every slot a four-byte write watch on an aligned address, each enabled locally: what the
  // processor takes (the real API refuses what it would not). Stopping a slot clears its address,
  // its enable bit and its kind and length, and leaves the other slots' alone.
  win32::DebugRegisters armed;
  armed.dr[0] = 0x3330;
  armed.dr[1] = 0x1110;
  armed.dr[2] = 0x2220;
  armed.dr[3] = 0x4440;
  armed.dr7 = 0xDDDD0055;
  for (DWORD id : threads) win32::SetDebugRegisters(id, armed);
  HwWatch::ArmSlotForTesting(1, 0x1110, HLY_W("other"));
  HwWatch::ArmSlotForTesting(2, 0x2220, HLY_W("health"));
  const std::optional<std::size_t> handlers = hly::test::StandInVectoredHandlers();

  std::int32_t handle = 2;
  HwWatch::Stop(&handle);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[HwWatch:health] Stopped watching 0x2220 (DR2)."}));
  for (DWORD id : threads) {
    const auto r = win32::GetDebugRegisters(id);
    EXPECT_EQ(r.dr[2], 0u) << id;
    EXPECT_EQ(r.dr[1], 0x1110u) << id;
    EXPECT_EQ(r.dr[0], 0x3330u) << id;
    EXPECT_EQ(r.dr7, 0xD0DD0045u) << id;
  }
  EXPECT_TRUE(HwWatch::HitHandlerRegistered());  // one of two stopped
  EXPECT_EQ(HwWatch::ArmedCount(), 1);

  handle = 1;
  HwWatch::Stop(&handle);
  EXPECT_FALSE(HwWatch::HitHandlerRegistered());
  if (handlers) {
    EXPECT_EQ(hly::test::StandInVectoredHandlers(), *handlers - 1);
  }
  for (DWORD id : threads) EXPECT_EQ(win32::GetDebugRegisters(id).dr7, 0xD00D0041u) << id;
  win32::SetDebugRegisters(GetCurrentThreadId(), {});  // the program's thread outlives the test
  stop = true;
  for (auto& t : others) t.join();
}

TEST_F(WatchTest, TheUnloadStopStopsTheHandleOnceMoreAndLeavesAStoppedOneAlone) {
  HwWatch::ArmSlotForTesting(3, 0x3333, HLY_W("unload"));
  std::int32_t handle = 3;
  { const HwWatch::StopAtUnload stop(&handle); }
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(HwWatch::ArmedCount(), 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[HwWatch:unload] Stopped watching 0x3333 (DR3)."}));
  ClearLines();
  { const HwWatch::StopAtUnload again(&handle); }  // uninstall_mod stopped it already
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
