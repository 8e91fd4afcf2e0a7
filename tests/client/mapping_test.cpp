#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "client/core/Pending.h"
#include "client/managed/AreaManagers.h"
#include "client/managed/ManagedHosting.h"
#include "client/managed/MappingBridge.h"
#include "hly/standin/nativehost.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace nh = hly::standin::nativehost;
using hly::test::FakeManagedClient;

using hly::test::kDir;

using hly::test::FreshNativeHost;

class MappingBridge : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    sandbox_.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
    settings_ = {kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", true, u"AlcBootstrap.dll",
                 u"AlcBootstrap.AlcHost, AlcBootstrap"};
    loader_ = std::make_unique<DotNetLoader>(settings_, nullptr);
    nh::TakeRequests();
  }
  void TearDown() override {
    loader_.reset();
    nh::Reset();
    ClientFixture::TearDown();
  }
  std::vector<std::u16string> RequestedMethods() {
    std::vector<std::u16string> out;
    for (const auto& r : nh::TakeRequests()) {
      EXPECT_TRUE(r.resolved) << hly::U8(r.method);
      EXPECT_EQ(r.delegateType.value_or(u""), Hly::DelegateTypeName(r.type, r.method));
      out.push_back(r.method);
    }
    return out;
  }

  FreshNativeHost fresh_;
  FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
  DotNetSettings settings_;
  std::unique_ptr<DotNetLoader> loader_;
  int context_ = 0;
};

TEST_F(MappingBridge, FetchesItsTypedMethodsInOrder) {
  Keel::GameEvents::NativeMappedEventManager events(*loader_, nullptr);
  EXPECT_EQ(RequestedMethods(),
            (std::vector<std::u16string>{u"RegisterNativeEcsEventHandler", u"RegisterNativeGameEventHandler",
                                         u"NotifyEcsIfApplicable", u"InvokeInGameIfApplicable",
                                         u"NotifyEcsIfApplicableNoCtx", u"InvokeInGameIfApplicableNoCtx",
                                         u"InvokeInGameAndNotifyEcs", u"InvokeInGameAndNotifyEcsNoCtx"}));
  Hly::NativeMappingPolicyDirectory policy(*loader_);
  EXPECT_EQ(RequestedMethods().size(), 14u);
  Hly::ECS::Managers::AreaManager area(*loader_, {}, {});
  Keel::ECS::Managers::CellDiscoveryManager cells(*loader_);
  Hly::State::CorvaleMpAreaState state(*loader_);
  EXPECT_EQ(RequestedMethods(),
            (std::vector<std::u16string>{u"BeginPlay", u"EndPlay", u"OnCellActorTypeDiscoveryNative",
                                         u"OnCellDiscoveryCompleteNative", u"OnCellSpawnersDiscoveredNative",
                                         u"OnLeveledListsDiscoveredNative", u"OnNpcActorAppearedNative",
                                         u"GetIsInRoom", u"GetIsMasterClient"}));
}

// Tracked NPCs reach the managed client only once it is bound, and never with a reference the game
// made at run time.
TEST_F(MappingBridge, CellDiscoveryReportsStaticNpcReferencesOnceBound) {
  Keel::ECS::Managers::CellDiscoveryManager cells(*loader_);
  cells.OnNpcActorAppeared(0x0001A2B3);
  EXPECT_TRUE(managed_.TypedCalls("OnNpcActorAppearedNative").empty()) << "no context yet";
  cells.SetManagedBinding(&context_);
  try {
    cells.SetManagedBinding(nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CellDiscovery managed binding is not valid.");
  }
  EXPECT_EQ(cells.Context(), &context_) << "a refused context leaves the previous one";
  const std::vector<std::pair<std::uint32_t, bool>> cases = {
      {0x0001A2B3, true}, {0xFEFFFFFF, true}, {0xFF000000, false}, {0xFFFFFFFF, false}, {0, true}};
  std::vector<std::uint32_t> expected;
  for (const auto& [id, reported] : cases) {
    cells.OnNpcActorAppeared(id);
    if (reported) expected.push_back(id);
  }
  std::vector<std::uint32_t> reportedIds;
  for (const auto& call : managed_.TypedCalls("OnNpcActorAppearedNative")) {
    EXPECT_EQ(call.args[0], reinterpret_cast<std::uint64_t>(&context_));
    reportedIds.push_back(static_cast<std::uint32_t>(call.args[1]));
  }
  EXPECT_EQ(reportedIds, expected);

  managed_.Remove("OnNpcActorAppearedNative");
  Keel::ECS::Managers::CellDiscoveryManager withoutMethod(*loader_);
  withoutMethod.SetManagedBinding(&context_);
  withoutMethod.OnNpcActorAppeared(0x0001A2B3);
  EXPECT_EQ(managed_.TypedCalls("OnNpcActorAppearedNative").size(), expected.size());
  EXPECT_TRUE(Lines().empty());

  std::vector<std::string> pending;
  for (const auto* row : Keel::ECS::Managers::CellDiscoveryManager::PendingParts())
    pending.push_back(std::string(row->issue) + ":" + row->what);
  EXPECT_EQ(pending, (std::vector<std::string>{
                         "actors:CellDiscoveryManager's NPC actor-added callback with SpawnControl",
                         "hooks:the cell-discovery block (discovery job on the engine thread, parent cell)"}));
}

TEST_F(MappingBridge, CallsCarryTheContextFirstAndAnswerFalseUnbound) {
  Keel::GameEvents::NativeMappedEventManager events(*loader_, nullptr);
  Hly::NativeMappingPolicyDirectory policy(*loader_);
  managed_.SetPolicy("CanGameEventRunLocally", true);
  managed_.SetPolicy("ShouldEcsCopyToGame", 7, true);
  int record = 0, object = 0;
  EXPECT_FALSE(events.NotifyEcsIfApplicable(3, &record, &object)) << "no context yet";
  EXPECT_FALSE(policy.CanGameEventRunLocally(3, &object));
  EXPECT_TRUE(managed_.TypedCalls().empty());

  try {
    events.SetManagedBinding(nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Managed binding is not valid.");
  }
  events.SetManagedBinding(&context_);
  policy.SetManagedBinding(&context_);
  events.NotifyEcsIfApplicable(3, &record, &object);
  events.NotifyEcsIfApplicableNoCtx(4, &record);
  EXPECT_TRUE(policy.CanGameEventRunLocally(3, &object));
  EXPECT_TRUE(policy.ShouldEcsCopyToGame(7, &object));
  EXPECT_FALSE(policy.ShouldEcsCopyToGame(8, &object));
  EXPECT_FALSE(policy.CanSetFromApiForEntity(7, 99));
  const auto notify = managed_.TypedCalls("NotifyEcsIfApplicable");
  ASSERT_EQ(notify.size(), 1u);
  EXPECT_EQ(notify[0].args[0], reinterpret_cast<std::uint64_t>(&context_));
  EXPECT_EQ(static_cast<std::uint32_t>(notify[0].args[1]), 3u);
  EXPECT_EQ(notify[0].args[2], reinterpret_cast<std::uint64_t>(&record));
  EXPECT_EQ(notify[0].args[3], reinterpret_cast<std::uint64_t>(&object));
  const auto forEntity = managed_.TypedCalls("CanSetFromApiForEntity");
  ASSERT_EQ(forEntity.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(forEntity[0].args[2]), 99u);
}

TEST_F(MappingBridge, AreaManagerCallbacksAndManagedCalls) {
  std::vector<std::string> seen;
  Hly::ECS::Managers::AreaManager area(*loader_, [&] { seen.push_back("begin"); }, [&] { seen.push_back("end"); });
  area.AddLeaveCallback([&] { seen.push_back("leave1"); });
  area.AddLeaveCallback([&] { throw std::runtime_error("x"); });
  area.AddLeaveCallback([&] { seen.push_back("leave3"); });
  Hly::ECS::Managers::AreaManager::NativeBinding binding{};
  area.GetNativeBinding(binding);
  binding.OnPlayerJoinedArea(binding.Context, 1);
  binding.OnPlayerLeftArea(binding.Context);
  EXPECT_EQ(seen, (std::vector<std::string>{"begin", "end", "leave1", "leave3"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[AreaManager] Player has joined an area. isFirst = 1",
                                               "0|[AreaManager] Player has left the area."}));
  area.SetManagedBinding(&context_);
  std::uint8_t name[256] = {4, 1, 'h', 'o', 'm', 'e'};
  area.CallBeginPlay(name);
  const auto begin = managed_.TypedCalls("BeginPlay");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_NE(begin[0].args[1], reinterpret_cast<std::uint64_t>(name)) << "the managed side gets a copy";
}

TEST_F(MappingBridge, AreaStateRefusesAZeroContextAndKeepsThePrevious) {
  Hly::State::CorvaleMpAreaState state(*loader_);
  state.SetManagedBinding(5);
  try {
    state.SetManagedBinding(0);
    ADD_FAILURE() << "a zero context was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Managed binding is not valid.");
  }
  EXPECT_EQ(state.Context(), 5u);
}

TEST(LocalOwnership, NeedsALocalPlayerAndTheExactId) {
  Hly::ECS::MetadataComponent metadata{};
  Hly::ECS::AreaScopeComponent area{};
  struct Case {
    std::uint16_t local;
    std::uint16_t owner;
    bool owned;
  } cases[] = {{0, 0, false}, {3, 3, true}, {3, 4, false}, {0, 5, false}, {0x0103, 0x0003, false}};
  for (const auto& c : cases) {
    metadata.Owner = c.owner;
    area.Holder = c.owner;
    EXPECT_EQ(Hly::IsLocalPlayerOwned(c.local, metadata), c.owned) << c.local << "/" << c.owner;
    EXPECT_EQ(Hly::IsLocalPlayerOwned(c.local, area), c.owned) << c.local << "/" << c.owner;
  }
}

}  // namespace
