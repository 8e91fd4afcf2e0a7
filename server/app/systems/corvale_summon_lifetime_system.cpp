/*
 * Decides the fate of each summon in two steps, so that nothing is changed while the query is
 * being walked. A working run first records the owner and death of possible masters, then sorts
 * summons into a delete list and a transfer list, and last acts on both. The lists, the master
 * table and the message writer are members reused from run to run.
 */
#include "server/app/systems/corvale_summon_lifetime_system.hpp"

#include "server/store/ecs/command_buffer.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

using namespace Common::Corvale::ECS::Components;

std::string CorvaleSummonLifetimeSystem::NpcMaster::ToString() const {
  return std::string("NpcMaster { Owner = ") + Owner.ToString() + ", IsDead = " + (IsDead ? "True" : "False") + " }";
}

void CorvaleSummonLifetimeSystem::Run() {
  if (!throttle_.ShouldWork()) return;
  auto& query = Query();
  if (query.GetEntityCount() == 0) return;
  CollectNpcMasters();

  // Cleared at the start, since the lists keep their entries after a run and an old entry must not
  // be acted on again.
  pendingDeletes_.clear();
  pendingTransfers_.clear();
  const std::int64_t now = clock_();
  query.ForEachEntity([&](MetadataComponent& meta, SummonedByComponent& summonedBy, Ecs::Entity summon) {
    // The first matching reason wins and ends the checks, so a summon lands in at most one list,
    // once.
    if (!state_->IsConnected(meta.Owner)) {
      pendingDeletes_.push_back({summon, "its owner left"});
      return;
    }
    // The limit itself counts as expired: with an expiry of 5000, a clock of 5000 already deletes
    // the summon.
    if (summonedBy.Expires() && now >= summonedBy.ExpiresAtMs()) {
      pendingDeletes_.push_back({summon, "it expired"});
      return;
    }
    // A summon without vitals cannot die here and goes on to the master checks.
    VitalsComponent vitals;
    if (summon.TryGetComponent(vitals) && vitals.IsDead()) {
      pendingDeletes_.push_back({summon, "it died"});
      return;
    }
    // A player's summon is kept while that player is connected and is never transferred; only NPC
    // masters are looked up below.
    if (summonedBy.MasterPlayer() != PlayerId::Server) {
      if (!state_->IsConnected(summonedBy.MasterPlayer())) pendingDeletes_.push_back({summon, "its master is gone"});
      return;
    }
    const auto master = npcMasters_.find(summonedBy.MasterRefId());
    if (master == npcMasters_.end()) {
      pendingDeletes_.push_back({summon, "its master is gone"});
    } else if (master->second.IsDead) {
      // For example, a summon of player 2 whose master belongs to player 3 goes to 3, but stays
      // with 2 while 3 is not connected.
      pendingDeletes_.push_back({summon, "its master died"});
    } else if (master->second.Owner != meta.Owner && state_->IsConnected(master->second.Owner)) {
      pendingTransfers_.push_back({summon, master->second.Owner});
    }
  });

  for (const auto& pending : pendingDeletes_) {
    logger_.information("Summon {NetId} deleted, {Reason}",
                        logText(pending.Summon.GetComponent<MetadataComponent>().NetId), logText(pending.Reason));
    Buffer().DeleteEntity(pending.Summon.Id);
  }
  for (const auto& pending : pendingTransfers_) Transfer(pending.Summon, pending.NewOwner);
}

void CorvaleSummonLifetimeSystem::CollectNpcMasters() {
  auto& store = Query().Store();
  // The query is bound to one store, so it is built on first use and again when the system's own
  // query has another store.
  if (!mastersQuery_ || &mastersQuery_->Store() != &store) {
    mastersQuery_ = std::make_unique<Ecs::ArchetypeQuery<MetadataComponent, RefIdComponent, VitalsComponent>>(
        store, std::make_shared<Ecs::QueryFilter>());
  }
  npcMasters_.clear();
  mastersQuery_->ForEachEntity([&](MetadataComponent& meta, RefIdComponent& refId, VitalsComponent& vitals, Ecs::Entity) {
    // If two entities share a reference id, the one visited last decides.
    npcMasters_[refId.RefId()] = NpcMaster{meta.Owner, vitals.IsDead()};
  });
}

void CorvaleSummonLifetimeSystem::Transfer(const Ecs::Entity& summon, PlayerId newOwner) {
  if (summon.IsNull()) return;
  const auto cell = currentCellOf(summon);
  // Leaves before the owner is changed, so the mismatch remains and the next working run tries
  // again.
  if (!cell) return;
  const auto entry = state_->TryGetCell(cell->Cell);
  auto& meta = summon.GetComponent<MetadataComponent>();
  // Kept before the overwrite, as the old owner is still needed for the notice and the log.
  const PlayerId oldOwner = meta.Owner;
  meta.Owner = newOwner;
  writeOwnershipNotice(writer_, newOwner, meta.NetId);
  if (entry) {
    for (const PlayerId player : entry->Players) sendAbout(*state_, player, writer_, meta.NetId);
  }
  if (oldOwner != PlayerId::Server && state_->IsConnected(oldOwner)) sendAbout(*state_, oldOwner, writer_, meta.NetId);
  logger_.information("Summon {NetId} follows its master to {Owner}, taken from {OldOwner}", logText(meta.NetId),
                      logText(newOwner), logText(oldOwner));
}

}  // namespace Halyard::Relay
