/*
 * Checks how component registries hand out ids, which registrations they refuse and with what
 * message, and how their contents reach visitors and archetypes. A registry runs the registrations
 * it is given inside its constructor and is closed afterwards, so calls meant to succeed sit in
 * small local registration objects, sometimes together with the expectations. Visitors then
 * receive the entries in registration order. The last tests follow the entries into archetypes and
 * into the tracking store, which finds change companions by entity id.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "tests/replication/sync_test_world.hpp"

namespace Halyard::Relay::SyncTest {
namespace {

// Registry bookkeeping needs no wire members.
struct Plain {};

// Each N is a distinct type, so one template supplies as many different components as a test
// needs.
template <int N>
struct Numbered {};

// Collects names in visiting order. The prefix keeps mod components apart from C++ types in the
// same list.
class Recorder final : public IComponentVisitor {
 public:
  std::vector<std::string> seen;
  void AcceptComponent(ComponentRegistryBase&, const TypeOps& type, const void*) override {
    seen.emplace_back(type.name);
  }
  void AcceptModComponent(ComponentRegistryBase&, const std::string& name, const Ecs::ModComponentInfo&) override {
    seen.push_back("mod:" + name);
  }
};

// Turns a lambda into a registration. The registry calls Register from its constructor, so locals
// captured by reference are still alive when the lambda runs.
template <class F>
struct Lambda final : INetworkedComponentRegistration {
  F f;
  explicit Lambda(F fn) : f(fn) {}
  void Register(NetworkedComponentRegistry& r) override { f(r); }
};

// Ids count up from 0 through the registrations in order: four scope components come first, so the
// suite's own types start at 4. Packets carry the id as one byte, so reordering registrations
// changes their meaning.
TEST(SyncRegistry, NetworkedIdsFollowRegistrationOrder) {
  World w;
  EXPECT_EQ(w.networked.GetNetworkedComponentId<PlayerScopeComponent>().Value, 0);
  EXPECT_EQ(w.networked.GetNetworkedComponentId<AreaScopeComponent>().Value, 1);
  EXPECT_EQ(w.networked.GetNetworkedComponentId<CellScopeComponent>().Value, 2);
  EXPECT_EQ(w.networked.GetNetworkedComponentId<EmptyScopeDeletionComponent>().Value, 3);
  EXPECT_EQ(w.networked.GetNetworkedComponentId<TestStateComponent>().Value, 4);
  EXPECT_EQ(w.networked.GetNetworkedComponentId<TestTransformComponent>().Value, 5);
  EXPECT_EQ(w.networked.GetNetworkedComponentDeliveryMethod<TestTransformComponent>(), DeliveryMethod::Unreliable);
  EXPECT_THROW(w.networked.GetNetworkedComponentId<PlayerSaveStatusComponent>(), KeyNotFoundException);
  Recorder recorder;
  w.networked.Accept(recorder);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"PlayerScopeComponent", "AreaScopeComponent", "CellScopeComponent",
                                                     "EmptyScopeDeletionComponent", "TestStateComponent",
                                                     "TestTransformComponent", "TestAllKindsComponent"}));
}

TEST(SyncRegistry, DeliveryRulesAndTheirTexts) {
  Core::Logger logger;
  // The exception leaves through the registry's constructor, so a refused delivery method means
  // that no registry exists at all.
  for (DeliveryMethod bad : {DeliveryMethod::ReliableUnordered, DeliveryMethod::Sequenced,
                             DeliveryMethod::ReliableSequenced}) {
    Lambda reg([&](NetworkedComponentRegistry& r) { r.RegisterComponent<Plain>(bad); });
    try {
      NetworkedComponentRegistry registry(logger, {&reg});
      FAIL();
    } catch (const ArgumentException& ex) {
      EXPECT_EQ(ex.paramName(), "deliveryMethod");
      EXPECT_EQ(ex.message(), std::string(Ecs::fullTypeName<Plain>()) + " is registered with " +
                                  std::string(deliveryMethodName(bad)) +
                                  ". A networked component takes Unreliable, for a value that is sent again whenever "
                                  "it changes, or ReliableOrdered for anything else.");
    }
  }
  // A copy, so setting the flag makes Plain pass for a type with an interned field without
  // changing what typeOpsOf returns elsewhere.
  TypeOps interned = typeOpsOf<Plain>();
  interned.interned = true;
  EXPECT_NO_THROW(NetworkedComponentRegistry::RequireInternedSafe(interned, DeliveryMethod::ReliableOrdered));
  try {
    NetworkedComponentRegistry::RequireInternedSafe(interned, DeliveryMethod::Unreliable);
    FAIL();
  } catch (const ArgumentException& ex) {
    EXPECT_EQ(ex.message(), std::string(Ecs::fullTypeName<Plain>()) +
                                " is registered with Unreliable, but has a field marked [Interned], which needs "
                                "ReliableOrdered.");
  }
}

TEST(SyncRegistry, TheTwoHundredFiftySixthIdIsRefused) {
  Core::Logger logger;
  // Mod and typed components share one id sequence. After 254 mods the typed component is the
  // 255th entry and gets id 254; after 255 mods it would be the 256th and is refused.
  auto fill = [](NetworkedComponentRegistry& r, int mods) {
    for (int i = 0; i < mods; ++i) r.RegisterModComponent("Mod.C" + std::to_string(i), DeliveryMethod::ReliableOrdered, {});
    r.RegisterComponent<Numbered<1>>(DeliveryMethod::Unreliable);
  };
  Lambda ok([&](NetworkedComponentRegistry& r) { fill(r, 254); });
  NetworkedComponentRegistry full(logger, {&ok});
  EXPECT_EQ(full.GetNetworkedComponentId<Numbered<1>>().Value, 254);
  Lambda over([&](NetworkedComponentRegistry& r) { fill(r, 255); });
  try {
    NetworkedComponentRegistry registry(logger, {&over});
    FAIL();
  } catch (const InvalidOperationException& ex) {
    EXPECT_STREQ(ex.what(), "Cannot register more than 255 components");
  }
}

// Three padding bytes after `a`.
template <int N>
struct Padded {
  // With a at offset 0, padding at 1 to 3 and b at 4 to 7, the defaults read 01 00 00 00 02 00 00
  // 00 once the padding is zero.
  std::uint8_t a = 1;
  std::uint32_t b = 2;
};

// The bytes of each registered initial value, in registration order.
class InitialBytes final : public IComponentVisitor {
 public:
  std::vector<std::vector<std::uint8_t>> values;
  // Copies type.size raw bytes, so padding is captured too, which a comparison of fields would
  // miss.
  void AcceptComponent(ComponentRegistryBase&, const TypeOps& type, const void* value) override {
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    values.emplace_back(bytes, bytes + type.size);
  }
  void AcceptModComponent(ComponentRegistryBase&, const std::string&, const Ecs::ModComponentInfo&) override {}
};

TEST(SyncRegistry, InitialValuesKeepTheirBytesAndLeaveNoPaddingBehind) {
  // Freed blocks full of 0xCD make leftover bytes visible if the registry's storage reuses them.
  const auto dirtyHeap = [] {
    std::vector<void*> blocks;
    // The blocks are all held before the first is freed; freeing each at once could return the
    // same block every time and dirty only that one.
    for (int i = 0; i < 64; ++i) blocks.push_back(std::memset(::operator new(64), 0xCD, 64));
    for (void* block : blocks) ::operator delete(block);
  };
  Padded<2> marked;
  // The fill must come first because it overwrites a and b as well. The bytes end up as 07 AB AB
  // AB 09 00 00 00.
  std::memset(static_cast<void*>(&marked), 0xAB, sizeof marked);
  marked.a = 7;
  marked.b = 9;
  struct Reg final : IComponentRegistration<WorldComponentRegistry> {
    std::function<void()> dirty;
    const Padded<2>* marked = nullptr;
    // The heap is dirtied before each registration, since the first may use up freed blocks. The
    // first component takes its type's default value, the second a given one.
    void Register(WorldComponentRegistry& r) override {
      dirty();
      r.RegisterComponent<Padded<1>>();
      dirty();
      r.RegisterComponent(*marked);
    }
  } reg;
  // Both fields must be set before the registry is built: its constructor calls Register, which
  // runs dirty and dereferences marked.
  reg.dirty = dirtyHeap;
  reg.marked = &marked;
  WorldComponentRegistry registry({&reg});
  InitialBytes visitor;
  registry.Accept(visitor);
  ASSERT_EQ(visitor.values.size(), 2u);
  // A default value must have zeros in its padding; 0xCD here would be leftover heap contents.
  EXPECT_EQ(visitor.values[0], (std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
  const auto* markedBytes = reinterpret_cast<const std::uint8_t*>(&marked);
  EXPECT_EQ(visitor.values[1], std::vector<std::uint8_t>(markedBytes, markedBytes + sizeof marked));
  // Guards the comparison above, which would also pass if marked had lost its 0xAB padding and
  // both sides held zeros.
  EXPECT_EQ(visitor.values[1][1], 0xAB);
}

// A filter added late is first shown the three entries already registered and then hears of the
// fourth, so the position of RegisterFilter does not decide what a filter sees.
TEST(SyncRegistry, FiltersSeePastAndFutureRegistrationsAndSealingHolds) {
  struct Reg final : IComponentRegistration<WorldComponentRegistry> {
    std::shared_ptr<Recorder> filter = std::make_shared<Recorder>();
    void Register(WorldComponentRegistry& r) override {
      r.RegisterComponent<Numbered<1>>().RegisterComponent<Numbered<2>>();
      r.RegisterModComponentImpl({}, "Mod.Third");
      r.RegisterFilter(filter);
      EXPECT_EQ(filter->seen.size(), 3u);
      r.RegisterComponent<Numbered<3>>();
    }
  } reg;
  WorldComponentRegistry registry({&reg});
  EXPECT_EQ(reg.filter->seen.size(), 4u);
  EXPECT_EQ(reg.filter->seen[2], "mod:Mod.Third");
  try {
    registry.RegisterComponent<Numbered<4>>();
    FAIL();
  } catch (const InvalidOperationException& ex) {
    // With position 0, rfind matches only at the start, so this is a prefix test and the rest of
    // the message is free to change.
    EXPECT_EQ(std::string(ex.what()).rfind("IWorldComponentRegistry finished construction, so Numbered<4> cannot", 0), 0u)
        << ex.what();
  }
}

TEST(SyncRegistry, ModNamesAreRequiredAndUnique) {
  WorldComponentRegistry registry;  // sealed: use a fresh unsealed one through a registration
  struct Reg final : IComponentRegistration<WorldComponentRegistry> {
    void Register(WorldComponentRegistry& r) override {
      // An empty name raises ArgumentException, while a repeated one, which clashes with what the
      // registry already holds, raises InvalidOperationException.
      EXPECT_THROW(r.RegisterModComponentImpl({}, ""), ArgumentException);
      r.RegisterModComponentImpl({}, "Mod.X");
      try {
        r.RegisterModComponentImpl({}, "Mod.X");
        ADD_FAILURE();
      } catch (const InvalidOperationException& ex) {
        EXPECT_EQ(std::string(ex.what()).rfind("Mod component 'Mod.X' is already registered on IWorldComponentRegistry. ", 0), 0u);
      }
      // The first call in the chain succeeds and returns the registry; the second repeats the type
      // and throws.
      EXPECT_THROW(r.RegisterComponent<Numbered<1>>().RegisterComponent<Numbered<1>>(), InvalidOperationException);
    }
  } reg;
  // Building this registry is what runs the expectations above.
  WorldComponentRegistry checked({&reg});
}

TEST(SyncRegistry, ChangeCompanionsJoinTheSchemaAndEveryArchetype) {
  World w;
  EXPECT_NE(Ecs::StructInfo<AreaScopeComponent::ChangeComponent>::Index(), 0);
  // The replication world installs ChangeComponentArchetypeFilter before it registers the
  // archetypes; the area archetype then holds both the component and its change companion.
  const ArchetypeShape area = shapeOf(w.world, w.areaArchetype.Id());
  EXPECT_TRUE(area.Has(Ecs::StructInfo<AreaScopeComponent>::Index()));
  EXPECT_TRUE(area.Has(Ecs::StructInfo<AreaScopeComponent::ChangeComponent>::Index()));
  const ArchetypeShape cell = shapeOf(w.world, w.cellArchetype.Id());
  for (int32_t index : {Ecs::StructInfo<MetadataComponent>::Index(), Ecs::StructInfo<CellScopeComponent>::Index(),
                        Ecs::StructInfo<InParentAreaScopeComponent>::Index(),
                        Ecs::StructInfo<EmptyScopeDeletionComponent>::Index()})
    EXPECT_TRUE(cell.Has(index));
  EXPECT_TRUE(cell.GetTags().Has(Ecs::TagInfo<ScopeEntityTag>::Index()));
  EXPECT_EQ(nameOf(w.world, w.cellArchetype.Id()), "Cell");
  // Numbered in registration order, as clients number their core archetypes.
  EXPECT_EQ(w.areaArchetype.Id().Value, 0);
  EXPECT_EQ(w.playerArchetype.Id().Value, 1);
  EXPECT_EQ(w.cellArchetype.Id().Value, 2);
  EXPECT_EQ(w.worldArchetype.Id().Value, 3);

  const Ecs::Entity scope = w.areaScope("Varnhal");
  // Copied now because the last check looks the entity up by id after its deletion.
  const int32_t id = scope.Id;
  IChangeTrackingStore& tracking = w.changeTracking;
  // The store hands out a reference to the entity's own component, so the 9 written here is read
  // back through the entity.
  tracking.GetChangeComponent<AreaScopeComponent::ChangeComponent>(id).MasterLastChanged = 9;
  EXPECT_EQ(scope.GetComponent<AreaScopeComponent::ChangeComponent>().MasterLastChanged, 9u);
  const Ecs::Entity bare = w.manager.CreateNetworkedEntity(w.bareArchetype).first;
  try {
    tracking.GetChangeComponent<AreaScopeComponent::ChangeComponent>(bare.Id);
    FAIL();
  } catch (const InvalidOperationException& ex) {
    EXPECT_EQ(std::string(ex.what()), "Missing change Halyard::Relay::AreaScopeComponent::ChangeComponent for entity " +
                                          std::to_string(bare.Id));
  }
  scope.DeleteEntity();
  // A deleted entity gives the same exception type as a missing companion, so callers cannot tell
  // the two apart by type.
  EXPECT_THROW(tracking.GetChangeComponent<AreaScopeComponent::ChangeComponent>(id), InvalidOperationException);
}

TEST(SyncRegistry, CoreArchetypesRefuseModComponentsAndShapesAreNamed) {
  struct Reg final : IComponentRegistration<CellComponentRegistry> {
    void Register(CellComponentRegistry& r) override { r.RegisterModComponentImpl({}, "Mod.Torch"); }
  } reg;
  World w;
  // The registry itself accepts the mod component; the refusal comes when the archetype
  // registration goes through the registry's entries.
  CellComponentRegistry cells({&reg});
  DefaultCellArchetypeRegistration registration(cells, WellKnownArchetype::Cell);
  try {
    registration.Register(w.world);
    FAIL();
  } catch (const NotSupportedException& ex) {
    EXPECT_STREQ(ex.what(),
                 "AcceptModComponent is not supported here: the cell archetype is fixed at build time, and a mod "
                 "cannot add to it. Offending component: Mod.Torch.");
  }
  EXPECT_EQ(ArchetypeShapes::Of(WellKnownArchetype::Player), "Halyard.SDK.Archetypes.Core.Player");
  // A cast can produce a value that names no archetype, and Of throws for it instead of returning
  // a default name.
  EXPECT_THROW(ArchetypeShapes::Of(static_cast<WellKnownArchetype>(4)), ArgumentOutOfRangeException);
}

}  // namespace
}  // namespace Halyard::Relay::SyncTest
