// Sends the dirty fields of one networked component type as EcsDelta packets: per scope, per owner
// (ascending), to the scope's other players, and to the owner too when the server changed the
// component through the API. Included where the systems are instantiated (type_ops_of.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/core/logging/log_value.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/sync/networked_jobs.hpp"
#include "server/replication/sync/send_context.hpp"
#include "server/store/ecs/value_index.hpp"

namespace Halyard::Relay {

struct SendSystemDependencies {
  Ecs::EntityStore* store = nullptr;
  const INetworkTime* networkTime = nullptr;
  IReplicationRelay* relay = nullptr;
  Core::Logger logger;
};

// {250, tick, component id}: the 6 bytes every EcsDelta starts with.
inline constexpr std::size_t DeltaHeaderSize = 6;

inline void writeDeltaHeader(Core::ByteWriter& writer, std::uint32_t tick, NetworkedComponentId id) {
  writer.reset();
  writer.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDelta));
  writer.put(tick);
  writer.put(id.Value);
}

// An entity changing hands with fields still dirty: the new owner has not heard them (deltas skip
// the owner), so they are marked as changed by the server and their next send includes the owner.
template <class T>
void passPendingChangesToOwner(const Ecs::Entity& entity) {
  if (!entity.template HasComponent<T>()) return;
  if constexpr (JobSupport::isIndexed<T>) {
    T value = entity.template GetComponent<T>();
    if (!value.IsDirty()) return;
    value._apiMask |= value._dirtyMask;
    JobSupport::setIndexed(entity, value);
  } else {
    T& value = entity.template GetComponent<T>();
    value._apiMask |= value._dirtyMask;
  }
}

template <class T>
class ServerSendComponentDeltaSystem final : public ISendSystem {
 public:
  using Query = Ecs::ArchetypeQuery<MetadataComponent, T>;

  ServerSendComponentDeltaSystem(const SendSystemDependencies& deps, NetworkedComponentId id, DeliveryMethod delivery)
      : deps_(deps), id_(id), delivery_(delivery), queries_([this](const SendContext& context) { return makeQuery(*deps_.store, context); }) {}

  bool clearDirtyAfterSend = true;

  void OnUpdate(Ecs::CommandBuffer&) override {
    forEachSendContext(
        *deps_.relay, [&](const SendContext& context) { sendContext(context); },
        [&](const std::exception& ex) {
          deps_.logger.error(ex, "Sending {Component} deltas of a scope failed", JobSupport::nameText<T>());
        });
  }

 private:
  struct Dirty {
    std::uint16_t owner;
    NetworkId netId;
    T* component;
  };

  static std::unique_ptr<Query> makeQuery(Ecs::EntityStore& store, const SendContext& context) {
    auto filter = std::make_shared<Ecs::QueryFilter>();
    if (context.NamesScope()) {
      filter->AddValueCondition(
          std::make_shared<Ecs::HasValueCondition<InScopeComponent>>(context.RequireScope()));
    } else {
      Ecs::ComponentTypes without;
      without.Add(Ecs::StructInfo<InScopeComponent>::Index());
      filter->WithoutAnyComponents(without);
    }
    return std::make_unique<Query>(store, filter);
  }

  static Core::ByteWriter& writer(bool toOwner) {
    thread_local Core::ByteWriter writers[2] = {Core::ByteWriter(64), Core::ByteWriter(64)};
    return writers[toOwner ? 1 : 0];
  }

  void sendContext(const SendContext& context) {
    const std::optional<std::int32_t> maxPacket = deps_.relay->GetMaxPacketSize(delivery_);
    Query& query = queries_.Get(context);
    // One walk per scope: dirty entities grouped by owner afterwards (query order kept within an
    // owner), instead of one walk per owner.
    dirty_.clear();
    auto chunks = query.Chunks();
    while (chunks.MoveNext()) {
      const auto& metas = chunks.template ChunkAt<0>();
      const auto& values = chunks.template ChunkAt<1>();
      for (std::int32_t r = 0; r < metas.length; ++r) {
        T& value = values[r];
        if (value.IsDirty()) dirty_.push_back(Dirty{metas[r].Owner.value(), metas[r].NetId, &value});
      }
    }
    if (dirty_.empty()) return;
    std::stable_sort(dirty_.begin(), dirty_.end(), [](const Dirty& a, const Dirty& b) { return a.owner < b.owner; });
    for (std::size_t begin = 0; begin < dirty_.size();) {
      std::size_t end = begin;
      while (end < dirty_.size() && dirty_[end].owner == dirty_[begin].owner) ++end;
      sendForOwner(PlayerId(dirty_[begin].owner), begin, end, maxPacket, context);
      begin = end;
    }
  }

  void sendForOwner(PlayerId owner, std::size_t begin, std::size_t end, std::optional<std::int32_t> maxPacket,
                    const SendContext& context) {
    Core::ByteWriter& exceptOwner = writer(false);
    Core::ByteWriter& toOwner = writer(true);
    writeDeltaHeader(exceptOwner, deps_.networkTime->GetCurrentTime(), id_);
    bool toOwnerUsed = false;
    const bool toOwnerAllowed = !owner.isServer();
    for (std::size_t i = begin; i < end; ++i) {
      const Dirty& entry = dirty_[i];
      if (toOwnerAllowed && entry.component->ChangedFromApi()) {
        if (!toOwnerUsed) writeDeltaHeader(toOwner, deps_.networkTime->GetCurrentTime(), id_);
        toOwnerUsed = true;
        if (!appendDelta(toOwner, entry, maxPacket, true, owner, context)) continue;
      }
      appendDelta(exceptOwner, entry, maxPacket, false, owner, context);
      // The server's change has now reached the owner: a left API bit would echo every later delta
      // of the owner's own back to it.
      if (clearDirtyAfterSend) clearSent(*entry.component);
    }
    if (exceptOwner.size() > DeltaHeaderSize) send(exceptOwner, false, owner, context);
    if (toOwnerUsed && toOwner.size() > DeltaHeaderSize) send(toOwner, true, owner, context);
  }

  // False when the entry cannot fit a packet even alone: it is logged and dropped (its dirty bits
  // are cleared, so it does not fail again every tick), and the run goes on.
  bool appendDelta(Core::ByteWriter& w, const Dirty& entry, std::optional<std::int32_t> maxPacket, bool toOwner,
                   PlayerId owner, const SendContext& context) {
    const std::size_t mark = w.size();
    entry.netId.Serialize(w);
    entry.component->WriteDelta(w);
    if (!maxPacket || w.size() <= static_cast<std::size_t>(*maxPacket)) return true;
    w.buffer().resize(mark);
    if (mark > DeltaHeaderSize) {
      send(w, toOwner, owner, context);
      writeDeltaHeader(w, deps_.networkTime->GetCurrentTime(), id_);
      entry.netId.Serialize(w);
      entry.component->WriteDelta(w);
      if (w.size() <= static_cast<std::size_t>(*maxPacket)) return true;
      w.buffer().resize(DeltaHeaderSize);
    }
    deps_.logger.error(
        "Component {Component} with NetId {NetId} is too large to fit in a packet even by itself. Max packet size is "
        "{MaxPacketSize} bytes.",
        JobSupport::nameText<T>(), JobSupport::netIdText(entry.netId), *maxPacket);
    clearSent(*entry.component);
    return false;
  }

  static void clearSent(T& component) noexcept {
    component.ClearApiFlag();
    component.ClearDirty();
  }

  void send(const Core::ByteWriter& w, bool toOwner, PlayerId owner, const SendContext& context) {
    IReplicationRelay& relay = *deps_.relay;
    relay.FlushInternedStrings();
    if (toOwner) {
      relay.SendToOne(owner, w.bytes(), delivery_);
    } else if (context.Cell) {
      relay.SendToAllExcept(relay.CellPlayers(*context.Cell), owner, w.bytes(), delivery_);
    } else if (context.Area) {
      relay.SendToAllExcept(relay.AreaPlayers(*context.Area), owner, w.bytes(), delivery_);
    } else {
      relay.SendToGlobalOthers(owner, w.bytes(), delivery_);
    }
  }

  SendSystemDependencies deps_;
  NetworkedComponentId id_;
  DeliveryMethod delivery_;
  QueryCacheHelper<Query> queries_;
  std::vector<Dirty> dirty_;
};

}  // namespace Halyard::Relay
