#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/plugin/DependencyContainer.h"
#include "hly/standin/nativehost.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace nh = hly::standin::nativehost;
using Hly::DependencyContainer;

using hly::test::kDir;

using hly::test::FreshNativeHost;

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
  DependencyContainer* Create(const Hly::HandoffRecord* handoff = nullptr) {
    return DependencyContainer::GetOrCreate(kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json",
                                            handoff);
  }

  FreshNativeHost fresh_;
  hly::test::FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
};

TEST_F(Container, IsBuiltOnceAndDestroyClearsTheInstance) {
  DependencyContainer* first = Create();
  EXPECT_EQ(DependencyContainer::Instance(), first);
  EXPECT_EQ(Create(), first) << "a second GetOrCreate returns the existing root";
  EXPECT_EQ(Lines(), (std::vector<std::string>{"4|[CommandsRegistry] Failed to get first script command address.",
                                               "0|[DI] DotNetLoader initialized.", "0|[DI] DotNetLoader initialized."}));
  EXPECT_EQ(first->Overlay.Handle(), 0u);
  EXPECT_EQ(first->Overlay.Status(), 2);
  EXPECT_EQ(first->MappingPolicyHandle, &first->Policy);
  DependencyContainer::Destroy();
  EXPECT_EQ(DependencyContainer::Instance(), nullptr);
  DependencyContainer::Destroy();  // nothing left: only clears
}

TEST_F(Container, TheHandoffRecordSeedsTheOverlayAndTheRuntime) {
  DotNetLoaderHandoff running{};
  {
    DotNetSettings settings{kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", true,
                            u"AlcBootstrap.dll", u"AlcBootstrap.AlcHost, AlcBootstrap"};
    DotNetLoader first(settings, nullptr);
    running = first.GetHandoff();
  }
  Hly::HandoffRecord record{};
  record.Size = 296;
  std::memcpy(record.LoaderHandoff, running.bytes, 8);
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
  EXPECT_THROW(DependencyContainer::GetOrCreate(u"C:\\Elsewhere", u"C:\\Elsewhere\\x.json", nullptr), std::runtime_error);
  EXPECT_EQ(DependencyContainer::Instance(), nullptr);
  EXPECT_NE(Create(), nullptr) << "a later GetOrCreate builds a root";
}

TEST_F(Container, AnyNullManagedSlotIsRefusedBeforeAnOwnerIsBound) {
  DependencyContainer* root = Create();
  int values[8] = {};
  for (int missing = 0; missing < 8; ++missing) {
    void* slots[8];
    for (int i = 0; i < 8; ++i) slots[i] = i == missing ? nullptr : &values[i];
    Hly::ManagedBindingTable table;
    std::memcpy(&table, slots, sizeof table);
    try {
      root->SetManagedBindings(table);
      ADD_FAILURE() << "slot " << missing << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Managed binding is not valid.");
    }
  }
  EXPECT_EQ(root->AreaState.Context(), 0u) << "no owner got a context";
  EXPECT_EQ(root->FormSystemContexts[0], nullptr);
}

// Destroy hides the root, then waits for a caller that is still inside before freeing it.
TEST_F(Container, DestroyWaitsForCallersStillUsingTheRoot) {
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
  std::thread teardown([&] {
    DependencyContainer::Destroy();
    destroyed = true;
  });
  // The teardown thread may start late on a loaded machine: wait until it has hidden the root.
  for (int i = 0; i < 2000 && DependencyContainer::Instance() != nullptr; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(DependencyContainer::Instance(), nullptr) << "hidden first";
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(destroyed) << "not freed while a caller is inside";
  {
    DependencyContainer::Access late;
    EXPECT_EQ(late.Get(), nullptr) << "a caller arriving now finds no root";
  }
  release = true;
  detour.join();
  teardown.join();
  EXPECT_TRUE(sawRootWhileInside);
  EXPECT_TRUE(destroyed);
  Keel::Core::CallGuard::SetTimesForTesting(std::chrono::milliseconds(50), std::chrono::milliseconds(2000));
}

TEST(ContainerTable, PendingMembersAreTheRowsLaterWorkBuilds) {
  std::vector<std::string> rows;
  for (const auto* row : DependencyContainer::PendingMembers()) rows.push_back(std::string(row->issue) + ":" + row->what);
  EXPECT_EQ(rows.size(), 116u - 29u) << "twenty-nine members are built here";
  const std::vector<std::string> first = {"sync:AnimationSyncCache", "hooks:KsrUeRegistry", "hooks:ActionSequenceCounter"};
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 3), first);
  EXPECT_EQ(rows.back(), "sync:PuppetMirrorSystem");
  for (const char* built : {"engine:NativeNetworkIdRegistry", "core:ManagedEntryPoint", "core:ProcessTraceLog",
                            "engine:UFunctionCache", "engine:UFunctionCaller", "engine:ProcessEventCallbackRegistry",
                            "engine:PropertyCache", "engine:FPropertyAccessor", "engine:FMapAccessor", "engine:AnimationAccessor", "core:ClosureStore",
                            "core:CorvaleEventHandlers", "widgets:WidgetManager", "widgets:GameMessageWidgetControl"}) {
    EXPECT_EQ(std::count(rows.begin(), rows.end(), built), 0) << built;
  }
}

TEST(SessionState, PlayersAndConnectionFromTheBlock) {
  Hly::SessionState state;
  Hly::SessionStateBlock& block = state.Block;
  EXPECT_EQ(block.PlayerIds.Capacity(), 16);
  EXPECT_EQ(block.ManagedValues.Capacity(), 16);
  EXPECT_EQ(block.PlayerIds.Kind(), Quenby::Native::LowLevel::AllocatorKind::Cpp);
  EXPECT_FALSE(Hly::IsConnected(block));
  EXPECT_TRUE(Hly::ReadPlayers(block).empty());
  block.PlayerIds.Add(0);
  block.PlayerIds.Add(5);
  block.PlayerIds.Add(9);
  block.LocalPlayerId = 5;
  EXPECT_TRUE(Hly::IsConnected(block));
  EXPECT_EQ(Hly::ReadPlayers(block), (std::vector<Hly::SessionPlayer>{{5, true}, {9, false}}));
  Hly::SessionStateBlock::NativeBinding binding{};
  block.GetNativeBinding(binding);
  EXPECT_EQ(binding.LocalPlayerId, static_cast<void*>(&block));
  EXPECT_EQ(static_cast<char*>(binding.PlayerIds) - reinterpret_cast<char*>(&block), 16);
  EXPECT_EQ(static_cast<char*>(binding.ManagedValues) - reinterpret_cast<char*>(&block), 40);
  Hly::SessionStateBlock bare{};
  try {
    Hly::ReadPlayers(bare);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "NativeList is not created");
  }
}

}  // namespace
