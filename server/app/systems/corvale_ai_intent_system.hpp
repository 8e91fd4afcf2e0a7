// Trims each NPC's queue of AI intents by the sequence number and outcome its owner reported: every
// intent up to the reported one (in wrap-around order) leaves, the passed-over ones as completed and
// the reported one with its outcome. Works every run; the shorter queue replicates as a change.
#pragma once

#include "server/app/systems/corvale_server_system.hpp"
#include "server/game/components_i.hpp"
#include "server/replication/sync/networked_entity_types.hpp"

namespace Halyard::Relay {

class CorvaleAiIntentSystem final
    : public CorvaleServerSystem<MetadataComponent, Common::Corvale::ECS::Components::AiIntentComponent,
                                 Common::Corvale::ECS::Components::AiStateComponent> {
 public:
  explicit CorvaleAiIntentSystem(Core::Logger logger) : CorvaleServerSystem(std::move(logger)) {}

 protected:
  void Run() override;
};

}  // namespace Halyard::Relay
