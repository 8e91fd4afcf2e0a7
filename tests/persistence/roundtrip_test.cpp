// A small game world (world, area, cell and player scopes, every game archetype, scope links) saved
// per partition and loaded into an empty second store writes back the same documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "server/game/components_i.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/persistence/save_archive.hpp"
#include "server/persistence/save_metadata.hpp"
#include "tests/persistence/persistence_world.hpp"

namespace Halyard::Relay::Persistence::Testing {
namespace {

using namespace Common::Corvale::ECS::Components;
using Common::Corvale::ECS::Values::InventoryEntry;
using Common::Corvale::ECS::Values::NetworkFormId;
using Common::Corvale::FormId;
using Quenby::Native::Container::NativeList;

// What the writer makes of the parsed tree: a document equals this only when every part of it,
// values written elsewhere and put in place included, has the indentation of where it stands.
void rewrite(const Core::JsonElement& e, Core::JsonWriter& w) {
  switch (e.kind()) {
    case Core::JsonValueKind::Object:
      w.writeStartObject();
      for (const Core::JsonElement member : e.members()) {
        w.writePropertyName(member.name());
        rewrite(member, w);
      }
      w.writeEndObject();
      break;
    case Core::JsonValueKind::Array:
      w.writeStartArray();
      for (const Core::JsonElement item : e.elements()) rewrite(item, w);
      w.writeEndArray();
      break;
    case Core::JsonValueKind::String: w.writeStringValue(e.getString()); break;
    case Core::JsonValueKind::Number: w.writeRawValue(e.getRawNumber()); break;
    case Core::JsonValueKind::True: w.writeBooleanValue(true); break;
    case Core::JsonValueKind::False: w.writeBooleanValue(false); break;
    case Core::JsonValueKind::Null: w.writeNullValue(); break;
  }
}

std::string canonical(std::string_view text) {
  const auto doc = Core::JsonDocument::parse(text);
  Core::JsonWriter w(Core::JsonWriterOptions{true, Core::JsonEscaping::Default});
  rewrite(doc.root(), w);
  return w.take();
}

void giveItems(const Ecs::Entity& e, std::initializer_list<InventoryEntry> entries) {
  NativeList<InventoryEntry> items(0, Quenby::Native::LowLevel::AllocatorKind::Cpp);
  for (const InventoryEntry& entry : entries) items.Add(entry);
  if (e.HasComponent<ContainerItemsComponent>()) e.GetComponent<ContainerItemsComponent>().SetItems(items);
  if (e.HasComponent<EquipmentComponent>()) e.GetComponent<EquipmentComponent>().SetItems(items);
  items.Dispose();
}

struct Partitioned {
  std::vector<SavePartition> order;
  std::map<std::string, std::vector<EntityToSave>> lists;  // by partition text
  std::map<std::string, SavePartition> partitions;
};

// Every persisted entity with a save layer, grouped by partition in creation order.
Partitioned select(PersistenceWorld& w, const std::vector<Ecs::Entity>& entities,
                   std::vector<SaveDiagnostic>& diagnostics) {
  Partitioned out;
  SaveDiagnosticCollector collector;
  for (const Ecs::Entity& e : entities) {
    if (!e.HasComponent<PersistentIdComponent>() || !e.HasComponent<SaveLayerComponent>()) continue;
    const auto partition = w.resolver.Resolve(e, &collector);
    if (!partition) continue;
    ArchetypeId archetype;
    if (!w.world.TryGetArchetypeOf(e.Id, archetype)) continue;
    const std::string key = partition->ToString();
    if (!out.lists.contains(key)) {
      out.order.push_back(*partition);
      out.partitions[key] = *partition;
    }
    out.lists[key].push_back({e, archetype});
  }
  diagnostics = collector.Take();
  return out;
}

// Saves name archetypes (the records' "archetype" indexes the document's type names), never by
// store id: a world that numbers its archetypes otherwise loads the same entities.
void saveAndLoadBack(CoreArchetypeOrder writtenWith) {
  PersistenceWorld w(writtenWith);
  std::vector<Ecs::Entity> all;
  std::uint8_t next = 1;
  const Ecs::Entity global = w.worldScope(pid(next++));
  const Ecs::Entity area = w.areaScope("Vale of Ash", pid(next++));
  const Ecs::Entity cell = w.cellScope(area, "3,-2", pid(next++));
  const Ecs::Entity player = w.playerScope(7, pid(next++));
  all = {global, area, cell, player};
  const ServerCorvaleArchetypeRegistration& g = w.game;
  for (const ArchetypeId archetype : {g.Furniture, g.Container, g.Flora, g.DroppedItem, g.Npc, g.Summon, g.AlchemyForm,
                                      g.SpellForm, g.EnchantedItemForm}) {
    all.push_back(w.entity(archetype, cell, pid(next++)));
  }
  for (const ArchetypeId archetype : {g.Spawner, g.LeveledListTemplate, g.ContainerTemplate, g.ItemValues, g.NpcTemplate}) {
    all.push_back(w.entity(archetype, std::nullopt, pid(next++)));
  }
  // The player's character stands in the cell: saved with the player, its scope as "server".
  const Ecs::Entity character = w.entity(g.MainCharacter, cell, pid(next++));
  character.GetComponent<PlayerSaveStateComponent>().Value16(7);
  all.push_back(character);
  // The layout case: two Global furniture of one archetype, only the second in a scope (the
  // world's), so their records carry different component sets.
  const Ecs::Entity loose = w.entity(g.Furniture, std::nullopt, pid(next++));
  loose.GetComponent<SaveLayerComponent>().Layer = SaveLayer::Global;
  all.push_back(loose);
  const Ecs::Entity scoped = w.entity(g.Furniture, global, pid(next++));
  scoped.GetComponent<SaveLayerComponent>().Layer = SaveLayer::Global;
  all.push_back(scoped);

  // Realistic values.
  for (const Ecs::Entity& e : all) {
    if (e.HasComponent<TransformComponent>()) {
      auto& t = e.GetComponent<TransformComponent>();
      t.Position(Vector3{1024.5f + e.Id, -2048.25f, 12.75f});
      t.Rotation(33.5f);
    }
    if (e.HasComponent<RefIdComponent>()) e.GetComponent<RefIdComponent>().RefId(0x000A0000u + e.Id);
    if (e.HasComponent<VitalsComponent>()) e.GetComponent<VitalsComponent>().Hp(87.5f);
    if (e.HasComponent<StackCountComponent>()) e.GetComponent<StackCountComponent>().Count(3);
    if (e.HasComponent<FloraComponent>()) e.GetComponent<FloraComponent>().IsHarvested(true);
    if (e.HasComponent<LevelComponent>()) e.GetComponent<LevelComponent>().Level(12);
  }

  std::vector<SaveDiagnostic> selectionDiagnostics;
  const Partitioned saved = select(w, all, selectionDiagnostics);
  EXPECT_TRUE(selectionDiagnostics.empty());
  ASSERT_EQ(saved.order.size(), 4u);  // Global, Area, Cell, Player
  std::map<std::string, Bytes> archives;
  std::map<std::string, std::string> documents;
  for (const SavePartition& partition : saved.order) {
    std::vector<SaveDiagnostic> diagnostics;
    const std::string key = partition.ToString();
    documents[key] = w.write(saved.lists.at(key), partition, &diagnostics);
    EXPECT_TRUE(diagnostics.empty()) << key;
    SaveMetadata metadata;
    metadata.Format = SaveFormatId::Json;
    metadata.Layer = partition.Layer;
    metadata.EntityCount = static_cast<std::int32_t>(saved.lists.at(key).size());
    archives[key] = SaveArchive::Pack(SaveMetadata::ToJson(metadata),
                                      Bytes(documents[key].begin(), documents[key].end()), CompressionLevel::Fastest);
  }
  EXPECT_NE(documents["Player 7"].find("\"server\""), std::string::npos);

  // Load into an empty store: the world first, then the area, the cell (whose scope components the
  // relay sets when it makes the scope, as it does for a loaded one) and the player.
  PersistenceWorld second;
  std::map<std::string, SaveLoadResult> loaded;
  std::optional<Ecs::Entity> serverScope;
  for (const SavePartition& partition : saved.order) {
    const std::string key = partition.ToString();
    const SaveArchiveEntries entries = SaveArchive::Read(archives[key]);
    const SaveMetadata metadata = SaveMetadata::FromJson(entries.Metadata);
    EXPECT_EQ(metadata.EntityCount, static_cast<std::int32_t>(saved.lists.at(key).size()));
    // As the player provider does: the player's entities get their owner and save state.
    SavableEntityFactory factory(
        second.world, second.manager,
        partition.IsPlayer() ? std::optional<PlayerId>(partition.Player) : std::nullopt,
        partition.IsPlayer() ? SavableEntityFactory::Configure([&](Api::ECS::Worlds::EntityBuilder& builder) {
          PlayerSaveStateComponent state;
          state.Value16(partition.Player.value());
          builder.Add(state);
        })
                             : nullptr);
    loaded[key] = second.load(asText(entries.Content), partition, serverScope, &factory);
    EXPECT_TRUE(loaded[key].Diagnostics.empty()) << key;
    for (const Ecs::Entity& e : loaded[key].Created) {
      if (e.HasComponent<AreaScopeComponent>()) e.GetComponent<AreaScopeComponent>() = area.GetComponent<AreaScopeComponent>();
      if (e.HasComponent<CellScopeComponent>()) {
        e.GetComponent<CellScopeComponent>() = cell.GetComponent<CellScopeComponent>();
        serverScope = e;  // the player's entities that stood in a scope go to the one given
      }
    }
  }

  // The same documents come out of the second store, record for record and byte for byte.
  std::vector<Ecs::Entity> secondAll;
  for (const SavePartition& partition : saved.order) {
    for (const Ecs::Entity& e : loaded[partition.ToString()].Created) secondAll.push_back(e);
  }
  std::vector<SaveDiagnostic> ignored;
  const Partitioned again = select(second, secondAll, ignored);
  ASSERT_EQ(again.order, saved.order);
  for (const SavePartition& partition : saved.order) {
    const std::string key = partition.ToString();
    EXPECT_EQ(second.write(again.lists.at(key), partition), documents[key]) << key;
  }
  // The links: the scoped furniture sits in the loaded cell scope, the loose one in none, and the
  // character in the scope the player load was given.
  auto byId = [&](const PersistentId& id) {
    for (const Ecs::Entity& e : secondAll) {
      if (e.GetComponent<PersistentIdComponent>().Value == id) return e;
    }
    return Ecs::Entity();
  };
  EXPECT_EQ(byId(pid(3)), *serverScope);
  EXPECT_EQ(byId(scoped.GetComponent<PersistentIdComponent>().Value).GetComponent<InScopeComponent>().Scope, byId(pid(1)));
  EXPECT_FALSE(byId(loose.GetComponent<PersistentIdComponent>().Value).HasComponent<InScopeComponent>());
  EXPECT_EQ(byId(character.GetComponent<PersistentIdComponent>().Value).GetComponent<InScopeComponent>().Scope,
            *serverScope);
  EXPECT_EQ(byId(character.GetComponent<PersistentIdComponent>().Value).GetComponent<MetadataComponent>().Owner,
            PlayerId(7));
  EXPECT_EQ(byId(pid(5)).GetComponent<InScopeComponent>().Scope, *serverScope);  // the first cell furniture

  // Every entity comes back as the archetype of its name in the loading store, and a networked one
  // carries that store's id in its metadata (what clients are sent).
  for (const Ecs::Entity& copy : secondAll) {
    const auto same = std::find_if(all.begin(), all.end(), [&](const Ecs::Entity& e) {
      return e.GetComponent<PersistentIdComponent>().Value == copy.GetComponent<PersistentIdComponent>().Value;
    });
    ASSERT_NE(same, all.end());
    ArchetypeId written, read;
    std::string name, nameRead;
    ASSERT_TRUE(w.world.TryGetArchetypeOf(same->Id, written));
    ASSERT_TRUE(second.world.TryGetArchetypeOf(copy.Id, read));
    ASSERT_TRUE(w.world.TryGetArchetypeName(written, name));
    ASSERT_TRUE(second.world.TryGetArchetypeName(read, nameRead));
    EXPECT_EQ(nameRead, name);
    if (copy.HasComponent<MetadataComponent>()) {
      EXPECT_EQ(copy.GetComponent<MetadataComponent>().EntityArchetype, read) << name;
    }
  }
}

TEST(RoundTrip, AGameWorldSavedPerPartitionLoadsBackTheSame) { saveAndLoadBack(CoreArchetypeOrder::Server); }

// Servers before this one numbered the core archetypes World 0, Area 1, Player 2, Cell 3.
TEST(RoundTrip, ASaveOfAWorldThatNumberedTheScopeArchetypesOtherwiseLoadsIntoTheServersNumbering) {
  {
    PersistenceWorld earlier(CoreArchetypeOrder::Earlier);
    ASSERT_EQ(earlier.worldArchetype.Id().Value, 0);
    ASSERT_EQ(earlier.cellArchetype.Id().Value, 3);
  }
  saveAndLoadBack(CoreArchetypeOrder::Earlier);
}

// The loop thread copies; the document is made later, elsewhere, from the copy alone.
TEST(RoundTrip, ACopyTakenOnTheLoopThreadEncodesAsTheEntitiesWereThen) {
  PersistenceWorld w;
  const Ecs::Entity area = w.areaScope("Vale of Ash", pid(1));
  const Ecs::Entity cell = w.cellScope(area, "3,-2", pid(2));
  const SavePartition partition = SavePartition::ForCell(cell.GetComponent<CellScopeComponent>().Cell());
  const Ecs::Entity chest = w.entity(w.game.Container, cell, pid(3));
  const Ecs::Entity npc = w.entity(w.game.Npc, cell, pid(4));
  const Ecs::Entity chair = w.entity(w.game.Furniture, cell, pid(5));
  giveItems(chest, {InventoryEntry(NetworkFormId(FormId(0x0001F4A2u)), 3, 0), InventoryEntry(NetworkFormId(FormId(0x00022C1Eu)), 1, 0)});
  giveItems(npc, {InventoryEntry(NetworkFormId(FormId(0x00012EB7u)), 1, 1)});
  chair.GetComponent<TransformComponent>().Position(Vector3{10.5f, -3.25f, 0.125f});
  npc.GetComponent<VitalsComponent>().Hp(42.5f);
  const std::vector<EntityToSave> list = w.toSave({cell, chest, npc, chair});

  const std::string then = w.write(list, partition);
  EXPECT_EQ(then, canonical(then));
  EXPECT_NE(then.find("\"Count\": 3"), std::string::npos);

  const SaveCapture capture = EntitySaveWriter(w.jobs, w.world, w.resolver).Capture(list, partition);
  EXPECT_EQ(capture.Written(), 4);
  EXPECT_TRUE(capture.Diagnostics().empty());
  // Everything changes before the copy is encoded; the chest's list moves to a new block.
  chair.GetComponent<TransformComponent>().Position(Vector3{-99.0f, 7.0f, 1.0f});
  npc.GetComponent<VitalsComponent>().Hp(1.0f);
  giveItems(chest, {InventoryEntry(NetworkFormId(FormId(0x00000F00u)), 9, 0), InventoryEntry(NetworkFormId(FormId(0x00000F01u)), 9, 0),
                    InventoryEntry(NetworkFormId(FormId(0x00000F02u)), 9, 0)});
  w.manager.MoveToScope(chair, std::nullopt);
  const std::string now = w.write(w.toSave({cell, chest, npc, chair}), partition);
  ASSERT_NE(now, then);

  std::string encoded;
  std::thread([&] {
    JsonSaveWriter writer;
    capture.Encode(writer.Writer());
    encoded = std::string(writer.Written());
  }).join();
  EXPECT_EQ(encoded, then);
  Core::JsonWriter compact;
  EXPECT_THROW(capture.Encode(compact), InvalidOperationException);

  // References are resolved, and reported, when the copy is taken.
  const Ecs::Entity otherCell = w.cellScope(area, "4,-2", pid(6));
  const SavePartition other = SavePartition::ForCell(otherCell.GetComponent<CellScopeComponent>().Cell());
  const SaveCapture dropped = EntitySaveWriter(w.jobs, w.world, w.resolver).Capture(w.toSave({npc}), other);
  const std::vector<SaveDiagnostic> expected = {
      {SaveDiagnosticPhase::Write, SaveDiagnosticCode::DroppedCrossLayerReference, pid(2), cell.Id, {}}};
  EXPECT_EQ(dropped.Diagnostics(), expected);
  std::vector<SaveDiagnostic> written;
  w.write(w.toSave({npc}), other, &written);
  EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace Halyard::Relay::Persistence::Testing
