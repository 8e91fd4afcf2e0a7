// The server's write and load contexts: what the "InScope" job needs beyond a component's own
// value (the partition being written, entity references, the server scope given to a load).
// The content writer's SaveWriteContext and the loader's SaveLoadContext implement them.
#pragma once

#include <optional>
#include <string_view>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/persistence/save_partition.hpp"
#include "server/replication/sync/savable_component_job.hpp"

namespace Halyard::Relay::Persistence {

class IServerSaveWriteContext : public ISaveWriteContext {
 public:
  virtual const SavePartition& Partition() const noexcept = 0;
  virtual const ISavePartitionResolver& Resolver() const noexcept = 0;
  // Writes one entity reference: the target's persistent id as 32 lower-case hex digits, or 32
  // zeros for no target, a dead one, one without a persistent id (DroppedNonPersistedReference) or
  // one whose partition is not visible from the one being written (DroppedCrossLayerReference).
  virtual void WriteEntityRef(Core::JsonWriter& writer, std::optional<Ecs::Entity> target) = 0;
  // What WriteEntityRef would write, as the id (all zero for 32 zeros), with the same diagnostics:
  // for values copied now and written later.
  virtual PersistentId ResolveEntityRef(std::optional<Ecs::Entity> target) = 0;
};

class IServerSaveLoadContext : public ISaveLoadContext {
 public:
  // Where "InScope" values of kind "server" put their entity; none when the load was given none.
  virtual std::optional<Ecs::Entity> ServerScope() const noexcept = 0;
  // Reads one entity reference at `value`: an entity of this load, else the one live entity of the
  // world with that id whose partition is visible; none (reported as UnresolvedEntityReference)
  // when neither; none without a report for 32 zeros, null or text that is no persistent id.
  virtual std::optional<Ecs::Entity> ReadEntityRef(const Core::JsonElement& value) = 0;
  virtual void Report(SaveDiagnostic diagnostic) = 0;
};

// Exactly 32 hexadecimal digits (either case); none for any other text.
std::optional<PersistentId> tryParsePersistentId(std::string_view text) noexcept;
// 32 lower-case hexadecimal digits.
std::string persistentIdText(const PersistentId& id);
// The same digits into `out`, without allocating.
void persistentIdDigits(const PersistentId& id, char (&out)[32]) noexcept;

}  // namespace Halyard::Relay::Persistence
