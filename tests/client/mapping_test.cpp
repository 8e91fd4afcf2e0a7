#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

#include "client/engine/game/GameModule.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UeJobQueue.h"
#include "client/managed/AreaManagers.h"
#include "client/managed/ManagedHosting.h"
#include "client/managed/MappingBridge.h"
#include "hly/standin/nativehost.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"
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
}

// Every NPC the spawn control starts tracking is reported, through the same filter.
TEST_F(MappingBridge, CellDiscoveryReportsTheNpcsTheSpawnControlTracks) {
  hly::test::FakeControls controls;
  std::vector<std::pair<Keel::Control::ActorTypeId, Keel::Control::ActorAddedCallback>> added;
  controls.SpawnControl.OnAddActorAddedCallback = [&](Keel::Control::ActorTypeId type, Keel::Control::ActorAddedCallback cb) {
    added.emplace_back(type, std::move(cb));
  };
  Keel::ECS::Managers::CellDiscoveryManager cells(*loader_, nullptr, nullptr, nullptr, &controls.SpawnControl);
  cells.SetManagedBinding(&context_);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].first, Keel::Control::ActorTypeId::Npc);
  added[0].second(nullptr, 0x0001A2B3, true);
  added[0].second(nullptr, 0xFF000010, false);
  const auto calls = managed_.TypedCalls("OnNpcActorAppearedNative");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(calls[0].args[1]), 0x0001A2B3u);
}

// The older engine's cells as raw blocks at the documented offsets: a reference list whose head node
// {reference, next} lies in the cell at +0xB8, the world space at +0xC8; references with their id
// (+0x10), flags byte (+0x0D), base form (+0x50), position (+0x64) and parent cell (+0x80).
class CellWorld {
 public:
  void* Block(std::size_t size) {
    blocks_.emplace_back(size, 0);
    return blocks_.back().data();
  }
  template <typename T>
  static void Put(void* object, std::size_t offset, T value) {
    std::memcpy(static_cast<std::uint8_t*>(object) + offset, &value, sizeof value);
  }
  void* Form(std::uint32_t id, std::uint8_t type) {
    void* form = Block(0x100);
    Put(form, 0x08, type);
    Put(form, 0x10, id);
    return form;
  }
  void* Cell(std::uint32_t id, void* worldSpace) {
    void* cell = Block(0x100);
    Put(cell, 0x10, id);
    Put(cell, 0xC8, worldSpace);
    return cell;
  }
  // Appended at the list's end (null reference: an empty node).
  void* Reference(void* cell, std::uint32_t id, void* base, float x = 0, float y = 0, float z = 0,
                  std::uint8_t flags = 0) {
    void* ref = nullptr;
    if (id != 0) {
      ref = Block(0x100);
      Put(ref, 0x10, id);
      Put(ref, 0x0D, flags);
      Put(ref, 0x50, base);
      Put(ref, 0x64, x);
      Put(ref, 0x68, y);
      Put(ref, 0x6C, z);
      Put(ref, 0x80, cell);
    }
    auto* node = static_cast<std::uint8_t*>(cell) + 0xB8;
    if (!filled_[cell]) {
      filled_[cell] = true;
    } else {
      while (true) {
        void* next;
        std::memcpy(&next, node + 8, sizeof next);
        if (next == nullptr) break;
        node = static_cast<std::uint8_t*>(next);
      }
      void* fresh = Block(16);
      Put(node, 8, fresh);
      node = static_cast<std::uint8_t*>(fresh);
    }
    Put(node, 0, ref);
    return ref;
  }

 private:
  std::deque<std::vector<std::uint8_t>> blocks_;
  std::map<void*, bool> filled_;
};

void* g_exteriorCell = nullptr;
std::vector<std::tuple<void*, std::int32_t, std::int32_t>> g_lookups;
void* GAME_CALL LookupCell(void* worldSpace, std::int32_t x, std::int32_t y) {
  g_lookups.emplace_back(worldSpace, x, y);
  return x == 3 ? g_exteriorCell : nullptr;
}

struct Discovered {
  std::uint32_t referenceId, baseFormId;
  float x, y, z;
};

TEST_F(MappingBridge, CellDiscoveryAnswersEachRequestOnTheGameThreadInOrder) {
  hly::test::GameImageBuilder image(hly::test::GameImageBuilder::DefaultPlacement());
  CellWorld world;
  void* worldSpace = world.Block(0x40);
  void* interior = world.Cell(0x00A00001, nullptr);
  g_exteriorCell = world.Cell(0x00A00002, worldSpace);
  void* outdoorStreet = world.Cell(0x00A00003, worldSpace);
  void* npcBase = world.Form(0x0002B001, 35);
  void* player = world.Reference(interior, 0x14, npcBase);
  auto** playerSlot = image.Global<void*>(0x941F708, player);
  image.Function(0x6720A00, reinterpret_cast<const void*>(&LookupCell));
  image.Seal();
  Keel::Core::RecordGameModule();
  g_lookups.clear();

  world.Reference(interior, 0x00C00001, world.Form(0x0003C001, 32), 7.0f, 14.0f, -7.0f);  // container
  world.Reference(interior, 0, nullptr);                                                  // empty node
  world.Reference(interior, 0x00C00002, npcBase, 0.7f, 0, 0);                             // NPC
  world.Reference(interior, 0x00C00003, world.Form(0x0003C003, 36));                      // creature
  world.Reference(interior, 0x00C00004, npcBase, 0, 0, 0, 0x08);                          // disabled
  world.Reference(interior, 0xFF000005, npcBase);                                         // made at run time
  world.Reference(interior, 0x00C00006, world.Form(0x0003C006, 24));                      // another kind
  world.Reference(interior, 0x00C00007, nullptr);                                         // no base form
  world.Reference(g_exteriorCell, 0x00C00008, world.Form(0x0003C008, 24));

  Keel::Core::KsrThreadGate gate;
  Keel::Core::UeJobQueue jobs;
  Keel::ECS::Managers::CellDiscoveryManager cells(*loader_, &gate, &jobs, nullptr);
  cells.SetManagedBinding(&context_);
  std::vector<std::string> order;
  std::map<std::uint8_t, std::vector<Discovered>> byType;
  managed_.AnswerTyped("OnCellActorTypeDiscoveryNative", [&](const std::array<std::uint64_t, 6>& a) -> std::uint64_t {
    const auto type = static_cast<std::uint8_t>(a[2]);
    order.push_back("type " + std::to_string(type) + " of " + std::to_string(a[1]));
    std::vector<Discovered> records(static_cast<std::uint32_t>(a[4]));
    std::memcpy(records.data(), reinterpret_cast<const void*>(a[3]), records.size() * sizeof(Discovered));
    byType[type] = records;
    return 0;
  });
  managed_.AnswerTyped("OnCellDiscoveryCompleteNative", [&](const std::array<std::uint64_t, 6>& a) -> std::uint64_t {
    order.push_back("complete " + std::to_string(a[1]));
    return 0;
  });
  Keel::ECS::Managers::CellDiscoveryManager::NativeBinding binding{};
  cells.GetNativeBinding(binding);
  ASSERT_EQ(binding.Context, &cells);
  auto request = [&](std::int32_t exterior, std::int32_t x, std::int32_t y, std::uintptr_t id) {
    binding.RequestCellDiscovery(binding.Context, exterior, x, y, reinterpret_cast<void*>(id));
    EXPECT_TRUE(order.empty()) << "nothing before the engine thread ran";
    std::thread([&] { gate.OnKsrTick(); }).join();
    EXPECT_TRUE(order.empty()) << "answers wait for the game thread";
    jobs.RunPending();
    return std::exchange(order, {});
  };

  EXPECT_EQ(request(0, 0, 0, 1), (std::vector<std::string>{"type 32 of 1", "type 35 of 1", "type 36 of 1", "complete 1"}));
  ASSERT_EQ(byType[32].size(), 1u);
  EXPECT_EQ(byType[32][0].referenceId, 0x00C00001u);
  EXPECT_EQ(byType[32][0].baseFormId, 0x0003C001u);
  EXPECT_FLOAT_EQ(byType[32][0].x, 10.0f);
  EXPECT_FLOAT_EQ(byType[32][0].y, -20.0f);
  EXPECT_FLOAT_EQ(byType[32][0].z, -10.0f);
  ASSERT_EQ(byType[35].size(), 1u) << "not the player, a disabled or a run-time reference";
  EXPECT_EQ(byType[35][0].referenceId, 0x00C00002u);
  EXPECT_FLOAT_EQ(byType[35][0].x, 1.0f);
  ASSERT_EQ(byType[36].size(), 1u);
  EXPECT_EQ(byType[36][0].referenceId, 0x00C00003u);

  // an exterior cell asked for from an interior: no cell, and nothing is reported, not even completion
  ClearLines();
  EXPECT_EQ(request(1, 3, 4, 2), std::vector<std::string>{});
  EXPECT_EQ(Lines(), std::vector<std::string>{"3|[CellDiscovery] could not resolve exterior cell (3, 4)."});

  // outdoors the world space's lookup finds the cell; a cell without watched kinds still completes
  world.Reference(outdoorStreet, 0x00C00009, npcBase);
  CellWorld::Put(player, 0x80, outdoorStreet);
  EXPECT_EQ(request(1, 3, -2, 3), std::vector<std::string>{"complete 3"});
  ASSERT_EQ(g_lookups.size(), 1u);
  EXPECT_EQ(g_lookups[0], std::make_tuple(worldSpace, 3, -2));
  ClearLines();
  EXPECT_EQ(request(1, 9, 9, 4), std::vector<std::string>{});
  EXPECT_EQ(Lines(), std::vector<std::string>{"3|[CellDiscovery] could not resolve exterior cell (9, 9)."});
  *playerSlot = nullptr;
  ClearLines();
  EXPECT_EQ(request(0, 0, 0, 5), std::vector<std::string>{});
  EXPECT_EQ(Lines(), std::vector<std::string>{"3|[CellDiscovery] could not resolve interior cell (0, 0)."});
  Keel::Core::g_GameBase = 0;
}

// The spawner pass's game functions: each answers from the test's table.
std::map<void*, void*> g_zones;
void* g_zoneLocation = nullptr;
std::int32_t GAME_CALL ExtraDataValue(void*) { return 5; }
void* GAME_CALL EncounterZone(void* reference) { return g_zones.count(reference) != 0 ? g_zones[reference] : nullptr; }
void* GAME_CALL ZoneLocation(void*) { return g_zoneLocation; }
bool GAME_CALL LocationHasValue(void*) { return true; }
std::int32_t GAME_CALL LocationValueAt(void*, float x, float, std::int32_t*, std::int32_t*) { return 100 + static_cast<std::int32_t>(x); }
bool GAME_CALL OwnerHasValue(void*) { return true; }
std::int32_t GAME_CALL OwnerValue(void*) { return 7; }

struct SpawnPointRecord {
  std::uint32_t referenceId, baseFormId;
  float x, y, z, yaw;
  std::int32_t value;
};
struct LeveledListRecord {
  std::uint32_t formId;
  std::uint8_t a, b, pad[2];
  std::uint32_t formOfList, firstEntry, entryCount;
};

// Positions come from the Unreal object paired with a reference (an actor, or the actor it belongs
// to), read on the game thread; spawn references are reported with their leveled list, once each.
TEST_F(MappingBridge, CellDiscoveryPlacesByThePairedActorsAndReportsSpawnersWithTheirLists) {
  namespace ue = hly::standin::ue;
  ue::Reset();
  hly::test::GameImageBuilder image(hly::test::GameImageBuilder::DefaultPlacement());
  image.ObjectArrayBlock();
  CellWorld world;
  void* interior = world.Cell(0x00A00001, nullptr);
  void* npcBase = world.Form(0x0002B001, 35);
  void* player = world.Reference(interior, 0x14, npcBase);
  image.Global<void*>(0x941F708, player);
  image.Function(0x6617700, reinterpret_cast<const void*>(&ExtraDataValue));
  image.Function(0x6580940, reinterpret_cast<const void*>(&EncounterZone));
  image.Function(0x24717E0, reinterpret_cast<const void*>(&ZoneLocation));
  image.Function(0x665DD80, reinterpret_cast<const void*>(&LocationHasValue));
  image.Function(0x665ABE0, reinterpret_cast<const void*>(&LocationValueAt));
  image.Function(0x665B760, reinterpret_cast<const void*>(&OwnerHasValue));
  image.Function(0x665ABC0, reinterpret_cast<const void*>(&OwnerValue));
  image.Seal();
  Keel::Core::RecordGameModule();
  ue::SetGameThread();

  // The Unreal side: an actor class whose objects stand at (100, 200, -300) facing yaw 30.
  ue::WorldBuilder build;
  auto* engine = build.Package(u"/Script/Engine");
  auto* actorClass = build.Class(engine, u"Actor", nullptr);
  const ue::PropertySpec vector{u"ReturnValue", ue::PropertyKind::Struct, -1, 1, nullptr, nullptr,
                                ue::PropertyKind::Int32, ue::PropertyKind::Int32, 24};
  build.Function(actorClass, u"K2_GetActorLocation", {vector}, [](RC::Unreal::UObject*, void* parms) {
    const double at[3] = {100, 200, -300};
    std::memcpy(parms, at, sizeof at);
  }, u"ReturnValue");
  build.Function(actorClass, u"K2_GetActorRotation", {vector}, [](RC::Unreal::UObject*, void* parms) {
    const double rotation[3] = {0, 30, 0};
    std::memcpy(parms, rotation, sizeof rotation);
  }, u"ReturnValue");
  auto* componentClass = build.Class(engine, u"SceneComponent", nullptr);
  RC::Unreal::UObject* actor = build.Object(actorClass, u"PairedActor");
  RC::Unreal::UObject* part = build.Object(componentClass, u"PairedPart", actor);
  RC::Unreal::UObject* gone = build.Object(actorClass, u"GoneActor");
  reinterpret_cast<std::uint8_t*>(gone)[0xB] |= 0x20;  // pending kill
  const auto pair = [&](void* reference, RC::Unreal::UObject* object) {
    void* pairing = world.Block(0x20);
    CellWorld::Put(pairing, 0x08, object);
    CellWorld::Put(reference, 0x48, pairing);
  };
  pair(world.Reference(interior, 0x00C00011, npcBase, 7.0f), actor);   // an actor: its own place
  pair(world.Reference(interior, 0x00C00012, npcBase, 7.0f), part);    // a part: its actor's place
  pair(world.Reference(interior, 0x00C00013, npcBase, 7.0f), gone);    // gone: the reference's own
  void* list = world.Form(0x0005A001, 37);
  CellWorld::Put<std::uint8_t>(list, 0x60, 3);
  CellWorld::Put<std::uint8_t>(list, 0x61, 4);
  CellWorld::Put(list, 0x80, world.Form(0x00011111, 12));
  void* zoned = world.Reference(interior, 0x00C00021, list, 14.0f, 0, 0);
  pair(zoned, actor);
  g_zones = {{zoned, world.Block(0x10)}};
  g_zoneLocation = world.Block(0x10);
  void* owned = world.Reference(interior, 0x00C00022, list, 0, 0, 0);
  CellWorld::Put(owned, 0x80, world.Block(0x10));
  CellWorld::Put(owned, 0x60, 1.5707964f);  // a quarter turn

  Keel::Core::KsrThreadGate gate;
  Keel::Core::UeJobQueue jobs;
  Brig::Unreal::ReflectionCache cache;
  Brig::Unreal::UFunctionCaller functions(cache);
  Keel::ECS::Managers::CellDiscoveryManager cells(*loader_, &gate, &jobs, nullptr, nullptr, &functions);
  cells.SetManagedBinding(&context_);
  std::vector<std::string> order;
  std::vector<Discovered> npcs;
  std::vector<SpawnPointRecord> points;
  std::vector<LeveledListRecord> lists;
  managed_.AnswerTyped("OnCellActorTypeDiscoveryNative", [&](const std::array<std::uint64_t, 6>& a) -> std::uint64_t {
    order.push_back("type " + std::to_string(a[2]));
    npcs.resize(a[4]);
    std::memcpy(npcs.data(), reinterpret_cast<const void*>(a[3]), npcs.size() * sizeof(Discovered));
    return 0;
  });
  managed_.AnswerTyped("OnLeveledListsDiscoveredNative", [&](const std::array<std::uint64_t, 6>& a) -> std::uint64_t {
    order.push_back("lists " + std::to_string(a[2]) + " entries " + std::to_string(a[4]));
    lists.resize(a[2]);
    std::memcpy(lists.data(), reinterpret_cast<const void*>(a[1]), lists.size() * sizeof(LeveledListRecord));
    return 0;
  });
  managed_.AnswerTyped("OnCellSpawnersDiscoveredNative", [&](const std::array<std::uint64_t, 6>& a) -> std::uint64_t {
    order.push_back("spawners of " + std::to_string(a[1]) + " exterior " + std::to_string(a[2]));
    // The count is the seventh argument, past what the fake records: the two spawn points are read.
    points.resize(2);
    std::memcpy(points.data(), reinterpret_cast<const void*>(a[5]), points.size() * sizeof(SpawnPointRecord));
    return 0;
  });
  managed_.AnswerTyped("OnCellDiscoveryCompleteNative", [&](const std::array<std::uint64_t, 6>& a) -> std::uint64_t {
    order.push_back("complete " + std::to_string(a[1]));
    return 0;
  });
  Keel::ECS::Managers::CellDiscoveryManager::NativeBinding binding{};
  cells.GetNativeBinding(binding);
  binding.RequestCellDiscovery(binding.Context, 0, 0, 0, reinterpret_cast<void*>(std::uintptr_t{9}));
  std::thread([&] { gate.OnKsrTick(); }).join();
  // The lists' entries are a documented omission, not an error: no line of its own.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[CellDiscovery] cell 00A00001: 2 spawn point(s), 1 leveled list(s)"}));
  jobs.RunPending();
  EXPECT_EQ(order, (std::vector<std::string>{"type 35", "lists 1 entries 0", "spawners of 9 exterior 0", "complete 9"}));

  ASSERT_EQ(npcs.size(), 3u);
  for (std::size_t i : {0u, 1u}) {
    EXPECT_FLOAT_EQ(npcs[i].x, 100) << i;
    EXPECT_FLOAT_EQ(npcs[i].y, 200) << i;
    EXPECT_FLOAT_EQ(npcs[i].z, -300) << i;
  }
  EXPECT_FLOAT_EQ(npcs[2].x, 10.0f) << "no live pairing: the older engine's place";

  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].referenceId, 0x00C00021u);
  EXPECT_EQ(points[0].baseFormId, 0x0005A001u);
  EXPECT_FLOAT_EQ(points[0].x, 100);
  EXPECT_FLOAT_EQ(points[0].yaw, 30);
  EXPECT_EQ(points[0].value, 5 + 114) << "the extra data's value and the zone location's";
  EXPECT_FLOAT_EQ(points[1].x, 0);
  EXPECT_FLOAT_EQ(points[1].yaw, 0) << "a quarter turn, shifted back by one";
  EXPECT_EQ(points[1].value, 5 + 7) << "the extra data's value and the owner's";
  ASSERT_EQ(lists.size(), 1u) << "one list reached twice is collected once";
  EXPECT_EQ(lists[0].formId, 0x0005A001u);
  EXPECT_EQ(lists[0].a, 3);
  EXPECT_EQ(lists[0].b, 4);
  EXPECT_EQ(lists[0].formOfList, 0x00011111u);
  EXPECT_EQ(lists[0].entryCount, 0u) << "its entries' storage is not known";
  g_zones.clear();
  Keel::Core::g_GameBase = 0;
  ue::Reset();
}

TEST_F(MappingBridge, ParentCellAnswersFromTheCellControl) {
  hly::test::FakeCorvaleCellControl control;
  Keel::ECS::Managers::CellDiscoveryManager cells(*loader_, nullptr, nullptr, &control);
  Keel::ECS::Managers::CellDiscoveryManager::NativeBinding binding{};
  cells.GetNativeBinding(binding);
  struct Case {
    std::uint8_t kind;
    bool grid;
    bool answer;
    std::int32_t exterior, x, y;
  };
  const Case cases[] = {{0, true, false, -1, -1, -1}, {1, false, true, 0, 0, 0}, {2, true, true, 1, 5, -6},
                        {2, false, false, 1, 5, -6}, {7, true, false, -1, -1, -1}};
  for (const auto& c : cases) {
    control.OnGetCellKind = [&](std::uint32_t) { return c.kind; };
    control.OnHasGridPosition = [&](std::uint32_t) { return c.grid; };
    control.OnGetCellX = [](std::uint32_t) { return 5; };
    control.OnGetCellY = [](std::uint32_t) { return -6; };
    std::int32_t exterior = -1, x = -1, y = -1;
    ClearLines();
    EXPECT_EQ(binding.GetParentCell(binding.Context, 0x00C00001, &exterior, &x, &y), c.answer) << int(c.kind);
    EXPECT_EQ(std::make_tuple(exterior, x, y), std::make_tuple(c.exterior, c.x, c.y)) << int(c.kind);
    EXPECT_EQ(Lines().size(), c.kind == 7 ? 1u : 0u);
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[CellDiscovery] refId 0x00C00001 has an unhandled parent cell kind."});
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
