// Sends the dirty fields of one networked component type as EcsDelta packets: per scope, per owner
// (ascending), to the scope's other players, and to the owner too when the server changed the
// component through the API.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/core/logging/log_value.hpp"
#include "server/core/shrink_capacity.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/sync/idle_scope_sweep.hpp"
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
void passPendingChangesToOwner(const ComponentDescriptor& component, const Ecs::Entity& entity);

// The send system of one component type, over its descriptor: compiled once
// (delta_send_system.cpp), not once per component.
class ServerSendComponentDeltaSystem final : public ISendSystem {
 public:
  ServerSendComponentDeltaSystem(const SendSystemDependencies& deps, NetworkedComponentId id, DeliveryMethod delivery,
                                 const ComponentDescriptor& component);

  bool clearDirtyAfterSend = true;

  void OnUpdate(Ecs::CommandBuffer&) override;
  // Bytes of the step's list of dirty rows, room included: a crowd's burst is not kept for good.
  std::size_t ScratchBytes() const noexcept { return dirty_.capacity() * sizeof(Dirty); }

  // Rows the last run looked at past their dirty mask: a clean row costs a run one load.
  std::size_t RowsVisited() const noexcept { return rowsVisited_; }

 private:
  struct Dirty {
    std::uint16_t owner;
    NetworkId netId;
    void* component;
    std::uint32_t scope;  // its slot in slots_
    std::int32_t entity;
  };

  void sendForOwner(PlayerId owner, std::size_t begin, std::size_t end, std::optional<std::int32_t> maxPacket,
                    const SendContext& context);
  bool appendDelta(Core::ByteWriter& w, const Dirty& entry, std::optional<std::int32_t> maxPacket, bool toOwner,
                   PlayerId owner, const SendContext& context);
  void send(const Core::ByteWriter& w, bool toOwner, PlayerId owner, const SendContext& context);
  std::span<const PlayerId> recipientsOf(const SendContext& context) const;
  // Sends readers who were left out while far behind the newest state of what they missed, as far
  // as their room allows.
  void catchUp(std::optional<std::int32_t> maxPacket);
  enum class CatchUp { Sent, Skipped, Waits };
  CatchUp catchUpOne(PlayerId reader, std::int32_t entityId, std::int16_t revision, Core::ByteWriter& w);

  SendSystemDependencies deps_;
  NetworkedComponentId id_;
  DeliveryMethod delivery_;
  const ComponentDescriptor& component_;
  std::unique_ptr<Ecs::ArchetypeQueryBase> rows_;  // every row of the type
  ScopeSlots slots_;
  std::vector<Dirty> dirty_;
  Core::StepRoom dirtyRoom_;
  IdleScopeSweep::Cursors sweep_;
  std::vector<std::int32_t> occupiedRows_;
  std::size_t rowsVisited_ = 0;
  std::size_t charged_ = 0;  // bytes of the current owner's run sent to the others
  // The current scope's readers far behind (IReplicationRelay::SendRoom), left out of its fan-out,
  // and the rest of its readers.
  std::vector<PlayerId> lagging_;
  std::vector<PlayerId> heard_;
  // Per reader left out: the rows of this type it has not heard since (entity id and revision),
  // each sent once, whole and as it is then, when the reader has room again. At most one entry per
  // entity, so a reader behind costs the entities it hears, never the changes it missed. Walked in
  // the order they were missed, an entity whose creation still waits for the reader put back last,
  // so a heavy sender's rows never keep a light one's from it.
  struct Missed {
    std::unordered_map<std::int32_t, std::int16_t> revisions;
    std::deque<std::int32_t> order;
    void Note(std::int32_t entity, std::int16_t revision) {
      if (revisions.insert_or_assign(entity, revision).second) order.push_back(entity);
    }
  };
  std::unordered_map<std::uint16_t, Missed> missed_;
  // True when the owner's row is not collected this run (its share is spent); asked once an owner.
  bool shareSpent(PlayerId owner);
};

}  // namespace Halyard::Relay
