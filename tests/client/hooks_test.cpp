/*
 * Installs, calls and removes detours and virtual-table hooks on an image built in memory, and
 * checks after removal which bytes still differ from the sealed state. The usual path is to place
 * functions, seal the image, record its base, install, call through the image and remove. Calls
 * parked inside a trampoline by promises show that removal waits for them before freeing anything.
 * Where a removal cannot finish, the tests expect a log line and the library to stay loaded.
 * Trampoline pointers, promises, counters and the guard's wait times are shared globals, so tests
 * set them up again or put them back.
 */
#include <Windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "client/engine/detours/HookFramework.h"
#include "client/engine/detours/SingleDetour.h"
#include "client/engine/game/GameOffsets.h"
#include "client/hooks/ActorSetAvHook.h"
#include "client/hooks/HookGroups.h"
#include "hly/ms_printf.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

using namespace Keel::Core;
using namespace Keel::Hooks;
using hly::test::GameImageBuilder;
using hly::test::Hex;
using hly::test::Prologue;
namespace win32 = hly::standin::win32;

using Fn = std::uint64_t(GAME_CALL*)(std::uint64_t, std::uint64_t);

// The two bodies differ so that results tell them apart: for (2, 3) this one gives 5 and FakeB
// gives 6.
std::uint64_t GAME_CALL FakeA(std::uint64_t a, std::uint64_t b) { return a + b; }
std::uint64_t GAME_CALL FakeB(std::uint64_t a, std::uint64_t b) { return a * b; }

Fn g_trampA = nullptr;
Fn g_trampB = nullptr;
Fn g_trampC = nullptr;
// Each detour calls the original through its trampoline and adds its own thousand, so a result
// shows both which detour ran and that the original was reached.
std::uint64_t GAME_CALL DetourA(std::uint64_t a, std::uint64_t b) { return g_trampA(a, b) + 1000; }
std::uint64_t GAME_CALL DetourB(std::uint64_t a, std::uint64_t b) { return g_trampB(a, b) + 2000; }
std::uint64_t GAME_CALL DetourC(std::uint64_t a, std::uint64_t b) { return g_trampC(a, b) + 3000; }

// Offsets from the image base. The four functions share one 4 KiB page, so a change of write
// access at kA also covers kC.
constexpr std::uint64_t kA = 0x100000, kB = 0x100100, kTiny = 0x100200, kC = 0x100300, kVTable = 0x7000000;
// Adds 1 only for a non-null object, so the result also shows that the object pointer came through
// the call.
std::uint64_t GAME_CALL GameSlot(void* self, std::uint64_t k) { return k + (self != nullptr ? 1 : 0); }

// Places four functions in different prologue shapes and a table with only slot 2 filled. The base
// is not recorded here; tests that install detours do that themselves, which lets them check the
// state before it.
class HookTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    image_.PlaceInSection(kA);
    image_.PlaceInSection(kVTable);
    image_.Function(kA, reinterpret_cast<const void*>(&FakeA));
    image_.Function(kB, reinterpret_cast<const void*>(&FakeB), Prologue::EarlyJcc);
    image_.Function(kTiny, reinterpret_cast<const void*>(&FakeA), Prologue::Tiny);
    image_.Function(kC, reinterpret_cast<const void*>(&FakeA), Prologue::CallRel32);
    image_.VTable(kVTable, 4, {{2, reinterpret_cast<const void*>(&GameSlot)}});
    image_.Seal();
  }
  Fn At(std::uint64_t offset) { return image_.At<std::remove_pointer_t<Fn>>(offset); }
  // As a fixture member the image outlives the groups that tests hold as locals, whose destructors
  // still write to it.
  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
};

// Follows one group through its life: refused without a base, installed, installed again, removed,
// installed anew and destroyed. One refused target must not keep the hooks behind it from being
// installed.
TEST_F(HookTest, InstallHooksWaitsForTheBaseSkipsFailuresAndDisabledHooks) {
  HookGroup group;
  group.AddDetourHook<&DetourA>(kA, &g_trampA, HLY_W("A"), true);
  group.AddDetourHook<&DetourC>(kTiny, &g_trampC, HLY_W("Tiny"), true);
  group.AddDetourHook<&DetourB>(kB, &g_trampB, HLY_W("B"), true);
  group.AddDetourHook<&DetourC>(kC, &g_trampC, HLY_W("Disabled"), false);

  InstallHooks(group);
  // Three lines for four hooks: the disabled one is passed over before the base is even looked at.
  EXPECT_EQ(Lines(), (std::vector<std::string>(3, "0|[DetourHook] Game base not initialized")));
  EXPECT_EQ(At(kA)(2, 3), 5u);
  ClearLines();

  RecordGameModule();
  InstallHooks(group);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[DetourHook] Failed to hook at " + Hex(image_.Base() + kTiny)}));
  // FakeA gives 2 + 3 = 5 and the detour adds 1000; on the next line FakeB gives 2 * 3 = 6 plus
  // 2000.
  EXPECT_EQ(At(kA)(2, 3), 1005u);
  EXPECT_EQ(At(kB)(2, 3), 2006u);
  // A zero argument through the early-branch prologue must still come back as 0 plus the detour's
  // 2000.
  EXPECT_EQ(At(kB)(0, 3), 2000u);
  EXPECT_EQ(At(kC)(2, 3), 5u);  // disabled: never installed
  // A detour here would add 3000, so 0 shows that the refused function still runs its own code.
  EXPECT_EQ(At(kTiny)(2, 3), 0u);

  ClearLines();
  const Fn trampA = g_trampA;
  // Used as a snapshot: it lists the offsets that differ from the sealed image, and the same list
  // after the second install shows that no byte moved.
  const std::vector<std::uint64_t> patched = image_.VerifyRestored();
  InstallHooks(group);  // installed hooks change nothing; only the refused one tries again
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[DetourHook] Failed to hook at " + Hex(image_.Base() + kTiny)}));
  // Had the hook been built a second time, the detour could now call its own jump through a new
  // trampoline; the unchanged pointer rules that out.
  EXPECT_EQ(g_trampA, trampA);
  EXPECT_EQ(image_.VerifyRestored(), patched);
  EXPECT_EQ(At(kA)(2, 3), 1005u);

  for (auto& hook : group.hooks()) hook->Uninstall();
  EXPECT_EQ(image_.VerifyRestored(), std::vector<std::uint64_t>{});
  EXPECT_EQ(At(kA)(2, 3), 5u);

  // Installed again with new engines.
  InstallHooks(group);
  EXPECT_EQ(At(kA)(2, 3), 1005u);
  EXPECT_EQ(At(kB)(2, 3), 2006u);
  // Assigning an empty group destroys the old hooks, and their destruction alone must put the
  // bytes back.
  group = HookGroup();
  EXPECT_EQ(image_.VerifyRestored(), std::vector<std::uint64_t>{});
}

// VTable hooks.
using SlotFn = std::uint64_t(GAME_CALL*)(void*, std::uint64_t);
SlotFn g_savedSlot = nullptr;
// Multiplies instead of adding: for argument 4 the game's slot gives 5 and the hooked call 500.
std::uint64_t GAME_CALL SlotDetour(void* self, std::uint64_t k) { return g_savedSlot(self, k) * 100; }
struct GameObject {
  void* vtable;
};
GameObject g_object{};
std::atomic<bool> g_instanceGone{false};
// The getter can be made to return null in the middle of a test, as if the game had already
// destroyed the object.
void* GetInstance() { return g_instanceGone ? nullptr : &g_object; }
void* NoInstance() { return nullptr; }

// The table is found through the live object, so no recorded base is needed, but a null object
// leaves nothing to hook. Both steps report it: the missing instance and then the missing table.
TEST_F(HookTest, VTableHookWithoutInstanceLogsBothLines) {
  HookGroup group;
  group.AddVTableHook<SlotFn>(2, &SlotDetour, &g_savedSlot, &NoInstance, HLY_W("ProcessEventBus"), true);
  InstallHooks(group);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[VTableHook] Failed to get instance for ProcessEventBus hook.",
                                                "0|[VTableHook] Failed to get vtable for ProcessEventBus hook."}));
}

TEST_F(HookTest, VTableHookReplacesAReadOnlyImageEntryAndRestoresIt) {
  g_object.vtable = image_.At(0x7000000);
  g_instanceGone = false;
  // Reads slot 2 from the table at every call, as a virtual call does, so it follows whatever
  // entry is there at that moment.
  auto call = [] { return reinterpret_cast<SlotFn*>(g_object.vtable)[2](&g_object, 4); };
  {
    HookGroup group;
    group.AddVTableHook<SlotFn>(2, &SlotDetour, &g_savedSlot, &GetInstance, HLY_W("ProcessEventBus"), true);
    InstallHooks(group);
    EXPECT_TRUE(Lines().empty());
    EXPECT_EQ(call(), 500u);
    // The table's page is opened only for the write; it must be read-only again once the hook is
    // in.
    EXPECT_EQ(win32::PageProtection(image_.At(0x7000000)), static_cast<DWORD>(PAGE_READONLY));
    group.at(0).Uninstall();
    EXPECT_EQ(call(), 5u);
    EXPECT_EQ(image_.VerifyRestored(), std::vector<std::uint64_t>{});
  }
  // The entry cannot be made writable at removal: it keeps leading into this library, which stays.
  {
    HookGroup group;
    group.AddVTableHook<SlotFn>(2, &SlotDetour, &g_savedSlot, &GetInstance, HLY_W("ProcessEventBus"), true);
    InstallHooks(group);
    ClearLines();
    // Makes the write at removal fail, while the hook itself stays intact.
    image_.DropWriteAccess(kVTable);
    group.at(0).Uninstall();
    image_.RestoreWriteAccess(kVTable);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "0|[VTableHook] Failed to change memory protection for ProcessEventBus hook. Error code: 87",
                           "0|[CorvaleMp] A virtual-table entry could not be restored; this copy of the plug-in stays loaded."}));
    EXPECT_TRUE(ModuleKeptLoaded());
    // Still 500: the entry leads to the detour and the saved slot still leads to the game's
    // function, so calls keep working after the failed removal.
    EXPECT_EQ(call(), 500u);
    group.at(0).Uninstall();  // a later removal that can write puts the entry back
    EXPECT_EQ(call(), 5u);
  }
  EXPECT_EQ(image_.VerifyRestored(), std::vector<std::uint64_t>{});
}

// The protection cannot be restored after the entry is written: the hook counts as installed, and
// removal puts the entry back even when the instance is gone by then.
TEST_F(HookTest, VTableHookWhoseProtectionCannotBeRestoredCountsAsInstalled) {
  g_object.vtable = image_.At(0x7000000);
  g_instanceGone = false;
  auto call = [] { return reinterpret_cast<SlotFn*>(g_object.vtable)[2](&g_object, 4); };
  int calls = 0;
  // Only the second protection change fails, with error 5: the first one opens the page for the
  // entry and the second should close it again.
  win32::SetVirtualProtectFault([&calls](void*, SIZE_T, DWORD) -> DWORD { return ++calls == 2 ? 5 : 0; });
  {
    HookGroup group;
    group.AddVTableHook<SlotFn>(2, &SlotDetour, &g_savedSlot, &GetInstance, HLY_W("ProcessEventBus"), true);
    InstallHooks(group);
    // Cleared before the removal, which needs its own protection changes to succeed.
    win32::ResetFaults();
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "0|[VTableHook] Failed to restore memory protection for ProcessEventBus hook. Error code: 5"}));
    EXPECT_EQ(call(), 500u);
    // With no instance to ask, removal can only use the entry's address remembered from the
    // install.
    g_instanceGone = true;
    group.at(0).Uninstall();
    EXPECT_EQ(call(), 5u);
  }
  // The flag is global and would otherwise leave later tests without an instance.
  g_instanceGone = false;
  EXPECT_EQ(image_.VerifyRestored(), std::vector<std::uint64_t>{});
}

// ActorSetAV_Impl: the single-detour model.
std::atomic<int> g_setAvCalls{0};
// Returns the sum of its four arguments, so a single result proves that the pointers, the integer
// and the float all arrived.
std::uint64_t GAME_CALL FakeActorSetAv(void* actor, std::uint32_t av, float value, void* source) {
  g_setAvCalls++;
  return reinterpret_cast<std::uint64_t>(actor) + av + static_cast<std::uint64_t>(value) +
         reinterpret_cast<std::uint64_t>(source);
}

std::promise<void> g_parked;
std::shared_future<void> g_release;
// Reports that a call has arrived and then holds it until released. A promise can be set only
// once, so SetUpParking has to renew it before each call that gets here.
void GAME_CALL ParkingHelper() {
  g_parked.set_value();
  g_release.wait();
}

// Puts one function at the real offset of the hooked target, either plain or with a call to the
// parking helper in its prologue.
class ActorSetAvTest : public HookTest {
 protected:
  virtual bool Parking() const { return false; }
  void SetUp() override {
    // Calls the base fixture directly and leaves out HookTest's layout, because this image holds
    // only the one target and is sealed here.
    ClientFixture::SetUp();
    image_.PlaceInSection(Keel::Game::Offsets::ActorSetAV_Impl);
    if (Parking()) {
      // The relative call belongs to the prologue bytes that move into the trampoline, so a parked
      // call is waiting inside the trampoline itself.
      image_.Function(Keel::Game::Offsets::ActorSetAV_Impl, reinterpret_cast<const void*>(&FakeActorSetAv),
                      Prologue::CallRel32, reinterpret_cast<const void*>(&ParkingHelper));
    } else {
      image_.Function(Keel::Game::Offsets::ActorSetAV_Impl, reinterpret_cast<const void*>(&FakeActorSetAv));
    }
    image_.Seal();
  }
  ActorSetAvHook::Fn Target() {
    return image_.At<std::remove_pointer_t<ActorSetAvHook::Fn>>(Keel::Game::Offsets::ActorSetAV_Impl);
  }
  // Renews both promises. Without parking the release is set in advance, so the helper returns at
  // once; otherwise the test sets release_ when it wants the call to go on.
  void SetUpParking(bool park) {
    g_parked = std::promise<void>();
    std::promise<void> release;
    g_release = release.get_future().share();
    if (!park) release.set_value();
    release_ = std::move(release);
  }
  std::promise<void> release_;
};

// Covers a missing base, a working hook, a removal that cannot write and a second one that can.
// This hook answers 0 after a failed removal instead of passing calls on.
TEST_F(ActorSetAvTest, HooksPassesCallsThroughAndReturnsZeroOnceRemoved) {
  SetUpParking(false);
  ActorSetAvHook::Install();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[ActorSetAV_Impl] Game base not initialized"}));
  ClearLines();
  RecordGameModule();
  ActorSetAvHook::Install();
  const std::uint64_t target = image_.Base() + Keel::Game::Offsets::ActorSetAV_Impl;
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[ActorSetAV_Impl] Hooked at " + Hex(target) + ", trampoline=" +
                                               Hex(ActorSetAvHook::Trampoline())}));
  g_setAvCalls = 0;
  // 1 + 2 + 3 + 4 = 10, so no argument was lost on the way through the detour and the trampoline.
  EXPECT_EQ(Target()(reinterpret_cast<void*>(1), 2, 3.0f, reinterpret_cast<void*>(4)), 10u);
  EXPECT_EQ(g_setAvCalls, 1);

  // A removal whose bytes cannot be put back leaves the jump: calls reaching the detour return 0.
  ClearLines();
  image_.DropWriteAccess(Keel::Game::Offsets::ActorSetAV_Impl);
  ActorSetAvHook::Uninstall();
  image_.RestoreWriteAccess(Keel::Game::Offsets::ActorSetAV_Impl);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[ActorSetAV_Impl] Failed to restore the target; the detour stays in place.",
                         "0|[CorvaleMp] A hook could not be removed from the game's code; this copy of the plug-in stays loaded."}));
  EXPECT_TRUE(ModuleKeptLoaded()) << "the jump leads into this library";
  EXPECT_EQ(Target()(reinterpret_cast<void*>(1), 2, 3.0f, reinterpret_cast<void*>(4)), 0u);
  // The count stays at 1, so the call above ended in the detour and never reached the game's
  // function.
  EXPECT_EQ(g_setAvCalls, 1);
  // Removal can be repeated after a failure: with write access back it restores the bytes and
  // drops the trampoline.
  ActorSetAvHook::Uninstall();
  EXPECT_EQ(ActorSetAvHook::Trampoline(), 0u);
  EXPECT_EQ(image_.VerifyRestored(), std::vector<std::uint64_t>{});
}

class ActorSetAvParkingTest : public ActorSetAvTest {
 protected:
  bool Parking() const override { return true; }
};

// The parked call will return into the trampoline, so freeing it early would send the thread into
// released memory. Removal runs on its own thread so that the test can watch it wait.
TEST_F(ActorSetAvParkingTest, RemovalWaitsForACallParkedInsideTheTrampoline) {
  RecordGameModule();
  SetUpParking(true);
  ActorSetAvHook::Install();
  std::thread caller([&] { Target()(nullptr, 0, 0.0f, nullptr); });
  g_parked.get_future().wait();  // the caller is inside the trampoline's call
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    ActorSetAvHook::Uninstall();
    removed = true;
  });
  // Gives a removal that does not wait enough time to finish and be noticed. A longer sleep risks
  // reaching the guard's own time limit, after which removal gives up waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(removed);  // the trampoline is still in use
  release_.set_value();
  caller.join();
  remover.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(image_.VerifyRestored(), std::vector<std::uint64_t>{});
}

// A group's detour hook: neither a new install nor the hook's destruction frees the trampoline a
// parked call will return into. (The parking helper clobbers the argument registers, so only the
// detour's calls are counted, not the results.)
ActorSetAvHook::Fn g_trampParked = nullptr;
std::atomic<int> g_parkedDetourCalls{0};
std::uint64_t GAME_CALL ParkedDetour(void* actor, std::uint32_t av, float value, void* source) {
  g_parkedDetourCalls++;
  return g_trampParked(actor, av, value, source);
}

// Checks two ways to lose the old engine, a reinstall and the destruction of the group, each while
// a call is parked in its trampoline.
TEST_F(ActorSetAvParkingTest, DetourHookReleasesAnEngineOnlyAfterAParkedCallLeavesIt) {
  RecordGameModule();
  auto group = std::make_unique<HookGroup>();
  group->AddDetourHook<&ParkedDetour>(Keel::Game::Offsets::ActorSetAV_Impl, &g_trampParked, HLY_W("Parked"), true);
  InstallHooks(*group);
  ASSERT_TRUE(Lines().empty());
  g_parkedDetourCalls = 0;

  // Removal while a call sits inside the trampoline: `step` must wait for it.
  auto parkWhile = [&](const std::function<void()>& step) {
    // Must come before the caller starts, since the helper uses the shared promises as soon as it
    // is reached.
    SetUpParking(true);
    std::thread caller([&] { Target()(nullptr, 1, 0.0f, nullptr); });
    // From here on the call is surely inside the trampoline, so the step cannot slip through
    // before it.
    g_parked.get_future().wait();
    std::atomic<bool> done{false};
    std::thread remover([&] {
      step();
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done);
    release_.set_value();
    caller.join();
    remover.join();
    EXPECT_TRUE(done);
  };
  auto callOnce = [&] {
    // With the release set in advance the same target can be called on this thread without
    // blocking.
    SetUpParking(false);
    Target()(nullptr, 1, 0.0f, nullptr);
  };
  // Uninstall then Install: the new engine replaces the old one only once the call has left.
  parkWhile([&] {
    group->at(0).Uninstall();
    group->at(0).Install();
  });
  EXPECT_EQ(g_parkedDetourCalls, 1);
  callOnce();
  EXPECT_EQ(g_parkedDetourCalls, 2);  // through the new engine
  // Destroying the group has to wait just as an explicit removal does, because the hook owns the
  // trampoline.
  parkWhile([&] { group.reset(); });
  EXPECT_EQ(image_.VerifyRestored(), std::vector<std::uint64_t>{});
  callOnce();
  // The parked call made it 3. The call after the destruction goes straight to the game's function
  // and adds nothing.
  EXPECT_EQ(g_parkedDetourCalls, 3);
  EXPECT_TRUE(Lines().empty());
}

// Removal's failure lines hold for both wordings of a single detour: a removal that throws would
// stop the root's teardown part-way and leave later detours patched into an unloading library.
// Either failure leaves code that still leads into the library: it keeps itself loaded.
TEST_F(HookTest, ASingleDetourReportsItsRemovalFailuresInEitherWordingAndKeepsTheModule) {
  const std::string kept = "0|[CorvaleMp] A hook could not be removed from the game's code; this copy of the plug-in stays loaded.";
  const std::string keptForCalls =
      "0|[CorvaleMp] Calls were still running in a hook after its removal; this copy of the plug-in stays loaded.";
  RecordGameModule();
  // The test runs into the wait's limit once per detour, so the limit is cut to 50 ms.
  CallGuard::SetTimesForTesting(std::chrono::milliseconds(5), std::chrono::milliseconds(50));
  SingleDetour tagged("[Tagged]", kA, reinterpret_cast<std::uintptr_t>(&DetourA));
  // The second detour brings its own install messages, yet its removal failures must read the same
  // apart from the tag.
  SingleDetour worded("[Worded]", kC, reinterpret_cast<std::uintptr_t>(&DetourA),
                      {"[Worded] no base.", "[Worded] Hooked at 0x{:X}.", "[Worded] Failed at 0x{:X}.", false});
  for (SingleDetour* detour : {&tagged, &worded}) {
    const std::string tag = detour == &tagged ? "[Tagged]" : "[Worded]";
    detour->Install();
    ASSERT_NE(detour->Trampoline(), 0u);
    // Both detours use DetourA, which calls through one global, so the pointer is set anew for the
    // detour under test.
    g_trampA = reinterpret_cast<Fn>(detour->Trampoline());
    ClearLines();
    ForgetModuleKeptForTesting();
    // The target cannot be made writable again: the jump stays, and so does the engine.
    image_.DropWriteAccess(kA);
    bool removed = true;
    EXPECT_NO_THROW(removed = detour->Uninstall());
    image_.RestoreWriteAccess(kA);
    EXPECT_FALSE(removed);
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{"4|" + tag + " Failed to restore the target; the detour stays in place.", kept}));
    EXPECT_TRUE(ModuleKeptLoaded());
    // A call still inside when the target is restored: the trampoline is left allocated.
    ClearLines();
    ForgetModuleKeptForTesting();
    {
      // Stands in for a call that never ends: the scope holds the guard's count at 1 on this very
      // thread, so the wait can only end by its limit.
      CallGuard::Scope inside(detour->guard);
      EXPECT_NO_THROW(removed = detour->Uninstall());
    }
    // The bytes are back by now, but the result is still false, because the trampoline had to be
    // left behind.
    EXPECT_FALSE(removed);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "4|" + tag + " Calls still running after removal; the trampoline is left allocated.", keptForCalls}));
    // Once per copy: a further reason adds no line.
    ClearLines();
    KeepModuleLoaded("Another reason");
    EXPECT_TRUE(Lines().empty());
  }
  // The times are shared by all guards, so the longer ones are put back for the tests that follow.
  CallGuard::SetTimesForTesting(std::chrono::milliseconds(50), std::chrono::milliseconds(2000));
  EXPECT_TRUE(image_.VerifyRestored().empty());
}

// The guard counts per guard over nesting, re-entry, leaving out of order and nesting deeper than a
// thread's own stack; removal sees a call that another thread holds open.
TEST(CallGuard, CountsNestedReentrantAndOutOfOrderCalls) {
  // Two guards show that the counts are kept apart even when one thread mixes its calls.
  CallGuard a, b;
  a.Enter();
  b.Enter();
  a.Enter();  // re-entered through a hooked call inside b
  EXPECT_EQ(a.InFlight(), 2);
  EXPECT_EQ(b.InFlight(), 1);
  // Leaving b must not take a's newer entry off with it: a stays at 2 while b drops to 0.
  b.Leave();  // out of order: a's inner call is still open
  EXPECT_EQ(a.InFlight(), 2);
  EXPECT_EQ(b.InFlight(), 0);
  a.Leave();
  a.Leave();
  EXPECT_EQ(a.InFlight(), 0);
  b.Enter();  // the stack was emptied, cleared entries included
  EXPECT_EQ(b.InFlight(), 1);
  b.Leave();

  constexpr int kDeep = 40;  // beyond the thread's stack
  // Even steps enter a and odd ones b, 20 calls each; leaving in reverse order must bring both
  // counts to exactly 0.
  for (int i = 0; i < kDeep; ++i) (i % 2 == 0 ? a : b).Enter();
  EXPECT_EQ(a.InFlight(), kDeep / 2);
  EXPECT_EQ(b.InFlight(), kDeep / 2);
  for (int i = kDeep; i-- > 0;) (i % 2 == 0 ? a : b).Leave();
  EXPECT_EQ(a.InFlight(), 0);
  EXPECT_EQ(b.InFlight(), 0);
}

// Waiting fails while the other thread is inside and succeeds once it has left.
TEST(CallGuard, WaitsForACallThatAnotherThreadHoldsOpen) {
  CallGuard::SetTimesForTesting(std::chrono::milliseconds(5), std::chrono::milliseconds(100));
  CallGuard guard;
  std::promise<void> entered, release;
  std::thread caller([&] {
    CallGuard::Scope scope(guard);
    entered.set_value();
    release.get_future().wait();
  });
  // Without this the count could be read before the other thread has entered.
  entered.get_future().wait();
  EXPECT_EQ(guard.InFlight(), 1);
  EXPECT_FALSE(guard.WaitQuiescent());
  release.set_value();
  caller.join();
  EXPECT_TRUE(guard.WaitQuiescent());
  CallGuard::SetTimesForTesting(std::chrono::milliseconds(50), std::chrono::milliseconds(2000));
}

// Group numbers run from 1 to kHookGroupCount. A number on either side gives an empty group
// instead of reading past the table.
TEST(HookGroups, NumbersOutsideTheTableBuildNothing) {
  const HookContext context;
  EXPECT_EQ(BuildHookGroup(0, context).size(), 0u);
  EXPECT_EQ(BuildHookGroup(kHookGroupCount + 1, context).size(), 0u);
}

}  // namespace

namespace {

// The root builds the groups in the start-up's order, each once, and building patches nothing.
std::vector<std::size_t> g_buildOrder;
// Notes the number and then passes on to the real builder, so the order is observed while real
// groups are built.
HookGroup RecordingBuild(std::size_t number, const HookContext& context) {
  g_buildOrder.push_back(number);
  return BuildHookGroup(number, context);
}

TEST_F(HookTest, TheGroupsAreBuiltInTheRootsOrderWithoutInstallingAnything) {
  hly::test::FakeControls controls;
  HookContext context;
  context.Controls = controls.Set();
  g_buildOrder.clear();
  {
    HookGroups groups(context, &RecordingBuild);
    // The order is not the numeric one, and each number from 1 to 25 appears exactly once.
    EXPECT_EQ(g_buildOrder, (std::vector<std::size_t>{12, 13, 14, 15, 23, 24, 25, 16, 21, 22, 1, 2, 3, 4, 5, 17, 18, 19, 20,
                                                      6, 7, 8, 9, 10, 11}));
    std::size_t hooks = 0;
    for (std::size_t number = 1; number <= kHookGroupCount; ++number) hooks += groups.Group(number).size();
    EXPECT_GT(hooks, kHookGroupCount) << "every group built its hooks";
    EXPECT_TRUE(Lines().empty());
    EXPECT_TRUE(image_.VerifyRestored().empty()) << "building patches nothing";
  }
}

}  // namespace

namespace {

// The whole root's groups on one image: every target placed (in the image builder's prologue shapes
// in turn), every one patched but the one built disabled, and the image byte for byte as it was
// after removal.
std::uint64_t GAME_CALL UnusedTarget(std::uint64_t, std::uint64_t) { return 0; }
constexpr std::uint64_t kBusObject = 0x9400000, kBusTable = 0x9401000;
// Adds the recorded base at call time, so it gives a usable object only after RecordGameModule.
void* GAME_CALL TheEventBus() { return reinterpret_cast<void*>(Keel::Core::g_GameBase + kBusObject); }

class WholeRoot : public hly::test::ClientFixture {};

// Installs the full set of groups at once, which shows collisions that tests of single groups
// cannot: two detours on one target, or targets too close together for their code.
TEST_F(WholeRoot, AllTwentyFiveGroupsInstallOnOneImageAndLeaveItAsTheyFoundIt) {
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  hly::test::FakeControls controls;
  HookContext context;
  context.Controls = controls.Set();
  HookGroups groups(context);
  std::vector<DetourHookCore*> detours;
  std::vector<VTableHookCore*> tables;
  for (std::size_t number = 1; number <= kHookGroupCount; ++number) {
    for (auto& hook : groups.Group(number).hooks()) {
      if (auto* detour = dynamic_cast<DetourHookCore*>(hook.get())) detours.push_back(detour);
      if (auto* table = dynamic_cast<VTableHookCore*>(hook.get())) tables.push_back(table);
    }
  }
  std::vector<std::uint64_t> targets;
  for (DetourHookCore* detour : detours) targets.push_back(detour->offset());
  // The sorted order is needed three times: equal offsets become neighbours, the next entry gives
  // the room left, and the bus is looked up by binary search.
  std::sort(targets.begin(), targets.end());
  ASSERT_EQ(std::adjacent_find(targets.begin(), targets.end()), targets.end()) << "two detours on one target";
  ASSERT_GT(targets.size(), 100u);

  // Each shape's length in the image builder, tried in turn where the next target leaves room.
  const std::pair<Prologue, std::uint64_t> shapes[] = {{Prologue::HomeSpill, 32}, {Prologue::RipLoad, 26},
                                                       {Prologue::EarlyJcc, 29}, {Prologue::E9Thunk, 0x4C},
                                                       {Prologue::CallRel32, 0x43}};
  std::map<Prologue, int> used;
  const std::uint64_t bus = Keel::Game::Offsets::GetGameEventBus;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The room is the gap up to the next target; the last one has no neighbour and is given 0x1000
    // bytes.
    const std::uint64_t room = i + 1 < targets.size() ? targets[i + 1] - targets[i] : 0x1000;
    std::optional<Prologue> shape;
    for (std::size_t k = 0; k < std::size(shapes) && !shape; ++k) {
      // The search starts one shape further for each target, so the shapes take turns. With 30
      // bytes of room, for example, the 32-byte shape is passed over and one of 26 or 29 is taken.
      const auto& [prologue, length] = shapes[(i + k) % std::size(shapes)];
      if (length <= room) shape = prologue;
    }
    ASSERT_TRUE(shape.has_value()) << Hex(targets[i]) << " leaves " << room << " bytes";
    ++used[*shape];
    // The bus getter must return the bus object even if it is a detour target itself, because the
    // table hook asks it for the instance.
    image.Function(targets[i], targets[i] == bus ? reinterpret_cast<const void*>(&TheEventBus)
                                                 : reinterpret_cast<const void*>(&UnusedTarget),
                   *shape);
  }
  EXPECT_EQ(used.size(), std::size(shapes)) << "every shape is used";
  // Places the getter only if the loop has not done so already, so it is placed exactly once.
  if (!std::binary_search(targets.begin(), targets.end(), bus)) image.Function(bus, reinterpret_cast<const void*>(&TheEventBus));
  image.VTable(kBusTable, 32, {});
  // The object's first eight bytes are its table pointer. It starts as 0 and gets the table's
  // absolute address once the image is sealed.
  image.Global<std::uint64_t>(kBusObject, 0);
  image.Seal();
  *image.At<std::uint64_t>(kBusObject) = image.Base() + kBusTable;
  RecordGameModule();

  groups.Install(1, kHookGroupCount);
  EXPECT_EQ(Lines(), std::vector<std::string>{}) << "every target relocates";
  const std::vector<std::uint64_t> patched = image.VerifyRestored();
  // Tells whether any changed byte lies in the given range, end excluded.
  auto patchedAt = [&](std::uint64_t offset, std::uint64_t length) {
    return std::any_of(patched.begin(), patched.end(), [&](std::uint64_t o) { return o >= offset && o < offset + length; });
  };
  std::vector<std::string> disabled;
  for (DetourHookCore* detour : detours) {
    EXPECT_EQ(detour->installed(), detour->enabled()) << hly::Utf16ToUtf8(detour->name());
    // Looks at the first five bytes, the length of a rel32 jump. A disabled hook must have left
    // them alone, an enabled one must have changed at least one.
    EXPECT_EQ(patchedAt(detour->offset(), 5), detour->enabled()) << hly::Utf16ToUtf8(detour->name());
    if (!detour->enabled()) disabled.push_back(hly::Utf16ToUtf8(detour->name()));
  }
  EXPECT_EQ(disabled, std::vector<std::string>{"ConsoleSetState"});
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_TRUE(tables[0]->installed());
  // Covers the whole table, 32 entries of 8 bytes, so the check does not depend on which slot is
  // hooked.
  EXPECT_TRUE(patchedAt(kBusTable, 32 * 8)) << "the bus's table entry";

  groups.RemoveAll();
  EXPECT_EQ(image.VerifyRestored(), std::vector<std::uint64_t>{});
}

// Removal of many hooks: every target is restored before the one wait for calls still inside.
constexpr int kManyHooks = 30;
// One trampoline for each hook, since each detour has to get back to its own target.
Fn g_manyTramps[kManyHooks] = {};
// A detour is passed as a template argument, so each number needs its own function. Number 0 adds
// 1000 and number 29 adds 30000, which shows in the result which hook ran.
template <int N>
std::uint64_t GAME_CALL NthDetour(std::uint64_t a, std::uint64_t b) {
  return g_manyTramps[N](a, b) + 1000 * (N + 1);
}
using ParkFn = std::uint64_t(GAME_CALL*)(std::uint64_t, std::uint64_t);
ParkFn g_parkTramp = nullptr;
std::uint64_t GAME_CALL ParkDetour(std::uint64_t a, std::uint64_t b) { return g_parkTramp(a, b); }
std::promise<void> g_removalParked;
std::shared_future<void> g_removalRelease;
// Holds a call inside the trampoline of the parked target, like ParkingHelper but with its own
// promises; these too must be renewed before each call.
void GAME_CALL RemovalParkingHelper() {
  g_removalParked.set_value();
  g_removalRelease.wait();
}

// Sets up one target that can park a call and thirty plain ones behind it, with the base already
// recorded.
class RemovalTest : public hly::test::ClientFixture {
 protected:
  static constexpr std::uint64_t kPark = 0x200000;
  // The targets lie 0x100 apart, from 0x210000 for number 0 to 0x211D00 for number 29.
  static std::uint64_t Offset(int n) { return 0x210000 + 0x100 * static_cast<std::uint64_t>(n); }
  void SetUp() override {
    ClientFixture::SetUp();
    image_.PlaceInSection(kPark);
    image_.Function(kPark, reinterpret_cast<const void*>(&FakeA), Prologue::CallRel32,
                    reinterpret_cast<const void*>(&RemovalParkingHelper));
    for (int n = 0; n < kManyHooks; ++n) image_.Function(Offset(n), reinterpret_cast<const void*>(&FakeA));
    image_.Seal();
    RecordGameModule();
  }
  void TearDown() override {
    // Done here and not at the end of a test, so the times are put back even when an assertion
    // ends the test early.
    CallGuard::SetTimesForTesting(std::chrono::milliseconds(50), std::chrono::milliseconds(2000));
    ClientFixture::TearDown();
  }
  // Unfolds to one AddDetourHook for each number: 0 to 14 go to the first group and 15 to 29 to
  // the second, so removal has to work across groups.
  template <int... N>
  void AddMany(HookGroup& first, HookGroup& second, std::integer_sequence<int, N...>) {
    ((N < kManyHooks / 2 ? first : second).AddDetourHook<&NthDetour<N>>(Offset(N), &g_manyTramps[N], HLY_W("Many"), true), ...);
  }
  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
};

// If each hook were restored and waited for in turn, one busy call would hold up all the hooks
// behind it. The test parks a call in the first hook and watches the other thirty come off
// meanwhile.
TEST_F(RemovalTest, EveryTargetIsRestoredBeforeTheOneWaitForCallsStillInside) {
  // A wait that could only end by its time-out would hide the order: make it long.
  CallGuard::SetTimesForTesting(std::chrono::milliseconds(50), std::chrono::milliseconds(120000));
  HookGroup first, second;
  // Added first, so the busy hook stands ahead of all the others in the removal.
  first.AddDetourHook<&ParkDetour>(kPark, &g_parkTramp, HLY_W("Park"), true);
  AddMany(first, second, std::make_integer_sequence<int, kManyHooks>());
  InstallHooks(first);
  InstallHooks(second);
  for (int n = 0; n < kManyHooks; ++n) {
    ASSERT_EQ(image_.At<std::remove_pointer_t<Fn>>(Offset(n))(2, 3), 5u + 1000u * (n + 1)) << n;
  }
  g_removalParked = std::promise<void>();
  std::promise<void> release;
  g_removalRelease = release.get_future().share();
  std::thread caller([&] { image_.At<std::remove_pointer_t<Fn>>(kPark)(1, 1); });
  g_removalParked.get_future().wait();  // a call sits in the first hook's trampoline
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    HookGroup* groups[] = {&first, &second};
    RemoveHooks(groups, 2);
    removed = true;
  });
  // Calling the targets sees their bytes without reading them as data alongside the remover's
  // writes (each patch is one aligned 8-byte store).
  auto allRestored = [&] {
    for (int n = 0; n < kManyHooks; ++n) {
      // While hooked, a target returns at least 1005 for (2, 3); the plain 5 means its jump is
      // gone.
      if (image_.At<std::remove_pointer_t<Fn>>(Offset(n))(2, 3) != 5u) return false;
    }
    return true;
  };
  bool restored = false;
  // Polls for about ten seconds at most, far below the guard's limit of 120 seconds, so a restored
  // state cannot come from a wait that timed out.
  for (int i = 0; i < 2000 && !restored; ++i) {
    restored = allRestored();
    if (!restored) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(restored) << "the hooks behind the busy one were left in place while it was waited for";
  EXPECT_FALSE(removed) << "the busy trampoline was freed under its call";
  for (int n = 0; n < kManyHooks; ++n) EXPECT_EQ(image_.At<std::remove_pointer_t<Fn>>(Offset(n))(2, 3), 5u) << n;
  release.set_value();
  caller.join();
  remover.join();
  EXPECT_TRUE(removed);
  // RemoveHooks also empties the groups it is given.
  EXPECT_EQ(first.size() + second.size(), 0u);
  EXPECT_TRUE(Lines().empty());
}

// What a removal leaves in place is reported to the caller, which must then keep what those hooks
// read, and keeps the module: a call still inside past the wait's ceiling, or a target that cannot
// be made writable again.
TEST_F(RemovalTest, ACallStillInsideAfterTheWaitIsAHookLeftAndKeepsTheModule) {
  // Here the wait is meant to run out, so its limit is short.
  CallGuard::SetTimesForTesting(std::chrono::milliseconds(5), std::chrono::milliseconds(50));
  HookGroup group;
  group.AddDetourHook<&ParkDetour>(kPark, &g_parkTramp, HLY_W("Park"), true);
  InstallHooks(group);
  g_removalParked = std::promise<void>();
  std::promise<void> release;
  g_removalRelease = release.get_future().share();
  std::thread caller([&] { image_.At<std::remove_pointer_t<Fn>>(kPark)(1, 1); });
  g_removalParked.get_future().wait();
  HookGroup* groups[] = {&group};
  // False means something was left behind, although the target's bytes themselves are restored, as
  // checked below.
  EXPECT_FALSE(RemoveHooks(groups, 1));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[DetourHook] Calls still running in Park after removal; its trampoline is left allocated.",
                         "0|[CorvaleMp] Calls were still running in a hook after its removal; this copy of the plug-in "
                         "stays loaded."}));
  EXPECT_TRUE(ModuleKeptLoaded());
  release.set_value();
  caller.join();  // returns through the trampoline left allocated
  EXPECT_EQ(image_.VerifyRestored(), std::vector<std::uint64_t>{});
  // Nothing left: nothing reported, nothing kept.
  ForgetModuleKeptForTesting();
  ClearLines();
  // The group was emptied by the removal and can be filled again, this time for a removal without
  // any call inside.
  group.AddDetourHook<&ParkDetour>(kPark, &g_parkTramp, HLY_W("Park"), true);
  InstallHooks(group);
  EXPECT_TRUE(RemoveHooks(groups, 1));
  EXPECT_TRUE(Lines().empty());
  EXPECT_FALSE(ModuleKeptLoaded());
}

// Unlike the single detour, which answers 0 after a failed removal, this hook keeps passing calls
// on to the game's code.
TEST_F(RemovalTest, AnUnrestorableTargetIsAHookLeftAndKeepsTheModule) {
  HookGroup group;
  group.AddDetourHook<&ParkDetour>(kPark, &g_parkTramp, HLY_W("Park"), true);
  InstallHooks(group);
  image_.DropWriteAccess(kPark);
  HookGroup* groups[] = {&group};
  EXPECT_FALSE(RemoveHooks(groups, 1));
  image_.RestoreWriteAccess(kPark);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[DetourHook] Failed to remove Park; its trampoline is left allocated.",
                         "0|[CorvaleMp] A hook could not be removed from the game's code; this copy of the plug-in stays "
                         "loaded."}));
  EXPECT_TRUE(ModuleKeptLoaded());
  // The group gives the hook up even though its jump stays, so this group cannot remove it later.
  EXPECT_EQ(group.size(), 0u);
  // The jump stays and still leads through the kept trampoline to the game's code.
  g_removalParked = std::promise<void>();
  // The future is taken before the call, and the release is set in advance so that the helper does
  // not block this thread.
  auto reached = g_removalParked.get_future();
  std::promise<void> release;
  g_removalRelease = release.get_future().share();
  release.set_value();
  image_.At<std::remove_pointer_t<Fn>>(kPark)(2, 3);
  // A zero wait only asks whether the helper has run. The helper is called from the target's own
  // prologue, so reaching it proves the way through the trampoline.
  EXPECT_EQ(reached.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the game's code ran";
  EXPECT_FALSE(image_.VerifyRestored().empty()) << "the jump stays";
}

// The scan for branches back into the replaced bytes reads through padding bytes in the middle of
// a body: only padding behind a return or jump ends the function.
struct BackBranchCase {
  const char* name;
  std::uint8_t filler;  // between the compare and the loop's branch; 0: none
};

class BackBranchTest : public hly::test::ClientFixture, public ::testing::WithParamInterface<BackBranchCase> {};

using LoopFn = std::uint64_t(GAME_CALL*)(std::uint64_t);
LoopFn g_loopTramp = nullptr;
// Adds 100, so a call that went through the detour would differ from the plain loop's result.
std::uint64_t GAME_CALL LoopDetour(std::uint64_t n) { return g_loopTramp(n) + 100; }

// A detour replaces the first five bytes, and the loop's label L is at byte 2. A jump written
// there would make the branch land in the middle of it, so the install must be refused.
TEST_P(BackBranchTest, ALoopIntoTheFirstBytesIsRefused) {
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  constexpr std::uint64_t kLoop = 0x300000;
  // xor eax,eax; L: inc rax; cmp rax,rcx; [filler]; jb L; ret
  std::vector<std::uint8_t> code = {0x31, 0xC0, 0x48, 0xFF, 0xC0, 0x48, 0x39, 0xC8};
  if (GetParam().filler != 0) code.push_back(GetParam().filler);
  // The displacement counts from the end of the two-byte branch to byte 2: without filler 2 - (8 +
  // 2) = -8, with one filler byte 2 - (9 + 2) = -9.
  const auto back = static_cast<std::int8_t>(2 - static_cast<int>(code.size() + 2));
  code.push_back(0x72);
  code.push_back(static_cast<std::uint8_t>(back));
  code.push_back(0xC3);
  // Padding behind the return, which marks the end of the function for the scan.
  code.insert(code.end(), 16, 0xCC);
  image.Code(kLoop, code);
  image.Seal();
  RecordGameModule();
  HookGroup group;
  group.AddDetourHook<&LoopDetour>(kLoop, &g_loopTramp, HLY_W("Loop"), true);
  InstallHooks(group);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[DetourHook] Failed to hook at " + Hex(image.Base() + kLoop)}));
  // The loop counts up from 0 until it reaches its argument, so 3 gives 3; a detour would have
  // made it 103.
  EXPECT_EQ(image.At<std::remove_pointer_t<LoopFn>>(kLoop)(3), 3u);
  EXPECT_TRUE(image.VerifyRestored().empty());
}

// Runs the loop once without filler and once with a one-byte nop before the branch; the case names
// become part of the test names.
INSTANTIATE_TEST_SUITE_P(Fillers, BackBranchTest,
                         ::testing::Values(BackBranchCase{"None", 0}, BackBranchCase{"Nop", 0x90}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A variadic game function and its variadic detour (the console print's shape).
std::string g_printed;
// Appends the formatted text instead of printing it, so the test can compare what arrived here.
void GAME_CALL FakePrint(const char* format, ...) {
  GAME_VA_LIST args;
  GAME_VA_START(args, format);
  g_printed += hly::MsVFormat(format, args);
  GAME_VA_END(args);
}
using PrintFn = void(GAME_CALL*)(const char*, ...);
PrintFn g_printTramp = nullptr;
// Starts at -1, a value no count can have, so a detour that never ran cannot pass for one.
std::int64_t g_inFlightInside = -1;
void GAME_CALL PrintDetour(const char* format, ...);
void GAME_CALL PrintDetour(const char* format, ...) {
  // Counts this call in the detour's own guard until the function returns. The variadic detour
  // opens the scope itself, because C++ has no way to pass an unknown argument list on through a
  // wrapper.
  DetourScope<&PrintDetour> scope;
  g_inFlightInside = Guarded<&PrintDetour>::guard.InFlight();
  GAME_VA_LIST args;
  GAME_VA_START(args, format);
  const std::string text = "<" + hly::MsVFormat(format, args) + ">";
  GAME_VA_END(args);
  // The text is already formatted, so it goes on as an argument of %s; as a format string its
  // percent signs would be read a second time.
  g_printTramp("%s", text.c_str());
}

class VariadicTest : public hly::test::ClientFixture {
 protected:
  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
};

// Passes an integer, a string and a double, which exercises different ways of reading the argument
// list, and checks the guard's count both during and after the call.
TEST_F(VariadicTest, AVariadicDetourFormatsItsArgumentsAndCountsInItsGuard) {
  constexpr std::uint64_t kPrint = 0x400000;
  image_.Function(kPrint, reinterpret_cast<const void*>(&FakePrint));
  image_.Seal();
  RecordGameModule();
  auto print = image_.At<std::remove_pointer_t<PrintFn>>(kPrint);
  {
    HookGroup group;
    group.AddDetourHook<&PrintDetour>(kPrint, &g_printTramp, HLY_W("ConsolePrint"), true);
    InstallHooks(group);
    ASSERT_TRUE(Lines().empty());
    g_printed.clear();
    print("%d-%s-%.1f", 7, "x", 2.5);
    EXPECT_EQ(g_printed, "<7-x-2.5>");
    // Exactly one call was inside while the detour ran, and the next line shows that its scope has
    // given the count back.
    EXPECT_EQ(g_inFlightInside, 1);
    EXPECT_EQ(Guarded<&PrintDetour>::guard.InFlight(), 0);
  }
  g_printed.clear();
  print("%d", 8);
  // The group has gone out of scope, so the text comes without the brackets that the detour adds.
  EXPECT_EQ(g_printed, "8");
  EXPECT_TRUE(image_.VerifyRestored().empty());
}

}  // namespace
