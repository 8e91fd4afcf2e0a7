/*
 * Brings saved worlds, areas, cells and players back as live entities, and keeps a player's
 * entities in step with where the player is. A scope load runs through the save service with a
 * factory that creates entities in the store, and its result counts only if exactly one created
 * entity has the expected scope archetype. A player load hands its factory a step that adds
 * PlayerSaveStateComponent; marking restored components, recording persisted ones and finding a
 * player's entities in a scope all depend on that component. Subscriptions are tracked by token,
 * with 0 meaning not subscribed.
 */
#include "server/persistence/save_entity_providers.hpp"

#include "native/errors.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/replication/sync/type_ops.hpp"
#include "server/store/ecs/query.hpp"
#include "server/store/ecs/value_index.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay::Persistence {

// ---- networked component ids

std::optional<NetworkedComponentId> NetworkedComponentIds::TryGet(Ecs::TypeId type) {
  // The registry maps ids to types, so the reverse map is built by probing all 256 ids once. A
  // type registered after this scan is not found. There is no lock, so calls must stay on one
  // thread.
  if (!filled_) {
    for (int id = 0; id < 256; ++id) {
      const TypeOps* ops = registry_->TypeById(NetworkedComponentId(static_cast<std::uint8_t>(id)));
      if (!ops) continue;
      // A type held under two ids would make the reverse lookup ambiguous, so a refused insert is
      // an error.
      if (!ids_.emplace(ops->type, NetworkedComponentId(static_cast<std::uint8_t>(id))).second)
        throw InvalidOperationException("Component " + std::string(ops->name) + " is registered twice.");
    }
    filled_ = true;
  }
  const auto it = ids_.find(type);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

namespace {

// Creates what a load asks for, then gives a scope entity the scope components that saves do not
// hold (their values are the slot's), so that what the load moves into it resolves to its partition.
class ScopeRestoringFactory final : public ISavableEntityFactory {
 public:
  ScopeRestoringFactory(ISavableEntityFactory& inner, std::function<void(const Ecs::Entity&, ArchetypeId)> restore)
      : inner_(&inner), restore_(std::move(restore)) {}
  // The restore step runs before the entity is handed back, so the loader never sees a scope
  // entity without its scope components. It is called for every created entity, and the callback
  // picks out the archetype it wants.
  Ecs::Entity Create(ArchetypeId archetype, const PersistentId& id, std::optional<Ecs::Entity> scope) override {
    Ecs::Entity entity = inner_->Create(archetype, id, scope);
    if (restore_) restore_(entity, archetype);
    return entity;
  }

 private:
  // Borrowed, not owned: the inner factory must outlive this one.
  ISavableEntityFactory* inner_;
  std::function<void(const Ecs::Entity&, ArchetypeId)> restore_;
};

}  // namespace

// ---- scopes

ScopeSaveEntityProvider::ScopeSaveEntityProvider(std::shared_ptr<ISaveService> saves, RelayWorld& world,
                                                 Core::Logger logger)
    : saves_(std::move(saves)), world_(&world), logger_(std::move(logger)) {}

// Goes by the archetype the store recorded for each entity and skips those it has no record of. A
// second match ends the search with none: for the Area archetype, {item, Area} gives the Area
// entity, {Area, item, Area} gives none.
std::optional<Ecs::Entity> ScopeSaveEntityProvider::GetScopeEntity(const std::vector<Ecs::Entity>& created,
                                                                   ArchetypeId archetype) const {
  std::optional<Ecs::Entity> match;
  for (const Ecs::Entity& entity : created) {
    ArchetypeId recorded;
    if (!world_->Store().TryGetArchetypeOf(entity.Id, recorded) || recorded != archetype) continue;
    if (match) return std::nullopt;
    match = entity;
  }
  return match;
}

// Lists the slots before loading, to tell a new world from one that has lost its Global save.
// Unlike areas and cells, a Global that cannot be used throws instead of being seeded again.
std::optional<Ecs::Entity> ScopeSaveEntityProvider::GetWorld() {
  bool global = false, segments = false;
  for (const SaveSlot& slot : saves_->List()) {
    global = global || slot.Layer() == SaveLayer::Global;
    segments = segments || slot.Layer() == SaveLayer::Area || slot.Layer() == SaveLayer::Cell;
  }
  if (!global) {
    // Seeding a new world here would put it under areas and cells saved by another one. Slots of
    // other layers do not count as segments.
    if (segments)
      throw InvalidOperationException(
          "World segments exist but Global is missing. Delete the world folder to start a new world.");
    return std::nullopt;
  }
  SavableEntityFactory factory(world_->Store(), world_->Entities());
  const auto result = saves_->Load(SaveSlot::Global(), factory, std::nullopt, SavePartition::Global());
  if (!result) throw InvalidOperationException("Global could not be read from any of its sources.");
  // A load that succeeds but creates nothing is answered like a new world; only a non-empty result
  // must contain the World entity.
  if (result->Created.empty()) return std::nullopt;
  const auto entity = GetScopeEntity(result->Created, world_->ScopeArchetypeIds().World);
  if (!entity) throw InvalidOperationException("Global does not hold exactly one World entity.");
  return entity;
}

// None tells the caller to start the scope fresh. It is returned for a slot that cannot be stored,
// a load without a result, an empty one, or one without a single scope entity.
std::optional<Ecs::Entity> ScopeSaveEntityProvider::loadScope(
    const SaveSlot& slot, const SavePartition& partition, ArchetypeId archetype,
    const std::function<void(const Ecs::Entity&, ArchetypeId)>& restore) {
  // An area or cell whose name gives no file name was never saved: it starts fresh.
  if (!saves_->IsStorable(slot, partition)) return std::nullopt;
  // Must be declared before the wrapping factory, which keeps a pointer to it during the load.
  SavableEntityFactory plain(world_->Store(), world_->Entities());
  ScopeRestoringFactory factory(plain, restore);
  const auto result = saves_->Load(slot, factory, std::nullopt, partition);
  if (!result || result->Created.empty()) return std::nullopt;
  if (auto entity = GetScopeEntity(result->Created, archetype)) return entity;
  logger_.error("{Slot} does not hold exactly one scope entity; seeding it again.", slot.ToString());
  // The load has already put these entities into the world. They must go before none is returned,
  // or they would remain beside the freshly seeded scope.
  world_->Entities().DeleteEntities(result->Created, true);
  return std::nullopt;
}

std::optional<Ecs::Entity> ScopeSaveEntityProvider::GetArea(const AreaId& area) {
  const ArchetypeId archetype = world_->ScopeArchetypeIds().Area;
  return loadScope(SaveSlot::ForArea(area), SavePartition::ForArea(area), archetype,
                   [area, archetype](const Ecs::Entity& entity, ArchetypeId created) {
                     // A save can hold more than its scope entity; the others must not receive the
                     // area component.
                     if (created != archetype) return;
                     AreaScopeComponent scope;
                     scope.Area(area);
                     scope.Master(PlayerId::Server);
                     entity.AddComponent(scope);
                   });
}

std::optional<Ecs::Entity> ScopeSaveEntityProvider::GetCell(const FullCellId& cell) {
  const ArchetypeId archetype = world_->ScopeArchetypeIds().Cell;
  // Looked up before the load and captured by value. If the area is not in the server state at
  // this moment, the cell is restored without InParentAreaScopeComponent.
  std::optional<Ecs::Entity> areaScope;
  const auto& areas = world_->State().Areas();
  if (const auto it = areas.find(cell.Area); it != areas.end()) areaScope = it->second.Entity;
  return loadScope(SaveSlot::ForCell(cell), SavePartition::ForCell(cell), archetype,
                   [cell, archetype, areaScope](const Ecs::Entity& entity, ArchetypeId created) {
                     if (created != archetype) return;
                     CellScopeComponent scope;
                     scope.Cell(cell);
                     scope.Master(PlayerId::Server);
                     entity.AddComponent(scope);
                     if (areaScope) entity.AddComponent(InParentAreaScopeComponent{*areaScope});
                   });
}

// ---- players

PlayerSaveEntityProvider::PlayerSaveEntityProvider(std::shared_ptr<ISaveService> saves, RelayWorld& world,
                                                   Core::Logger logger)
    : saves_(std::move(saves)), world_(&world), logger_(std::move(logger)), ids_(world.NetworkedComponents()) {}

// Reads the archetype from the entity's own metadata; an entity without metadata is not a player
// scope.
bool PlayerSaveEntityProvider::IsPlayerScope(const Ecs::Entity& entity) const {
  MetadataComponent meta{};
  return entity.TryGetComponent(meta) && meta.EntityArchetype == world_->ScopeArchetypeIds().Player;
}

// Adds each restored component's id to MaskA, so several components of one entity accumulate.
// Components without a networked id, dead entities and entities without PlayerSaveStateComponent
// are skipped.
void PlayerSaveEntityProvider::MarkRestored(const std::vector<RestoredComponent>& restored) {
  for (const RestoredComponent& r : restored) {
    const auto id = ids_.TryGet(r.Component);
    if (!id || !r.Entity.IsAlive() || !r.Entity.HasComponent<PlayerSaveStateComponent>()) continue;
    auto& state = r.Entity.GetComponent<PlayerSaveStateComponent>();
    state.MaskA(state.MaskA().With(*id));
  }
}

std::vector<Ecs::Entity> PlayerSaveEntityProvider::GetEntities(const PlayerConnectContext& context) {
  const PlayerId player = context.Player;
  SavableEntityFactory factory(world_->Store(), world_->Entities(), player,
                               [player](Api::ECS::Worlds::EntityBuilder& builder) {
                                 PlayerSaveStateComponent state;
                                 // EntitiesIn later compares Value16 with the player id, so this
                                 // is what ties the entity to its player.
                                 if (player.value() != 0) state.Value16(player.value());
                                 state.Value8(1);
                                 builder.Add(state);
                               });
  std::optional<SaveLoadResult> result;
  try {
    result = saves_->Load(SaveSlot::ForPlayer(context.UserGuid), factory, context.ServerScope,
                          SavePartition::ForPlayer(player));
  } catch (const SaveUnavailableException& ex) {
    // Returning an empty list would look the same as a player without a save, so the connection is
    // refused instead.
    throw PlayerAdmissionRefusedException("The save of user " + context.UserGuid.toString() +
                                          " cannot be read now: " + ex.what());
  }
  if (!result) return {};
  // A load can restore components without creating entities, so these are marked even though there
  // is nothing to return.
  if (result->Created.empty()) {
    MarkRestored(result->Restored);
    return {};
  }
  int scopes = 0;
  // Each true adds 1: one player scope with three items gives 1 and is accepted, while none or two
  // scopes reject the whole load.
  for (const Ecs::Entity& e : result->Created) scopes += IsPlayerScope(e);
  if (scopes == 1) {
    MarkRestored(result->Restored);
    return result->Created;
  }
  logger_.error("Save of {Player} does not hold exactly one player scope; creating a new player.", player.ToString());
  // The rejected entities are already live, so they are removed before the caller creates a new
  // player.
  for (const Ecs::Entity& e : result->Created)
    if (e.IsAlive()) e.DeleteEntity();
  return {};
}

// ---- area moves and the disconnect clean-up

PlayerEntityManager::PlayerEntityManager(RelayWorld& world) : world_(&world) {
  ServerState& state = world.State();
  // Both handlers capture this, so the subscriptions must end before the manager does; the
  // destructor calls Dispose for that.
  joinedToken_ = state.OnPlayerJoinedArea.Subscribe(
      [this](PlayerId player, const AreaId& area) { OnPlayerJoinedAreaHandler(player, area); });
  leavingToken_ = state.OnPlayerLeavingArea.Subscribe(
      [this](PlayerId player, const AreaId& area) { OnPlayerLeavingAreaHandler(player, area); });
}

// Safe to repeat: the tokens are set and cleared together, so joinedToken_ stands for both.
void PlayerEntityManager::Dispose() {
  if (joinedToken_ == 0) return;
  world_->State().OnPlayerLeavingArea.Unsubscribe(leavingToken_);
  world_->State().OnPlayerJoinedArea.Unsubscribe(joinedToken_);
  joinedToken_ = leavingToken_ = 0;
}

// An area missing from the server state leaves the player's entities in the server scope.
void PlayerEntityManager::OnPlayerJoinedAreaHandler(PlayerId player, const AreaId& area) {
  const auto& areas = world_->State().Areas();
  const auto it = areas.find(area);
  if (it == areas.end()) return;
  MoveAll(EntitiesIn(player, world_->State().ServerScope()), it->second.Entity);
}

// The reverse move needs the area still listed, since its scope entity is where the search starts.
void PlayerEntityManager::OnPlayerLeavingAreaHandler(PlayerId player, const AreaId& area) {
  const auto& areas = world_->State().Areas();
  const auto it = areas.find(area);
  if (it == areas.end()) return;
  MoveAll(EntitiesIn(player, it->second.Entity), world_->State().ServerScope());
}

// The filter narrows the query to one scope, then Value16 picks the player. Matches are collected
// first because callers move or delete them, which must not happen while the query is iterating.
std::vector<Ecs::Entity> PlayerEntityManager::EntitiesIn(PlayerId player, const Ecs::Entity& scope) const {
  auto filter = std::make_shared<Ecs::QueryFilter>();
  filter->AddValueCondition(std::make_shared<Ecs::HasValueCondition<InScopeComponent>>(scope));
  Ecs::ArchetypeQuery<PlayerSaveStateComponent, MetadataComponent> query(world_->Store().GetEntityStore(), filter);
  std::vector<Ecs::Entity> out;
  query.ForEachEntity([&](PlayerSaveStateComponent& state, MetadataComponent&, Ecs::Entity entity) {
    if (state.Value16() == player.value()) out.push_back(entity);
  });
  return out;
}

void PlayerEntityManager::MoveAll(const std::vector<Ecs::Entity>& entities, const Ecs::Entity& target) {
  for (const Ecs::Entity& entity : entities) world_->Entities().MoveToScope(entity, target);
}

// Entities in an area scope are not found here, so they must have been moved back to the server
// scope beforehand.
void PlayerEntityManager::DeleteInServerScope(PlayerId player) {
  for (const Ecs::Entity& entity : EntitiesIn(player, world_->State().ServerScope()))
    if (entity.IsAlive()) entity.DeleteEntity();
}

// ---- persisted components

void PersistedComponentsInitializer::start(std::stop_token) {
  // A second start would subscribe twice and lose the first token, leaving a handler that stop
  // could not remove.
  if (token_ != 0) return;
  token_ = state_->OnPlayerEntityCreated.Subscribe(
      [this](const Ecs::Entity& entity, const PlayerConnectContext&) { Init(entity); });
}

// Also called by the destructor; the cleared token makes a repeated stop do nothing.
void PersistedComponentsInitializer::stop(std::stop_token) {
  if (token_ == 0) return;
  state_->OnPlayerEntityCreated.Unsubscribe(token_);
  token_ = 0;
}

// Collects the ids of savable components the entity has now. With jobs for ids 3 and 7 and one
// without an id, an entity having all three gets {3, 7}. MaskB is replaced whole, so components
// added later are missing until Init runs again.
void PersistedComponentsInitializer::Init(const Ecs::Entity& entity) {
  if (!entity.HasComponent<PlayerSaveStateComponent>()) return;
  NetworkedComponentMask mask;
  for (const ISavableComponentJob* job : jobs_->Jobs()) {
    const auto id = ids_.TryGet(job->Component());
    if (id && job->Has(entity)) mask = mask.With(*id);
  }
  auto& state = entity.GetComponent<PlayerSaveStateComponent>();
  state.MaskB(mask);
}

}  // namespace Halyard::Relay::Persistence
