// The jobs of snapshots and deltas: the job registry calls them by component id, and they call the
// component's generated wire members (through its descriptor) at fixed points. Included where the jobs are
// instantiated (type_ops_of.hpp), not by users of the job registry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/core/logging/log_value.hpp"
#include "server/core/logging/logger.hpp"
#include "server/replication/sync/component_descriptor.hpp"
#include "server/replication/sync/delta_apply_context.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/replication/sync/snapshot_apply_filter.hpp"
#include "server/store/ecs/entity_extensions.hpp"
#include "server/store/ecs/query.hpp"

namespace Halyard::Relay {

class IDeltaReadJob {
 public:
  virtual ~IDeltaReadJob() = default;
  // Reads at most `maxEntries` entries, applying those it may, and counts them in `entries`; false
  // when entries are left, the reader at the next one.
  virtual bool Execute(Core::ByteReader& reader, std::size_t maxEntries, std::size_t& entries) = 0;
  // Every entry.
  void Execute(Core::ByteReader& reader) {
    std::size_t entries = 0;
    Execute(reader, std::numeric_limits<std::size_t>::max(), entries);
  }
};

class ISnapshotReadJob {
 public:
  virtual ~ISnapshotReadJob() = default;
  virtual void Execute(Core::ByteReader& reader) = 0;
};

class ISnapshotWriteJob {
 public:
  virtual ~ISnapshotWriteJob() = default;
  virtual void Execute(Ecs::EntityStore& store, const std::shared_ptr<Ecs::QueryFilter>& filter,
                       const std::optional<Ecs::Entity>& first, Core::ByteWriter& writer) = 0;
};

struct JobDependencies {
  NetworkedEntityManager* entityManager = nullptr;
  const IPlayerIdProvider* playerIdProvider = nullptr;
  Core::Logger logger;
};

namespace JobSupport {

template <class T>
constexpr bool isIndexed = requires(const T& t) { t.GetIndexedValue(); };

inline Core::LogValue netIdText(NetworkId id) { return Core::LogValue::scalar(id.ToString()); }

}  // namespace JobSupport

// The jobs of one component type, over its descriptor: their code is compiled once
// (networked_jobs.cpp), not once per component.
class ApplyDeltaJob final : public IDeltaReadJob {
 public:
  ApplyDeltaJob(const JobDependencies& deps, const ComponentDescriptor& component)
      : deps_(deps), component_(component) {}
  using IDeltaReadJob::Execute;
  bool Execute(Core::ByteReader& reader, std::size_t maxEntries, std::size_t& entries) override;

 private:
  // Lines about the sender go through its rate limit when the applier set one.
  const Core::Logger& senderLog() const { return DeltaApplyContext::SenderLog(deps_.logger); }

  JobDependencies deps_;
  const ComponentDescriptor& component_;
};

class ApplySnapshotJob final : public ISnapshotReadJob {
 public:
  ApplySnapshotJob(const JobDependencies& deps, const ComponentDescriptor& component)
      : deps_(deps), component_(component) {}
  void Execute(Core::ByteReader& reader) override;

 private:
  const Core::Logger& senderLog() const { return DeltaApplyContext::SenderLog(deps_.logger); }

  JobDependencies deps_;
  const ComponentDescriptor& component_;
};

class WriteSnapshotJob final : public ISnapshotWriteJob {
 public:
  WriteSnapshotJob(NetworkedComponentId id, const ComponentDescriptor& component) : id_(id), component_(component) {}
  void Execute(Ecs::EntityStore& store, const std::shared_ptr<Ecs::QueryFilter>& filter,
               const std::optional<Ecs::Entity>& first, Core::ByteWriter& writer) override;

 private:
  NetworkedComponentId id_;
  const ComponentDescriptor& component_;
};

namespace JobSupport {

// The entity's value of the descriptor's type (structIndex: its current struct index); throws as
// Entity::GetComponent does.
void* componentOf(const Ecs::Entity& entity, std::int32_t structIndex);
bool hasComponent(const Ecs::Entity& entity, std::int32_t structIndex);

// A query over {MetadataComponent, the type}, and its walk: fn(metadata, value) per row, with the
// store's read lock held, as ArchetypeQuery<MetadataComponent, T>::Chunks() walks it.
std::unique_ptr<Ecs::ArchetypeQueryBase> makeMetadataQuery(Ecs::EntityStore& store, const ComponentDescriptor& component,
                                                           std::shared_ptr<Ecs::QueryFilter> filter);

// fn(archetype, start, length) for each run of rows the query holds (one row a position when the
// query is filtered), with the store's read lock and the query-loop depth held for the whole walk,
// as the query's chunk enumerator holds them.
template <class F>
void forEachArchetypeRun(Ecs::ArchetypeQueryBase& query, F&& fn) {
  const Ecs::ArchetypesView view = query.GetArchetypes();
  const Ecs::QueryLoopGuard guard(query.Store(), query.lockStore);
  for (std::int32_t p = 0; p < view.length; ++p) {
    Ecs::Archetype* archetype = view.archetypes[p];
    std::int32_t start = 0;
    std::int32_t length = archetype->entityCount;
    if (view.positions) {
      start = view.positions[p];
      length = 1;
    } else if (length == 0) {
      continue;
    }
    fn(*archetype, start, length);
  }
}

template <class F>
void forEachMetadataRow(Ecs::ArchetypeQueryBase& query, std::size_t size, F&& fn) {
  const std::int32_t metaIndex = query.Signature().GetStructIndex(0);
  const std::int32_t valueIndex = query.Signature().GetStructIndex(1);
  forEachArchetypeRun(query, [&](Ecs::Archetype& archetype, std::int32_t start, std::int32_t length) {
    MetadataComponent* metas = archetype.TypedHeap(metaIndex)->Components<MetadataComponent>() + start;
    std::byte* values = archetype.TypedHeap(valueIndex)->Data() + static_cast<std::size_t>(start) * size;
    for (std::int32_t r = 0; r < length; ++r) fn(metas[r], values + static_cast<std::size_t>(r) * size);
  });
}

// fn(owner, begin, end) for each owner's run of records [first, last), already sorted by owner:
// both delta senders walk their rows once and send per scope and owner.
template <class Record, class F>
void forEachSortedOwnerRun(const std::vector<Record>& records, std::size_t first, std::size_t last, F&& fn) {
  for (std::size_t begin = first; begin < last;) {
    std::size_t end = begin;
    while (end < last && records[end].owner == records[begin].owner) ++end;
    fn(PlayerId(records[begin].owner), begin, end);
    begin = end;
  }
}

// Sorts the records by owner (keeping their order within an owner), then as above.
template <class Record, class F>
void forEachOwnerRun(std::vector<Record>& records, F&& fn) {
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.owner < b.owner; });
  forEachSortedOwnerRun(records, 0, records.size(), fn);
}

}  // namespace JobSupport

}  // namespace Halyard::Relay
