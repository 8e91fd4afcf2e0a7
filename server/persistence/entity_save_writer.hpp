// "content.json": {"layer", "version": 1, "types": [names], "entities": [records]}; each record
// {"id": 32 hex digits, "archetype": type index, "components": [{"type", "version", "data"}]}.
// EntitySaveWriter writes it from the entities of one partition on the store's owner thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/persistence/save_contexts.hpp"
#include "server/persistence/savable_jobs.hpp"

namespace Halyard::Relay::Persistence {

// The document's type table: every archetype name and component save name the records use.
class SaveTypeDictionary {
 public:
  // The existing index of a known name, else the name appended.
  std::int32_t AddName(std::string_view name);
  // Names in order, each at the next index; invalid operation
  // "Type dictionary contains the name '<name>' more than once." for a repeated name.
  static SaveTypeDictionary FromNames(std::vector<std::string> names);

  const std::vector<std::string>& Names() const noexcept { return names_; }
  // The name at `index`, or null outside the table.
  const std::string* NameAt(std::int64_t index) const noexcept;

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::int32_t> index_;
};

// The write context of one document: its diagnostics, the partition being written and its resolver.
class SaveWriteContext final : public IServerSaveWriteContext {
 public:
  SaveWriteContext(ISaveDiagnosticCollector& diagnostics, const ISavePartitionResolver& resolver,
                   SavePartition partition)
      : diagnostics_(&diagnostics), resolver_(&resolver), partition_(std::move(partition)) {}

  const SavePartition& Partition() const noexcept override { return partition_; }
  const ISavePartitionResolver& Resolver() const noexcept override { return *resolver_; }
  void WriteEntityRef(Core::JsonWriter& writer, std::optional<Ecs::Entity> target) override;

 private:
  ISaveDiagnosticCollector* diagnostics_;
  const ISavePartitionResolver* resolver_;
  SavePartition partition_;
};

struct SaveWriteResult {
  std::vector<SaveDiagnostic> Diagnostics;
  std::int32_t Written = 0;  // records written: the metadata's EntityCount
};

class EntitySaveWriter {
 public:
  // The saved shape of one set of entities: its archetype's name and the jobs of the components
  // they carry, in job order, with the type index of each.
  struct ArchetypeLayout {
    std::int32_t ArchetypeIndex = 0;
    std::vector<const ISavableComponentJob*> Entries;
    std::vector<std::int32_t> EntryIndices;
  };

  EntitySaveWriter(const SavableComponentJobRegistry& jobs, const Api::ECS::Worlds::Store& world,
                   const ISavePartitionResolver& resolver)
      : jobs_(&jobs), world_(&world), resolver_(&resolver) {}

  // Writes one document into `writer` (positioned at the start of a document). Entities of
  // unnamed archetypes are left out (UnnamedArchetype); an entity without a persistent id stops
  // the write (invalid operation), as does a job that breaks the JSON or writes a non-finite number.
  //
  // Layouts are made per distinct set of carried jobs within an archetype (an entity moved into a
  // scope carries "InScope", its neighbour outside one does not), so no entity loses a component
  // to another's shape. Type indices follow first use in entity order; when all entities of an
  // archetype carry the same components this is one layout per archetype.
  SaveWriteResult Write(std::span<const EntityToSave> entities, Core::JsonWriter& writer,
                        const SavePartition& partition) const;

 private:
  const SavableComponentJobRegistry* jobs_;
  const Api::ECS::Worlds::Store* world_;
  const ISavePartitionResolver* resolver_;
};

}  // namespace Halyard::Relay::Persistence
