// The game's scope registrations: the components of each scope kind in order with their initial
// values, and the scope entities built from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "server/game/components/corvale_scope_registrations.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/save_layer_component.hpp"
#include "server/replication/sync/scope_indexes.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Registry {
namespace {

using Api::ECS::Components::SaveLayer;
using Api::ECS::Components::SaveLayerComponent;

// "Name" for an all-zero initial value, "SaveLayerComponent=<layer>" for the save layer, and
// "Name=nonzero" for anything else.
class Recorder final : public ComponentTypeVisitor {
 public:
  std::vector<std::string> rows;
  void AcceptComponent(ComponentRegistryBase&, const TypeOps& type, const void* value) override {
    std::string row(type.name);
    // Compares type ids before the cast, so the value is read as a SaveLayerComponent only when it
    // is one.
    if (type.type == Ecs::typeIdOf<SaveLayerComponent>()) {
      row += "=" + std::to_string(static_cast<int>(static_cast<const SaveLayerComponent*>(value)->Layer));
    } else {
      const auto* bytes = static_cast<const std::uint8_t*>(value);
      // The value is read as type.size raw bytes, so a single byte other than zero marks the row,
      // even one in padding.
      if (std::any_of(bytes, bytes + type.size, [](std::uint8_t b) { return b != 0; })) row += "=nonzero";
    }
    rows.push_back(row);
  }
};

template <class TRegistry>
std::vector<std::string> rowsOf(TRegistry& registry) {
  Recorder recorder;
  registry.Accept(recorder);
  return recorder.rows;
}

TEST(CorvaleScopeRegistrations, ComponentsInOrderWithTheirInitialValues) {
  CorvaleAreaRegistration area;
  CorvaleCellRegistration cell;
  CorvalePlayerRegistration player;
  CorvaleWorldRegistration world;
  // The registries take pointers to the registrations, and each constructor runs them, so the rows
  // exist as soon as it returns.
  AreaComponentRegistry areas({&area});
  CellComponentRegistry cells({&cell});
  PlayerComponentRegistry players({&player});
  WorldComponentRegistry worlds({&world});

  // The number after the save layer is the enum value: area 2, cell 3, player 1 and world 0. No
  // expected row ends in =nonzero, so the other components must start as zero bytes. A new
  // component or a changed order fails the comparison.
  EXPECT_EQ(rowsOf(areas), (std::vector<std::string>{"SaveLayerComponent=2", "TimeComponent", "WeatherComponent"}));
  EXPECT_EQ(rowsOf(cells), (std::vector<std::string>{"SaveLayerComponent=3", "CellDiscoveryComponent",
                                                      "CellSeedingComponent"}));
  EXPECT_EQ(rowsOf(players),
            (std::vector<std::string>{"SaveLayerComponent=1", "PlayerSaveStateComponent", "NicknameComponent",
                                      "JournalComponent", "DialogueComponent", "SpokenTopicsComponent"}));
  EXPECT_EQ(rowsOf(worlds), (std::vector<std::string>{"SaveLayerComponent=0", "WorldStateComponent",
                                                       "DifficultyComponent", "ScalingComponent",
                                                       "ServerRefIdsComponent"}));
}

TEST(CorvaleScopeRegistrations, ASealedRegistryRefusesThemAndADuplicateRowStopsAtThatRow) {
  CorvaleAreaRegistration area;
  AreaComponentRegistry sealed({&area});
  // Construction has already run this registration once and sealed the registry, so a second run
  // must throw and leave the three area components in place.
  EXPECT_THROW(area.Register(sealed), InvalidOperationException);
  EXPECT_EQ(sealed.Types().size(), 3u);
  // Running the same registration twice fails on its first row; the earlier rows stay.
  EXPECT_THROW(AreaComponentRegistry({&area, &area}), InvalidOperationException);
}

// Every type the scope archetypes hold, once, for the store's schema.
class ScopeTypes final : public IComponentRegistration<AllComponentRegistry> {
 public:
  // Must be filled before the AllComponentRegistry is built, because that constructor calls
  // Register. The pointers are borrowed.
  std::vector<ComponentRegistryBase*> sources;
  void Register(AllComponentRegistry& all) override {
    // Added by itself, as it does not come from any of the four scope registries.
    all.RegisterComponent<EmptyScopeDeletionComponent>();
    std::unordered_set<Ecs::TypeId> seen;
    // A component held by several scopes is passed on once. SaveLayerComponent is in all four
    // sources: insert returns true for the first and false for the other three, which are skipped.
    for (ComponentRegistryBase* source : sources)
      for (const TypeOps* type : source->Types())
        if (seen.insert(type->type).second) all.RegisterComponentType(*type);
  }
};

// Builds a world whose archetypes come from the game's scope registrations. The member order
// matters, because C++ initialises members in declaration order: registrations, the registries
// that point to them, the schema made from those registries, then the store, the world on top of
// it, and the archetypes. The constructor body runs last and registers the archetypes.
class ScopeEntities : public ::testing::Test {
 protected:
  ScopeEntities() : world(store, Core::Logger()) {
    world.SetOwnerThread(std::this_thread::get_id());
    // In the server's order: the store numbers them Area 0, Player 1, Cell 2, World 3.
    areaArchetype.Register(world);
    playerArchetype.Register(world);
    cellArchetype.Register(world);
    worldArchetype.Register(world);
  }

  // Before the store: a store takes the schema current at its creation.
  int useSchema() {
    // Static, so it outlives the fixture that gtest builds anew for each test; the schema is built
    // again only when the holder no longer has this one. The null check keeps an unset pointer
    // from matching an unset holder.
    static const Ecs::EntitySchema* ours = nullptr;
    if (ours && Ecs::EntitySchemaHolder::TryGetSchema() == ours) return 0;
    Ecs::EntitySchemaHolder::ResetForTesting();
    Ecs::TypeRegistrar registrar;
    ReplicationSchema::RegisterCoreTypes(registrar);
    ScopeTypes types;
    types.sources = {&worlds, &areas, &players, &cells};
    AllComponentRegistry all({&types});
    ReplicationSchema::RegisterComponents(registrar, all);
    ours = &Ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
    return 0;
  }

  CorvaleWorldRegistration worldRegistration;
  CorvaleAreaRegistration areaRegistration;
  CorvalePlayerRegistration playerRegistration;
  CorvaleCellRegistration cellRegistration;
  WorldComponentRegistry worlds{{&worldRegistration}};
  AreaComponentRegistry areas{{&areaRegistration}};
  PlayerComponentRegistry players{{&playerRegistration}};
  CellComponentRegistry cells{{&cellRegistration}};
  // The value itself is not used. A member initialiser lets the function run after the registries
  // above, which it reads, and before the store below.
  int schema = useSchema();
  Ecs::EntityStore store;
  Api::ECS::Worlds::Store world;
  DefaultWorldArchetypeRegistration worldArchetype{worlds, WellKnownArchetype::World};
  DefaultAreaArchetypeRegistration areaArchetype{areas, WellKnownArchetype::Area};
  DefaultPlayerArchetypeRegistration playerArchetype{players, WellKnownArchetype::Player};
  DefaultCellArchetypeRegistration cellArchetype{cells, WellKnownArchetype::Cell};
};

template <class T>
bool isZero(const Ecs::Entity& e) {
  const T& c = e.GetComponent<T>();
  if constexpr (requires(T& t) { t.Init(Quenby::Native::LowLevel::AllocatorKind::Cpp); }) {
    // The store allocates native lists on creation, so their blocks are not zero bytes; the value
    // still is the zero value: every field zero, every list empty.
    Core::ByteWriter actual, zero;
    c.Serialize(actual);
    T{}.Serialize(zero);
    // The form with both end iterators returns false on different lengths instead of reading past
    // the shorter buffer.
    return std::equal(actual.data(), actual.data() + actual.size(), zero.data(), zero.data() + zero.size());
  } else {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&c);
    return std::all_of(bytes, bytes + sizeof(T), [](std::uint8_t b) { return b == 0; });
  }
}

TEST_F(ScopeEntities, EachScopeEntityStartsWithItsLayerAndZeroComponents) {
  using namespace Components;
  const Ecs::Entity area = world.CreateEntity(areaArchetype.Id(), nullptr, false);
  EXPECT_EQ(area.GetComponent<SaveLayerComponent>().Layer, SaveLayer::Area);
  EXPECT_TRUE(isZero<TimeComponent>(area));
  EXPECT_TRUE(isZero<WeatherComponent>(area));

  const Ecs::Entity global = world.CreateEntity(worldArchetype.Id(), nullptr, false);
  EXPECT_EQ(global.GetComponent<SaveLayerComponent>().Layer, SaveLayer::Global);
  EXPECT_TRUE(isZero<WorldStateComponent>(global));
  EXPECT_TRUE(isZero<DifficultyComponent>(global));
  EXPECT_TRUE(isZero<ScalingComponent>(global));
  EXPECT_TRUE(isZero<ServerRefIdsComponent>(global));

  const Ecs::Entity cell = world.CreateEntity(cellArchetype.Id(), nullptr, false);
  EXPECT_EQ(cell.GetComponent<SaveLayerComponent>().Layer, SaveLayer::Cell);
  EXPECT_TRUE(cell.HasComponent<CellSeedingComponent>());
  // TimeComponent belongs to the area scope, so its absence shows that the archetypes do not share
  // one component list.
  EXPECT_FALSE(cell.HasComponent<TimeComponent>());

  const Ecs::Entity player = world.CreateEntity(playerArchetype.Id(), nullptr, false);
  EXPECT_EQ(player.GetComponent<SaveLayerComponent>().Layer, SaveLayer::Player);
  EXPECT_TRUE(player.HasComponent<PlayerSaveStateComponent>());
  EXPECT_TRUE(isZero<JournalComponent>(player));
}

}  // namespace
}  // namespace Halyard::Relay::Common::Corvale::ECS::Registry
