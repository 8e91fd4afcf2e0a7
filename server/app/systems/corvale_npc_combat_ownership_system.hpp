// Moves NPC ownership to where the fight and the players are: a new fight against a player's
// character in the NPC's cell hands the NPC to that player; an owner who left the cell hands it to
// the player owning the target (when in the cell) or to the cell's master; server-owned NPCs go to
// the master. An NPC with a target keeps its owner across cells of its owner's area. Works every
// twentieth run.
#pragma once

#include <vector>

#include "server/app/systems/corvale_server_system.hpp"
#include "server/game/components_ii.hpp"
#include "server/replication/sync/networked_entity_types.hpp"

namespace Halyard::Relay {

class NetworkedEntityManager;

class CorvaleNpcCombatOwnershipSystem final
    : public CorvaleServerSystem<MetadataComponent, Common::Corvale::ECS::Components::CombatTargetComponent> {
 public:
  CorvaleNpcCombatOwnershipSystem(IGameServerState& state, const NetworkedEntityManager& netEntity,
                                  Core::Logger logger)
      : CorvaleServerSystem(std::move(logger)), state_(&state), netEntity_(&netEntity) {}

 protected:
  void Run() override;

 private:
  void Evaluate(MetadataComponent& meta, Common::Corvale::ECS::Components::CombatTargetComponent& combat,
                const Ecs::Entity& npc);
  bool TryGetTargetPlayer(const Common::Corvale::ECS::Components::CombatTargetComponent& combat, PlayerId& player,
                          bool characterOnly) const;
  void Transfer(const Ecs::Entity& npc, const FullCellId& cell, PlayerId newOwner);

  struct PendingTransfer {
    Ecs::Entity Npc;
    FullCellId Cell;
    PlayerId NewOwner;
  };

  IGameServerState* state_;
  const NetworkedEntityManager* netEntity_;
  RunThrottle throttle_;
  std::vector<Ecs::Entity> keepOwnerAdds_;
  std::vector<Ecs::Entity> keepOwnerRemoves_;
  std::vector<PendingTransfer> pendingTransfers_;
  Core::ByteWriter writer_;
};

}  // namespace Halyard::Relay
