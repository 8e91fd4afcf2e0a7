/*
 * Creates the entities a connecting player needs and readies the main character. The two templates
 * add their starting components in a batch callback, as part of the creation. The initializer
 * subscribes to the server state's entity event between start and stop; for each entity raised, it
 * stamps the player's id on a main character and then revives it if dead.
 */
#include "server/app/module/corvale_player_templates.hpp"

#include "server/app/module/server_corvale_archetype_registration.hpp"
#include "server/game/components/corvale_indexes.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/relay/server_state_view.hpp"
#include "server/replication/scope_components.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

using namespace Common::Corvale::ECS::Components;
using Common::Corvale::ECS::Values::NetworkFormId;

Ecs::Entity CorvalePlayerScopeTemplate::Create(const PlayerConnectContext& context) {
  const PlayerId player = context.Player;
  const auto withSaveState = [player](Ecs::CreateEntityBatch& batch) {
    PlayerSaveStateComponent state;
    state.Value16(player.value());  // through the setter: dirty unless the player is 0
    batch.Add(state);
  };
  return entities_->CreateNetworkedEntity(playerArchetype_, withSaveState, std::nullopt, player).first;
}

void CorvaleMainCharacterTemplate::Create(PlayerTemplateBuilder& builder) {
  const auto withBaseForm = [](Ecs::CreateEntityBatch& batch) {
    // A plain value: its dirty and API masks stay clear.
    batch.Add(BaseIdComponent(NetworkFormId(Common::Corvale::FormId(kMainCharacterBaseFormId))));
  };
  builder.Add(archetypes_->MainCharacter, withBaseForm, builder.Context().ServerScope);
}

// Ends the subscription if stop was not called before, so the server state must outlive this
// object.
CorvaleMainCharacterInitializer::~CorvaleMainCharacterInitializer() { stop({}); }

void CorvaleMainCharacterInitializer::start(std::stop_token) {
  // A token of 0 means not subscribed; the check keeps a second start from subscribing twice and
  // running Init twice per entity.
  if (token_ != 0) return;
  token_ = state_->OnPlayerEntityCreated.Subscribe(&CorvaleMainCharacterInitializer::Init);
}

void CorvaleMainCharacterInitializer::stop(std::stop_token) {
  if (token_ == 0) return;
  state_->OnPlayerEntityCreated.Unsubscribe(token_);
  token_ = 0;
}

void CorvaleMainCharacterInitializer::Init(const Ecs::Entity& entity, const PlayerConnectContext& context) {
  MainCharacterComponent main;
  // The event also passes entities that are not main characters; those are left untouched.
  if (!entity.TryGetComponent(main)) return;
  main.PlayerId(context.Player);
  // Written back through the store so that its index of main characters by player follows.
  entity.AddComponent(main);
  Revive(entity);
}

void CorvaleMainCharacterInitializer::Revive(const Ecs::Entity& entity) {
  if (entity.IsNull()) throw Ecs::EntityStore::EntityNullException(entity.Id);
  if (!entity.HasComponent<VitalsComponent>()) return;
  auto& vitals = entity.GetComponent<VitalsComponent>();
  // Only the dead are changed: one found dead with a base of 100 gets 100, while one alive at 30
  // keeps 30.
  if (vitals.IsDead()) vitals.Hp(vitals.HpBase());
}

}  // namespace Halyard::Relay
