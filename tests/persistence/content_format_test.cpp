// "content.json": the writer's document, layouts, references and visibility, and the two load
// passes with their rules, the "InScope" job and the rollback of a failed load.
#include <gtest/gtest.h>

#include "native/errors.hpp"
#include "server/core/json/json_exception.hpp"
#include "server/game/components_iii.hpp"
#include "server/persistence/save_service.hpp"
#include "tests/persistence/persistence_world.hpp"

namespace Halyard::Relay::Persistence::Testing {
namespace {

using D = SaveDiagnosticCode;
using Common::Corvale::ECS::Components::TransformComponent;

// Runs f and returns the text of the E it throws. If f ends normally the result is "(no error)",
// so a missing exception shows up as a text mismatch in the caller's EXPECT_EQ. An exception of
// another type is not caught here and fails the test by itself.
template <class E, class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

// Keeps the order of the array, because a name's position is the index that records use to refer
// to it.
std::vector<std::string> namesOf(const Core::JsonElement& array) {
  std::vector<std::string> out;
  for (const Core::JsonElement e : array.elements()) out.emplace_back(e.getString());
  return out;
}

// Shared start of the tests: a cell with id pid(2) inside an area with id pid(1). The order of the
// members matters, since they are initialised in order of declaration: the world must exist before
// the area, the area before the cell, and the cell before the partition taken from its
// CellScopeComponent.
class ContentFormat : public ::testing::Test {
 protected:
  PersistenceWorld w;
  Ecs::Entity area = w.areaScope("a", pid(1));
  Ecs::Entity cell = w.cellScope(area, "c", pid(2));
  SavePartition cellPartition = SavePartition::ForCell(cell.GetComponent<CellScopeComponent>().Cell());
};

// Pins the exact text, so the indentation, the order of the four keys and the presence of both
// arrays when empty are part of the format.
TEST_F(ContentFormat, AnEmptySaveIsTheBareDocument) {
  std::vector<SaveDiagnostic> diagnostics;
  EXPECT_EQ(w.write({}, SavePartition::Global(), &diagnostics),
            "{\n  \"layer\": 0,\n  \"version\": 1,\n  \"types\": [],\n  \"entities\": []\n}");
  EXPECT_TRUE(diagnostics.empty());
}

// Archetype names and component names share one table, which grows as records are written. Two
// Furniture entities fill indices 0 to 6, the second adding nothing; the Container then adds
// itself as 7 and its one new component as 8.
TEST_F(ContentFormat, TypeIndicesFollowFirstUse) {
  const Ecs::Entity a = w.entity(w.game.Furniture, cell, pid(10));
  const Ecs::Entity b = w.entity(w.game.Furniture, cell, pid(11));
  const Ecs::Entity c = w.entity(w.game.Container, cell, pid(12));
  const std::string text = w.write(w.toSave({a, b, c}), cellPartition);
  const auto doc = Core::JsonDocument::parse(text);
  EXPECT_EQ(namesOf(doc.root().getProperty("types")),
            (std::vector<std::string>{"Furniture", "BaseIdComponent", "RefIdComponent", "TransformComponent",
                                      "PresenceComponent", "SaveLayerComponent", "InScope", "Container",
                                      "ContainerItemsComponent"}));
  const Core::JsonElement records = doc.root().getProperty("entities");
  ASSERT_EQ(records.arrayLength(), 3u);
  EXPECT_EQ(records[0].getProperty("id").getString(), persistentIdText(pid(10)));
  EXPECT_EQ(records[0].getProperty("archetype").getInt32(), 0);
  EXPECT_EQ(records[1].getProperty("archetype").getInt32(), 0);
  // The Container is the third entity but has index 7, because Furniture took 0 and its six
  // components took 1 to 6.
  EXPECT_EQ(records[2].getProperty("archetype").getInt32(), 7);
  // Collects table indices in the order the components are written. They need not rise: a
  // component first met late gets a high index and still stands at its job's place.
  std::vector<int> types;
  for (const Core::JsonElement component : records[2].getProperty("components").elements()) {
    types.push_back(component.getProperty("type").getInt32());
    EXPECT_EQ(component.getProperty("version").getInt32(), 1);
  }
  EXPECT_EQ(types, (std::vector<int>{1, 2, 3, 4, 8, 5, 6}));  // job order: ContainerItems before SaveLayer
  // Position 5 is the last of Furniture's six components, as the InScope job runs last. Its value
  // holds the persistent id of the cell, not the runtime entity id, so it can be resolved in
  // another world.
  const Core::JsonElement scope = records[0].getProperty("components")[5].getProperty("data");
  EXPECT_EQ(scope.getProperty("kind").getString(), "entity");
  EXPECT_EQ(scope.getProperty("ref").getString(), persistentIdText(pid(2)));
}

TEST_F(ContentFormat, EntitiesOfOneArchetypeWithDifferentComponentsKeepTheirOwn) {
  // The first entity is outside any scope, the second in one: each record lists what it carries.
  const Ecs::Entity outside = w.entity(w.game.Furniture, std::nullopt, pid(10));
  const Ecs::Entity inside = w.entity(w.game.Furniture, cell, pid(11));
  std::vector<SaveDiagnostic> diagnostics;
  const std::string text = w.write(w.toSave({outside, inside}), cellPartition, &diagnostics);
  EXPECT_TRUE(diagnostics.empty());
  const auto doc = Core::JsonDocument::parse(text);
  const Core::JsonElement records = doc.root().getProperty("entities");
  // Outside a scope a Furniture has five components; the sixth of the other entity is InScope.
  // Both still share archetype index 0, so the component list belongs to the record and not to the
  // archetype.
  EXPECT_EQ(records[0].getProperty("components").arrayLength(), 5u);
  EXPECT_EQ(records[1].getProperty("components").arrayLength(), 6u);
  EXPECT_EQ(records[1].getProperty("archetype").getInt32(), 0);

  // The round trip needs a second world whose area and cell carry the same persistent ids, pid(1)
  // and pid(2). Without the cell, the saved reference to pid(2) would find no target.
  PersistenceWorld second;
  const Ecs::Entity cell2 = second.cellScope(second.areaScope("a", pid(1)), "c", pid(2));
  const SaveLoadResult result = second.load(text, cellPartition);
  EXPECT_TRUE(result.Diagnostics.empty());
  ASSERT_EQ(result.Created.size(), 2u);
  EXPECT_FALSE(result.Created[0].HasComponent<InScopeComponent>());
  EXPECT_EQ(result.Created[1].GetComponent<InScopeComponent>().Scope, cell2);
}

// Two kinds of entity that cannot be saved are treated differently: an archetype without a name
// costs only that entity and a diagnostic, while an entity without a persistent id throws and ends
// the write.
TEST_F(ContentFormat, UnnamedArchetypesAreLeftOutAndUnsavableEntitiesStopTheWrite) {
  auto unnamedBuilder = std::make_shared<Api::ECS::Worlds::ArchetypeBuilder>();
  unnamedBuilder->Add(SaveLayerComponent{SaveLayer::Global});
  // RegisterArchetypeCore takes no name, so there is nothing to put into the type table for this
  // archetype.
  const ArchetypeId unnamed = w.world.RegisterArchetypeCore(unnamedBuilder);
  const Ecs::Entity hidden = w.persisted(w.world.CreateEntity(unnamed), pid(20));
  const Ecs::Entity kept = w.entity(w.game.ItemValues, std::nullopt, pid(21));
  // The entity to be left out comes first, so the count of 1 below also shows that the writer goes
  // on to the next entity.
  std::vector<EntityToSave> list = {{hidden, unnamed}, {kept, w.game.ItemValues}};
  std::vector<SaveDiagnostic> diagnostics;
  JsonSaveWriter writer;
  const SaveWriteResult result =
      EntitySaveWriter(w.jobs, w.world, w.resolver).Write(list, writer.Writer(), SavePartition::Global());
  EXPECT_EQ(result.Written, 1);
  EXPECT_EQ(result.Diagnostics,
            (std::vector<SaveDiagnostic>{{SaveDiagnosticPhase::Write, D::UnnamedArchetype, pid(20), hidden.Id, {}}}));

  // This archetype has a name, so the check for an unnamed archetype cannot be what stops the
  // write below; the absent persistent id is.
  auto bareBuilder = std::make_shared<Api::ECS::Worlds::ArchetypeBuilder>();
  bareBuilder->Add<MetadataComponent>();
  const ArchetypeId bare = w.world.RegisterArchetype("Bare", bareBuilder);
  const Ecs::Entity plain = w.world.CreateEntity(bare);
  // Guards the setup: if creating an entity gave it an id by itself, the write below would succeed
  // and the test would check nothing.
  ASSERT_FALSE(plain.HasComponent<PersistentIdComponent>());
  JsonSaveWriter other;
  EXPECT_EQ(messageOf<InvalidOperationException>([&] {
              EntitySaveWriter(w.jobs, w.world, w.resolver)
                  .Write(std::vector<EntityToSave>{{plain, bare}}, other.Writer(), SavePartition::Global());
            }),
            "Entity " + std::to_string(plain.Id) + " has no PersistentIdComponent; only persisted entities are savable.");
}

// A reference may point to its own partition or to a wider one that encloses it. A cell sees
// itself, its area and global entities, but not a sibling cell or a player; an area does not see a
// cell inside it, and global does not see an area. A reference that is not kept is written as 32
// zeros, so the value is always a string.
TEST_F(ContentFormat, ReferencesAreKeptOnlyWhereVisible) {
  const Ecs::Entity global = w.entity(w.game.ItemValues, std::nullopt, pid(30));
  const Ecs::Entity otherCell = w.cellScope(area, "d", pid(31));
  const Ecs::Entity player = w.playerScope(4, pid(32));
  auto bareBuilder = std::make_shared<Api::ECS::Worlds::ArchetypeBuilder>();
  bareBuilder->Add<MetadataComponent>();
  const Ecs::Entity plain = w.world.CreateEntity(w.world.RegisterArchetype("Bare", bareBuilder));
  // The handle is kept after the entity is deleted. Such a target is written as zeros without a
  // diagnostic, just like an absent one.
  const Ecs::Entity gone = w.entity(w.game.ItemValues, std::nullopt, pid(33));
  gone.DeleteEntity();
  const std::string zero(32, '0');
  const SavePartition playerPartition = SavePartition::ForPlayer(PlayerId(4));
  // One reference written from one partition. An empty diagnostic means that none may be reported,
  // which is checked as strictly as an expected one.
  struct Case {
    SavePartition from;
    std::optional<Ecs::Entity> target;
    std::string written;
    std::optional<SaveDiagnostic> diagnostic;
  };
  // A diagnostic about a dropped reference names the target, not the entity that holds the
  // reference. The target without a persistent id can be named only by its runtime id, so its
  // persistent id stays empty.
  const std::vector<Case> cases = {
      {cellPartition, cell, persistentIdText(pid(2)), {}},
      {cellPartition, area, persistentIdText(pid(1)), {}},
      {cellPartition, global, persistentIdText(pid(30)), {}},
      {cellPartition, otherCell, zero, SaveDiagnostic{SaveDiagnosticPhase::Write, D::DroppedCrossLayerReference, pid(31), otherCell.Id, {}}},
      {cellPartition, player, zero, SaveDiagnostic{SaveDiagnosticPhase::Write, D::DroppedCrossLayerReference, pid(32), player.Id, {}}},
      {playerPartition, cell, zero, SaveDiagnostic{SaveDiagnosticPhase::Write, D::DroppedCrossLayerReference, pid(2), cell.Id, {}}},
      {playerPartition, player, persistentIdText(pid(32)), {}},
      {SavePartition::ForArea(area.GetComponent<AreaScopeComponent>().Area()), cell, zero,
       SaveDiagnostic{SaveDiagnosticPhase::Write, D::DroppedCrossLayerReference, pid(2), cell.Id, {}}},
      {SavePartition::Global(), area, zero, SaveDiagnostic{SaveDiagnosticPhase::Write, D::DroppedCrossLayerReference, pid(1), area.Id, {}}},
      {cellPartition, plain, zero, SaveDiagnostic{SaveDiagnosticPhase::Write, D::DroppedNonPersistedReference, {}, plain.Id, {}}},
      {cellPartition, gone, zero, {}},
      {cellPartition, std::nullopt, zero, {}},
  };
  // Each case gets its own collector and context, so the diagnostics of one case cannot add to the
  // list expected by the next.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SaveDiagnosticCollector collector;
    SaveWriteContext context(collector, w.resolver, cases[i].from);
    Core::JsonWriter writer;
    context.WriteEntityRef(writer, cases[i].target);
    EXPECT_EQ(writer.written(), "\"" + cases[i].written + "\"") << i;
    std::vector<SaveDiagnostic> expected;
    if (cases[i].diagnostic) expected.push_back(*cases[i].diagnostic);
    EXPECT_EQ(collector.Diagnostics(), expected) << i;
  }
}

// The save layer chooses the kind of partition and the scope supplies which one. An entity whose
// layer needs a scope or an owner it does not have resolves to nothing and is reported.
TEST_F(ContentFormat, ThePartitionResolverFollowsLayersAndScopes) {
  const Ecs::Entity npc = w.entity(w.game.Npc, cell, pid(40));
  const Ecs::Entity loose = w.entity(w.game.Npc, std::nullopt, pid(41));
  const Ecs::Entity player = w.playerScope(0, pid(42));  // no owner
  const Ecs::Entity areaMember = w.entity(w.game.Npc, cell, pid(43));
  // Only the layer changes; the entity stays in the cell. The resolver therefore has to go from
  // the cell to its area to find the partition.
  areaMember.GetComponent<SaveLayerComponent>().Layer = SaveLayer::Area;
  // The SpellForm also resolves to nothing but leaves no diagnostic, so an empty result alone does
  // not mean that something was reported.
  const Ecs::Entity form = w.entity(w.game.SpellForm, std::nullopt, std::nullopt);
  SaveDiagnosticCollector collector;
  EXPECT_EQ(w.resolver.Resolve(npc, &collector), cellPartition);
  EXPECT_EQ(w.resolver.Resolve(areaMember, &collector), SavePartition::ForArea(cellPartition.Area));
  EXPECT_EQ(w.resolver.Resolve(loose, &collector), std::nullopt);
  EXPECT_EQ(w.resolver.Resolve(player, &collector), std::nullopt);
  EXPECT_EQ(w.resolver.Resolve(form, &collector), std::nullopt);
  EXPECT_EQ(collector.Diagnostics(),
            (std::vector<SaveDiagnostic>{{SaveDiagnosticPhase::Write, D::NoScopeForLayer, pid(41), loose.Id, {}},
                                         {SaveDiagnosticPhase::Write, D::MissingPlayerOwner, pid(42), player.Id, {}}}));
}

// A selection resolves each scope once: entities still land in their own scope's partition, an
// area-layer entity in a cell goes to the area, and each entity without a partition is reported.
// References to one target are resolved once but reported each time.
TEST_F(ContentFormat, SelectionAndReferencesResolvedOncePerScopeKeepEveryAnswerAndReport) {
  const Ecs::Entity otherCell = w.cellScope(area, "d", pid(3));
  const SavePartition otherPartition = SavePartition::ForCell(otherCell.GetComponent<CellScopeComponent>().Cell());
  const Ecs::Entity a = w.entity(w.game.Npc, cell, pid(50));
  const Ecs::Entity b = w.entity(w.game.Npc, otherCell, pid(51));
  const Ecs::Entity c = w.entity(w.game.Npc, cell, pid(52));
  const Ecs::Entity inArea = w.entity(w.game.Npc, cell, pid(53));
  // The entity is still in the cell but is expected in the area's list, so a partition remembered
  // per scope must also depend on the layer.
  inArea.GetComponent<SaveLayerComponent>().Layer = SaveLayer::Area;
  const Ecs::Entity loose1 = w.entity(w.game.Npc, std::nullopt, pid(54));
  const Ecs::Entity loose2 = w.entity(w.game.Npc, std::nullopt, pid(55));
  SaveDiagnosticCollector collector;
  const SaveSelection selection = SelectSavableEntities(w.world, w.resolver, &collector, std::nullopt);
  // Returns the runtime ids in the order of the selection, or an empty list when the partition was
  // not selected, so a missing partition shows as a plain mismatch.
  const auto ids = [&](const SavePartition& p) {
    std::vector<std::int32_t> out;
    if (const auto* list = selection.Find(p))
      for (const auto& e : *list) out.push_back(e.Entity.Id);
    return out;
  };
  // A scope entity belongs to its own partition: the cell itself is saved with its members, and
  // below the area is saved with the area's.
  EXPECT_EQ(ids(cellPartition), (std::vector<std::int32_t>{cell.Id, a.Id, c.Id}));
  EXPECT_EQ(ids(otherPartition), (std::vector<std::int32_t>{otherCell.Id, b.Id}));
  EXPECT_EQ(ids(SavePartition::ForArea(cellPartition.Area)), (std::vector<std::int32_t>{area.Id, inArea.Id}));
  EXPECT_EQ(collector.Diagnostics(),
            (std::vector<SaveDiagnostic>{{SaveDiagnosticPhase::Write, D::NoScopeForLayer, pid(54), loose1.Id, {}},
                                         {SaveDiagnosticPhase::Write, D::NoScopeForLayer, pid(55), loose2.Id, {}}}));

  SaveDiagnosticCollector refs;
  // Seen from the second cell, the first is a sibling and so not visible. Asking for it twice,
  // with another target in between, must give an empty id and one diagnostic each time.
  SaveWriteContext context(refs, w.resolver, otherPartition);
  EXPECT_TRUE(context.ResolveEntityRef(cell).isEmpty());
  EXPECT_EQ(context.ResolveEntityRef(otherCell), pid(3));
  EXPECT_TRUE(context.ResolveEntityRef(cell).isEmpty());
  const SaveDiagnostic dropped{SaveDiagnosticPhase::Write, D::DroppedCrossLayerReference, pid(2), cell.Id, {}};
  EXPECT_EQ(refs.Diagnostics(), (std::vector<SaveDiagnostic>{dropped, dropped}));
}

// A document of the given records under a fixed header; types: 0 Furniture, 1 TransformComponent,
// 2 InScope, 3 NoSuchComponent, 4 VitalsComponent, 5 Cell, 6 Failing.
std::string document(const std::string& records) {
  return R"({"layer": 3, "version": 1, "types": ["Furniture", "TransformComponent", "InScope", "NoSuchComponent",
      "VitalsComponent", "Cell", "Failing"], "entities": [)" + records + "]}";
}
// The components argument is raw JSON text, with records joined by commas, and may be empty.
// Archetype is an index into the table of document(): 0 makes a Furniture, 5 a Cell, and 1 names a
// component, which makes the load fail.
std::string record(const PersistentId& id, const std::string& components, int archetype = 0) {
  return R"({"id": ")" + persistentIdText(id) + R"(", "archetype": )" + std::to_string(archetype) +
         R"(, "components": [)" + components + "]}";
}
std::string inScope(const std::string& data) { return R"({"type": 2, "version": 1, "data": )" + data + "}"; }
// The value of an InScope component that links to an entity; it is meant to be passed to
// inScope(), which wraps it in a component record.
std::string refTo(const PersistentId& id) { return R"({"kind": "entity", "ref": ")" + persistentIdText(id) + R"("})"; }

// The first record points forward to pid(52) and the third points back to it. Both work because
// every entity is created before references are finally read; a single pass would find no target
// for the first.
TEST_F(ContentFormat, ReferencesWithinOneSaveResolveInEitherOrder) {
  PersistenceWorld fresh;
  const SaveLoadResult result =
      fresh.load(document(record(pid(50), inScope(refTo(pid(52)))) + "," + record(pid(52), "", 5) + "," +
                          record(pid(53), inScope(refTo(pid(52))))),
                 cellPartition);
  EXPECT_TRUE(result.Diagnostics.empty());
  ASSERT_EQ(result.Created.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result.Created[i].GetComponent<PersistentIdComponent>().Value, pid(i == 0 ? 50 : i == 1 ? 52 : 53));
  }
  EXPECT_EQ(result.Created[0].GetComponent<InScopeComponent>().Scope, result.Created[1]);
  EXPECT_EQ(result.Created[2].GetComponent<InScopeComponent>().Scope, result.Created[1]);
  // Restored has one entry for each component record read, not for each entity, so the Cell
  // without components adds none.
  ASSERT_EQ(result.Restored.size(), 2u);
  EXPECT_EQ(result.Restored[0].Entity, result.Created[0]);
  EXPECT_EQ(result.Restored[0].Component, Ecs::typeIdOf<InScopeComponent>());
}

// Pass 1 creates an entity in a scope it can already tell; what it cannot is left to pass 2 as
// before: a scope entity is never moved, and of several links the last one counts.
TEST_F(ContentFormat, ScopesKnownInThePassThatCreatesAreTheOnesThePassThatReadsSets) {
  // Record 81 is itself a Cell, so its link is refused and reported. Record 82 names the server
  // and then pid(80), and the later link wins.
  PersistenceWorld fresh;
  const Ecs::Entity server = fresh.areaScope("s", pid(90));
  const SaveLoadResult result = fresh.load(
      document(record(pid(80), "", 5) + "," + record(pid(81), inScope(refTo(pid(80))), 5) + "," +
               record(pid(82), inScope(R"({"kind": "server"})") + "," + inScope(refTo(pid(80)))) + "," +
               record(pid(83), inScope(refTo(pid(80))) + "," + inScope(R"({"kind": "global"})"))),
      cellPartition, server);
  ASSERT_EQ(result.Created.size(), 4u);
  EXPECT_FALSE(result.Created[1].HasComponent<InScopeComponent>());
  EXPECT_EQ(result.Created[2].GetComponent<InScopeComponent>().Scope, result.Created[0]);
  // The later "global" value names no scope entity, and it does not undo the link that came before
  // it.
  EXPECT_EQ(result.Created[3].GetComponent<InScopeComponent>().Scope, result.Created[0]);
  EXPECT_EQ(result.Diagnostics, (std::vector<SaveDiagnostic>{{SaveDiagnosticPhase::Load, D::InvalidSavedScope, pid(81),
                                                               result.Created[1].Id, "InScope"}}));
}

// pid(60) appears twice in the save and pid(61) already lives in the world. The first holder of an
// id stays as it is, and each rejected record is reported once although the loader makes two
// passes.
TEST_F(ContentFormat, DuplicateIdsAreSkippedInBothPasses) {
  const Ecs::Entity existing = w.entity(w.game.Furniture, cell, pid(61));
  const std::string transform = R"({"type": 1, "version": 1, "data": {"Rotation": 90}})";
  const SaveLoadResult result =
      w.load(document(record(pid(60), "") + "," + record(pid(60), transform) + "," + record(pid(61), transform)),
             cellPartition);
  ASSERT_EQ(result.Created.size(), 1u);
  // The second pass must skip the rejected records too. Looking entities up by id alone would put
  // the saved rotation of 90 on the first pid(60) and on the entity that was already there.
  EXPECT_TRUE(result.Restored.empty());
  EXPECT_EQ(result.Diagnostics,
            (std::vector<SaveDiagnostic>{{SaveDiagnosticPhase::Load, D::DuplicatePersistentId, pid(60), {}, {}},
                                         {SaveDiagnosticPhase::Load, D::DuplicatePersistentId, pid(61), {}, {}}}));
  EXPECT_EQ(existing.GetComponent<TransformComponent>().Rotation(), 0.0f);
  EXPECT_EQ(w.persistentIdCount(pid(61)), 1);
}

// A component record that cannot be used costs only itself: the first three are reported and the
// fourth is still read.
TEST_F(ContentFormat, ComponentRecordsThatCannotBeReadAreReported) {
  PersistenceWorld fresh;
  const SaveLoadResult result = fresh.load(
      document(record(pid(62), R"({"type": 12, "version": 1, "data": 0},
                                 {"type": 3, "version": 1, "data": {}},
                                 {"type": 4, "version": 1, "data": {"Hp": 1}},
                                 {"type": 1, "version": 3, "data": {"Rotation": 90}})")),
      cellPartition);
  // Index 12 lies past the table's last index, 6, so there is no name and the report gives "#12".
  // Index 3 has a name but no job. Index 4 has a job, but a Furniture does not carry that
  // component.
  EXPECT_EQ(result.Diagnostics,
            (std::vector<SaveDiagnostic>{
                {SaveDiagnosticPhase::Load, D::UnknownComponentType, pid(62), {}, "#12"},
                {SaveDiagnosticPhase::Load, D::UnknownComponentType, pid(62), {}, "NoSuchComponent"},
                {SaveDiagnosticPhase::Load, D::ComponentNotOnArchetype, pid(62), {}, "VitalsComponent"}}));
  // The transform record says version 3 while the writer in these tests writes version 1. The
  // value is read all the same, so a differing version alone is not refused.
  ASSERT_EQ(result.Restored.size(), 1u);
  EXPECT_EQ(result.Restored[0].Component, Ecs::typeIdOf<TransformComponent>());
  EXPECT_EQ(result.Created[0].GetComponent<TransformComponent>().Rotation(), 90.0f);
}

// Eight records, each with one InScope value. Only "server" leads to a scope here; the others are
// global, spelled differently, empty, unresolved, not a scope, null or malformed.
TEST_F(ContentFormat, InScopeValuesMoveTheirEntity) {
  PersistenceWorld fresh;
  const Ecs::Entity server = fresh.areaScope("s", pid(90));
  const std::string zero(32, '0');
  const SaveLoadResult result = fresh.load(
      document(record(pid(70), inScope(R"({"kind": "global"})")) + "," +
               record(pid(71), inScope(R"({"kind": "server"})")) + "," +
               record(pid(72), inScope(R"({"kind": "Entity", "ref": ")" + persistentIdText(pid(90)) + R"("})")) + "," +
               record(pid(73), inScope(R"({"kind": "entity", "ref": ")" + zero + R"("})")) + "," +
               record(pid(74), inScope(refTo(pid(99)))) + "," + record(pid(75), inScope(refTo(pid(70)))) + "," +
               record(pid(76), inScope(R"({"kind": "entity", "ref": null})")) + "," +
               record(pid(77), inScope(R"({"kind": "entity", "ref": "not an id"})"))),
      cellPartition, server);
  ASSERT_EQ(result.Created.size(), 8u);
  // Record 72 says "Entity" with a capital and names an existing scope, yet gets none: the kind is
  // compared with regard to case.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(result.Created[i].HasComponent<InScopeComponent>(), i == 1) << i;
  EXPECT_EQ(result.Created[1].GetComponent<InScopeComponent>().Scope, server);
  // A value counts as restored once its job has read it, even if no scope came of it.
  EXPECT_EQ(result.Restored.size(), 8u);
  // Just two of the values are reported. The unresolved reference is listed under the missing
  // target, pid(99), while the invalid scope is listed under the loaded entity, pid(75), because
  // its target pid(70) exists but is a Furniture. The zero, null and malformed ids pass without a
  // report.
  EXPECT_EQ(result.Diagnostics,
            (std::vector<SaveDiagnostic>{
                {SaveDiagnosticPhase::Load, D::UnresolvedEntityReference, pid(99), {}, {}},
                {SaveDiagnosticPhase::Load, D::InvalidSavedScope, pid(75), result.Created[5].Id, "InScope"}}));

  // Without a server scope handed to the load, "server" leaves the entity outside any scope
  // instead of failing.
  const SaveLoadResult noServer = fresh.load(document(record(pid(78), inScope(R"({"kind": "server"})"))), cellPartition);
  EXPECT_FALSE(noServer.Created[0].HasComponent<InScopeComponent>());
}

// A job whose reading fails with a kind the save service falls back on (invalid data).
class FailingJob final : public ISavableComponentJob {
 public:
  std::string_view SaveName() const override { return "Failing"; }
  std::uint16_t Version() const override { return 1; }
  // The job stands for no component type and Has answers false, yet the loader still calls Read:
  // the job is found by its save name, and the last check of the next test sees its exception.
  Ecs::TypeId Component() const override { return nullptr; }
  bool Has(const Ecs::Entity&) const override { return false; }
  bool TryWrite(const Ecs::Entity&, Core::JsonWriter&, ISaveWriteContext&) const override { return false; }
  bool Read(const Ecs::Entity&, const Core::JsonElement&, ISaveLoadContext&) const override {
    throw InvalidDataException("The saved value is damaged.");
  }
};
// Adds a job only and leaves the savable component registry alone, so the name "Failing" is known
// to loads that use the registry built with it.
class FailingJobRegistration final : public ISavableComponentJobRegistration {
 public:
  void Register(SavableComponentJobRegistry& jobs, SavableComponentRegistry&) override {
    jobs.RegisterJob(std::make_unique<FailingJob>());
  }
};

// A load is all or nothing: when it throws, the entities it has created are removed and the world
// is as before, whatever the exception and whichever pass raised it.
TEST_F(ContentFormat, AFailedLoadRemovesWhatItCreated) {
  FailingJobRegistration failing;
  // A registry of its own, since the shared one has no "Failing" job. This is also why the loads
  // below build their context by hand.
  SavableComponentJobRegistry jobs(w.savable, {&w.defaultJobs, &w.inScopeJobs, &failing});
  const Ecs::Entity existing = w.entity(w.game.Furniture, cell, pid(80));
  // These two records are valid and come first in each case, so there are already created entities
  // to remove when the third record fails.
  const std::string good = record(pid(81), inScope(refTo(pid(2)))) + "," + record(pid(82), "", 5);
  struct Case {
    std::string name;
    std::string content;
  };
  // The failures are a job that throws, a component record without its data, a number where
  // InScope expects text, and an archetype index that names a component. The first three surface
  // while components are read, the last while entities are created.
  const std::vector<Case> cases = {
      {"caught kind in pass 2", document(good + "," + record(pid(83), R"({"type": 6, "version": 1, "data": {}})"))},
      {"propagated kind in pass 2", document(good + "," + record(pid(83), R"({"type": 1, "version": 1})"))},
      {"wrong kind in InScope", document(good + "," + record(pid(83), inScope(R"({"kind": 5})")))},
      {"unregistered archetype in pass 1", document(good + "," + record(pid(83), "", 1))},
  };
  for (const Case& c : cases) {
    const std::int32_t count = w.store.Count();
    // The cases throw different types, so only the fact of a throw is checked here. The reader
    // gets a span over the bytes of the content, which has to outlive the run.
    EXPECT_ANY_THROW({
      JsonSaveReader reader(std::span(reinterpret_cast<const std::uint8_t*>(c.content.data()), c.content.size()));
      SavableEntityFactory factory(w.world, w.manager);
      SaveLoadContext context({w.world, w.manager, w.resolver, jobs}, factory, reader, std::nullopt, cellPartition);
      EntitySaveLoader::Run(context);
    }) << c.name;
    EXPECT_EQ(w.store.Count(), count) << c.name;
    // Besides the entity count, the ids must be free again; an id left behind would make the next
    // load report a duplicate.
    for (std::uint8_t n = 81; n <= 83; ++n) EXPECT_EQ(w.persistentIdCount(pid(n)), 0) << c.name;
    EXPECT_EQ(w.persistentIdCount(pid(80)), 1) << c.name;
    EXPECT_TRUE(existing.IsAlive());
    // The same save loads cleanly afterwards: nothing of the failed attempt collides with it.
    const std::string clean = document(good);
    const SaveLoadResult again = w.load(clean, cellPartition);
    EXPECT_TRUE(again.Diagnostics.empty()) << c.name;
    // Removes the entities of the successful load so that the next case starts from the same
    // world; otherwise pid(81) and pid(82) would be duplicates there.
    w.manager.DeleteEntities(again.Created, true);
  }
  // The rollback must not replace the cause: the caller still gets the job's own exception type
  // and text.
  EXPECT_EQ(messageOf<InvalidDataException>([&] {
              const std::string content = document(record(pid(83), R"({"type": 6, "version": 1, "data": {}})"));
              JsonSaveReader reader(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
              SavableEntityFactory factory(w.world, w.manager);
              SaveLoadContext context({w.world, w.manager, w.resolver, jobs}, factory, reader, std::nullopt,
                                      cellPartition);
              EntitySaveLoader::Run(context);
            }),
            "The saved value is damaged.");
}

// Keys may come in a different order, unknown keys are ignored and a version of 2 is accepted, but
// each of the four top-level keys must be present. A record needs its id, archetype and components
// as well.
TEST_F(ContentFormat, DocumentRulesOfTheReader) {
  const std::string zeroRecord = R"({"archetype": 0, "components": [], "id": ")" + std::string(32, '0') + R"("})";
  // The error is a short word for the kind of exception, or the full message where the text itself
  // is part of the check.
  struct Case {
    std::string content;
    std::string error;  // "" for a load that succeeds
  };
  // Numbers fail in two ways: -1, 300 and 3.0 are numbers that do not fit the expected integer and
  // give "format", while the string "3" has the wrong JSON kind. A repeated type name is refused,
  // but a null entry that no record uses is accepted.
  const std::vector<Case> cases = {
      {R"({"layer": 3, "version": 2, "types": [], "entities": []})", ""},
      {R"({"entities": [], "extra": {"a": [1]}, "types": [], "version": 1, "layer": 0})", ""},
      {R"({"layer": 3, "version": -1, "types": [], "entities": []})", "format"},
      {R"({"layer": 300, "version": 1, "types": [], "entities": []})", "format"},
      {R"({"layer": 3.0, "version": 1, "types": [], "entities": []})", "format"},
      {R"({"layer": "3", "version": 1, "types": [], "entities": []})", "kind"},
      {R"({"version": 1, "types": [], "entities": []})", "key"},
      {R"({"layer": 3, "version": 1, "entities": []})", "key"},
      {R"({"layer": 3, "version": 1, "types": []})", "key"},
      {R"([])", "kind"},
      {R"({"layer": 3, "version": 1, "types": ["a", "a"], "entities": []})",
       "Type dictionary contains the name 'a' more than once."},
      {R"({"layer": 3, "version": 1, "types": ["Furniture"], "entities": [{"archetype": 0, "components": []}]})",
       "key"},
      {R"({"layer": 3, "version": 1, "types": ["Furniture"], "entities": [{"id": "x", "components": []}]})", "key"},
      {R"({"layer": 3, "version": 1, "types": ["Furniture"], "entities": [{"id": "x", "archetype": 0}]})", "key"},
      {R"({"layer": 3, "version": 1, "types": ["Furniture"], "entities": [{"id": "x", "archetype": 99, "components": []}]})",
       "Save references archetype index 99, which is not registered."},
      {R"({"layer": 3, "version": 1, "types": [null], "entities": []})", ""},
  };
  for (const Case& c : cases) {
    PersistenceWorld fresh;
    std::string error;
    try {
      fresh.load(c.content, cellPartition);
    } catch (const FormatException&) {
      error = "format";
    } catch (const KeyNotFoundException&) {
      error = "key";
    } catch (const InvalidOperationException& e) {
      // InvalidOperationException covers both a JSON value of the wrong kind and the loader's own
      // rules. The start of the message tells them apart: wrong kinds become "kind", other
      // messages are compared in full.
      error = std::string(e.what()).starts_with("The requested operation requires") ? "kind" : e.what();
    }
    EXPECT_EQ(error, c.error) << c.content;
  }
  PersistenceWorld fresh;
  // Text that is not JSON at all fails with JsonException, before the rules of the document come
  // into play.
  EXPECT_THROW(fresh.load("{", cellPartition), Core::JsonException);
  const std::string upper = persistentIdText(pid(0xAB));
  std::string shouted = upper;
  // The cast to unsigned char is needed because toupper has undefined behaviour for negative
  // values other than EOF, and char may be signed.
  for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const SaveLoadResult result = fresh.load(
      R"({"layer": 3, "version": 1, "types": ["Furniture"], "entities": [{"id": ")" + shouted +
          R"(", "archetype": 0, "components": []}, {"id": "a0000000-0000-0000-0000-0000000000ab", "archetype": 0, "components": []}]})",
      cellPartition);
  ASSERT_EQ(result.Created.size(), 2u);
  EXPECT_EQ(result.Created[0].GetComponent<PersistentIdComponent>().Value, pid(0xAB));
  // An id with dashes is not accepted as an id, but neither is it an error: the entity is created
  // with an empty one. Upper-case hex digits, as in the first record, read the same as lower-case.
  EXPECT_TRUE(result.Created[1].GetComponent<PersistentIdComponent>().Value.isEmpty());
}

// The callback adds a component to the builder, so the character already has its player state when
// Create returns, along with the owner and scope given to the factory.
TEST_F(ContentFormat, TheFactoryCreatesReplicatedAndPlainEntities) {
  SavableEntityFactory factory(w.world, w.manager, PlayerId(5), [](Api::ECS::Worlds::EntityBuilder& builder) {
    PlayerSaveStateComponent state;
    state.Value16(5);
    builder.Add(state);
  });
  const Ecs::Entity character = factory.Create(w.game.MainCharacter, pid(95), cell);
  EXPECT_EQ(character.GetComponent<PersistentIdComponent>().Value, pid(95));
  EXPECT_EQ(character.GetComponent<MetadataComponent>().Owner, PlayerId(5));
  EXPECT_EQ(character.GetComponent<PlayerSaveStateComponent>().Value16(), 5);
  EXPECT_EQ(character.GetComponent<InScopeComponent>().Scope, cell);
  // ItemValues has no MetadataComponent, so there is nowhere to keep an owner, but the entity
  // still gets its persistent id.
  const Ecs::Entity values = factory.Create(w.game.ItemValues, pid(96), std::nullopt);
  EXPECT_EQ(values.GetComponent<PersistentIdComponent>().Value, pid(96));
  EXPECT_FALSE(values.HasComponent<MetadataComponent>());
  // Nothing is registered under 250, and the factory refuses it instead of returning an empty
  // entity.
  EXPECT_THROW(factory.Create(ArchetypeId(250), pid(97), std::nullopt), ArgumentException);
}

// The order of the jobs is the order of components in a record, so moving a job changes the
// written documents. SaveLayerComponent and InScope must stay the last two, as the index list in
// TypeIndicesFollowFirstUse also expects.
TEST_F(ContentFormat, JobRegistryOrderAndNames) {
  const auto& jobs = w.jobs.Jobs();
  // An assertion that ends the test, because size() - 2 below would wrap round to a huge index if
  // there were fewer than two jobs.
  ASSERT_GE(jobs.size(), 3u);
  EXPECT_EQ(jobs[0]->SaveName(), "EquipmentComponent");
  EXPECT_EQ(jobs[jobs.size() - 2]->SaveName(), "SaveLayerComponent");
  EXPECT_EQ(jobs.back()->SaveName(), "InScope");
  EXPECT_EQ(w.jobs.Find("InScope"), jobs.back());
  // Save names are matched with regard to case; an unknown one gives a null pointer, not an
  // exception.
  EXPECT_EQ(w.jobs.Find("inscope"), nullptr);
  EXPECT_EQ(messageOf<InvalidOperationException>([&] { w.jobs.RegisterJob(std::make_unique<InScopeSavableComponentJob>(w.manager)); }),
            "Save name 'InScope' is already registered.");
  EXPECT_EQ(w.jobs.Jobs().size(), jobs.size());
}

// The component registry itself accepts the mod component. The refusal comes when the job registry
// is built from it, so the error appears at start-up and not at the first save, and the message
// names the component.
TEST_F(ContentFormat, AModComponentInTheSavableRegistryIsRefusedAtStartUp) {
  struct WithMod final : IComponentRegistration<SavableComponentRegistry> {
    void Register(SavableComponentRegistry& r) override { r.RegisterModComponentImpl({}, "Mods.Lantern.GlowComponent"); }
  } mod;
  SavableComponentRegistry savable({&w.gameSavable, &mod});
  DefaultSavableComponentJobRegistration defaults;
  EXPECT_EQ(messageOf<NotSupportedException>([&] { SavableComponentJobRegistry jobs(savable, {&defaults}); }),
            "AcceptModComponent is not supported here: mod components are not savable yet. Offending component: "
            "Mods.Lantern.GlowComponent.");
}

}  // namespace
}  // namespace Halyard::Relay::Persistence::Testing
