// Keeps an NPC with its owner while the owner's game settles whether it followed through a load
// door, stayed, or left through one on its own; marks it with LoadDoorTraversalTag meanwhile, which
// keeps combat ownership away from it. An NPC that left without any destination is deleted until
// its owner's game finds it again. Notes hand-off targets every run, evaluates every twentieth.
#pragma once

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/app/systems/corvale_server_system.hpp"
#include "server/game/components_ii.hpp"
#include "server/replication/sync/networked_entity_types.hpp"

namespace Halyard::Relay {

class CorvaleNpcDoorTraversalSystem final
    : public CorvaleServerSystem<MetadataComponent, Common::Corvale::ECS::Components::DoorFollowComponent> {
 public:
  CorvaleNpcDoorTraversalSystem(IGameServerState& state, Core::Logger logger);
  ~CorvaleNpcDoorTraversalSystem() override;
  void Dispose();

  void OnPlayerJoinedAreaHandler(PlayerId player) { ++areaJoinCounts_[player]; }

 protected:
  void Run() override;

 private:
  using DoorFollowComponent = Common::Corvale::ECS::Components::DoorFollowComponent;
  void NoteLeftHandoff(DoorFollowComponent& door, const Ecs::Entity& npc);
  void Evaluate(MetadataComponent& meta, DoorFollowComponent& door, const Ecs::Entity& npc);
  void EvaluateLeft(const Ecs::Entity& npc, const NetworkId& netId);
  void Settle(const Ecs::Entity& npc);
  std::int32_t joinCount(PlayerId player) const;

  IGameServerState* state_;
  std::uint64_t subscription_ = 0;
  bool subscribed_ = false;
  RunThrottle throttle_;
  std::unordered_map<PlayerId, std::int32_t> areaJoinCounts_;
  std::unordered_map<std::int32_t, std::int32_t> watchStarts_;
  std::unordered_set<std::int32_t> leftWithTarget_;
  std::unordered_set<std::int32_t> leftWithoutTarget_;
  std::unordered_set<std::int32_t> seenEntityIds_;
  std::vector<Ecs::Entity> traversingNpcs_;
  std::vector<Ecs::Entity> settledNpcs_;
  std::vector<Ecs::Entity> deletedNpcs_;
};

}  // namespace Halyard::Relay
