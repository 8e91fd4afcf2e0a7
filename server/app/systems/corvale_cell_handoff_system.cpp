#include "server/app/systems/corvale_cell_handoff_system.hpp"

#include "server/game/defs/corvale_ids.hpp"
#include "server/game/defs/tags.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

using namespace Common::Corvale::ECS::Components;
using Common::Corvale::ECS::Tags::CorvaleCellHandoffTag;
using Common::Corvale::ECS::Values::ParentCellKind;

namespace {

void writeEntityMessage(Core::ByteWriter& writer, RelayMessageCode code, const NetworkId& netId) {
  writer.reset();
  writer.put(static_cast<std::uint8_t>(code));
  netId.Serialize(writer);
}

}  // namespace

std::string CorvaleCellHandoffSystem::PendingHandoff::ToString() const {
  return "PendingHandoff { Entity = " + Entity.ToString() + ", From = " + From.ToString() + ", To = " + To.ToString() +
         " }";
}

CorvaleCellHandoffSystem::CorvaleCellHandoffSystem(IGameServerState& state, NetworkedComponentJobRegistry& netJobRegistry,
                                                   Core::Logger logger, MonotonicMillisecondClock clock)
    : CorvaleServerSystem(std::move(logger)), state_(&state), netJobRegistry_(&netJobRegistry), clock_(std::move(clock)) {
  // Entities the server created are left alone until the creation sender has announced them.
  Ecs::Tags unannounced;
  unannounced.Add(Ecs::TagInfo<LocallyCreatedEntityTag>::Index());
  Filter().WithoutAnyTags(unannounced);
}

void CorvaleCellHandoffSystem::Run() {
  nowMs_ = clock_();
  pendingHandoffs_.clear();
  seenEntityIds_.clear();
  Query().ForEachEntity([&](MetadataComponent& meta, ParentCellComponent& parent, Ecs::Entity entity) {
    try {
      CollectHandoff(meta, parent, entity);
    } catch (const std::exception& e) {
      logger_.error(e, "Entity {NetId} skipped by cell hand-off", logText(meta.NetId));
    }
  });
  for (const auto& pending : pendingHandoffs_) {
    try {
      Move(pending);
    } catch (const std::exception& e) {
      logger_.error(e, "Hand-off of entity {Entity} from {From} to {To} failed", logText(pending.Entity),
                    logText(pending.From), logText(pending.To));
    }
  }
  std::erase_if(exteriorCandidates_, [&](const auto& item) { return !seenEntityIds_.contains(item.first); });
  std::erase_if(lastHandoffMs_, [&](const auto& item) { return !seenEntityIds_.contains(item.first); });
}

void CorvaleCellHandoffSystem::CollectHandoff(MetadataComponent& meta, ParentCellComponent& parent,
                                              const Ecs::Entity& entity) {
  seenEntityIds_.insert(entity.Id);
  const auto current = currentCellOf(entity);
  if (!current) return;

  if (parent.Kind() != ParentCellKind::Unknown) {
    const auto entry = state_->TryGetCell(current->Cell);
    if (!entry || !containsPlayer(entry->Players, meta.Owner)) parent.Kind(ParentCellKind::Unknown);
  }

  if (entity.HasComponent<CellHandoffTargetComponent>()) {
    auto& target = entity.GetComponent<CellHandoffTargetComponent>();
    const FullCellId to = target.Cell();
    if (!isEmptyCell(to)) {
      if (to == current->Cell) {
        target.Cell(FullCellId{});
      } else {
        pendingHandoffs_.push_back({entity, current->Cell, to});
      }
      return;
    }
  }

  if (parent.Kind() != ParentCellKind::Exterior) return;
  const FullCellId candidate(current->Cell.Area, Common::Corvale::CorvaleCellIds::Exterior(parent.X(), parent.Y()));
  if (candidate == current->Cell) {
    exteriorCandidates_.erase(entity.Id);
    return;
  }
  if (const auto last = lastHandoffMs_.find(entity.Id);
      last != lastHandoffMs_.end() && nowMs_ - last->second < kExteriorSettleMs) {
    return;
  }
  if (const auto seen = exteriorCandidates_.find(entity.Id);
      seen != exteriorCandidates_.end() && seen->second.Cell == candidate) {
    if (nowMs_ - seen->second.FirstSeenMs < kExteriorSettleMs) return;
    exteriorCandidates_.erase(seen);
    pendingHandoffs_.push_back({entity, current->Cell, candidate});
    return;
  }
  exteriorCandidates_.insert_or_assign(entity.Id, ExteriorCandidate{nowMs_, candidate});
}

void CorvaleCellHandoffSystem::Move(const PendingHandoff& p) {
  if (p.Entity.IsNull()) return;
  const auto to = state_->TryGetCell(p.To);
  if (!to) return;
  const auto from = state_->TryGetCell(p.From);

  gainedPlayers_.clear();
  lostPlayers_.clear();
  keptPlayers_.clear();
  for (const PlayerId player : to->Players) {
    if (!from || !containsPlayer(from->Players, player)) gainedPlayers_.push_back(player);
  }
  if (from) {
    for (const PlayerId player : from->Players) {
      (containsPlayer(to->Players, player) ? keptPlayers_ : lostPlayers_).push_back(player);
    }
  }

  if (!gainedPlayers_.empty()) SendCreate(p.Entity, to->Scope);
  p.Entity.AddComponent<InScopeComponent>(InScopeComponent{to->Scope});
  TransferOwnership(p.Entity, to->Scope, p.To);

  const NetworkId netId = p.Entity.GetComponent<MetadataComponent>().NetId;
  writeEntityMessage(writer_, RelayMessageCode::EcsDeleteEntity, netId);
  sendToEach(lostPlayers_);
  writeEntityMessage(writer_, RelayMessageCode::EcsChangeScope, netId);
  to->Scope.GetComponent<MetadataComponent>().NetId.Serialize(writer_);
  sendToEach(keptPlayers_);

  if (p.Entity.HasComponent<CellHandoffTargetComponent>()) {
    auto& target = p.Entity.GetComponent<CellHandoffTargetComponent>();
    if (!isEmptyCell(target.Cell())) target.Cell(FullCellId{});
  }
  lastHandoffMs_[p.Entity.Id] = nowMs_;
  logger_.debug("Entity {NetId} handed off from cell {From} to {To}: {Gained} gained it, {Lost} lost it, {Kept} kept it",
                logText(netId), logText(p.From), logText(p.To), gainedPlayers_.size(), lostPlayers_.size(),
                keptPlayers_.size());
}

void CorvaleCellHandoffSystem::SendCreate(const Ecs::Entity& entity, const Ecs::Entity& scope) {
  if (!snapshotFilter_) {
    snapshotFilter_ = std::make_shared<Ecs::QueryFilter>();
    Ecs::Tags handoff;
    handoff.Add(Ecs::TagInfo<CorvaleCellHandoffTag>::Index());
    snapshotFilter_->AllTags(handoff);
  }
  entity.AddTag<CorvaleCellHandoffTag>();
  try {
    const auto& meta = entity.GetComponent<MetadataComponent>();
    writer_.reset();
    writer_.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
    scope.GetComponent<MetadataComponent>().NetId.Serialize(writer_);
    writer_.put(std::int32_t{1});
    meta.NetId.Serialize(writer_);
    writer_.put(meta.EntityArchetype.Value);
    PutPlayerId(writer_, meta.Owner);
    netJobRegistry_->WriteSnapshot(*entity.Store(), snapshotFilter_, writer_);
    sendToEach(gainedPlayers_);
  } catch (...) {
    entity.RemoveTag<CorvaleCellHandoffTag>();
    throw;
  }
  entity.RemoveTag<CorvaleCellHandoffTag>();
}

void CorvaleCellHandoffSystem::TransferOwnership(const Ecs::Entity& entity, const Ecs::Entity& scope,
                                                 const FullCellId& cell) {
  if (!entity.HasTag<AllowOwnershipTransferOnScopeEnterTag>()) return;
  CellScopeComponent cellScope;
  const PlayerId newOwner = scope.TryGetComponent(cellScope) ? cellScope.Master() : PlayerId::Server;
  auto& meta = entity.GetComponent<MetadataComponent>();
  if (meta.Owner == newOwner) return;
  if (entity.HasTag<KeepOwnerOnScopeLeaveTag>()) {
    const auto members = state_->TryGetAreaMembers(cell.Area);
    if (members && containsPlayer(*members, meta.Owner)) return;
  }
  meta.Owner = newOwner;
  writeOwnershipNotice(writer_, newOwner, meta.NetId);
  if (const auto entry = state_->TryGetCell(cell)) {
    for (const PlayerId player : entry->Players) sendReliable(*state_, player, writer_);
  }
  logger_.information("Entity {NetId} now owned by {Owner} after moving into cell {Cell}", logText(meta.NetId),
                      logText(newOwner), logText(cell));
}

void CorvaleCellHandoffSystem::sendToEach(const std::vector<PlayerId>& players) {
  for (const PlayerId player : players) sendReliable(*state_, player, writer_);
}

}  // namespace Halyard::Relay
