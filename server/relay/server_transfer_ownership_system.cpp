/*
 * Reacts to players entering or leaving areas and cells in two phases. Event handlers find the
 * scope's entities through cached queries, write the new owner into their metadata at once, and
 * queue orphans and transfer records under a lock. OnUpdate later drains those queues: it deletes
 * a bounded number of orphans and announces the queued transfers to whoever is listed in the scope
 * by then. The networked types have to be set before the first event, since an owner change also
 * passes pending fields on through them.
 */
#include "server/relay/server_transfer_ownership_system.hpp"

#include <algorithm>
#include <unordered_set>

#include "server/core/process_heap.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/store/ecs/value_index.hpp"
#include "server/store/ecs/command_buffer.hpp"

namespace Halyard::Relay {

// The handlers capture this and the destructor unsubscribes through the state's events, so the
// state has to outlive this system. The scope is looked up when the event arrives, and an event
// for an area or cell that is no longer listed is ignored.
ServerTransferOwnershipSystem::ServerTransferOwnershipSystem(Ecs::EntityStore& store, IServerStateView& state,
                                                             Core::Logger logger)
    : BaseSystem("ServerTransferOwnershipSystem"), store_(&store), state_(&state), logger_(std::move(logger)) {
  auto& e = state.Events();
  tokens_[0] = e.OnPlayerLeftArea.Subscribe([this](PlayerId p, const AreaId& a) {
    if (!state_->HasArea(a)) return;
    OnPlayerLeftScope(p, SendContext::FromArea(a, state_->AreaScope(a)), state_->AreaPlayers(a));
  });
  tokens_[1] = e.OnPlayerDeactivatedCell.Subscribe([this](PlayerId p, const FullCellId& c) {
    if (!state_->HasCell(c)) return;
    OnPlayerLeftScope(p, SendContext::FromCell(c, state_->CellScope(c)), state_->CellPlayers(c));
  });
  tokens_[2] = e.OnPlayerJoinedArea.Subscribe([this](PlayerId p, const AreaId& a) {
    if (!state_->HasArea(a)) return;
    OnPlayerEnteredScope(p, SendContext::FromArea(a, state_->AreaScope(a)), state_->AreaPlayers(a));
  });
  tokens_[3] = e.OnPlayerActivatedCell.Subscribe([this](PlayerId p, const FullCellId& c) {
    if (!state_->HasCell(c)) return;
    OnPlayerEnteredScope(p, SendContext::FromCell(c, state_->CellScope(c)), state_->CellPlayers(c));
  });
  tokens_[4] = e.OnCellMasterChanged.Subscribe([this](const FullCellId& c, PlayerId m) { OnCellMasterChangedHandler(c, m); });
}

void ServerTransferOwnershipSystem::Dispose() {
  // A zero first token marks the subscriptions as already dropped, so an explicit Dispose followed
  // by the destructor's call unsubscribes once.
  if (tokens_[0] == 0) return;
  auto& e = state_->Events();
  e.OnCellMasterChanged.Unsubscribe(tokens_[4]);
  e.OnPlayerActivatedCell.Unsubscribe(tokens_[3]);
  e.OnPlayerJoinedArea.Unsubscribe(tokens_[2]);
  e.OnPlayerDeactivatedCell.Unsubscribe(tokens_[1]);
  e.OnPlayerLeftArea.Unsubscribe(tokens_[0]);
  for (auto& t : tokens_) t = 0;
}

void ServerTransferOwnershipSystem::SetNetworkedTypes(std::vector<const TypeOps*> types) {
  // Null entries and types without the hook are dropped here, which lets changeOwner call
  // passPendingToOwner on each entry unchecked.
  std::erase_if(types, [](const TypeOps* t) { return t == nullptr || t->passPendingToOwner == nullptr; });
  networkedTypes_ = std::move(types);
}

// A change the old owner sent this turn may still wait for the send systems; deltas skip the owner,
// so those fields are marked for the new owner to hear as well.
void ServerTransferOwnershipSystem::changeOwner(MetadataComponent& meta, const Ecs::Entity& entity, PlayerId owner) {
  meta.Owner = owner;
  for (const TypeOps* type : networkedTypes_) type->passPendingToOwner(entity);
}

std::shared_ptr<Ecs::QueryFilter> ServerTransferOwnershipSystem::SetupFilter(std::shared_ptr<Ecs::QueryFilter> filter,
                                                                             const OwnershipTransferContext& context) {
  // Scope entities stand for the areas and cells themselves and must not change hands. Locally
  // created entities are left out on departure only; an entry query may still match them.
  Ecs::Tags without;
  without.Add(Ecs::TagInfo<ScopeEntityTag>::Index());
  if (!context.Enter) without.Add(Ecs::TagInfo<LocallyCreatedEntityTag>::Index());
  filter->WithoutAnyTags(without);
  // A named scope matches entities whose InScopeComponent holds that scope. Without one, the query
  // takes only entities that have no InScopeComponent at all, so scoped entities never fall into
  // the unscoped case.
  if (context.SendScope.NamesScope()) {
    filter->AddValueCondition(
        std::make_shared<Ecs::HasValueCondition<InScopeComponent>>(context.SendScope.RequireScope()));
  } else {
    Ecs::ComponentTypes inScope;
    inScope.Add(Ecs::StructInfo<InScopeComponent>::Index());
    filter->WithoutAnyComponents(inScope);
  }
  // Taking over on entry is opt-in by tag. A departure query carries no such condition, because
  // OnPlayerLeftScope has to see untagged entities too in order to delete them.
  if (context.Enter) {
    Ecs::Tags enter;
    enter.Add(Ecs::TagInfo<AllowOwnershipTransferOnScopeEnterTag>::Index());
    filter->AllTags(enter);
  }
  return filter;
}

namespace {
// The scope queries stay cached, but not the room a crowd's matches took in them (an entry a
// matching entity): a handler done with its query gives a large list's room back.
struct MatchesReleased {
  Ecs::ArchetypeQueryBase& query;
  // Handlers declare this guard before their chunk iterator, so it is destroyed after it and the
  // match list is not released while being walked. Lists up to 16 KiB (16 << 10 = 16,384 bytes)
  // keep their room for the next use.
  ~MatchesReleased() {
    if (query.MatchBytes() > (std::size_t{16} << 10)) query.ReleaseMatches();
  }
};
}  // namespace

std::size_t ServerTransferOwnershipSystem::QueryBytes() const noexcept {
  std::size_t bytes = 0;
  for (const auto& [key, query] : queries_) bytes += query->MatchBytes();
  return bytes;
}

ServerTransferOwnershipSystem::Query& ServerTransferOwnershipSystem::queryFor(const OwnershipTransferContext& context) {
  // Bit 0 tells entry from departure and the scope's id and revision sit above it. Id 5 with
  // revision 3 gives (5 << 16) ^ 3 = 327,683, shifted to 655,366 for leaving and 655,367 for
  // entering. With no scope the keys are 2 and 3.
  std::int64_t key = context.Enter ? 1 : 0;
  if (context.SendScope.Scope)
    key |= ((static_cast<std::int64_t>(context.SendScope.Scope->Id) << 16) ^ context.SendScope.Scope->Revision) << 1;
  else
    key |= 2;
  auto it = queries_.find(key);
  if (it == queries_.end()) {
    // One query a scope a player entered or left: kept for every cell ever visited they cost about
    // 1 KB a cell. The cache is let go of when full; a query is cheap to make again.
    if (queries_.size() >= kMaxCachedQueries) queries_.clear();
    // The map owns the query through a pointer, so later insertions leave the returned reference
    // valid, but the clear above destroys it. Callers therefore use one query at a time and do not
    // hold it across another queryFor call.
    it = queries_.emplace(key, std::make_unique<Query>(*store_, SetupFilter(std::make_shared<Ecs::QueryFilter>(), context)))
             .first;
  }
  return *it->second;
}

void ServerTransferOwnershipSystem::OnPlayerLeftScope(PlayerId player, const SendContext& scope,
                                                      std::span<const PlayerId> players) {
  // The leaving player may still be in the list, so it is skipped. The first other player in list
  // order inherits, and the server does when nobody else remains.
  PlayerId newOwner = PlayerId::Server;
  for (PlayerId p : players) {
    if (p != player) {
      newOwner = p;
      break;
    }
  }
  Query& query = queryFor({false, scope});
  const MatchesReleased released{query};
  if (query.GetEntityCount() == 0) return;
  OwnershipTransfer transfer{{}, scope.Area, scope.Cell, newOwner, player};
  std::vector<Ecs::Entity> orphans;
  {
    // Owners are rewritten in place during the walk, while entities to delete are only collected,
    // so no entity is removed from the chunks being iterated.
    auto chunks = query.Chunks();
    while (chunks.MoveNext()) {
      auto& metas = chunks.ChunkAt<0>();
      const auto& ids = chunks.Entities();
      for (std::int32_t r = 0; r < metas.length; ++r) {
        MetadataComponent& meta = metas[r];
        if (meta.Owner != player) continue;
        const Ecs::Entity entity = store_->GetEntityById(ids.IdAt(r));
        // The order of the tag checks decides: the keep tag wins over the transfer tag when an
        // entity has both, and an entity with neither becomes an orphan.
        if (entity.HasTag<KeepOwnerOnScopeLeaveTag>()) continue;
        if (entity.HasTag<AllowOwnershipTransferOnScopeLeaveTag>()) {
          changeOwner(meta, entity, newOwner);
          transfer.TransferredIds.push_back(meta.NetId);
        } else {
          logger_.debug("Entity {EntityId} queued for deletion due to disallowed ownership transfer", entity.Id);
          orphans.push_back(entity);
        }
      }
    }
  }
  // One line for a departure that takes more than a step, however many entities it leaves.
  if (orphans.size() > MaxDeletionsPerStep)
    logger_.information("{PlayerId} left {Count} entities that may not change hands in its scope; deleting them over "
                        "the next steps, at most {Limit} a step and within its share",
                        Core::LogValue::scalar(player.ToString()), orphans.size(), MaxDeletionsPerStep);
  // One context is shared by all orphans of this departure. Besides saving copies, its address is
  // the key under which takeDeletions remembers whether the scope is behind, so separate copies
  // would repeat that check for each orphan.
  const auto left = std::make_shared<const SendContext>(scope);
  std::lock_guard lock(pendingLock_);
  for (const Ecs::Entity& orphan : orphans) pendingDeletions_.push_back(Orphan{orphan, player, left});
  // Orphans are queued before this return, since a departure may leave only deletions and no
  // transfer to announce.
  if (transfer.TransferredIds.empty()) return;
  (scope.Cell ? pendingCellTransfers_ : pendingAreaTransfers_).push_back(std::move(transfer));
}

void ServerTransferOwnershipSystem::OnPlayerEnteredScope(PlayerId player, const SendContext& scope,
                                                         std::span<const PlayerId> players) {
  // The entrant is already listed when this runs, so a size above one means someone else was there
  // first and ownership stays as it is.
  if (players.size() > 1) return;
  Query& query = queryFor({true, scope});
  const MatchesReleased released{query};
  if (query.GetEntityCount() == 0) return;
  auto chunks = query.Chunks();
  while (chunks.MoveNext()) {
    auto& metas = chunks.ChunkAt<0>();
    const auto& ids = chunks.Entities();
    for (std::int32_t r = 0; r < metas.length; ++r) {
      MetadataComponent& meta = metas[r];
      if (meta.Owner == player) continue;
      const Ecs::Entity entity = store_->GetEntityById(ids.IdAt(r));
      // The keep tag protects an entity only while its owner is connected; once that owner is
      // gone, the entrant takes it like the others.
      if (entity.HasTag<KeepOwnerOnScopeLeaveTag>() && state_->IsConnected(meta.Owner)) continue;
      // Only the owner changes here: unlike the other two handlers, this one queues no transfer
      // record, so OnUpdate announces nothing for it.
      changeOwner(meta, entity, player);
    }
  }
}

void ServerTransferOwnershipSystem::OnCellMasterChangedHandler(const FullCellId& cell, PlayerId master) {
  if (!state_->HasCell(cell)) return;
  // A new master uses the entry filter, so it takes only entities tagged for transfer on scope
  // entry.
  Query& query = queryFor({true, SendContext::FromCell(cell, state_->CellScope(cell))});
  const MatchesReleased released{query};
  if (query.GetEntityCount() == 0) return;
  // The entities may come from several previous owners, so none is named. The server value makes
  // announce skip its extra message to a previous owner.
  OwnershipTransfer transfer{{}, std::nullopt, cell, master, PlayerId::Server};
  {
    auto chunks = query.Chunks();
    while (chunks.MoveNext()) {
      auto& metas = chunks.ChunkAt<0>();
      const auto& ids = chunks.Entities();
      for (std::int32_t r = 0; r < metas.length; ++r) {
        MetadataComponent& meta = metas[r];
        if (meta.Owner == master) continue;
        const Ecs::Entity entity = store_->GetEntityById(ids.IdAt(r));
        // Here the keep tag holds whether or not the owner is still connected, which is stricter
        // than in OnPlayerEnteredScope.
        if (entity.HasTag<KeepOwnerOnScopeLeaveTag>()) continue;
        changeOwner(meta, entity, master);
        transfer.TransferredIds.push_back(meta.NetId);
      }
    }
  }
  if (transfer.TransferredIds.empty()) return;
  std::lock_guard lock(pendingLock_);
  pendingCellTransfers_.push_back(std::move(transfer));
}

void ServerTransferOwnershipSystem::announce(Core::ByteWriter& writer, const OwnershipTransfer& transfer) {
  // The code byte starts the buffer afresh (assign, not clear-then-append: g++ 12 misreads the
  // latter after inlining as a write past an empty buffer).
  writer.buffer().assign(1, static_cast<std::uint8_t>(RelayMessageCode::EcsChangeOwnership));
  PutPlayerId(writer, transfer.NewOwner);
  // No count is written: the ids follow the new owner up to the end of the message. sendChange
  // builds its per-reader copies in the same layout, so the two must change together.
  for (const NetworkId& id : transfer.TransferredIds) id.Serialize(writer);
  const auto count = static_cast<std::int32_t>(transfer.TransferredIds.size());
  bool exists = false;
  if (transfer.Area) {
    logger_.information("Sending area {AreaId} ownership transfer: {PlayerId} now owns {Entities} more entities",
                        Core::LogValue::scalar(transfer.Area->ToString()), Core::LogValue::scalar(transfer.NewOwner.ToString()), count);
    exists = state_->HasArea(*transfer.Area);
    if (exists) {
      sendChange(state_->AreaPlayers(*transfer.Area), writer, transfer);
    } else {
      logger_.debug("Area {AreaId} was deleted this tick, only its leaving player hears of the transfer",
                    Core::LogValue::scalar(transfer.Area->ToString()));
    }
  } else {
    logger_.information("Sending cell {CellId} ownership transfer: {PlayerId} now owns {Entities} more entities",
                        Core::LogValue::scalar(transfer.Cell->ToString()), Core::LogValue::scalar(transfer.NewOwner.ToString()), count);
    exists = state_->HasCell(*transfer.Cell);
    if (exists) {
      sendChange(state_->CellPlayers(*transfer.Cell), writer, transfer);
    } else {
      logger_.debug("Cell {CellId} was deleted this tick, only its leaving player hears of the transfer",
                    Core::LogValue::scalar(transfer.Cell->ToString()));
    }
  }
  // A player that left is normally off the scope's list by now and would not hear of the change
  // through it, so it gets its own message, also when the scope itself has gone. One that
  // disconnected is skipped.
  if (transfer.PreviousOwner != PlayerId::Server && state_->IsConnected(transfer.PreviousOwner))
    sendChange(std::span<const PlayerId>(&transfer.PreviousOwner, 1), writer, transfer);
}

void ServerTransferOwnershipSystem::sendChange(std::span<const PlayerId> players, const Core::ByteWriter& writer,
                                               const OwnershipTransfer& transfer) {
  state_->FlushInternedStrings();
  // With no reader waiting for creations, everyone gets the same bytes in one group send. Passing
  // the server as the exception leaves no actual player out.
  if (std::none_of(players.begin(), players.end(), [this](PlayerId p) { return state_->EntitiesWaiting(p); })) {
    state_->SendToAllExcept(players, PlayerId::Server, writer.bytes(), DeliveryMethod::ReliableOrdered);
    return;
  }
  // A reader with creations waiting does not hold those entities yet: it hears of the others only,
  // and of those when their creations reach it, with the owner they have then.
  heard_.clear();
  for (const PlayerId player : players) {
    if (player == PlayerId::Server) continue;
    if (!state_->EntitiesWaiting(player)) {
      heard_.push_back(player);
      continue;
    }
    // The copy is rebuilt for each waiting reader with only the ids it already holds. If one of
    // three ids still waits, held ends at 2 and the reader gets a two-id message; at 0 it gets
    // none, and at 3 the shared message serves.
    readerWriter_.buffer().assign(1, static_cast<std::uint8_t>(RelayMessageCode::EcsChangeOwnership));
    PutPlayerId(readerWriter_, transfer.NewOwner);
    std::size_t held = 0;
    for (const NetworkId& id : transfer.TransferredIds) {
      if (state_->CreationWaits(player, id)) continue;
      id.Serialize(readerWriter_);
      ++held;
    }
    if (held == 0) continue;
    state_->SendToOne(player, held == transfer.TransferredIds.size() ? writer.bytes() : readerWriter_.bytes(),
                      DeliveryMethod::ReliableOrdered);
  }
  if (!heard_.empty())
    state_->SendToAllExcept(heard_, PlayerId::Server, writer.bytes(), DeliveryMethod::ReliableOrdered);
}

void ServerTransferOwnershipSystem::takeDeletions(std::vector<Ecs::Entity>& out) {
  // Oldest first, while the step's count and each owner's share last; an owner out of share keeps
  // its place. The scan is bounded too, so a queue of blocked orphans costs a step little.
  std::unordered_map<PlayerId, bool> blocked, heavy;
  std::unordered_map<const SendContext*, bool> behind;
  std::deque<Orphan> kept;
  std::size_t scanned = 0;
  const auto backlogged = [&](const SendContext& scope) {
    // The answer is worked out once per departure and step. The entry starts as false, so a scope
    // that was deleted, or a check that throws, counts as not behind and does not hold its orphans
    // back.
    auto [it, fresh] = behind.try_emplace(&scope, false);
    if (!fresh) return it->second;
    try {
      if (scope.Cell && state_->HasCell(*scope.Cell)) it->second = state_->Backlogged(state_->CellPlayers(*scope.Cell));
      if (scope.Area && state_->HasArea(*scope.Area)) it->second = state_->Backlogged(state_->AreaPlayers(*scope.Area));
    } catch (const std::exception&) {
    }
    return it->second;
  };
  // With the default of 50, a step takes at most 50 orphans and looks at no more than 200. Dead
  // entities are dropped for good and count towards the second limit only.
  while (!pendingDeletions_.empty() && out.size() < MaxDeletionsPerStep && scanned < 4 * MaxDeletionsPerStep) {
    Orphan orphan = pendingDeletions_.front();
    pendingDeletions_.pop_front();
    ++scanned;
    if (!orphan.Entity.IsAlive()) continue;
    auto [it, fresh] = blocked.try_emplace(orphan.Owner, false);
    if (fresh && !orphan.Owner.isServer()) {
      // The share is read once per owner and not lowered as orphans are picked, so an owner with a
      // little left may still have many taken this step. No value means no limit, and the server's
      // own orphans are not held back by share.
      const std::optional<double> share = state_->OwnerShareLeft(orphan.Owner);
      it->second = share && *share <= 0;
    }
    // Waiting for a backlogged scope applies only to owners that have used most of their share; a
    // light sender's orphans go out even when a reader is behind.
    if (!it->second && !orphan.Owner.isServer() && orphan.Scope && backlogged(*orphan.Scope)) {
      auto [h, unknown] = heavy.try_emplace(orphan.Owner, false);
      if (unknown) h->second = state_->OwnerShareMostlyUsed(orphan.Owner);
      if (h->second) {
        kept.push_back(std::move(orphan));
        continue;
      }
    }
    if (it->second) {
      kept.push_back(orphan);
      continue;
    }
    out.push_back(orphan.Entity);
  }
  // Held orphans return to the front in their old order. With A1, B1, A2, B2 queued and A out of
  // share, B1 and B2 are taken and the queue becomes A1, A2, ahead of anything not yet scanned.
  pendingDeletions_.insert(pendingDeletions_.begin(), kept.begin(), kept.end());
}

void ServerTransferOwnershipSystem::OnUpdate() {
  std::vector<Ecs::Entity> deletions;
  std::deque<OwnershipTransfer> areas, cells;
  {
    // The lock covers only taking the work out. Deleting and sending run on the local copies after
    // it is released.
    std::lock_guard lock(pendingLock_);
    takeDeletions(deletions);
    areas.swap(pendingAreaTransfers_);
    cells.swap(pendingCellTransfers_);
  }
  // Shrinking waits for a step that takes no deletions. A departure leaving 2,500 orphans needs at
  // least 50 steps at the default limit; the next idle step finds 2,500 above the 1,000 threshold
  // and shrinks once.
  if (deletions.empty() && deletedSinceShrink_ >= ShrinkAfterDeletions) {
    // The last of a large departure's orphans went in an earlier step's playback.
    bool drained = false;
    {
      std::lock_guard lock(pendingLock_);
      drained = pendingDeletions_.empty();
    }
    // An empty pick may also mean that the remaining orphans are blocked by their owners' shares,
    // so the queue itself is checked. The count is kept until it has drained.
    if (drained) {
      store_->ShrinkEmptiedArchetypes();
      // What the deleted entities held on the heap (their index and table entries, about 120 bytes
      // each as measured) and the room the indexes kept for them go back with the process heap's
      // next return.
      Core::NoteHeapReleased(deletedSinceShrink_ * 128 + store_->ReleaseEmptiedIndexes());
      deletedSinceShrink_ = 0;
    }
  }
  deletedSinceShrink_ += deletions.size();
  Ecs::CommandBuffer* buffer =
      ParentGroup() && !ParentGroup()->CommandBuffers().empty() ? ParentGroup()->CommandBuffers().front() : nullptr;
  // A player may leave a scope twice before this runs (leave, join, leave): each entity goes once,
  // since a second deletion in the same playback would fail it.
  std::unordered_set<std::int32_t> queued;
  for (const Ecs::Entity& entity : deletions) {
    if (!entity.IsAlive() || !queued.insert(entity.Id).second) continue;
    logger_.debug("Entity {EntityId} is being deleted due to being orphaned", entity.Id);
    // With a command buffer the deletion takes effect at its playback; without a parent group, or
    // with a group that has no buffer, the entity is deleted on the spot.
    if (buffer) {
      buffer->DeleteEntity(entity.Id);
    } else {
      entity.DeleteEntity();
    }
  }
  // Transfers go out in queue order, areas before cells, and all in this step: the deletion limit
  // does not apply to them. They can share one writer because announce starts its buffer afresh.
  for (const auto& transfer : areas) announce(writer_, transfer);
  for (const auto& transfer : cells) announce(writer_, transfer);
}

}  // namespace Halyard::Relay
