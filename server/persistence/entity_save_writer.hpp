// "content.json": {"layer", "version": 1, "types": [names], "entities": [records]}; each record
// {"id": 32 hex digits, "archetype": type index, "components": [{"type", "version", "data"}]}.
// EntitySaveWriter writes it from the entities of one partition. Everything that reads the store
// (selection, layouts, ids, reference resolution, copying the values) runs on the store's owner
// thread in Capture; the JSON text is made from the copy by SaveCapture::Encode on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
  PersistentId ResolveEntityRef(std::optional<Ecs::Entity> target) override;

 private:
  // What one target resolved to: most references of a save (every entity's scope link) name a few
  // targets, so each is resolved once per save; the diagnostics are still reported per reference.
  struct ResolvedRef {
    std::optional<PersistentId> Id;
    bool Visible = false;
  };

  ISaveDiagnosticCollector* diagnostics_;
  const ISavePartitionResolver* resolver_;
  SavePartition partition_;
  std::unordered_map<std::uint64_t, ResolvedRef> resolvedRefs_;
};

struct SaveWriteResult {
  std::vector<SaveDiagnostic> Diagnostics;
  std::int32_t Written = 0;  // records written: the metadata's EntityCount
};

// One document's worth of entities copied on the store's owner thread: the type table, each
// record's id and component layout, every component value (or, for a job with no copy of its own,
// the text it wrote) and the write's diagnostics. It owns its copies, so the entities may change or
// go afterwards. Encode touches no entity and may run on any thread, any number of times.
class SaveCapture {
 public:
  SaveCapture();
  SaveCapture(SaveCapture&&) noexcept;
  SaveCapture& operator=(SaveCapture&&) noexcept;
  ~SaveCapture();

  // Writes the document into `writer` (at the start of a document, with the indentation and
  // escaping given to Capture; invalid operation otherwise): the very bytes EntitySaveWriter::Write
  // writes for the same entities. A non-finite number in a copied value fails here (argument error).
  void Encode(Core::JsonWriter& writer) const;
  // The same document handed on in pieces: whenever the writer holds `pieceBytes` or more after a
  // record, its text goes to `piece` and the writer's buffer is emptied; the rest goes at the end. The
  // pieces in order are the bytes Encode writes, and no more than a piece of them is held at once.
  void Encode(Core::JsonWriter& writer, std::size_t pieceBytes,
              const std::function<void(std::string_view)>& piece) const;

  const std::vector<SaveDiagnostic>& Diagnostics() const noexcept { return diagnostics_; }
  std::int32_t Written() const noexcept { return static_cast<std::int32_t>(records_.size()); }
  SaveWriteResult Result() const { return {diagnostics_, Written()}; }

 private:
  friend class EntitySaveWriter;
  struct Entry {
    std::int32_t TypeIndex = 0;
    std::uint16_t Version = 0;
    std::uint32_t Column = 0;  // the job's index in the registry
  };
  struct Layout {
    std::int32_t ArchetypeIndex = 0;
    std::vector<Entry> Entries;
  };
  struct Record {
    PersistentId Id;
    std::uint32_t Layout = 0;
  };

  SaveLayer layer_ = SaveLayer::Global;
  Core::JsonWriterOptions options_;
  std::vector<std::string> types_;
  std::vector<Layout> layouts_;
  std::vector<Record> records_;
  std::vector<std::unique_ptr<ISavedValues>> columns_;  // by job index; null where no record uses it
  std::vector<SaveDiagnostic> diagnostics_;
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
  //
  // Capture and then Encode into `writer`; errors are those of both.
  SaveWriteResult Write(std::span<const EntityToSave> entities, Core::JsonWriter& writer,
                        const SavePartition& partition) const;

  // The loop thread's share of Write: selection, layouts, ids, references and a copy of each
  // component value, with the diagnostics and errors Write gives for them (except a non-finite
  // number, which Encode finds). `options` are those of the writer Encode will be given.
  SaveCapture Capture(std::span<const EntityToSave> entities, const SavePartition& partition,
                      const Core::JsonWriterOptions& options = {true, Core::JsonEscaping::Default}) const;

  // Capture over several calls, for a partition too large to copy in one step of the loop: Add
  // takes the entities in the order Capture would, a slice at a time, and Finish gives the capture
  // Capture makes of them all (its bytes and its diagnostics in their order). An entity needs to be
  // alive only until its slice is added; the writer must outlive this. `expected` (the entities
  // all the slices will hold, about) sizes each column once, at the first slice that uses it, so
  // that no later slice copies a grown column.
  class SlicedCapture {
   public:
    SlicedCapture(const EntitySaveWriter& writer, const SavePartition& partition,
                  const Core::JsonWriterOptions& options = {true, Core::JsonEscaping::Default},
                  std::size_t expected = 0);
    ~SlicedCapture();
    SlicedCapture(const SlicedCapture&) = delete;
    SlicedCapture& operator=(const SlicedCapture&) = delete;
    void Add(std::span<const EntityToSave> entities);
    SaveCapture Finish();

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

 private:
  const SavableComponentJobRegistry* jobs_;
  const Api::ECS::Worlds::Store* world_;
  const ISavePartitionResolver* resolver_;
};

}  // namespace Halyard::Relay::Persistence
