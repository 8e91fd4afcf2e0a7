// The unified registry numbers the all-component registry's types for the mod bridge: ids in
// registration order, the three lookups, indexed find and write through the store's index, and the
// refusal of an indexed type registered without its key.
#include <gtest/gtest.h>

#include "native/errors.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "tests/replication/sync_test_world.hpp"

namespace Halyard::Relay::SyncTest {
namespace {

// Turns a lambda into a registration, so that each test can state its own type list in place.
class Registrations final : public IComponentRegistration<AllComponentRegistry> {
 public:
  explicit Registrations(std::function<void(AllComponentRegistry&)> body) : body_(std::move(body)) {}
  void Register(AllComponentRegistry& registry) override { body_(registry); }

 private:
  std::function<void(AllComponentRegistry&)> body_;
};

// The area type is registered in the middle, so both the numbering and the split between indexed
// and plain types depend on the position being kept.
TEST(UnifiedComponentRegistry, NumbersTheRegistrysTypesInOrderAndFindsThemThreeWays) {
  World w;
  Registrations body([](AllComponentRegistry& all) {
    all.RegisterComponent<TestStateComponent>();
    all.RegisterIndexedComponent<AreaScopeComponent>();
    all.RegisterComponent<TestAllKindsComponent>();
  });
  AllComponentRegistry all({&body});
  UnifiedComponentRegistry unified(all);
  ASSERT_EQ(unified.Count(), 3);
  // One row per expected id, in registration order. `type` is a reference because the loop
  // compares addresses: an entry must point at the very object that typeOpsOf returns.
  const struct {
    const TypeOps& type;
    std::int32_t structIndex;
    std::int32_t size;
    bool indexed;
  } expected[] = {
      {typeOpsOf<TestStateComponent>(), Ecs::StructInfo<TestStateComponent>::Index(),
       static_cast<std::int32_t>(sizeof(TestStateComponent)), false},
      {typeOpsOf<AreaScopeComponent>(), Ecs::StructInfo<AreaScopeComponent>::Index(),
       static_cast<std::int32_t>(sizeof(AreaScopeComponent)), true},
      {typeOpsOf<TestAllKindsComponent>(), Ecs::StructInfo<TestAllKindsComponent>::Index(),
       static_cast<std::int32_t>(sizeof(TestAllKindsComponent)), false},
  };
  for (std::int32_t id = 0; id < 3; ++id) {
    const auto& e = expected[id];
    const UnifiedComponentEntry* entry = unified.ById(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, &e.type);
    EXPECT_EQ(entry->unifiedId, id);
    EXPECT_EQ(entry->kind, UnifiedComponentRegistry::CompiledKind);
    EXPECT_EQ(entry->structIndex, e.structIndex);
    EXPECT_EQ(entry->size, e.size);
    // The find and write functions exist for indexed types alone, so a caller has to test them for
    // null before use.
    EXPECT_EQ(entry->find != nullptr, e.indexed);
    EXPECT_EQ(entry->write != nullptr, e.indexed);
    EXPECT_NE(entry->ops, nullptr);
    // All three lookups must lead to the same entry object, not to equal copies.
    EXPECT_EQ(unified.ByType(e.type.type), entry);
    EXPECT_EQ(unified.ByName(e.type.fullName), entry);
  }
  // Ids run from 0 to 2 here, so 3 is the first one past the end. Unknown ids and names give null
  // instead of throwing.
  EXPECT_EQ(unified.ById(3), nullptr);
  EXPECT_EQ(unified.ByName("NoSuchComponent"), nullptr);

  // A later Add takes the next id and replaces the filings under the type and its name.
  const UnifiedComponentEntry& again = unified.Add<TestStateComponent>(7);
  EXPECT_EQ(again.unifiedId, 3);
  EXPECT_EQ(again.kind, 7);
  EXPECT_EQ(unified.ByType(typeOpsOf<TestStateComponent>().type), &again);
  EXPECT_EQ(unified.ByName(typeOpsOf<TestStateComponent>().fullName), &again);
  // The first registration is still found under id 0 with its old kind; an id once handed out
  // keeps its entry even when the type and name lookups have moved on to id 3.
  EXPECT_EQ(unified.ById(0)->kind, UnifiedComponentRegistry::CompiledKind);

  // Indexed write goes through the store, so the indexed find sees it.
  const UnifiedComponentEntry* area = unified.ByType(typeOpsOf<AreaScopeComponent>().type);
  const Ecs::Entity scope = w.areaScope("Fenmoor");
  // Written through the entry as a raw pointer, the way a caller without the C++ type would do it.
  // The pointer must therefore point at a value of the entry's own type.
  AreaScopeComponent moved;
  moved.Area(AreaId("Brackwater", false));
  EXPECT_FALSE(area->write(scope, &moved));  // an existing component is overwritten
  Ecs::Entity found;
  const AreaId wanted("Brackwater", false);
  ASSERT_TRUE(area->find(w.store, &wanted, found));
  EXPECT_EQ(found, scope);
  const AreaId old("Fenmoor", false);
  // The old key has to leave the index as the new one enters. `found` still holds the scope from
  // the lookup before, so the next check proves that a miss resets it to the null entity.
  EXPECT_FALSE(area->find(w.store, &old, found));
  EXPECT_EQ(found, Ecs::Entity());
}

// The plain registration itself goes through; the refusal comes from building the unified
// registry, which is why only that step stands inside the try block.
TEST(UnifiedComponentRegistry, RefusesAnIndexedTypeRegisteredWithoutItsKey) {
  World w;
  Registrations body([](AllComponentRegistry& all) { all.RegisterComponent<AreaScopeComponent>(); });
  AllComponentRegistry all({&body});
  try {
    UnifiedComponentRegistry unified(all);
    FAIL() << "no refusal";
  } catch (const InvalidOperationException& ex) {
    // The whole text is compared because it tells the reader which call to use instead, with both
    // type names filled in.
    EXPECT_EQ(std::string(ex.what()),
              "AreaScopeComponent is indexed by AreaId but was registered without its key, so a lookup by AreaId could "
              "never find it. Register it with RegisterIndexedComponent<AreaScopeComponent, AreaId>() instead of "
              "RegisterComponent<AreaScopeComponent>().");
  }
  // A type without an index has no key to miss, so the same check lets it pass.
  EXPECT_NO_THROW(UnifiedComponentRegistry::RefuseUnkeyedIndex(typeOpsOf<TestStateComponent>()));
}

}  // namespace
}  // namespace Halyard::Relay::SyncTest
