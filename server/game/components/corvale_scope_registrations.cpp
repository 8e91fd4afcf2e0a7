#include "server/game/components/corvale_scope_registrations.hpp"

#include <cstring>
#include <memory>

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

namespace {
// Registers T with its all-zero value, padding included. A value copied through T's copy
// constructor may leave padding unwritten, and entities take the initial value byte for byte.
template <class T, class TRegistry>
void registerZero(TRegistry& registry) {
  auto value = std::make_shared<T>();
  std::memset(static_cast<void*>(value.get()), 0, sizeof(T));
  registry.RegisterComponentImpl(typeOpsOf<T>(), std::move(value));
}
}  // namespace

void CorvaleAreaRegistration::Register(IAreaComponentRegistry& registry) {
  registry.RegisterComponent(SaveLayerComponent{SaveLayer::Area});
  registerZero<TimeComponent>(registry);
  registerZero<WeatherComponent>(registry);
}

void CorvaleCellRegistration::Register(ICellComponentRegistry& registry) {
  registry.RegisterComponent(SaveLayerComponent{SaveLayer::Cell});
  registerZero<CellDiscoveryComponent>(registry);
  registerZero<CellSeedingComponent>(registry);
}

void CorvalePlayerRegistration::Register(IPlayerComponentRegistry& registry) {
  registry.RegisterComponent(SaveLayerComponent{SaveLayer::Player});
  registerZero<PlayerSaveStateComponent>(registry);
  registerZero<NicknameComponent>(registry);
  registerZero<JournalComponent>(registry);
  registerZero<DialogueComponent>(registry);
  registerZero<SpokenTopicsComponent>(registry);
}

void CorvaleWorldRegistration::Register(IWorldComponentRegistry& registry) {
  registry.RegisterComponent(SaveLayerComponent{SaveLayer::Global});
  registerZero<WorldStateComponent>(registry);
  registerZero<DifficultyComponent>(registry);
  registerZero<ScalingComponent>(registry);
  registerZero<ServerRefIdsComponent>(registry);
}

}  // namespace Halyard::Relay::Common::Corvale::ECS::Registry
