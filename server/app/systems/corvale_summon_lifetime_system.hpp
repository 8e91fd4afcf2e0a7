// Deletes summons whose owner left, whose time is up, that died, or whose master is gone or dead,
// and hands a summon of an NPC master to that NPC's owner so both run in the same game. Works every
// twentieth run.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "server/app/systems/corvale_server_system.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/replication/sync/networked_entity_types.hpp"

namespace Halyard::Relay {

class CorvaleSummonLifetimeSystem final
    : public CorvaleServerSystem<MetadataComponent, Common::Corvale::ECS::Components::SummonedByComponent> {
 public:
  struct NpcMaster {
    PlayerId Owner;
    bool IsDead = false;
    friend bool operator==(const NpcMaster&, const NpcMaster&) = default;
    std::string ToString() const;  // "NpcMaster { Owner = PlayerId[2], IsDead = False }"
  };

  CorvaleSummonLifetimeSystem(IGameServerState& state, Core::Logger logger,
                              MonotonicMillisecondClock clock = steadyMillisecondClock())
      : CorvaleServerSystem(std::move(logger)), state_(&state), clock_(std::move(clock)) {}

 protected:
  void Run() override;

 private:
  void CollectNpcMasters();
  void Transfer(const Ecs::Entity& summon, PlayerId newOwner);

  struct PendingDelete {
    Ecs::Entity Summon;
    const char* Reason;
  };
  struct PendingTransfer {
    Ecs::Entity Summon;
    PlayerId NewOwner;
  };

  IGameServerState* state_;
  MonotonicMillisecondClock clock_;
  RunThrottle throttle_;
  std::unordered_map<std::uint32_t, NpcMaster> npcMasters_;
  std::unique_ptr<Ecs::ArchetypeQuery<MetadataComponent, Common::Corvale::ECS::Components::RefIdComponent,
                                      Common::Corvale::ECS::Components::VitalsComponent>>
      mastersQuery_;
  std::vector<PendingDelete> pendingDeletes_;
  std::vector<PendingTransfer> pendingTransfers_;
  Core::ByteWriter writer_;
};

}  // namespace Halyard::Relay
