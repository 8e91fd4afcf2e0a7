#include "server/replication/sync/delta_send_system.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace Halyard::Relay {

namespace {

Core::LogValue sendComponentText(const ComponentDescriptor& component) {
  return Core::LogValue::scalar(std::string(component.name));
}

Core::ByteWriter& deltaWriter(bool toOwner) {
  thread_local Core::ByteWriter writers[2] = {Core::ByteWriter(64), Core::ByteWriter(64)};
  return writers[toOwner ? 1 : 0];
}

// fn(row) for each row in [begin, end) whose dirty mask is set. Most swept rows are clean and
// their values cold, so this is one load per row: the mask width is fixed per loop, and rows a
// cache line or more apart have their masks fetched ahead.
template <class Mask, class F>
void sweepDirtyRowsOf(const std::byte* masks, std::size_t stride, std::int32_t begin, std::int32_t end, F& fn) {
  constexpr std::int32_t ahead = 64;
  const bool fetchAhead = stride >= 64;
  if (fetchAhead)
    for (std::int32_t r = begin; r < std::min(begin + ahead, end); ++r)
      __builtin_prefetch(masks + static_cast<std::size_t>(r) * stride);
  for (std::int32_t r = begin; r < end; ++r) {
    if (fetchAhead && r + ahead < end) __builtin_prefetch(masks + static_cast<std::size_t>(r + ahead) * stride);
    Mask mask;
    std::memcpy(&mask, masks + static_cast<std::size_t>(r) * stride, sizeof(Mask));
    if (mask != 0) [[unlikely]]
      fn(r);
  }
}

template <class F>
void sweepDirtyRows(const std::byte* masks, std::size_t stride, std::uint8_t maskSize, std::int32_t begin,
                    std::int32_t end, F&& fn) {
  switch (maskSize) {
    case 1: sweepDirtyRowsOf<std::uint8_t>(masks, stride, begin, end, fn); break;
    case 2: sweepDirtyRowsOf<std::uint16_t>(masks, stride, begin, end, fn); break;
    case 4: sweepDirtyRowsOf<std::uint32_t>(masks, stride, begin, end, fn); break;
    default: sweepDirtyRowsOf<std::uint64_t>(masks, stride, begin, end, fn); break;
  }
}

// Per player id: the rows it may still have collected in the current run, -1 when not asked yet.
// One table per thread, shared by every send system of that thread (they run one after another and
// each run starts by resetting the owners the last run asked): a table of 65,536 entries per
// component type cost 512 KiB each, about 29 MB for the game's types.
struct OwnerRowBudgets {
  std::vector<std::int64_t> rows;
  std::vector<std::uint16_t> asked;

  void Reset() {
    if (rows.empty()) rows.assign(65'536, -1);
    for (const std::uint16_t owner : asked) rows[owner] = -1;
    asked.clear();
  }
};

OwnerRowBudgets& ownerRowBudgets() {
  thread_local OwnerRowBudgets budgets;
  return budgets;
}

}  // namespace

void passPendingChangesToOwner(const ComponentDescriptor& component, const Ecs::Entity& entity) {
  const std::int32_t structIndex = component.structIndex();
  if (!JobSupport::hasComponent(entity, structIndex)) return;
  if (component.indexed) {
    component.passPendingIndexed(entity);
  } else {
    ComponentMasks::passPending(component, JobSupport::componentOf(entity, structIndex));
  }
}

ServerSendComponentDeltaSystem::ServerSendComponentDeltaSystem(const SendSystemDependencies& deps,
                                                               NetworkedComponentId id, DeliveryMethod delivery,
                                                               const ComponentDescriptor& component)
    : deps_(deps),
      id_(id),
      delivery_(delivery),
      component_(component),
      rows_(JobSupport::makeMetadataQuery(*deps.store, component, std::make_shared<Ecs::QueryFilter>())) {}

bool ServerSendComponentDeltaSystem::shareSpent(PlayerId owner) {
  if (owner.isServer()) return false;
  // Rows collected of one owner this run: no more than its share could send even to one player at
  // the smallest entry's size, so a player with many dirty entities and little share costs a step
  // no sort of all of them.
  constexpr double kSmallestEntryBytes = 3;
  OwnerRowBudgets& budgets = ownerRowBudgets();
  std::int64_t& left = budgets.rows[owner.value()];
  if (left < 0) {
    const std::optional<double> share = deps_.relay->OwnerShareLeft(owner);
    left = !share ? INT64_MAX : static_cast<std::int64_t>(std::max(0.0, *share) / kSmallestEntryBytes);
    budgets.asked.push_back(owner.value());
  }
  if (left == 0) return true;
  --left;
  return false;
}

void ServerSendComponentDeltaSystem::OnUpdate(Ecs::CommandBuffer&) {
  // One walk over every row of the type, whatever its scope; only the scopes that hold a dirty
  // row are visited, so the run costs the rows, never the scopes the world keeps.
  ownerRowBudgets().Reset();
  rowsVisited_ = 0;
  if (!missed_.empty()) catchUp(deps_.relay->GetMaxPacketSize(delivery_));
  dirty_.clear();
  slots_.Clear();
  const ComponentDescriptor& c = component_;
  const std::int32_t metaIndex = rows_->Signature().GetStructIndex(0);
  const std::int32_t valueIndex = rows_->Signature().GetStructIndex(1);
  const std::int32_t scopeIndex = Ecs::StructInfo<InScopeComponent>::Index();
  const std::vector<Ecs::Entity>* occupied = deps_.relay->OccupiedScopes();
  JobSupport::forEachArchetypeRun(*rows_, [&](Ecs::Archetype& archetype, std::int32_t start, std::int32_t length) {
    const MetadataComponent* metas = archetype.TypedHeap(metaIndex)->Components<MetadataComponent>();
    std::byte* values = archetype.TypedHeap(valueIndex)->Data();
    Ecs::ComponentHeap* scopeHeap = archetype.TypedHeap(scopeIndex);
    const InScopeComponent* scopes = scopeHeap ? scopeHeap->Components<InScopeComponent>() : nullptr;
    // A row whose mask is known to be set.
    const auto visit = [&](std::int32_t r) {
      ++rowsVisited_;
      std::byte* value = values + static_cast<std::size_t>(r) * c.size;
      // An owner whose share is spent sends nothing this step: its rows stay dirty, uncollected.
      if (shareSpent(metas[r].Owner)) return;
      const std::uint32_t slot = scopes ? slots_.SlotOf(scopes[r].Scope) : slots_.Global();
      dirty_.push_back(Dirty{metas[r].Owner.value(), metas[r].NetId, value, slot, archetype.entityIds[r]});
    };
    if (!occupied || length != archetype.entityCount || !IdleScopeSweep::Applies(archetype)) {
      // Every row every step (a parked crowd's rows are nearly all clean): the masks alone.
      sweepDirtyRows(values + c.dirtyMaskOffset, c.size, c.maskSize, start, start + length, visit);
      return;
    }
    // Occupied scopes every step, the idle ones a slice at a time.
    occupiedRows_.clear();
    const auto nodes = deps_.store->Nodes();
    for (const Ecs::Entity& scope : *occupied) {
      if (scope.Id < 0 || static_cast<std::size_t>(scope.Id) >= nodes.size()) continue;
      const Ecs::EntityNode& node = nodes[static_cast<std::size_t>(scope.Id)];
      if (node.archetype == &archetype && node.revision == scope.Revision) occupiedRows_.push_back(node.compIndex);
    }
    std::sort(occupiedRows_.begin(), occupiedRows_.end());
    for (const std::int32_t r : occupiedRows_)
      if (ComponentMasks::isDirty(c, values + static_cast<std::size_t>(r) * c.size)) visit(r);
    sweep_.ForEachSliceRun(archetype, [&](std::int32_t begin, std::int32_t end) {
      sweepDirtyRows(values + c.dirtyMaskOffset, c.size, c.maskSize, begin, end, [&](std::int32_t r) {
        if (!std::binary_search(occupiedRows_.begin(), occupiedRows_.end(), r)) visit(r);
      });
    });
  });
  dirtyRoom_.Note(dirty_);
  if (dirty_.empty()) return;
  const std::optional<std::int32_t> maxPacket = deps_.relay->GetMaxPacketSize(delivery_);
  slots_.ForEachRun(
      *deps_.relay, dirty_,
      [&](const SendContext& context, std::size_t first, std::size_t last) {
        // A reader far behind is left out and later sent the newest state of what it missed, so
        // that what the others send within their shares never gets it disconnected as a slow
        // consumer, and it hears less rather than every change in turn.
        lagging_.clear();
        heard_.clear();
        const std::span<const PlayerId> readers = recipientsOf(context);
        if (deps_.relay->AnyFarBehind(readers)) {
          for (const PlayerId reader : readers) {
            if (deps_.relay->SendRoom(reader) <= 0) {
              lagging_.push_back(reader);
            } else {
              heard_.push_back(reader);
            }
          }
        }
        JobSupport::forEachSortedOwnerRun(dirty_, first, last, [&](PlayerId owner, std::size_t begin, std::size_t end) {
          sendForOwner(owner, begin, end, maxPacket, context);
        });
      },
      [&](const std::exception& ex) {
        deps_.logger.error(ex, "Sending {Component} deltas of a scope failed", sendComponentText(component_));
      });
}

std::span<const PlayerId> ServerSendComponentDeltaSystem::recipientsOf(const SendContext& context) const {
  IReplicationRelay& relay = *deps_.relay;
  if (context.Cell) return relay.CellPlayers(*context.Cell);
  if (context.Area) return relay.AreaPlayers(*context.Area);
  return relay.ConnectedPlayers();
}

void ServerSendComponentDeltaSystem::sendForOwner(PlayerId owner, std::size_t begin, std::size_t end,
                                                  std::optional<std::int32_t> maxPacket, const SendContext& context) {
  Core::ByteWriter& exceptOwner = deltaWriter(false);
  Core::ByteWriter& toOwner = deltaWriter(true);
  writeDeltaHeader(exceptOwner, deps_.networkTime->GetCurrentTime(), id_);
  bool toOwnerUsed = false;
  const bool toOwnerAllowed = !owner.isServer();
  // What the owner's entities may still cost the others: past it, the rest stay dirty for a later step.
  const std::optional<double> share = owner.isServer() ? std::nullopt : deps_.relay->OwnerShareLeft(owner);
  if (share && *share <= 0) return;
  std::size_t others = 0;
  if (share) {
    const auto players = recipientsOf(context);
    others = players.size() - static_cast<std::size_t>(std::count(players.begin(), players.end(), owner));
    // Those left out are not charged: they get what they missed later, on their own room.
    others -= static_cast<std::size_t>(std::count_if(lagging_.begin(), lagging_.end(),
                                                     [&](PlayerId p) { return p != owner; }));
  }
  charged_ = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (share && static_cast<double>((charged_ + exceptOwner.size()) * others) >= *share) break;
    const Dirty& entry = dirty_[i];
    if (toOwnerAllowed && ComponentMasks::changedFromApi(component_, entry.component)) {
      if (!toOwnerUsed) writeDeltaHeader(toOwner, deps_.networkTime->GetCurrentTime(), id_);
      toOwnerUsed = true;
      if (!appendDelta(toOwner, entry, maxPacket, true, owner, context)) continue;
    }
    if (appendDelta(exceptOwner, entry, maxPacket, false, owner, context))
      for (const PlayerId reader : lagging_)
        if (reader != owner) missed_[reader.value()].Note(entry.entity, deps_.store->Nodes()[entry.entity].revision);
    // The server's change has now reached the owner: a left API bit would echo every later delta
    // of the owner's own back to it.
    if (clearDirtyAfterSend) ComponentMasks::clearSent(component_, entry.component);
  }
  if (exceptOwner.size() > DeltaHeaderSize) send(exceptOwner, false, owner, context);
  if (toOwnerUsed && toOwner.size() > DeltaHeaderSize) send(toOwner, true, owner, context);
  if (share && charged_ > 0) deps_.relay->ChargeOwnerShare(owner, static_cast<double>(charged_ * others));
}

void ServerSendComponentDeltaSystem::catchUp(std::optional<std::int32_t> maxPacket) {
  // A step's part of each reader's room: the sends of this step reach its queue only later, and
  // every type's system takes its part.
  constexpr std::int64_t kMostPerStep = 64 * 1024;
  const std::span<const PlayerId> connected = deps_.relay->ConnectedPlayers();
  Core::ByteWriter& w = deltaWriter(false);
  for (auto it = missed_.begin(); it != missed_.end();) {
    const PlayerId reader(it->first);
    Missed& rows = it->second;
    if (rows.order.empty() || std::find(connected.begin(), connected.end(), reader) == connected.end()) {
      it = missed_.erase(it);
      continue;
    }
    // Its link's room: what waits for it is about other entities, whose rows are put back.
    const std::int64_t room = deps_.relay->LinkRoom(reader);
    if (room <= 0) {
      ++it;
      continue;
    }
    const std::int64_t budget = std::min(kMostPerStep, std::max<std::int64_t>(1, room / 4));
    std::int64_t sent = 0;
    // Rows put back are looked at once a step at most.
    std::size_t looked = 0;
    const std::size_t rowsThen = rows.order.size();
    writeDeltaHeader(w, deps_.networkTime->GetCurrentTime(), id_);
    while (looked < rowsThen && sent + static_cast<std::int64_t>(w.size()) < budget) {
      ++looked;
      const std::int32_t entityId = rows.order.front();
      rows.order.pop_front();
      const auto row = rows.revisions.find(entityId);
      if (row == rows.revisions.end()) continue;
      const std::int16_t revision = row->second;
      const std::size_t before = w.size();
      const CatchUp done = catchUpOne(reader, entityId, revision, w);
      if (done == CatchUp::Waits) {
        rows.order.push_back(entityId);
        continue;
      }
      rows.revisions.erase(row);
      if (done == CatchUp::Skipped) continue;
      if (maxPacket && w.size() > static_cast<std::size_t>(*maxPacket)) {
        // The entry goes first in the next packet.
        std::vector<std::uint8_t> entry(w.data() + before, w.data() + w.size());
        w.buffer().resize(before);
        if (before > DeltaHeaderSize) {
          deps_.relay->FlushInternedStrings();
          deps_.relay->SendToOne(reader, w.bytes(), delivery_);
          sent += static_cast<std::int64_t>(w.size());
        }
        writeDeltaHeader(w, deps_.networkTime->GetCurrentTime(), id_);
        if (DeltaHeaderSize + entry.size() <= static_cast<std::size_t>(*maxPacket)) w.putBytes(entry);
      }
    }
    if (w.size() > DeltaHeaderSize) {
      deps_.relay->FlushInternedStrings();
      deps_.relay->SendToOne(reader, w.bytes(), delivery_);
    }
    it = rows.order.empty() ? missed_.erase(it) : std::next(it);
  }
}

// Appends the row's whole value when the entity is still there, in a scope the reader hears, and
// not the reader's own; keeps it (Waits) while the entity's creation waits for the reader.
ServerSendComponentDeltaSystem::CatchUp ServerSendComponentDeltaSystem::catchUpOne(PlayerId reader,
                                                                                   std::int32_t entityId,
                                                                                   std::int16_t revision,
                                                                                   Core::ByteWriter& w) {
  const auto nodes = deps_.store->Nodes();
  if (entityId < 0 || static_cast<std::size_t>(entityId) >= nodes.size()) return CatchUp::Skipped;
  const Ecs::EntityNode& node = nodes[static_cast<std::size_t>(entityId)];
  if (node.archetype == nullptr || node.revision != revision) return CatchUp::Skipped;
  const Ecs::Entity entity(deps_.store, entityId, revision);
  const std::int32_t structIndex = component_.structIndex();
  if (!JobSupport::hasComponent(entity, structIndex)) return CatchUp::Skipped;
  MetadataComponent meta;
  if (!entity.TryGetComponent(meta) || meta.Owner == reader) return CatchUp::Skipped;
  InScopeComponent scope;
  if (entity.TryGetComponent(scope)) {
    const std::optional<OrderedSendContext> context = deps_.relay->ContextOfScope(scope.Scope);
    if (!context) return CatchUp::Skipped;
    const std::span<const PlayerId> readers = recipientsOf(context->Context);
    if (std::find(readers.begin(), readers.end(), reader) == readers.end()) return CatchUp::Skipped;
  }
  // No delta reaches a reader before its entity's creation.
  if (deps_.relay->CreationWaits(reader, meta.NetId)) return CatchUp::Waits;
  // Every field: the reader may have missed any of them.
  std::byte* value = static_cast<std::byte*>(JobSupport::componentOf(entity, structIndex));
  const std::uint64_t mask = ComponentMasks::read(value + component_.dirtyMaskOffset, component_.maskSize);
  ComponentMasks::write(value + component_.dirtyMaskOffset, component_.maskSize, component_.fieldBits);
  meta.NetId.Serialize(w);
  component_.writeDelta(value, w);
  ComponentMasks::write(value + component_.dirtyMaskOffset, component_.maskSize, mask);
  return CatchUp::Sent;
}

// False when the entry cannot fit a packet even alone: it is logged and dropped (its dirty bits
// are cleared, so it does not fail again every tick), and the run goes on.
bool ServerSendComponentDeltaSystem::appendDelta(Core::ByteWriter& w, const Dirty& entry,
                                                 std::optional<std::int32_t> maxPacket, bool toOwner, PlayerId owner,
                                                 const SendContext& context) {
  const std::size_t mark = w.size();
  entry.netId.Serialize(w);
  component_.writeDelta(entry.component, w);
  if (!maxPacket || w.size() <= static_cast<std::size_t>(*maxPacket)) return true;
  w.buffer().resize(mark);
  if (mark > DeltaHeaderSize) {
    send(w, toOwner, owner, context);
    writeDeltaHeader(w, deps_.networkTime->GetCurrentTime(), id_);
    entry.netId.Serialize(w);
    component_.writeDelta(entry.component, w);
    if (w.size() <= static_cast<std::size_t>(*maxPacket)) return true;
    w.buffer().resize(DeltaHeaderSize);
  }
  deps_.logger.error(
      "Component {Component} with NetId {NetId} is too large to fit in a packet even by itself. Max packet size is "
      "{MaxPacketSize} bytes.",
      sendComponentText(component_), JobSupport::netIdText(entry.netId), *maxPacket);
  ComponentMasks::clearSent(component_, entry.component);
  return false;
}

void ServerSendComponentDeltaSystem::send(const Core::ByteWriter& w, bool toOwner, PlayerId owner,
                                          const SendContext& context) {
  IReplicationRelay& relay = *deps_.relay;
  relay.FlushInternedStrings();
  if (!toOwner) charged_ += w.size();
  if (toOwner) {
    relay.SendToOne(owner, w.bytes(), delivery_);
  } else if (!lagging_.empty()) {
    if (!heard_.empty()) relay.SendToAllExcept(heard_, owner, w.bytes(), delivery_);
  } else if (context.Cell) {
    relay.SendToAllExcept(relay.CellPlayers(*context.Cell), owner, w.bytes(), delivery_);
  } else if (context.Area) {
    relay.SendToAllExcept(relay.AreaPlayers(*context.Area), owner, w.bytes(), delivery_);
  } else {
    relay.SendToGlobalOthers(owner, w.bytes(), delivery_);
  }
}

}  // namespace Halyard::Relay
