// Three small per-entity systems: the local player's identity, the player's activity (combat,
// dialogue, detection by other players) and a pawn's quiver, each between its component and the game.
#pragma once

#include <cstdint>

#include "client/contracts/ControlContracts.h"
#include "client/controls/ActivityControl.h"
#include "client/controls/CharacterIdentityControl.h"
#include "client/ecs/Components.h"
#include "client/ecs/SessionState.h"
#include "client/managed/SyncComponents.h"
#include "client/managed/SyncProtocol.h"

namespace Hly::ECS::Systems {

// Serves a single identity, the local player's: neither ApplyToGame nor ReadFromGame takes an
// actor, so the ownership test in Update is what ties them to the right entity.
class CharacterIdentitySyncSystem final
    : public NativeQuerySystem<MetadataComponent, Components::MappingComponent, Components::CharacterIdentityComponent,
                               Components::LocalCharacterIdentityComponent> {
 public:
  static constexpr const char* kName = "CharacterIdentitySyncSystem";

  CharacterIdentitySyncSystem(Keel::Control::CharacterIdentityControl& identity, MappingPolicySlot& policy,
                              const SessionStateBlock& session);

  void Update(MetadataComponent* metadata, Components::MappingComponent* mapping,
              Components::CharacterIdentityComponent* identity, Components::LocalCharacterIdentityComponent* local,
              EntityHandle entity);

 private:
  // Sends the whole identity at once and does nothing while the race is 0.
  void ApplyToGame(const Components::CharacterIdentityComponent& identity);
  // Returns false when the control has no identity to give; the component is then unchanged and
  // the pending read stays pending.
  bool ReadFromGame(Components::CharacterIdentityComponent& identity);

  Keel::Control::CharacterIdentityControl& control_;
  // A reference to the slot, not to the policy in it, so a policy put there later is seen by the
  // next update.
  MappingPolicySlot& policy_;
  // Read anew in each update, so a changed local player id takes effect without rebuilding the
  // system.
  const SessionStateBlock& session_;
};

// Draws on two controls: combat and dialogue come from activity_, while detection is both read
// from and written to combat_.
class PlayerActivitySyncSystem final
    : public NativeQuerySystem<MetadataComponent, Components::MappingComponent, Components::PlayerActivityComponent> {
 public:
  static constexpr const char* kName = "PlayerActivitySyncSystem";

  PlayerActivitySyncSystem(Keel::Control::ActivityControl& activity, Keel::Control::Contract::CombatControl& combat,
                           MappingPolicySlot& policy);

  void Update(MetadataComponent* metadata, Components::MappingComponent* mapping,
              Components::PlayerActivityComponent* activity, EntityHandle entity);

 private:
  Keel::Control::ActivityControl& activity_;
  Keel::Control::Contract::CombatControl& combat_;
  MappingPolicySlot& policy_;
};

// Works on any mapped pawn with a quiver component, with no ownership test of its own.
class QuiverSyncSystem final
    : public NativeQuerySystem<MetadataComponent, Components::MappingComponent, Components::QuiverComponent> {
 public:
  static constexpr const char* kName = "QuiverSyncSystem";

  QuiverSyncSystem(Keel::Control::Contract::BowControl& bow, MappingPolicySlot& policy);

  void Update(MetadataComponent* metadata, Components::MappingComponent* mapping, Components::QuiverComponent* quiver,
              EntityHandle entity);

 private:
  Keel::Control::Contract::BowControl& bow_;
  MappingPolicySlot& policy_;
};

}  // namespace Hly::ECS::Systems
