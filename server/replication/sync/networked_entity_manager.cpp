/*
 * Stamps each networked entity with metadata that carries its network id, and finds it again
 * through the store's index on that component. Deletions come back through the store's delete
 * event to onStoreDelete, which keeps the per-creator counts and notifies subscribers unless
 * suppressCount_ mutes them. MoveToScope raises the same notice without deleting anything, so
 * subscribers must not take it as proof that the entity is dead. LocallyCreatedEntityTag marks
 * entities still to be announced and ties creation to later scope moves.
 */
#include "server/replication/sync/networked_entity_manager.hpp"

#include <algorithm>

#include "native/errors.hpp"
#include "server/core/logging/log_value.hpp"
#include "server/store/ecs/value_index.hpp"

namespace Halyard::Relay {

namespace {
Core::LogValue netIdText(NetworkId id) { return Core::LogValue::scalar(id.ToString()); }

// The entities linking to `entity` through InScopeComponent, or InParentAreaScopeComponent.
Ecs::Entities holdersOf(const Ecs::Entity& entity, bool parentArea) {
  // The link type is a template argument, so the runtime flag has to pick between two
  // instantiations.
  if (parentArea) return Ecs::IndexExtensions::GetIncomingLinks<InParentAreaScopeComponent>(entity);
  return Ecs::IndexExtensions::GetIncomingLinks<InScopeComponent>(entity);
}

// The first entity whose metadata holds `netId` and how many do.
std::pair<Ecs::Entity, std::int32_t> byNetworkId(Ecs::EntityStore& store, NetworkId netId) {
  const Ecs::Entities found = Ecs::IndexExtensions::ComponentIndex<MetadataComponent>(store)[netId];
  // The count lets callers tell a missing id (0) from a duplicated one (2 or more), which they
  // treat differently.
  if (found.Count() == 0) return {Ecs::Entity(), 0};
  return {found[0], found.Count()};
}
}  // namespace

NetworkedEntityManager::NetworkedEntityManager(Store& world, const IPlayerIdProvider& playerIdProvider,
                                               Core::Logger logger)
    : world_(&world),
      store_(&world.GetEntityStore()),
      playerIds_(&playerIdProvider),
      logger_(std::move(logger)),
      commandBuffer_(world.GetCommandBuffer()),
      subscribers_(std::make_shared<const Subscribers>()) {
  // The same buffer is recorded into again after each Playback, by DeleteHeldBy and
  // DeleteEntities.
  commandBuffer_->ReuseBuffer = true;
  // The callback captures `this`, so it has to be removed before the manager goes away; Dispose
  // does that.
  storeSubscription_ = store_->OnEntityDelete().Add([this](const Ecs::EntityDelete& e) { onStoreDelete(e.entity); });
}

NetworkedEntityManager::~NetworkedEntityManager() { Dispose(); }

void NetworkedEntityManager::Dispose() {
  // 0 means not subscribed, which makes the destructor's call harmless after an explicit Dispose.
  if (storeSubscription_ == 0) return;
  store_->OnEntityDelete().Remove(storeSubscription_);
  storeSubscription_ = 0;
}

std::int64_t NetworkedEntityManager::add_OnEntityDelete(DeleteHandler handler) {
  // Taken once, outside the loop, so a retry keeps the same token.
  const std::int64_t token = nextToken_.fetch_add(1);
  auto current = subscribers_.load();
  for (;;) {
    auto next = std::make_shared<Subscribers>(*current);
    // The handler is copied, not moved, because a failed exchange needs it again in the next
    // round.
    next->push_back(Subscriber{token, handler});
    // On failure `current` is reloaded with the list another thread put in, and the next round
    // copies that one, so no concurrent change is lost.
    if (subscribers_.compare_exchange_weak(current, std::shared_ptr<const Subscribers>(std::move(next)))) return token;
  }
}

void NetworkedEntityManager::remove_OnEntityDelete(std::int64_t token) {
  auto current = subscribers_.load();
  for (;;) {
    auto next = std::make_shared<Subscribers>(*current);
    // A token that is not in the list removes nothing and raises no error.
    std::erase_if(*next, [&](const Subscriber& s) { return s.token == token; });
    if (subscribers_.compare_exchange_weak(current, std::shared_ptr<const Subscribers>(std::move(next)))) return;
  }
}

void NetworkedEntityManager::raiseDelete(NetworkId netId, const Ecs::Entity& entity) const {
  // The loaded pointer keeps this list alive for the whole walk. A handler may add or remove
  // subscribers meanwhile, but that shows only in the next notice, so one just removed can still
  // be called here.
  const auto subscribers = subscribers_.load();
  for (const Subscriber& s : *subscribers) s.handler(netId, entity);
}

std::string NetworkedEntityManager::archetypeText(ArchetypeId id) const {
  std::string name;
  if (world_->TryGetArchetypeName(id, name)) return name;
  return id.ToString();
}

bool NetworkedEntityManager::IsRegisteredArchetype(ArchetypeId id) const {
  std::string name;
  if (world_->TryGetArchetypeName(id, name)) return true;
  // Archetypes registered without a name are known only by their entry.
  try {
    (void)world_->IsReplicated(id);
    return true;
  } catch (const ArgumentException&) {
    return false;
  }
}

const char* NetworkedEntityManager::ClientCreationRefusal(ArchetypeId id) const {
  // Must come before IsReplicated, which throws for an unregistered id.
  if (!IsRegisteredArchetype(id)) return "the archetype is unknown";
  if (!world_->IsReplicated(id)) return "the archetype is not replicated";
  return nullptr;
}

std::int32_t NetworkedEntityManager::RemoteCreatedCount(PlayerId creator) const {
  const auto it = remoteCreated_.find(creator);
  // Creators without live entries have no key, since onStoreDelete erases a count that reaches 0.
  return it == remoteCreated_.end() ? 0 : it->second;
}

// The counter is raised before use, so the first id carries 1.
NetworkId NetworkedEntityManager::NextNetworkId() { return NetworkId(++counter_, playerIds_->GetPlayerId()); }

std::pair<Ecs::Entity, NetworkId> NetworkedEntityManager::CreateNetworkedEntity(ArchetypeId archetype,
                                                                                const Configure& configure,
                                                                                std::optional<Ecs::Entity> scope,
                                                                                std::optional<PlayerId> ownerOverride) {
  const NetworkId netId = NextNetworkId();
  // An override changes only the owner; the creator inside the network id stays this side's
  // player.
  const PlayerId owner = ownerOverride.value_or(netId.Creator);
  const Ecs::Entity entity = world_->CreateEntity(
      archetype,
      [&](Api::ECS::Worlds::EntityBuilder& builder) {
        Ecs::CreateEntityBatch& batch = builder.Batch();
        batch.Add(MetadataComponent{netId, archetype, owner});
        if (scope) batch.Add(InScopeComponent{*scope});
        batch.AddTag<LocallyCreatedEntityTag>();
        // Runs last, so the caller's additions meet a batch that already has the metadata, scope
        // link and tag.
        if (configure) configure(batch);
      },
      true);
  // The texts are built only for a logger that keeps them: this runs for every entity a load creates.
  if (logger_.isEnabled(Core::LogLevel::Debug)) {
    logger_.debug("Network entity {Archetype} {NetId} created (locally)", archetypeText(archetype), netIdText(netId));
  }
  return {entity, netId};
}

Ecs::Entity NetworkedEntityManager::CreateRemoteNetworkedEntity(const MetadataComponent& metadata,
                                                                std::optional<Ecs::Entity> scope) {
  const Ecs::Entity entity = world_->CreateEntity(
      metadata.EntityArchetype,
      [&](Api::ECS::Worlds::EntityBuilder& builder) {
        // The peer's metadata is kept as it came, network id included, and no
        // LocallyCreatedEntityTag is set, so MoveToScope counts the entity as already announced.
        Ecs::CreateEntityBatch& batch = builder.Batch();
        batch.Add(metadata);
        if (scope) batch.Add(InScopeComponent{*scope});
      },
      false);
  // Counted only after creation succeeded, and under the id's creator, not the owner;
  // onStoreDelete lowers it by the same key.
  ++remoteCreated_[metadata.NetId.Creator];
  if (logger_.isEnabled(Core::LogLevel::Debug)) {
    logger_.debug("Network entity {Archetype} {NetId} created (remote)", archetypeText(metadata.EntityArchetype),
                  netIdText(metadata.NetId));
  }
  return entity;
}

bool NetworkedEntityManager::TryGetEntityByNetworkId(NetworkId netId, std::optional<Ecs::Entity>& entity) const {
  entity.reset();
  const auto [first, count] = byNetworkId(*store_, netId);
  if (count == 0) return false;
  // A duplicated id is a failure rather than a pick of the first match, and `entity` stays empty.
  if (count > 1) {
    logger_.error("Multiple entities found with NetworkId {NetId}. This should not happen.", netIdText(netId));
    return false;
  }
  entity = first;
  return true;
}

bool NetworkedEntityManager::IsReplicated(std::optional<Ecs::Entity> scope) const {
  // No scope at all counts as replicated, whereas a scope that is present but null is an error.
  if (!scope) return true;
  if (scope->IsNull()) throw Ecs::EntityStore::EntityNullException(scope->Id);
  return !scope->HasTag<ServerScopeTag>();
}

void NetworkedEntityManager::MoveToScope(const Ecs::Entity& entity, std::optional<Ecs::Entity> target) {
  // Both checks come before any change or notice, so a refused move leaves the entity as it was.
  if (entity.HasTag<ScopeEntityTag>()) throw InvalidOperationException("Scope entities cannot change scope.");
  if (target && !target->HasTag<ScopeEntityTag>()) throw InvalidOperationException("Target is not a scope entity.");
  std::optional<Ecs::Entity> current;
  InScopeComponent link;
  if (entity.TryGetComponent(link)) current = link.Scope;
  // Staying without a scope, or in the same one, is no move: nothing is raised and the tag is not
  // set again.
  if ((!target && !current) || (target && current && *target == *current)) return;
  // Read before the tag is added below, which would make each moved entity look unannounced.
  const bool announced = !entity.HasTag<LocallyCreatedEntityTag>();
  const bool targetReplicated = IsReplicated(target);
  // Raised while the old link is still in place, so handlers see the scope being left. An entity
  // that was unannounced, or sat in a server scope, gets no notice.
  if (announced && IsReplicated(current)) {
    raiseDelete(entity.GetComponent<MetadataComponent>().NetId, entity);
  }
  if (target) {
    entity.AddComponent(InScopeComponent{*target});
  } else {
    entity.RemoveComponent<InScopeComponent>();
  }
  // Makes the entity count as new in its target. An announced entity moved into a server scope
  // gets no tag; moved on to a replicated scope, it raises no second notice and is tagged then.
  if (targetReplicated) entity.AddTag<LocallyCreatedEntityTag>();
  const MetadataComponent meta = entity.GetComponent<MetadataComponent>();
  if (logger_.isEnabled(Core::LogLevel::Debug)) {
    logger_.debug("Network entity {Archetype} moved to scope {Scope} as {NetId}", archetypeText(meta.EntityArchetype),
                  target ? Core::LogValue(target->Id) : Core::LogValue(), netIdText(meta.NetId));
  }
}

bool NetworkedEntityManager::Holds(const Ecs::Entity& entity) const {
  return holdersOf(entity, false).Count() > 0 || holdersOf(entity, true).Count() > 0;
}

// Lists what a holder holds, deepest first: if A holds B and B holds C, starting at A gives C, B.
// The start itself is not listed.
void NetworkedEntityManager::collect(std::int32_t id, std::unordered_set<std::int32_t>& visited,
                                     std::vector<std::int32_t>& list) const {
  const Ecs::Entity holder = store_->GetEntityById(id);
  for (const bool parentArea : {false, true}) {
    const Ecs::Entities members = holdersOf(holder, parentArea);
    // The index's storage may move while the walk below goes deeper: copy the ids first.
    std::vector<std::int32_t> snapshot;
    snapshot.reserve(static_cast<std::size_t>(members.Count()));
    for (std::int32_t i = 0; i < members.Count(); ++i) snapshot.push_back(members[i].Id);
    for (std::int32_t member : snapshot) {
      // An entity linked both ways, or a cycle of links, is entered once; DeleteHeldBy puts the
      // start in `visited`, so a cycle cannot list it either.
      if (!visited.insert(member).second) continue;
      collect(member, visited, list);
      list.push_back(member);
    }
  }
}

void NetworkedEntityManager::DeleteHeldBy(const Ecs::Entity& entity) {
  if (!Holds(entity)) return;
  std::unordered_set<std::int32_t> visited{entity.Id};
  std::vector<std::int32_t> list;
  collect(entity.Id, visited, list);
  // The list's order puts contents before their holder. The entity passed in is left for the
  // caller to delete.
  for (std::int32_t id : list) commandBuffer_->DeleteEntity(id);
  commandBuffer_->Playback();
}

bool NetworkedEntityManager::TryDeleteEntity(std::int32_t entityId) {
  Ecs::Entity entity;
  if (!store_->TryGetEntityById(entityId, entity) || entity.IsNull()) {
    logger_.warning("Attempted to delete entity {EntityId} which does not exist.", entityId);
    return false;
  }
  // Scope entities are refused here only; DeleteEntities and DeleteWithHeld do not check the tag.
  if (entity.HasTag<ScopeEntityTag>()) {
    logger_.error("Attempted to delete scope entity {EntityId}. Scope entities are owned by the server.", entityId);
    return false;
  }
  // Must come first, since held entities are found through their links to this one.
  DeleteHeldBy(entity);
  entity.DeleteEntity();
  return true;
}

void NetworkedEntityManager::DeleteEntities(const std::vector<Ecs::Entity>& entities, bool silent) {
  // A counter rather than a flag, so a silent call inside another does not unmute the outer one
  // when it ends.
  if (silent) ++suppressCount_;
  try {
    for (const Ecs::Entity& entity : entities) commandBuffer_->DeleteEntity(entity.Id);
    commandBuffer_->Playback();
  } catch (...) {
    // Without this, an exception would leave notices muted for good.
    if (silent) --suppressCount_;
    throw;
  }
  if (silent) --suppressCount_;
}

void NetworkedEntityManager::DeleteWithHeld(const Ecs::Entity& entity, bool silent) {
  // Covers the held entities as well as the entity itself.
  if (silent) ++suppressCount_;
  try {
    DeleteHeldBy(entity);
    // The entity may have gone while what it held was being deleted.
    if (entity.IsAlive()) entity.DeleteEntity();
  } catch (...) {
    if (silent) --suppressCount_;
    throw;
  }
  if (silent) --suppressCount_;
}

void NetworkedEntityManager::onStoreDelete(const Ecs::Entity& entity) {
  MetadataComponent meta;
  // Entities without metadata are not networked and need neither count nor notice.
  if (!entity.TryGetComponent(meta)) return;
  // A count of 2 drops to 1 and stays; 1 drops to 0 and its key is erased. Silent deletions are
  // counted too, as muting applies only to the notice below.
  if (const auto created = remoteCreated_.find(meta.NetId.Creator); created != remoteCreated_.end())
    if (--created->second <= 0) remoteCreated_.erase(created);
  if (suppressCount_ == 0 && !subscribers_.load()->empty()) raiseDelete(meta.NetId, entity);
  if (logger_.isEnabled(Core::LogLevel::Debug)) {
    logger_.debug("Network entity {Archetype} {NetId} deleted", archetypeText(meta.EntityArchetype), netIdText(meta.NetId));
  }
}

bool NetworkedOwnershipManager::TryGetOwner(NetworkId netId, PlayerId& owner) const {
  // Set up front, so `owner` reads as the server whenever the result is false; callers must check
  // the result to tell this from real server ownership.
  owner = PlayerId::Server;
  const auto [first, count] = byNetworkId(*store_, netId);
  if (count == 0) return false;
  if (count > 1) {
    logger_.error("Multiple entities found with NetworkId {NetworkId}. This should not happen.",
                  Core::LogValue::scalar(netId.ToString()));
    return false;
  }
  owner = first.GetComponent<MetadataComponent>().Owner;
  return true;
}

}  // namespace Halyard::Relay
