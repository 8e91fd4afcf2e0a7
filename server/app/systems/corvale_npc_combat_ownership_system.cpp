/*
 * Evaluates NPCs in two phases on the runs its throttle lets through. The query pass only reads
 * components and fills three lists: tags to add, tags to remove and ownership transfers. The lists
 * are applied once the query has ended, so no evaluation sees the changes another one asked for.
 * KeepOwnerOnScopeLeaveTag doubles as memory between evaluations: an NPC that has a target but not
 * yet the tag counts as being in a new fight.
 */
#include "server/app/systems/corvale_npc_combat_ownership_system.hpp"

#include "server/game/components_iii.hpp"
#include "server/game/defs/tags.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

using namespace Common::Corvale::ECS::Components;
using Common::Corvale::ECS::Tags::LoadDoorTraversalTag;

void CorvaleNpcCombatOwnershipSystem::Run() {
  if (!throttle_.ShouldWork()) return;
  keepOwnerAdds_.clear();
  keepOwnerRemoves_.clear();
  pendingTransfers_.clear();
  Query().ForEachEntity([&](MetadataComponent& meta, CombatTargetComponent& combat, Ecs::Entity npc) {
    try {
      Evaluate(meta, combat, npc);
    } catch (const std::exception& e) {
      logger_.error(e, "Npc {NetId} skipped by combat ownership", logText(meta.NetId));
    }
  });
  for (const auto& npc : keepOwnerAdds_) npc.AddTag<KeepOwnerOnScopeLeaveTag>();
  for (const auto& npc : keepOwnerRemoves_) npc.RemoveTag<KeepOwnerOnScopeLeaveTag>();
  for (const auto& pending : pendingTransfers_) Transfer(pending.Npc, pending.Cell, pending.NewOwner);
}

void CorvaleNpcCombatOwnershipSystem::Evaluate(MetadataComponent& meta, CombatTargetComponent& combat,
                                               const Ecs::Entity& npc) {
  // Nothing is queued for these NPCs, so a keep tag they already carry stays as it is.
  if (npc.HasComponent<SummonedByComponent>() || npc.HasTag<LoadDoorTraversalTag>()) return;
  const bool hasTarget = !combat.Target().isEmpty();
  const bool hadKeep = npc.HasTag<KeepOwnerOnScopeLeaveTag>();
  // Queued before the cell is looked up, so an NPC without a known cell still gains or loses the
  // tag.
  if (hasTarget && !hadKeep) keepOwnerAdds_.push_back(npc);
  if (!hasTarget && hadKeep) keepOwnerRemoves_.push_back(npc);

  const auto cell = currentCellOf(npc);
  if (!cell) return;
  const auto entry = state_->TryGetCell(cell->Cell);
  if (!entry) return;
  const auto players = entry->Players;
  const PlayerId master = cell->Master;
  const PlayerId owner = meta.Owner;

  if (owner == PlayerId::Server) {
    if (master != PlayerId::Server) pendingTransfers_.push_back({npc, cell->Cell, master});
    return;
  }
  PlayerId target;
  // Once the tag is on, this branch is closed, so later target changes in the same fight do not
  // pass the NPC around while its owner is in the cell.
  if (hasTarget && !hadKeep && TryGetTargetPlayer(combat, target, true) && target != owner &&
      containsPlayer(players, target)) {
    pendingTransfers_.push_back({npc, cell->Cell, target});
    return;
  }
  if (containsPlayer(players, owner)) return;
  // Reached only when the owner is not in the cell. The target need not be a character now:
  // another entity owned by a player of the cell is enough.
  if (hasTarget && TryGetTargetPlayer(combat, target, false) && target != owner && containsPlayer(players, target)) {
    pendingTransfers_.push_back({npc, cell->Cell, target});
  } else {
    pendingTransfers_.push_back({npc, cell->Cell, master});
  }
}

bool CorvaleNpcCombatOwnershipSystem::TryGetTargetPlayer(const CombatTargetComponent& combat, PlayerId& player,
                                                         bool characterOnly) const {
  // Set first, so that a false return leaves Server in the output whichever check failed.
  player = PlayerId::Server;
  std::optional<Ecs::Entity> target;
  if (!netEntity_->TryGetEntityByNetworkId(combat.Target(), target) || !target || target->IsNull()) return false;
  if (characterOnly && !target->HasComponent<MainCharacterComponent>()) return false;
  player = target->GetComponent<MetadataComponent>().Owner;
  return player != PlayerId::Server;
}

void CorvaleNpcCombatOwnershipSystem::Transfer(const Ecs::Entity& npc, const FullCellId& cell, PlayerId newOwner) {
  if (npc.IsNull()) return;
  auto& meta = npc.GetComponent<MetadataComponent>();
  const PlayerId oldOwner = meta.Owner;
  meta.Owner = newOwner;
  writeOwnershipNotice(writer_, newOwner, meta.NetId);
  if (const auto entry = state_->TryGetCell(cell)) {
    for (const PlayerId player : entry->Players) sendAbout(*state_, player, writer_, meta.NetId);
  }
  // An owner who left the cell is not in the list served above, yet must learn that the NPC is no
  // longer theirs.
  if (oldOwner != PlayerId::Server && state_->IsConnected(oldOwner)) sendAbout(*state_, oldOwner, writer_, meta.NetId);
  logger_.information("Npc {NetId} now owned by {Owner} in cell {Cell}, taken from {OldOwner}", logText(meta.NetId),
                      logText(newOwner), logText(cell), logText(oldOwner));
}

}  // namespace Halyard::Relay
