/*
 * Sorts NPCs with a door follow result into traversing, settled and deleted, and applies the three
 * lists after the query has ended. While an owner is missing from the NPC's cell, the wait is
 * measured in area joins, not in time: the join handler counts them per player, and watchStarts_
 * keeps the count at which the wait began. NPCs that report Left take a separate path, which
 * depends on whether a hand-off target was ever noticed. What is remembered per entity is dropped
 * once the query no longer meets it.
 */
#include "server/app/systems/corvale_npc_door_traversal_system.hpp"

#include <string>

#include "server/game/defs/tags.hpp"
#include "server/store/ecs/command_buffer.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

using namespace Common::Corvale::ECS::Components;
using Common::Corvale::ECS::Tags::LoadDoorTraversalTag;
using Common::Corvale::ECS::Values::DoorFollowResult;

namespace {

bool hasHandoffTarget(const Ecs::Entity& npc) {
  CellHandoffTargetComponent target;
  return npc.TryGetComponent(target) && !isEmptyCell(target.Cell());
}

// Takes maps and sets alike: a map's item has a first member holding the entity id, a set's item
// is the id itself.
template <class Set>
void keepOnly(Set& set, const std::unordered_set<std::int32_t>& seen) {
  std::erase_if(set, [&](const auto& item) {
    if constexpr (requires { item.first; }) {
      return !seen.contains(item.first);
    } else {
      return !seen.contains(item);
    }
  });
}

}  // namespace

CorvaleNpcDoorTraversalSystem::CorvaleNpcDoorTraversalSystem(IGameServerState& state, Core::Logger logger)
    : CorvaleServerSystem(std::move(logger)), state_(&state) {
  subscription_ = state_->AddPlayerJoinedAreaHandler([this](PlayerId player) { OnPlayerJoinedAreaHandler(player); });
  subscribed_ = true;
}

CorvaleNpcDoorTraversalSystem::~CorvaleNpcDoorTraversalSystem() { Dispose(); }

// The handler registered in the constructor captures this, so it has to be removed before the
// object goes. The flag makes a second call, such as the destructor's after an explicit one, do
// nothing.
void CorvaleNpcDoorTraversalSystem::Dispose() {
  if (!subscribed_) return;
  subscribed_ = false;
  state_->RemovePlayerJoinedAreaHandler(subscription_);
}

std::int32_t CorvaleNpcDoorTraversalSystem::joinCount(PlayerId player) const {
  const auto it = areaJoinCounts_.find(player);
  return it == areaJoinCounts_.end() ? 0 : it->second;
}

void CorvaleNpcDoorTraversalSystem::Run() {
  auto& query = Query();
  // Runs ahead of the throttle because a target can appear and vanish between two evaluations.
  // Missing it would make an NPC that arrived look like one that left without a destination.
  query.ForEachEntity([&](MetadataComponent&, DoorFollowComponent& door, Ecs::Entity npc) { NoteLeftHandoff(door, npc); });
  if (!throttle_.ShouldWork()) return;

  traversingNpcs_.clear();
  settledNpcs_.clear();
  deletedNpcs_.clear();
  seenEntityIds_.clear();
  query.ForEachEntity([&](MetadataComponent& meta, DoorFollowComponent& door, Ecs::Entity npc) {
    try {
      Evaluate(meta, door, npc);
    } catch (const std::exception& e) {
      logger_.error(e, "Npc {NetId} skipped by door traversal", logText(meta.NetId));
    }
  });
  keepOnly(watchStarts_, seenEntityIds_);
  keepOnly(leftWithTarget_, seenEntityIds_);
  keepOnly(leftWithoutTarget_, seenEntityIds_);

  for (const auto& npc : traversingNpcs_) {
    if (!npc.HasTag<LoadDoorTraversalTag>()) npc.AddTag<LoadDoorTraversalTag>();
  }
  for (const auto& npc : settledNpcs_) {
    if (npc.HasTag<LoadDoorTraversalTag>()) npc.RemoveTag<LoadDoorTraversalTag>();
    auto& door = npc.GetComponent<DoorFollowComponent>();
    // Clears the verdict just used up, so that it is not applied again the next time the owner
    // leaves the cell.
    door.Result(DoorFollowResult::Unknown);
    door.FollowedPlayer(PlayerId::Server);
  }
  for (const auto& npc : deletedNpcs_) {
    logger_.information("Npc {NetId} left through a load door to an unknown cell, deleted until its owner finds it again",
                        logText(npc.GetComponent<MetadataComponent>().NetId));
    Buffer().DeleteEntity(npc.Id);
  }
}

void CorvaleNpcDoorTraversalSystem::NoteLeftHandoff(DoorFollowComponent& door, const Ecs::Entity& npc) {
  if (door.Result() == DoorFollowResult::Left && hasHandoffTarget(npc)) leftWithTarget_.insert(npc.Id);
}

void CorvaleNpcDoorTraversalSystem::Settle(const Ecs::Entity& npc) {
  // Forgetting the start makes the next wait begin from the join count of that moment.
  watchStarts_.erase(npc.Id);
  settledNpcs_.push_back(npc);
}

void CorvaleNpcDoorTraversalSystem::Evaluate(MetadataComponent& meta, DoorFollowComponent& door,
                                             const Ecs::Entity& npc) {
  // Comes before anything that can throw, so an NPC whose evaluation fails still keeps its
  // remembered state through the clean-up in Run.
  seenEntityIds_.insert(npc.Id);
  const DoorFollowResult result = door.Result();
  if (result > DoorFollowResult::Left) {
    // Only a client writing an undefined value gets here: leave the NPC as it is until it reports one.
    logger_.warning("Unhandled door follow result. Npc {NetId} reported {Result} (parameter 'Result')",
                    logText(meta.NetId), static_cast<int>(result));
    return;
  }
  if (result == DoorFollowResult::Left) {
    EvaluateLeft(npc, meta.NetId);
    return;
  }
  const auto cell = currentCellOf(npc);
  const auto entry = cell ? state_->TryGetCell(cell->Cell) : std::nullopt;
  // There is nothing to wait for without a known cell, with the server as owner, or with the owner
  // present. Past this check cell is set, since entry can only come from it.
  if (!entry || meta.Owner == PlayerId::Server || containsPlayer(entry->Players, meta.Owner)) {
    Settle(npc);
    return;
  }
  auto watch = watchStarts_.find(npc.Id);
  if (watch == watchStarts_.end()) {
    watch = watchStarts_.emplace(npc.Id, joinCount(meta.Owner)).first;
    logger_.information("Npc {NetId} stays with its owner {Owner}, who left cell {Cell}, until the load door verdict "
                        "settles",
                        logText(meta.NetId), logText(meta.Owner), logText(cell->Cell));
  }
  // Joins since the wait began. If it began at count 4, Unknown keeps the NPC waiting at 4 and
  // settles it at 5; Followed, when it names the owner, still holds at 5 and settles at 6.
  const std::int32_t joined = joinCount(meta.Owner) - watch->second;
  switch (result) {
    case DoorFollowResult::Unknown:
      if (joined == 0) {
        traversingNpcs_.push_back(npc);
      } else {
        Settle(npc);
      }
      break;
    case DoorFollowResult::Followed:
      if (door.FollowedPlayer() == meta.Owner && joined <= 1) {
        traversingNpcs_.push_back(npc);
      } else {
        Settle(npc);
      }
      break;
    default:  // Stayed
      Settle(npc);
      break;
  }
}

// Works across evaluations. A target, while present, keeps the NPC traversing and is remembered;
// once it is gone, the remembered id means arrival. Without a trace of a target, the first
// evaluation only records the NPC and keeps it traversing, and the next one that still finds none
// has it deleted.
void CorvaleNpcDoorTraversalSystem::EvaluateLeft(const Ecs::Entity& npc, const NetworkId& netId) {
  watchStarts_.erase(npc.Id);
  if (hasHandoffTarget(npc)) {
    leftWithTarget_.insert(npc.Id);
    traversingNpcs_.push_back(npc);
    return;
  }
  if (leftWithTarget_.erase(npc.Id) > 0) {
    logger_.information("Npc {NetId} arrived where its load door led, its traversal is settled", logText(netId));
    settledNpcs_.push_back(npc);
    return;
  }
  if (leftWithoutTarget_.insert(npc.Id).second) {
    traversingNpcs_.push_back(npc);
    return;
  }
  leftWithoutTarget_.erase(npc.Id);
  deletedNpcs_.push_back(npc);
}

}  // namespace Halyard::Relay
