// Loading "content.json" into the live store in two passes over one parsed document: the first
// creates every entity with its saved persistent id, the second reads every component record into
// them, so references within one save always resolve. Runs on the store's owner thread.
//
// A load that fails (any error of either pass) deletes every entity it created before the error
// goes on: the store's entity count and persistent-id index are as they were before the load.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/persistence/entity_save_writer.hpp"
#include "server/persistence/save_format.hpp"

namespace Halyard::Relay::Persistence {

struct RestoredComponent {
  Ecs::Entity Entity;
  Ecs::TypeId Component = nullptr;  // the job's component type
};

struct SaveLoadResult {
  std::vector<Ecs::Entity> Created;  // creation (record) order
  std::vector<RestoredComponent> Restored;  // reading order
  std::vector<SaveDiagnostic> Diagnostics;
};

class SaveLoadContext;

struct SaveReaderHelpers {
  // Reads "layer" (0-255), "version" (0-65535) and "types" of the root object, which must be the
  // reader's top frame.
  static SaveTypeDictionary ReadHeader(ISaveDecoder& reader);
  // Calls back once per record of "entities" with its index, its id (all zero when "id" is no
  // persistent id) and the record's object as the reader's top frame.
  static void ReadRecords(ISaveDecoder& reader,
                          const std::function<void(std::int32_t index, const PersistentId& id)>& callback);
  // Checks that the current record has "archetype" and "components".
  static void SkipRecordBody(ISaveDecoder& reader);
};

// One load's state, shared by both passes.
class SaveLoadContext final : public IServerSaveLoadContext {
 public:
  struct Services {
    Api::ECS::Worlds::Store& World;
    NetworkedEntityManager& Entities;  // deletes what a failed load created
    const ISavePartitionResolver& Resolver;
    const SavableComponentJobRegistry& Jobs;
  };

  SaveLoadContext(const Services& services, ISavableEntityFactory& factory, ISaveDecoder& reader,
                  std::optional<Ecs::Entity> serverScope, SavePartition partition);

  // IServerSaveLoadContext
  std::uint16_t ComponentVersion() const noexcept override { return componentVersion_; }
  std::optional<Ecs::Entity> ServerScope() const noexcept override { return serverScope_; }
  std::optional<Ecs::Entity> ReadEntityRef(const Core::JsonElement& value) override;
  void Report(SaveDiagnostic diagnostic) override { diagnostics_.Report(std::move(diagnostic)); }

  // Whether an entity of this load or of the world carries `id`.
  bool IsLive(const PersistentId& id) const;
  // The one live world entity with `id` whose partition is visible from this load's; none else.
  std::optional<Ecs::Entity> ResolveFromWorld(const PersistentId& id) const;

  Api::ECS::Worlds::Store& World() const noexcept { return *services_.World; }
  NetworkedEntityManager& Entities() const noexcept { return *services_.Entities; }
  const SavableComponentJobRegistry& Jobs() const noexcept { return *services_.Jobs; }
  ISavableEntityFactory& Factory() const noexcept { return *factory_; }
  ISaveDecoder& Reader() const noexcept { return *reader_; }
  const SavePartition& Partition() const noexcept { return partition_; }

  std::unordered_map<PersistentId, Ecs::Entity> EntityMap;
  // By record index, what the first pass made of each record (a null entity for a skipped one), so
  // the second pass finds its entity without reading the id again.
  std::vector<Ecs::Entity> RecordEntities;
  std::vector<PersistentId> RecordIds;
  // By record index, the record's "components" as the first pass found it (both passes read one
  // immutable document, so the second need not look the member up again).
  std::vector<Core::JsonElement> RecordComponents;
  std::vector<Ecs::Entity> Created;
  std::vector<RestoredComponent> Restored;
  std::unordered_set<std::int32_t> Skipped;
  void SetComponentVersion(std::uint16_t version) noexcept { componentVersion_ = version; }
  SaveDiagnosticCollector& Diagnostics() noexcept { return diagnostics_; }

 private:
  struct Held {
    Api::ECS::Worlds::Store* World;
    NetworkedEntityManager* Entities;
    const ISavePartitionResolver* Resolver;
    const SavableComponentJobRegistry* Jobs;
  } services_;
  ISavableEntityFactory* factory_;
  ISaveDecoder* reader_;
  std::optional<Ecs::Entity> serverScope_;
  SavePartition partition_;
  SaveDiagnosticCollector diagnostics_;
  std::uint16_t componentVersion_ = 0;
};

struct CreateEntitiesLoadStep {
  // Invalid operation "Save references archetype index <n>, which is not registered." for an
  // index outside the table or naming no registered archetype.
  static void Execute(SaveLoadContext& context);
};

struct FillComponentsLoadStep {
  static void Execute(SaveLoadContext& context);
  static void ReadComponent(ISaveDecoder& reader, const SaveTypeDictionary& types, SaveLoadContext& context,
                            const PersistentId& id, const Ecs::Entity& entity);

 private:
  // The record's "data" (current) into `entity` through `job`; none: UnknownComponentType.
  static void readComponentWith(const ISavableComponentJob* job, const SaveTypeDictionary& types, std::int32_t type,
                                std::uint16_t version, const Core::JsonElement& data, SaveLoadContext& context,
                                const PersistentId& id, const Ecs::Entity& entity);
};

struct EntitySaveLoader {
  // Both steps, each after the reader is reset to the document's root. On any error every entity
  // the load created is deleted (silently, through the entity manager's command buffer), then the
  // error goes on.
  static SaveLoadResult Run(SaveLoadContext& context);
};

}  // namespace Halyard::Relay::Persistence
