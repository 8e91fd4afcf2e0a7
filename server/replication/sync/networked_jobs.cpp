/*
 * Moves one component type's values between the entity store and the byte stream, with the
 * ComponentDescriptor doing the type-specific reading and writing. The write job emits a component
 * id, a count, then a NetworkId and value per entity; the snapshot read job starts at the count,
 * so its caller must have consumed the id. Both read jobs resolve each NetworkId to an entity and
 * then check whether the value may be applied. They read no entry length, so a dropped entry is
 * stepped over with the descriptor's skip call to find where the next one starts.
 */
#include "server/replication/sync/networked_jobs.hpp"

#include <string>

#include "native/errors.hpp"

namespace Halyard::Relay {

namespace {

Core::LogValue jobComponentText(const ComponentDescriptor& component) {
  return Core::LogValue::scalar(std::string(component.name));
}

}  // namespace

namespace JobSupport {

// The pointer goes straight into the archetype's heap at the entity's current row, so fetch it
// again after anything that changes the entity's archetype or row. A missing component throws,
// which is why the jobs here ask hasComponent first.
void* componentOf(const Ecs::Entity& entity, std::int32_t structIndex) {
  if (entity.IsNull()) throw Ecs::EntityStore::EntityNullException(entity.Id);
  const Ecs::EntityNode& node = entity.Store()->Nodes()[entity.Id];
  Ecs::ComponentHeap* heap = node.archetype->TypedHeap(structIndex);
  if (!heap) throw Ecs::NullReferenceException();
  return heap->Row(node.compIndex);
}

bool hasComponent(const Ecs::Entity& entity, std::int32_t structIndex) {
  if (entity.IsNull()) throw Ecs::EntityStore::EntityNullException(entity.Id);
  return entity.Store()->Nodes()[entity.Id].archetype->componentTypes.Has(structIndex);
}

std::unique_ptr<Ecs::ArchetypeQueryBase> makeMetadataQuery(Ecs::EntityStore& store, const ComponentDescriptor& component,
                                                           std::shared_ptr<Ecs::QueryFilter> filter) {
  // As SignatureOf<MetadataComponent, T>() makes it.
  Ecs::SignatureIndexes signature;
  // Slot 0 is the metadata and slot 1 the value; forEachMetadataRow picks its heaps by these
  // positions, so the order must not change.
  signature.length = 2;
  const Ecs::EntitySchema& schema = Ecs::EntitySchemaHolder::Schema();
  signature.indexes[0] = static_cast<std::uint8_t>(
      schema.CheckStructIndex(Ecs::typeName<MetadataComponent>(), Ecs::StructInfo<MetadataComponent>::Index()));
  signature.indexes[1] = static_cast<std::uint8_t>(schema.CheckStructIndex(component.typeName, component.structIndex()));
  return std::make_unique<Ecs::ArchetypeQueryBase>(store, signature, std::move(filter));
}

}  // namespace JobSupport

bool ApplyDeltaJob::Execute(Core::ByteReader& reader, std::size_t maxEntries, std::size_t& entries) {
  const ComponentDescriptor& c = component_;
  // Without a sender, the owner, server-authority and may-not-add checks below do not apply; the
  // finite-float check still does.
  const std::optional<PlayerId> sender = DeltaApplyContext::AuthoritativeSender();
  for (entries = 0; reader.remaining() >= 2; ++entries) {
    // Tested before the id is read, so the reader stays at the start of the next entry. With
    // maxEntries 2 and three entries, the third pass returns false with entries at 2. Dropped
    // entries count too, since continue still runs the increment.
    if (entries == maxEntries) return false;
    const NetworkId netId = NetworkId::Deserialize(reader);
    std::optional<Ecs::Entity> entity;
    if (!deps_.entityManager->TryGetEntityByNetworkId(netId, entity)) {
      c.skipDelta(reader);
      continue;
    }
    // Ownership comes from the receiver's own metadata, since an entry carries only the id and the
    // payload.
    const PlayerId owner = entity->GetComponent<MetadataComponent>().Owner;
    if (sender && *sender != owner) {
      c.skipDelta(reader);
      continue;
    }
    if (sender && c.serverAuthoritative) {
      senderLog().warning("Dropping delta for server-authoritative {Component} entity {NetId} from client {Sender}",
                          jobComponentText(c), JobSupport::netIdText(netId), sender->value());
      c.skipDelta(reader);
      continue;
    }
    // A value the world holds must stay savable: a non-finite float never gets in.
    if (!c.deltaIsFinite(reader)) {
      senderLog().warning("Dropping delta for {Component} entity {NetId}: a float field is not finite",
                          jobComponentText(c), JobSupport::netIdText(netId));
      // deltaIsFinite has to leave the reader at the start of the payload, because this skip and
      // the reads further down both begin there.
      c.skipDelta(reader);
      continue;
    }
    const std::int32_t structIndex = c.structIndex();
    const bool has = JobSupport::hasComponent(*entity, structIndex);
    if (c.indexed) {
      // Indexed components (scopes, main characters) place entities and players: only the server
      // adds them or changes their key.
      if (sender && !has) {
        senderLog().warning("Dropping delta for {Component} entity {NetId} from client {Sender}: it may not add it",
                            jobComponentText(c), JobSupport::netIdText(netId), sender->value());
        c.skipDelta(reader);
        continue;
      }
      const bool ownerRead = owner == deps_.playerIdProvider->GetPlayerId();
      // A refusal is not followed by skipDelta: the next pass reads a NetworkId at once, so
      // readIndexedDelta must consume the payload even when it returns false.
      if (!c.readIndexedDelta(*entity, has, reader, sender.has_value(), ownerRead)) {
        senderLog().warning("Dropping delta for {Component} entity {NetId} from client {Sender}: it may not change its key",
                            jobComponentText(c), JobSupport::netIdText(netId), sender->value());
        continue;
      }
    } else {
      if (!has) {
        senderLog().warning("Dropping delta for {Component} entity {NetId}: no such component on the target entity",
                            jobComponentText(c), JobSupport::netIdText(netId));
        return true;
      }
      void* stored = JobSupport::componentOf(*entity, structIndex);
      c.readDeltaTracking(stored, reader, entity->Id);
      if (owner == deps_.playerIdProvider->GetPlayerId()) ComponentMasks::markOwnerRead(c, stored);
    }
  }
  return true;
}

void ApplySnapshotJob::Execute(Core::ByteReader& reader) {
  const ComponentDescriptor& c = component_;
  const std::int32_t count = reader.get<std::int32_t>();
  if (count < 0) throw InvalidDataException("A snapshot section has a negative count.");
  for (std::int32_t i = 0; i < count; ++i) {
    const NetworkId netId = NetworkId::Deserialize(reader);
    std::optional<Ecs::Entity> entity;
    // The filter runs first, then the lookup, then the float check. Entity is therefore set in the
    // branch below only when the float check failed, so that is the one case logged; filtered and
    // unknown ids are skipped silently.
    if (!SnapshotApplyFilter::Allows(netId) || !deps_.entityManager->TryGetEntityByNetworkId(netId, entity) ||
        !c.snapshotIsFinite(reader)) {
      if (entity) {
        senderLog().warning("Dropping snapshot of {Component} entity {NetId}: a float field is not finite",
                            jobComponentText(c), JobSupport::netIdText(netId));
      }
      c.skipSnapshot(reader);
      continue;
    }
    // A client's creation never sets what the store indexes (scopes, main characters).
    if (c.indexed && SnapshotApplyFilter::Active()) {
      senderLog().warning("Dropping snapshot of {Component} entity {NetId}: a client may not set it",
                          jobComponentText(c), JobSupport::netIdText(netId));
      c.skipSnapshot(reader);
      continue;
    }
    const std::int32_t structIndex = c.structIndex();
    // Unlike a delta, a snapshot value may add a component the entity lacks.
    if (!JobSupport::hasComponent(*entity, structIndex)) {
      c.addDeserialized(*entity, reader);
    } else if (c.indexed) {
      c.deserializeIndexed(*entity, reader);
    } else {
      c.deserializeTracking(JobSupport::componentOf(*entity, structIndex), reader, entity->Id);
    }
  }
}

void WriteSnapshotJob::Execute(Ecs::EntityStore& store, const std::shared_ptr<Ecs::QueryFilter>& filter,
                               const std::optional<Ecs::Entity>& first, Core::ByteWriter& writer) {
  const ComponentDescriptor& c = component_;
  const std::size_t start = writer.size();
  writer.put(id_.Value);
  const std::size_t countAt = writer.size();
  // The row count is unknown until the walk ends, so a zero holds its place. If the section starts
  // at 40, the one-byte id is at 40, the count at 41 to 44 and the entries from 45; three rows
  // then put 3 at 41.
  writer.put<std::int32_t>(0);
  std::int32_t n = 0;
  // Written ahead of the query's rows. The query does not know about this entity, so the filter
  // must exclude it or it is written and counted twice.
  if (first && JobSupport::hasComponent(*first, c.structIndex())) {
    ++n;
    first->GetComponent<MetadataComponent>().NetId.Serialize(writer);
    c.serialize(JobSupport::componentOf(*first, c.structIndex()), writer);
  }
  const auto query = JobSupport::makeMetadataQuery(store, c, filter ? filter : std::make_shared<Ecs::QueryFilter>());
  JobSupport::forEachMetadataRow(*query, c.size, [&](const MetadataComponent& meta, const std::byte* value) {
    ++n;
    meta.NetId.Serialize(writer);
    c.serialize(value, writer);
  });
  if (n > 0) {
    writer.putAt<std::int32_t>(countAt, n);
  } else {
    // With no rows, the id and the zero count are cut off again, leaving the writer at its earlier
    // size.
    writer.buffer().resize(start);
  }
}

}  // namespace Halyard::Relay
