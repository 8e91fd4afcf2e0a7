/*
 * Declares which components the area, cell, player and world scope entities begin with, one
 * registration class per scope. Each Register passes its save layer as an explicit value and the
 * remaining types without one. Apart from the save layer, every type named here also appears in
 * the networked registration.
 */
#include "server/game/components/corvale_scope_registrations.hpp"

#include "server/game/components/corvale_indexes.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/save_layer_component.hpp"
#include "server/replication/sync/type_ops_of.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Registry {

using namespace Components;
using Api::ECS::Components::SaveLayer;
using Api::ECS::Components::SaveLayerComponent;

void CorvaleAreaRegistration::Register(IAreaComponentRegistry& registry) {
  registry.RegisterComponent(SaveLayerComponent{SaveLayer::Area});
  registry.RegisterComponent<TimeComponent>();
  registry.RegisterComponent<WeatherComponent>();
}

// Holds per-cell discovery and seeding state, filed with the cell's own saves.
void CorvaleCellRegistration::Register(ICellComponentRegistry& registry) {
  registry.RegisterComponent(SaveLayerComponent{SaveLayer::Cell});
  registry.RegisterComponent<CellDiscoveryComponent>();
  registry.RegisterComponent<CellSeedingComponent>();
}

// PlayerSaveStateComponent is also part of the main character archetype, but
// PlayerSaveStatusComponent is only there, so it must not be expected on the player scope entity.
void CorvalePlayerRegistration::Register(IPlayerComponentRegistry& registry) {
  registry.RegisterComponent(SaveLayerComponent{SaveLayer::Player});
  registry.RegisterComponent<PlayerSaveStateComponent>();
  registry.RegisterComponent<NicknameComponent>();
  registry.RegisterComponent<JournalComponent>();
  registry.RegisterComponent<DialogueComponent>();
  registry.RegisterComponent<SpokenTopicsComponent>();
}

// The world has no layer of its own name: it saves under Global, the layer that templates and
// spawners use too.
void CorvaleWorldRegistration::Register(IWorldComponentRegistry& registry) {
  registry.RegisterComponent(SaveLayerComponent{SaveLayer::Global});
  registry.RegisterComponent<WorldStateComponent>();
  registry.RegisterComponent<DifficultyComponent>();
  registry.RegisterComponent<ScalingComponent>();
  registry.RegisterComponent<ServerRefIdsComponent>();
}

}  // namespace Halyard::Relay::Common::Corvale::ECS::Registry
