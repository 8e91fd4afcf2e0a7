/*
 * Builds the dependency root in a sandbox with no game image and checks its whole life: creation,
 * handoff, managed and native binding, and destruction while callers or hooks may still reach it.
 * A test calls Create, reads the root's members or the binding table the root fills, and leaves
 * the fixture to destroy it. The root is a single shared instance, so Destroy must run before the
 * next test builds its own. The call guard's times, the module-kept mark and the engine lookups
 * outlast a root, and the tests that touch them reset them. Smaller tests use the action counter,
 * ownership check and session block without a root.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "client/engine/ue/ObjectPins.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/plugin/DependencyContainer.h"
#include "hly/standin/nativehost.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace nh = hly::standin::nativehost;
namespace ue = hly::standin::ue;
using Hly::DependencyContainer;

using hly::test::kDir;

using hly::test::FreshNativeHost;

// The spawn control announces itself once per root.
bool SpawnControlAnnouncement(const std::string& line) { return line == "0|[SpawnControl] initialized"; }

// With no game image, the commands registry cannot find the game's table, so its failure line is a
// normal part of the log in these tests.
class Container : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    sandbox_.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
  }
  void TearDown() override {
    DependencyContainer::Destroy();
    nh::Reset();
    ClientFixture::TearDown();
  }
  // The hook-group builders not built yet mark themselves while a root is built, once per process
  // unless a test made them forget: the hooks tests pin those lines.
  std::vector<std::string> Lines() const {
    // This hides the base fixture's version, so each test here reads the filtered log. Calling
    // rfind with position 0 tests for a prefix without searching the rest of the line.
    std::vector<std::string> out;
    for (const std::string& line : ClientFixture::Lines()) {
      if (line.rfind("4|[Pending] Make", 0) != 0) out.push_back(line);
    }
    return out;
  }
  DependencyContainer* Create(const Hly::HandoffRecord* handoff = nullptr) {
    return DependencyContainer::GetOrCreate(kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json",
                                            handoff);
  }

  // It has to stay above managed_: members are constructed in declaration order, and a later reset
  // would undo the managed fake's registration.
  FreshNativeHost fresh_;
  hly::test::FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
};

TEST_F(Container, IsBuiltOnceAndDestroyClearsTheInstance) {
  DependencyContainer* first = Create();
  EXPECT_EQ(DependencyContainer::Instance(), first);
  EXPECT_EQ(Create(), first) << "a second GetOrCreate returns the existing root";
  // The builders and controls not built yet mark themselves once per process (the hooks tests pin them).
  std::vector<std::string> lines;
  // Lines() drops only the pending builder marks. The other pending marks and the spawn control's
  // announcement also depend on which test ran first, so they are removed here too.
  for (const std::string& line : Lines()) {
    if (line.rfind("4|[Pending] ", 0) != 0 && !SpawnControlAnnouncement(line)) lines.push_back(line);
  }
  // The loader's line appears twice because Create ran twice: the second call logs it as well,
  // although it returns the existing root. With a single Create, as in the archetype test, it
  // appears once.
  EXPECT_EQ(lines, (std::vector<std::string>{"4|[CommandsRegistry] Failed to get first script command address.",
                                             "0|[Difficulty] installed.", "0|[SleepWaitHook] installed.",
                                             "0|[DI] DotNetLoader initialized.", "0|[DI] DotNetLoader initialized."}));
  EXPECT_EQ(first->Overlay.Handle(), 0u);
  EXPECT_EQ(first->Overlay.Status(), 2);
  // The handle points at a member of the same root, so it is right only while the root stays at
  // its address. Later tests read it as a sign that the root is still intact.
  EXPECT_EQ(first->MappingPolicyHandle, &first->Policy);
  DependencyContainer::Destroy();
  EXPECT_EQ(DependencyContainer::Instance(), nullptr);
  DependencyContainer::Destroy();  // nothing left: only clears
}

TEST_F(Container, TheHandoffRecordSeedsTheOverlayAndTheRuntime) {
  DotNetLoaderHandoff running{};
  {
    // The first loader lives only in this block. Its handoff bytes are copied out before it goes
    // and are all that the new root receives of it.
    DotNetSettings settings{kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", true,
                            u"AlcBootstrap.dll", u"AlcBootstrap.AlcHost, AlcBootstrap"};
    DotNetLoader first(settings, nullptr);
    running = first.GetHandoff();
  }
  Hly::HandoffRecord record{};
  record.Size = 296;
  std::memcpy(record.LoaderHandoff, running.bytes, 8);
  // Both values differ from a cold start, which has handle 0 and status 2, so finding them in the
  // root proves they came from the record.
  record.OverlayHandle = 0x77;
  record.OverlayStatus = 1;
  DependencyContainer* root = Create(&record);
  EXPECT_EQ(root->Overlay.Handle(), 0x77u);
  EXPECT_EQ(root->Overlay.Status(), 1);
  EXPECT_EQ(std::memcmp(root->Loader.GetHandoff().bytes, running.bytes, 8), 0);
  EXPECT_TRUE(hly::standin::Violations().empty()) << "the runtime was continued, not loaded again";
}

TEST_F(Container, AConstructorFailureKeepsNoRoot) {
  sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
  // This folder was never written in the sandbox, so construction throws. The instance must stay
  // null afterwards, or the next GetOrCreate would return a half-built root.
  EXPECT_THROW(DependencyContainer::GetOrCreate(u"C:\\Elsewhere", u"C:\\Elsewhere\\x.json", nullptr), std::runtime_error);
  EXPECT_EQ(DependencyContainer::Instance(), nullptr);
  EXPECT_NE(Create(), nullptr) << "a later GetOrCreate builds a root";
}

TEST_F(Container, AnyNullManagedSlotIsRefusedBeforeAnOwnerIsBound) {
  DependencyContainer* root = Create();
  // Only the addresses of these ints are used, as eight distinct contexts that can be recognised
  // later.
  int values[8] = {};
  // Each round leaves out exactly one slot and fills the other seven, so the refusal can be tied
  // to that slot.
  for (int missing = 0; missing < 8; ++missing) {
    void* slots[8];
    for (int i = 0; i < 8; ++i) slots[i] = i == missing ? nullptr : &values[i];
    Hly::ManagedBindingTable table;
    // The copy takes the table's size from an array of eight pointers. A table that gains a slot
    // needs larger arrays here, or the copy would read past their end.
    std::memcpy(&table, slots, sizeof table);
    try {
      root->SetManagedBindings(table);
      ADD_FAILURE() << "slot " << missing << " accepted";
    } catch (const std::runtime_error& e) {
      // Slots 5-7 are the form systems' callbacks, named in their text.
      EXPECT_STREQ(e.what(), missing >= 5 ? "FormMaterializationSystem managed binding is not valid."
                                          : "Managed binding is not valid.")
          << "slot " << missing;
    }
  }
  // Even the rounds with a null only in slots 5 to 7 left slots 3 and 4 unbound. The whole table
  // is therefore checked before the first owner is given anything.
  EXPECT_EQ(root->AreaState.Context(), 0u) << "no owner got a context";
  EXPECT_EQ(root->CellDiscovery.Context(), nullptr);
  EXPECT_EQ(root->FormSystemContexts[0], nullptr);
  // A complete table: each owner gets its slot.
  void* slots[8];
  for (int i = 0; i < 8; ++i) slots[i] = &values[i];
  Hly::ManagedBindingTable table;
  std::memcpy(&table, slots, sizeof table);
  root->SetManagedBindings(table);
  EXPECT_EQ(root->AreaState.Context(), reinterpret_cast<std::uintptr_t>(&values[3]));
  EXPECT_EQ(root->CellDiscovery.Context(), &values[4]);
  // The form systems take slots 5, 6 and 7 in order, so slot 7 is their index 2.
  EXPECT_EQ(root->FormSystemContexts[2], &values[7]);
}

// When the stop left something that may still read the root (a hook kept in place, here or in an
// earlier step, or a caller still inside after the wait), Destroy keeps it: only its ProcessEvent
// dispatchers leave, and the module stays loaded.
TEST_F(Container, DestroyKeepsTheRootThatLeftCodeMayStillReach) {
  using RC::Unreal::Hook::StaticStorage;
  // Each row takes one of the two ways a root is kept, with the error Destroy logs and the line
  // that explains why the module stays loaded.
  struct Row {
    const char* name;
    bool hookLeft;
    bool callerInside;
    const char* error;
    const char* kept;
  };
  const Row rows[] = {
      {"a hook left", true, false, "4|[DI] hooks left in place may still reach the container; it is leaked.",
       "0|[CorvaleMp] A hook stayed; this copy of the plug-in stays loaded."},
      {"a caller inside", false, true, "4|[DI] callers still inside the container after the time-out; it is leaked.",
       "0|[CorvaleMp] Callers were still inside the dependency root after the stop; this copy of the plug-in stays "
       "loaded."},
  };
  // The second time is the longest wait for callers. At 50 ms the row with a caller inside runs
  // into the time-out quickly.
  Keel::Core::CallGuard::SetTimesForTesting(std::chrono::milliseconds(5), std::chrono::milliseconds(50));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The mark is kept for the whole process. If the first row's mark remained, the second row
    // would pass its last check without having set it.
    Keel::Core::ForgetModuleKeptForTesting();
    // Other code may have registered callbacks already, so the counts are compared with what was
    // there before this root.
    const std::size_t preBefore = StaticStorage::ProcessEventPreCallbacks.size();
    const std::size_t postBefore = StaticStorage::ProcessEventPostCallbacks.size();
    DependencyContainer* root = Create();
    ASSERT_EQ(StaticStorage::ProcessEventPreCallbacks.size(), preBefore + 1);
    ClearLines();
    // No real hook is installed; marking the module as kept is enough for Destroy to treat the
    // root as reachable.
    if (row.hookLeft) Keel::Core::KeepModuleLoaded("A hook stayed");
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::thread caller;
    if (row.callerInside) {
      caller = std::thread([&] {
        // The caller counts as inside for as long as this object lives. The flag is set after it
        // is constructed, so the main thread continues only once the entry is certain.
        DependencyContainer::Access access;
        inside = true;
        while (!release) std::this_thread::yield();
      });
      while (!inside) std::this_thread::yield();
    }
    DependencyContainer::Destroy();
    // The release comes after Destroy has returned, so in the caller's row the wait could end only
    // by the time-out.
    release = true;
    if (caller.joinable()) caller.join();
    EXPECT_EQ(DependencyContainer::Instance(), nullptr);
    EXPECT_EQ(StaticStorage::ProcessEventPreCallbacks.size(), preBefore) << "no new dispatch reaches the root";
    EXPECT_EQ(StaticStorage::ProcessEventPostCallbacks.size(), postBefore);
    // The pointer was taken before Destroy and can be read only because the root was leaked. In
    // the ordinary case Destroy frees it.
    EXPECT_EQ(root->MappingPolicyHandle, &root->Policy) << "still there for what may read it";
    const auto lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), row.error), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), row.kept), 1);
    EXPECT_TRUE(Keel::Core::ModuleKeptLoaded());
    // The test takes over the leaked root and frees it, which it may do only now that the caller's
    // thread has been joined.
    DependencyContainer::FreeKeptRootForTesting(root);
    nh::Reset();  // the next row's root starts the runtime again
  }
  // The times are shared by the whole process, so the longer pair is put back for later tests.
  Keel::Core::CallGuard::SetTimesForTesting(std::chrono::milliseconds(50), std::chrono::milliseconds(2000));
}

// Destroy hides the root, then waits for a caller that is still inside before freeing it.
TEST_F(Container, DestroyWaitsForCallersStillUsingTheRoot) {
  // The time-out is long compared with the sleeps below, so Destroy should still be waiting when
  // the test looks.
  Keel::Core::CallGuard::SetTimesForTesting(std::chrono::milliseconds(5), std::chrono::milliseconds(2000));
  Create();
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> sawRootWhileInside{false};
  std::thread detour([&] {
    DependencyContainer::Access access;
    inside = true;
    while (!release) std::this_thread::yield();
    // Still usable: Destroy has not freed it underneath this caller.
    sawRootWhileInside = access.Get() != nullptr && access.Get()->MappingPolicyHandle == &access.Get()->Policy;
  });
  while (!inside) std::this_thread::yield();
  std::atomic<bool> destroyed{false};
  // Destroy blocks until the caller leaves, so it needs its own thread; on this one the test would
  // never get to release the caller.
  std::thread teardown([&] {
    DependencyContainer::Destroy();
    destroyed = true;
  });
  // The teardown thread may start late on a loaded machine: wait until it has hidden the root.
  for (int i = 0; i < 2000 && DependencyContainer::Instance() != nullptr; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(DependencyContainer::Instance(), nullptr) << "hidden first";
  // The pause gives a Destroy that does not wait the time to finish and be noticed. It is longer
  // than the 5 ms time and far below the 2000 ms one.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(destroyed) << "not freed while a caller is inside";
  {
    DependencyContainer::Access late;
    EXPECT_EQ(late.Get(), nullptr) << "a caller arriving now finds no root";
  }
  // The release has to come before the joins, since the first thread spins until it is set and its
  // join would otherwise never return.
  release = true;
  detour.join();
  teardown.join();
  EXPECT_TRUE(sawRootWhileInside);
  EXPECT_TRUE(destroyed);
  Keel::Core::CallGuard::SetTimesForTesting(std::chrono::milliseconds(50), std::chrono::milliseconds(2000));
}

// The blocks the root writes itself: the seven archetype bytes (no context) and the animation
// component's delete hook, which unpins the component's two objects and clears them.
TEST_F(Container, ArchetypeBytesAndTheAnimationDeleteHookAreInTheTable) {
  DependencyContainer* root = Create();
  Hly::BindNativeTable table{};
  root->MakeNativeBindings(table);
  void* slots[7];
  // Seven pointers of 8 bytes start at 248 and end before 304. Each points into the root, so the
  // byte written through slot 4 below shows up in the root's own array.
  std::memcpy(slots, table.Bytes + 248, sizeof slots);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(slots[i], &root->ArchetypeRegistration.ArchetypeIds[i]) << i;
    EXPECT_EQ(root->ArchetypeRegistration.ArchetypeIds[i], 0) << i;
  }
  *static_cast<std::uint8_t*>(slots[4]) = 9;  // as the managed client registers an archetype
  EXPECT_EQ(root->ArchetypeRegistration.ArchetypeIds[4], 9);
  // Used on the eight bytes of a function slot: one non-zero byte means the pointer is set,
  // without the test having to know its signature.
  const auto nonZero = [](std::uint8_t b) { return b != 0; };
  void* vitals = nullptr;
  std::memcpy(&vitals, table.Bytes + 384, 8);
  EXPECT_EQ(vitals, static_cast<void*>(&root->VitalsSync));
  void* animation = nullptr;
  std::memcpy(&animation, table.Bytes + 320, 8);
  EXPECT_EQ(animation, static_cast<void*>(&root->AnimationSync));
  void* spellForms = nullptr;
  std::memcpy(&spellForms, table.Bytes + 608, 8);
  EXPECT_EQ(spellForms, static_cast<void*>(&root->LocalPlayerSpellForms));
  EXPECT_GT(std::count_if(table.Bytes + 616, table.Bytes + 624, nonZero), 0) << "the local spells' publish step";
  // The created-form blocks: the three systems' contexts and the two other local-forms controls.
  const std::pair<std::size_t, const void*> formBlocks[] = {
      {528, &root->AlchemyForms},          {560, &root->SpellForms},
      {592, &root->LocalPlayerAlchemyForms}, {624, &root->EnchantedItemForms},
      {656, &root->LocalPlayerEnchantedItemForms}};
  // Each block starts with its context, and its first function follows 8 bytes later. For the
  // block at 528 that is bytes 536 to 543.
  for (const auto& block : formBlocks) {
    void* context = nullptr;
    std::memcpy(&context, table.Bytes + block.first, 8);
    EXPECT_EQ(context, block.second) << block.first;
    EXPECT_GT(std::count_if(table.Bytes + block.first + 8, table.Bytes + block.first + 16, nonZero), 0) << block.first;
  }
  Hly::ECS::Systems::TimeSyncSystem::NativeBinding timeSync;
  // The whole binding is copied into its own type, so the context is read by name and not at a
  // further hand-counted offset.
  std::memcpy(&timeSync, table.Bytes + 672, sizeof timeSync);
  EXPECT_EQ(timeSync.Context, static_cast<void*>(&root->TimeSync));
  Hly::ECS::Systems::WeatherSyncSystem::NativeBinding weatherSync;
  std::memcpy(&weatherSync, table.Bytes + 688, sizeof weatherSync);
  EXPECT_EQ(weatherSync.Context, static_cast<void*>(&root->WeatherSync));

  void* context;
  void (*forward)(void*, std::uint64_t, void*);
  std::memcpy(&context, table.Bytes + 816, 8);
  std::memcpy(&forward, table.Bytes + 824, 8);
  EXPECT_EQ(context, static_cast<void*>(&root->LocalAnimationDelete));
  void* mappingContext;
  std::memcpy(&mappingContext, table.Bytes + 832, 8);
  EXPECT_EQ(mappingContext, static_cast<void*>(&root->MappingDelete));

  ue::SetGameThread();
  ue::WorldBuilder build;
  RC::Unreal::UClass* cls = build.Class(build.Package(u"/Script/Engine"), u"AnimInstanceStandIn", nullptr);
  RC::Unreal::UObject* first = build.Object(cls, u"First");
  RC::Unreal::UObject* second = build.Object(cls, u"Second");
  Keel::Control::PinObject(first);
  Keel::Control::PinObject(second);
  // The second object now has two pins. The delete hook takes one away and leaves 1, while the
  // first object loses its only pin and is no longer rooted.
  Keel::Control::PinObject(second);  // another holder keeps it rooted
  Hly::ECS::Components::LocalAnimationComponent component{{}, first, 0x55, second};
  forward(context, 0x0001000000000007ull, &component);
  EXPECT_EQ(component.FirstPinned, nullptr);
  EXPECT_EQ(component.SecondPinned, nullptr);
  EXPECT_EQ(component.Middle, 0x55u) << "only the pinned words are touched";
  EXPECT_FALSE(first->IsRooted());
  EXPECT_EQ(Keel::Control::PinCount(second), 1);
  // The component's pointers are null after the first call. The count staying at 1 shows that a
  // repeated delete does not take away the other holder's pin.
  forward(context, 7, &component);  // nothing left to release: no unpin, no log
  EXPECT_EQ(Keel::Control::PinCount(second), 1);
  Keel::Control::UnpinObject(second);
  std::vector<std::string> lines;  // what is not built yet marks itself once per process
  for (const std::string& line : Lines()) {
    if (line.rfind("4|[Pending] ", 0) != 0 && !SpawnControlAnnouncement(line)) lines.push_back(line);
  }
  // An exact comparison also proves that neither delete call logged anything.
  EXPECT_EQ(lines, (std::vector<std::string>{"4|[CommandsRegistry] Failed to get first script command address.",
                                             "0|[Difficulty] installed.", "0|[SleepWaitHook] installed.",
                                             "0|[DI] DotNetLoader initialized."}));
  ue::Reset();
}

// Every block of the fake's own transcription is filled, but the overlay's: this process has none.
TEST_F(Container, EveryBlockButTheOverlaysIsFilled) {
  DependencyContainer* root = Create();
  Hly::BindNativeTable table;
  // The table starts full of 0xCD, so the zeros expected in the overlay's block must have been
  // written by MakeNativeBindings and cannot be left over from initialisation.
  std::memset(table.Bytes, 0xCD, sizeof table.Bytes);
  root->MakeNativeBindings(table);
  for (const auto& block : hly::test::NativeBlocks()) {
    // A block counts as zero only if all its bytes are: with two slots, that means 16 zero bytes.
    const bool zero = std::count(table.Bytes + block.offset, table.Bytes + block.offset + 8 * block.slots, 0) ==
                      static_cast<std::ptrdiff_t>(8 * block.slots);
    const bool expectZero = std::string(block.name) == "Overlay";
    EXPECT_EQ(zero, expectZero) << block.name;
    if (!expectZero) {
      // One filled slot is enough to make a block non-zero, so each slot is checked separately and
      // an empty one is reported by its number.
      for (std::size_t slot = 0; slot < block.slots; ++slot) {
        std::uint64_t word;
        std::memcpy(&word, table.Bytes + block.offset + 8 * slot, 8);
        EXPECT_NE(word, 0u) << block.name << " slot " << slot;
      }
    }
  }
}

// Through the table's own offsets, as the managed side calls them: a published id reaches the
// root's registry, and the session block's addresses are the root's.
TEST_F(Container, TheBuiltBlocksReachTheirOwners) {
  DependencyContainer* root = Create();
  Hly::BindNativeTable table{};
  root->MakeNativeBindings(table);
  // Reads the pointer stored at a byte offset. The caller decides whether it is a context, a
  // function or the address of a field.
  const auto word = [&](std::size_t offset) {
    void* value;
    std::memcpy(&value, table.Bytes + offset, 8);
    return value;
  };
  using Registry = Hly::ECS::Registry::NativeNetworkIdRegistry;
  int actor = 0;
  const Registry::PublishedRecord records[] = {{reinterpret_cast<std::uint64_t>(&actor), 0x1234, 2, 3}};
  // The function at 200 is called with the context stored before it at 192, and the final 1 is the
  // number of records. The actor's address in the record becomes the key that Find uses below.
  reinterpret_cast<Registry::PublishFn>(word(200))(word(192), records, 1);
  Hly::ECS::NetworkId id{};
  ASSERT_TRUE(root->NetworkIds.Find(&actor, &id));
  EXPECT_EQ(id.Id, 0x1234u);
  EXPECT_EQ(id.Creator, 2);
  *static_cast<std::uint16_t*>(word(136)) = 7;  // the local player id, as the managed side writes it
  EXPECT_EQ(root->Session.Block.LocalPlayerId, 7);
}

// The event handlers record received action numbers in the root's counter.
TEST_F(Container, TheNpcSimulationSwapsControllersThroughTheBuiltConfigurator) {
  DependencyContainer* root = Create();
  EXPECT_EQ(root->HookContext.Controls.PuppetConfigurator, &root->Puppets.AsContract)
      << "a Remote NPC whose controllers stay would run its AI on two clients";
}

TEST_F(Container, TheHandlersShareTheRootsActionCounter) {
  DependencyContainer* root = Create();
  // The object array is emptied before the world is built, so the pawn is not mixed with objects
  // from an earlier test.
  ue::Reset();
  ue::SetGameThread();
  ue::WorldBuilder build;
  // The release reaches the magic control too, which calls into the pawn: a real (if bare) object.
  RC::Unreal::UObject* pawn = build.Object(build.Class(build.Package(u"/Script/Engine"), u"Pawn", nullptr), u"Caster");
  const Keel::GameEvents::Vector3f zero{0, 0, 0};
  root->EventHandlers.OnSpellReleaseCast(pawn, 0, zero, 12);
  std::uint32_t value = 0;
  // The 12 received with the event comes back unchanged as this pawn's last number of kind 0. A
  // handler with a counter of its own would leave nothing to find in the root's.
  EXPECT_TRUE(root->ActionSequenceCounter.TryGet(pawn, 0, &value));
  EXPECT_EQ(value, 12u);
  ue::Reset();
}

TEST(ActionIndexCounter, NumbersPerKindAndRemembersEachPawnsLast) {
  Hly::State::ActionIndexCounter counter;
  int a = 0;
  int b = 0;
  std::uint32_t value = 0;
  // Numbers start at 1, and a null pawn still uses them up: after three such calls kind 0 stands
  // at 3, which is why the first call for a pawn below gets 4.
  EXPECT_EQ(counter.Next(nullptr, 0), 1u);
  EXPECT_EQ(counter.Next(nullptr, 0), 2u);
  EXPECT_EQ(counter.Next(nullptr, 0), 3u);
  EXPECT_FALSE(counter.TryGet(nullptr, 0, &value)) << "no pawn, nothing recorded";
  EXPECT_EQ(counter.Next(&a, 1), 1u) << "each kind counts on its own";
  EXPECT_EQ(counter.Next(&b, 1), 2u);
  EXPECT_EQ(counter.Next(&a, 0), 4u);
  value = 0xDEAD;
  // The second pawn has a number of kind 1 only. A record is found by pawn and kind together.
  EXPECT_FALSE(counter.TryGet(&b, 0, &value));
  EXPECT_EQ(value, 0xDEADu) << "untouched when nothing is recorded";
  const std::vector<std::tuple<const void*, std::uint32_t, std::uint32_t>> recorded = {{&a, 1, 1}, {&b, 1, 2}, {&a, 0, 4}};
  for (const auto& [pawn, kind, expected] : recorded) {
    EXPECT_TRUE(counter.TryGet(pawn, kind, &value));
    EXPECT_EQ(value, expected);
  }
  counter.Set(&b, 3, 90);
  // The null pawn's 91 is ignored and does not replace the 90 recorded for the real pawn.
  counter.Set(nullptr, 3, 91);
  EXPECT_TRUE(counter.TryGet(&b, 3, &value));
  EXPECT_EQ(value, 90u);
  EXPECT_EQ(counter.Next(nullptr, 3), 1u) << "Set leaves the counters alone";
}

// Detours on the engine's thread and the game thread number actions at once: no number twice.
TEST(ActionIndexCounter, ConcurrentCallersNeverShareANumber) {
  Hly::State::ActionIndexCounter counter;
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  // The outer vector has its full size before the threads start and each thread appends only to
  // its own inner one, so the results need no lock.
  std::vector<std::vector<std::uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  int pawns[kThreads] = {};
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) seen[t].push_back(counter.Next(&pawns[t], 1));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> all;
  for (const auto& values : seen) all.insert(values.begin(), values.end());
  // Four threads take 5000 numbers each, so 20000 different values mean no duplicates. With the
  // highest also 20000, counting from 1, no number was skipped.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    std::uint32_t last = 0;
    EXPECT_TRUE(counter.TryGet(&pawns[t], 1, &last));
    // Each pawn is used by one thread only, so the number remembered for it must be the last one
    // that thread received.
    EXPECT_EQ(last, seen[t].back());
  }
}

TEST(LocalOwnership, FollowsTheSessionBlocksLocalPlayer) {
  Hly::SessionState session;
  const Hly::LocalOwnership ownership(session.Block);
  Hly::ECS::MetadataComponent metadata{};
  Hly::ECS::AreaScopeComponent area{};
  // Nothing has been assigned yet. An entity with the default owner must not count as local just
  // because the block is in its default state too.
  EXPECT_FALSE(ownership.IsLocalPlayerOwned(metadata)) << "no local player: the server's entities are not ours";
  EXPECT_FALSE(ownership.IsLocalPlayerOwned(area));
  metadata.Owner = 3;
  area.Holder = 3;
  session.Block.LocalPlayerId = 3;  // the managed client joins as player 3
  EXPECT_TRUE(ownership.IsLocalPlayerOwned(metadata));
  EXPECT_TRUE(ownership.IsLocalPlayerOwned(area));
  // The ownership object was made once, before any id was set, and still follows this change. It
  // reads the block on each call and keeps no copy of the id.
  session.Block.LocalPlayerId = 4;
  EXPECT_FALSE(ownership.IsLocalPlayerOwned(metadata));
  EXPECT_FALSE(ownership.IsLocalPlayerOwned(area));
}

TEST(SessionState, PlayersAndConnectionFromTheBlock) {
  Hly::SessionState state;
  Hly::SessionStateBlock& block = state.Block;
  EXPECT_EQ(block.PlayerIds.Capacity(), 16);
  EXPECT_EQ(block.ManagedValues.Capacity(), 16);
  EXPECT_EQ(block.PlayerIds.Kind(), Quenby::Native::LowLevel::AllocatorKind::Cpp);
  EXPECT_FALSE(Hly::IsConnected(block));
  EXPECT_TRUE(Hly::ReadPlayers(block).empty());
  // Id 0 is stored in the list, but ReadPlayers leaves it out. Of the three entries two come back,
  // and 5 is marked as the local player.
  block.PlayerIds.Add(0);
  block.PlayerIds.Add(5);
  block.PlayerIds.Add(9);
  block.LocalPlayerId = 5;
  EXPECT_TRUE(Hly::IsConnected(block));
  EXPECT_EQ(Hly::ReadPlayers(block), (std::vector<Hly::SessionPlayer>{{5, true}, {9, false}}));
  Hly::SessionStateBlock::NativeBinding binding{};
  block.GetNativeBinding(binding);
  EXPECT_EQ(binding.LocalPlayerId, static_cast<void*>(&block));
  // The binding hands out addresses inside the block: the local player id at its start, the id
  // list 16 bytes in and the managed values 40 bytes in. The managed side writes through them, so
  // the block must not move.
  EXPECT_EQ(static_cast<char*>(binding.PlayerIds) - reinterpret_cast<char*>(&block), 16);
  EXPECT_EQ(static_cast<char*>(binding.ManagedValues) - reinterpret_cast<char*>(&block), 40);
  // A bare block has no lists, unlike the one inside SessionState, which starts with a capacity of
  // 16. Reading its players throws and does not pass for an empty session.
  Hly::SessionStateBlock bare{};
  try {
    Hly::ReadPlayers(bare);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "NativeList is not created");
  }
}

}  // namespace

namespace {

// The aim store and the bow key by raw pawn pointers: a pawn the spawn control lets go takes its
// entries with it, so a later pawn at the same address inherits no aim and no bow shot.
TEST_F(Container, APawnTheSpawnControlReleasesLeavesNoAimOrBowShotBehind) {
  namespace ue = hly::standin::ue;
  ue::Reset();
  Keel::Control::ForgetEngineLibraryLookupsForTesting();  // functions another test's world resolved
  ue::SetGameThread();
  DependencyContainer* root = Create();
  ue::WorldBuilder build;
  RC::Unreal::UObject* pawn = build.Object(build.Class(build.Package(u"/Script/Engine"), u"Actor", nullptr), u"Archer");
  // Both actor types go through the same steps with the same pawn, so the second round also shows
  // that the address can be used again after a release.
  for (Keel::Control::ActorTypeId type : {Keel::Control::ActorTypeId::MainCharacter, Keel::Control::ActorTypeId::Npc}) {
    // The callbacks are empty because only attaching and detaching matter here; the type has to be
    // registered before an actor of it is attached.
    root->Spawns.RegisterActorType(type, [](Keel::Control::UObject*, std::uint32_t) {}, {});
    root->Spawns.AttachActor(pawn, type, 0x4001, false);
    root->AimStore.StoreRemoteSpellAim(pawn, 1, 2, 3);
    root->Bow.RecordBowAttack(pawn, 0.5f, true);
    double x = 0, y = 0, z = 0;
    float value = 0;
    bool flag = false;
    // Both entries are confirmed first. Otherwise the checks after the detach would also pass if
    // nothing had ever been stored.
    ASSERT_TRUE(root->AimStore.TryGetAim(pawn, &x, &y, &z));
    ASSERT_TRUE(root->Bow.TryGetBowAttack(pawn, &value, &flag));
    root->Spawns.DetachActor(pawn);
    EXPECT_FALSE(root->AimStore.TryGetAim(pawn, &x, &y, &z)) << Keel::Control::ActorTypeName(type);
    EXPECT_FALSE(root->Bow.TryGetBowAttack(pawn, &value, &flag)) << Keel::Control::ActorTypeName(type);
  }
  DependencyContainer::Destroy();
  ue::Reset();
}

}  // namespace

namespace {

// The hooks reach every control through the root's context: a contract left unset drops the hook's
// call (the culture hook's switches once never reached the managed client).
TEST_F(Container, TheHooksReachEveryControl) {
  DependencyContainer* root = Create();
  const Keel::Control::ControlSet& reached = root->HookContext.Controls;
  std::vector<std::string> unset;
// The contract list expands this once for each contract and uses only the name, so a contract
// added to the list is checked without a change here. Unset names are collected, and one failure
// shows them all.
#define HLY_EXPECT_SET(Name, METHODS, work) \
  if (reached.Name == nullptr) unset.push_back(#Name);
  HLY_CONTROL_CONTRACTS(HLY_EXPECT_SET)
#undef HLY_EXPECT_SET
  EXPECT_EQ(unset, std::vector<std::string>{});
  // The cast turns the control into its contract base, which may lie at a different address from
  // the object itself. Being non-null is not enough here: it has to be this root's culture
  // control.
  EXPECT_EQ(reached.CultureControl, static_cast<Keel::Control::Contract::CultureControl*>(&root->Culture));
}

}  // namespace
