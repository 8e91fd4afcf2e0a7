// The per-type jobs of snapshots and deltas: the job registry calls them by component id, and
// they call the component's generated wire members at fixed points. Included where the jobs are
// instantiated (type_ops_of.hpp), not by users of the job registry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "server/core/byte_buffer.hpp"
#include "server/core/logging/log_value.hpp"
#include "server/core/logging/logger.hpp"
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
  virtual void Execute(Core::ByteReader& reader) = 0;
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

template <class T>
constexpr bool isServerAuthoritative() {
  if constexpr (requires { T::IsServerAuthoritative; }) return T::IsServerAuthoritative;
  return false;
}

template <class T>
bool deltaIsFinite(const Core::ByteReader& reader) {
  if constexpr (requires { T::IsDeltaFinite(reader); }) return T::IsDeltaFinite(reader);
  return true;
}

template <class T>
bool snapshotIsFinite(const Core::ByteReader& reader) {
  if constexpr (requires { T::IsSnapshotFinite(reader); }) return T::IsSnapshotFinite(reader);
  return true;
}

// A per-thread value that skipped entries are read into, so that skipping allocates nothing.
template <class T>
struct ThreadScratchValue {
  T value{};
  // Skipped entries may create collections in it; they go with the thread.
  ~ThreadScratchValue() {
    if constexpr (requires(T& t) { t.DisposeCreated(); }) value.DisposeCreated();
  }
};

template <class T>
T& scratch() {
  thread_local ThreadScratchValue<T> holder;
  return holder.value;
}

template <class T>
std::string_view nameOf() {
  if constexpr (requires { T::ComponentName; }) return T::ComponentName;
  return Ecs::typeName<T>();
}

inline Core::LogValue netIdText(NetworkId id) { return Core::LogValue::scalar(id.ToString()); }

// Type names print bare, as in the texts of the messages.
template <class T>
Core::LogValue nameText() {
  return Core::LogValue::scalar(std::string(nameOf<T>()));
}

// Writes the indexed component back through the store, which keeps the value index current.
template <class T>
void setIndexed(const Ecs::Entity& entity, const T& value) {
  entity.AddComponent(value);
}

}  // namespace JobSupport

template <class T>
class ApplyDeltaJob final : public IDeltaReadJob {
 public:
  explicit ApplyDeltaJob(const JobDependencies& deps) : deps_(deps) {}
  // Lines about the sender go through its rate limit when the applier set one.
  const Core::Logger& senderLog() const { return DeltaApplyContext::SenderLog(deps_.logger); }

  void Execute(Core::ByteReader& reader) override {
    const std::optional<PlayerId> sender = DeltaApplyContext::AuthoritativeSender();
    while (reader.remaining() >= 2) {
      const NetworkId netId = NetworkId::Deserialize(reader);
      std::optional<Ecs::Entity> entity;
      if (!deps_.entityManager->TryGetEntityByNetworkId(netId, entity)) {
        skip(reader);
        continue;
      }
      const PlayerId owner = entity->template GetComponent<MetadataComponent>().Owner;
      if (sender && *sender != owner) {
        skip(reader);
        continue;
      }
      if (sender && JobSupport::isServerAuthoritative<T>()) {
        senderLog().warning("Dropping delta for server-authoritative {Component} entity {NetId} from client {Sender}",
                            JobSupport::nameText<T>(), JobSupport::netIdText(netId), sender->value());
        skip(reader);
        continue;
      }
      // A value the world holds must stay savable: a non-finite float never gets in.
      if (!JobSupport::deltaIsFinite<T>(reader)) {
        senderLog().warning("Dropping delta for {Component} entity {NetId}: a float field is not finite",
                            JobSupport::nameText<T>(), JobSupport::netIdText(netId));
        skip(reader);
        continue;
      }
      const bool has = entity->template HasComponent<T>();
      if constexpr (JobSupport::isIndexed<T>) {
        // Indexed components (scopes, main characters) place entities and players: only the server
        // adds them or changes their key.
        if (sender && !has) {
          senderLog().warning("Dropping delta for {Component} entity {NetId} from client {Sender}: it may not add it",
                              JobSupport::nameText<T>(), JobSupport::netIdText(netId), sender->value());
          skip(reader);
          continue;
        }
        T value = has ? entity->template GetComponent<T>() : T{};
        const auto key = value.GetIndexedValue();
        value.ReadDeltaTracking(reader, entity->Id);
        if (sender && !(value.GetIndexedValue() == key)) {
          senderLog().warning("Dropping delta for {Component} entity {NetId} from client {Sender}: it may not change its key",
                              JobSupport::nameText<T>(), JobSupport::netIdText(netId), sender->value());
          continue;
        }
        afterRead(value, owner);
        JobSupport::setIndexed(*entity, value);
      } else {
        if (!has) {
          senderLog().warning("Dropping delta for {Component} entity {NetId}: no such component on the target entity",
                              JobSupport::nameText<T>(), JobSupport::netIdText(netId));
          return;
        }
        T& stored = entity->template GetComponent<T>();
        stored.ReadDeltaTracking(reader, entity->Id);
        afterRead(stored, owner);
      }
    }
  }

 private:
  void afterRead(T& value, PlayerId owner) const {
    if (owner == deps_.playerIdProvider->GetPlayerId()) {
      value.MarkChangedFromApi();
      value.ClearDirty();
    }
  }
  static void skip(Core::ByteReader& reader) { JobSupport::scratch<T>().ReadDelta(reader); }

  JobDependencies deps_;
};

template <class T>
class ApplySnapshotJob final : public ISnapshotReadJob {
 public:
  explicit ApplySnapshotJob(const JobDependencies& deps) : deps_(deps) {}
  const Core::Logger& senderLog() const { return DeltaApplyContext::SenderLog(deps_.logger); }

  void Execute(Core::ByteReader& reader) override {
    const std::int32_t count = reader.get<std::int32_t>();
    if (count < 0) throw InvalidDataException("A snapshot section has a negative count.");
    for (std::int32_t i = 0; i < count; ++i) {
      const NetworkId netId = NetworkId::Deserialize(reader);
      std::optional<Ecs::Entity> entity;
      if (!SnapshotApplyFilter::Allows(netId) || !deps_.entityManager->TryGetEntityByNetworkId(netId, entity) ||
          !JobSupport::snapshotIsFinite<T>(reader)) {
        if (entity) {
          senderLog().warning("Dropping snapshot of {Component} entity {NetId}: a float field is not finite",
                              JobSupport::nameText<T>(), JobSupport::netIdText(netId));
        }
        JobSupport::scratch<T>().Deserialize(reader);
        continue;
      }
      if constexpr (JobSupport::isIndexed<T>) {
        // A client's creation never sets what the store indexes (scopes, main characters).
        if (SnapshotApplyFilter::Active()) {
          senderLog().warning("Dropping snapshot of {Component} entity {NetId}: a client may not set it",
                              JobSupport::nameText<T>(), JobSupport::netIdText(netId));
          JobSupport::scratch<T>().Deserialize(reader);
          continue;
        }
      }
      if (!entity->template HasComponent<T>()) {
        T value{};
        value.Deserialize(reader);
        entity->AddComponent(value);
      } else if constexpr (JobSupport::isIndexed<T>) {
        T value = entity->template GetComponent<T>();
        value.DeserializeTracking(reader, entity->Id);
        JobSupport::setIndexed(*entity, value);
      } else {
        entity->template GetComponent<T>().DeserializeTracking(reader, entity->Id);
      }
    }
  }

 private:
  JobDependencies deps_;
};

template <class T>
class WriteSnapshotJob final : public ISnapshotWriteJob {
 public:
  explicit WriteSnapshotJob(NetworkedComponentId id) : id_(id) {}

  void Execute(Ecs::EntityStore& store, const std::shared_ptr<Ecs::QueryFilter>& filter,
               const std::optional<Ecs::Entity>& first, Core::ByteWriter& writer) override {
    const std::size_t start = writer.size();
    writer.put(id_.Value);
    const std::size_t countAt = writer.size();
    writer.put<std::int32_t>(0);
    std::int32_t n = 0;
    if (first && first->template HasComponent<T>()) {
      ++n;
      first->template GetComponent<MetadataComponent>().NetId.Serialize(writer);
      first->template GetComponent<T>().Serialize(writer);
    }
    auto query = store.Query<MetadataComponent, T>(filter ? filter : std::make_shared<Ecs::QueryFilter>());
    auto chunks = query.Chunks();
    while (chunks.MoveNext()) {
      const auto& metas = chunks.template ChunkAt<0>();
      const auto& values = chunks.template ChunkAt<1>();
      for (std::int32_t r = 0; r < metas.length; ++r) {
        ++n;
        metas[r].NetId.Serialize(writer);
        values[r].Serialize(writer);
      }
    }
    if (n > 0) {
      writer.putAt<std::int32_t>(countAt, n);
    } else {
      writer.buffer().resize(start);
    }
  }

 private:
  NetworkedComponentId id_;
};

}  // namespace Halyard::Relay
