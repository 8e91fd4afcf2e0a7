/*
 * Wires the game's periodic systems into the server's update tree. The constructor creates one
 * guarded group, fills it with systems that receive what they need and a logger of their own
 * category, and then hands the group to the root.
 */
#include "server/app/systems/corvale_server_systems_registrar.hpp"

#include "server/app/systems/corvale_ai_intent_system.hpp"
#include "server/app/systems/corvale_cell_handoff_system.hpp"
#include "server/app/systems/corvale_npc_combat_ownership_system.hpp"
#include "server/app/systems/corvale_npc_door_traversal_system.hpp"
#include "server/app/systems/corvale_summon_lifetime_system.hpp"
#include "server/replication/sync/send_context.hpp"

namespace Halyard::Relay {

CorvaleServerSystemsRegistrar::CorvaleServerSystemsRegistrar(Ecs::SystemRoot& root, IGameServerState& state,
                                                             NetworkedComponentJobRegistry& netJobRegistry,
                                                             NetworkedEntityManager& netEntity,
                                                             const Core::Logger& logger,
                                                             MonotonicMillisecondClock clock)
    : group_(std::make_shared<GuardedSystemGroup>(kCorvaleServerSideGroup, logger.forContext("CorvaleServerSystemsRegistrar"))) {
  group_->Add(std::make_shared<CorvaleNpcDoorTraversalSystem>(state, logger.forContext("CorvaleNpcDoorTraversalSystem")));
  // The clock is passed on without a move, because the summon system below needs it too.
  group_->Add(std::make_shared<CorvaleCellHandoffSystem>(state, netJobRegistry,
                                                         logger.forContext("CorvaleCellHandoffSystem"), clock));
  group_->Add(std::make_shared<CorvaleNpcCombatOwnershipSystem>(state, netEntity,
                                                                logger.forContext("CorvaleNpcCombatOwnershipSystem")));
  // This system keeps the address of the state, so the state must outlive the group.
  group_->Add(std::make_shared<CorvaleSummonLifetimeSystem>(state, logger.forContext("CorvaleSummonLifetimeSystem"),
                                                            clock));
  group_->Add(std::make_shared<CorvaleAiIntentSystem>(logger.forContext("CorvaleAiIntentSystem")));
  // Added only once it is full: if a system's constructor throws, the root has not been given a
  // half-built group.
  root.Add(group_);
}

}  // namespace Halyard::Relay
