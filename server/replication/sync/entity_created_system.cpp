/*
 * Finds entities that carry the locally created tag, groups them by scope and builds one creation
 * packet per scope. A run first walks the tagged entities to collect the scopes in use, then
 * visits those scopes through a filtered query each, writing header, entity rows and component
 * snapshot into a buffer shared by the thread. Tag removals go into the command buffer, so the
 * rows, the snapshot and the list of announced ids all describe the same entities. The server side
 * then picks the recipients, and for readers with no send room it registers the creations as
 * waiting instead of sending the packet.
 */
#include "server/replication/sync/entity_created_system.hpp"

#include "server/replication/relay_message_code.hpp"
#include "server/replication/sync/networked_jobs.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/var_int.hpp"
#include "server/store/ecs/value_index.hpp"

namespace Halyard::Relay {

namespace {
// The tag is required in both branches; only the scope condition differs. A context that names a
// scope matches on the value of InScopeComponent, any other context matches on the absence of
// scope components.
std::unique_ptr<SendEntityCreatedSystemBase::Query> makeQuery(Ecs::EntityStore& store, const SendContext& context) {
  auto filter = std::make_shared<Ecs::QueryFilter>();
  Ecs::Tags tags;
  tags.Add(Ecs::TagInfo<LocallyCreatedEntityTag>::Index());
  filter->AllTags(tags);
  if (context.NamesScope()) {
    filter->AddValueCondition(std::make_shared<Ecs::HasValueCondition<InScopeComponent>>(context.RequireScope()));
  } else {
    // Area and cell scope entities are global but are announced by their own scope's logic.
    Ecs::ComponentTypes without;
    // Without this exclusion an entity inside a named scope would also match the global query and
    // be announced twice in one run, since its tag is still there until the commands play back.
    without.Add(Ecs::StructInfo<InScopeComponent>::Index());
    without.Add(Ecs::StructInfo<AreaScopeComponent>::Index());
    without.Add(Ecs::StructInfo<CellScopeComponent>::Index());
    filter->WithoutAnyComponents(without);
  }
  return std::make_unique<SendEntityCreatedSystemBase::Query>(store, filter);
}

// One buffer per thread, reused by each packet, so its bytes hold only until the next OnUpdate on
// that thread resets it.
Core::ByteWriter& packetWriter() {
  thread_local Core::ByteWriter writer(64);
  return writer;
}
}  // namespace

std::shared_ptr<Ecs::QueryFilter> taggedFilter() {
  auto filter = std::make_shared<Ecs::QueryFilter>();
  Ecs::Tags tags;
  tags.Add(Ecs::TagInfo<LocallyCreatedEntityTag>::Index());
  filter->AllTags(tags);
  return filter;
}

// The query factory captures this, so the object must stay at its address for as long as queries_
// can call it.
SendEntityCreatedSystemBase::SendEntityCreatedSystemBase(Ecs::EntityStore& store, NetworkedComponentJobRegistry& jobs)
    : store_(&store),
      jobs_(&jobs),
      queries_([this](const SendContext& c) { return makeQuery(*store_, c); }),
      tagged_(store, taggedFilter()) {}

void SendEntityCreatedSystemBase::OnUpdateScopes(const IReplicationRelay& relay, Ecs::CommandBuffer& commands,
                                                 const std::function<void(const std::exception&)>& onError) {
  // Only the scopes that hold a new entity are visited: one count, and one walk when there is any.
  if (tagged_.GetEntityCount() == 0) return;
  slots_.Clear();
  const std::int32_t scopeIndex = Ecs::StructInfo<InScopeComponent>::Index();
  const std::int32_t areaIndex = Ecs::StructInfo<AreaScopeComponent>::Index();
  const std::int32_t cellIndex = Ecs::StructInfo<CellScopeComponent>::Index();
  JobSupport::forEachArchetypeRun(tagged_, [&](Ecs::Archetype& archetype, std::int32_t start, std::int32_t length) {
    // Rows of one archetype can name different scopes, so each row is looked up; the global case
    // needs one call per run because none of its rows has a scope.
    if (Ecs::ComponentHeap* heap = archetype.TypedHeap(scopeIndex)) {
      const InScopeComponent* scopes = heap->Components<InScopeComponent>() + start;
      for (std::int32_t r = 0; r < length; ++r) slots_.SlotOf(scopes[r].Scope);
    } else if (!archetype.componentTypes.Has(areaIndex) && !archetype.componentTypes.Has(cellIndex)) {
      // Area and cell scope entities are global but are announced by their own scope's logic.
      slots_.Global();
    }
  });
  // Reached with tagged entities present when all of them belong to area or cell scopes; their
  // tags stay on.
  if (slots_.Empty()) return;
  slots_.ForEachInOrder(
      relay,
      [&](std::uint32_t, const SendContext& context) {
        OnUpdate(context, commands);
        queries_.Forget(context);
      },
      onError);
}

void SendEntityCreatedSystemBase::OnUpdate(const SendContext& context, Ecs::CommandBuffer& commands) {
  Query& query = queries_.Get(context);
  const std::int32_t count = query.GetEntityCount();
  if (count == 0) return;
  Core::ByteWriter& writer = packetWriter();
  writer.reset();
  writer.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
  NetworkId scopeId;
  if (context.Scope && context.Scope->IsAlive()) {
    MetadataComponent meta;
    if (context.Scope->TryGetComponent(meta)) scopeId = meta.NetId;
  }
  scopeId.Serialize(writer);
  // The count precedes the rows, so the walk below must yield exactly this many entities. With 3
  // matches, 3 identity, archetype and owner triples follow.
  writer.put(count);
  announced_.clear();
  {
    auto chunks = query.Chunks();
    while (chunks.MoveNext()) {
      const auto& metas = chunks.ChunkAt<0>();
      const auto& entities = chunks.Entities();
      for (std::int32_t r = 0; r < metas.length; ++r) {
        metas[r].NetId.Serialize(writer);
        writer.put(metas[r].EntityArchetype.Value);
        PutPlayerId(writer, metas[r].Owner);
        // Recorded rather than applied: removing the tag here would move entities between
        // archetypes during the walk and empty the query before the snapshot reads it.
        commands.RemoveTag<LocallyCreatedEntityTag>(entities.IdAt(r));
        announced_.push_back(entities.IdAt(r));
      }
    }
  }
  // The shared_ptr is built on an empty owner, so it points at the filter without keeping it
  // alive. It is valid only while the cached query exists, which is why Forget runs after OnUpdate
  // has returned.
  jobs_->WriteSnapshot(*store_, std::shared_ptr<Ecs::QueryFilter>(std::shared_ptr<void>(), &query.Filter()), writer);
  Send(writer, context);
}

void ServerSendEntityCreatedSystem::OnUpdate(Ecs::CommandBuffer& commands) {
  OnUpdateScopes(*relay_, commands,
                 [&](const std::exception& ex) { logger_.error(ex, "Announcing the new entities of a scope failed"); });
}

void ServerSendEntityCreatedSystem::Send(Core::ByteWriter& writer, const SendContext& context) {
  if (context.Area) {
    const auto players = relay_->AreaPlayers(*context.Area);
    // Nobody is told, yet the tag removals are already recorded, so these entities are not
    // announced again by a later run.
    if (players.empty()) return;
    logger_.information("Sending area entity creation {AreaId}", Core::LogValue::scalar(context.Area->ToString()));
    sendToAll(players, writer, context, false);
  } else if (context.Player) {
    // Player scopes are visible to everyone.
    logger_.information("Sending player entity creation {PlayerId}", Core::LogValue::scalar(context.Player->ToString()));
    sendToAll(relay_->ConnectedPlayers(), writer, context, true);
  } else if (context.Cell) {
    const auto players = relay_->CellPlayers(*context.Cell);
    if (players.empty()) return;
    logger_.information("Sending cell entity creation {CellId}", Core::LogValue::scalar(context.Cell->ToString()));
    sendToAll(players, writer, context, false);
  } else {
    if (relay_->ConnectedPlayers().empty()) return;
    logger_.information("Sending global entity creation");
    sendToAll(relay_->ConnectedPlayers(), writer, context, true);
  }
}

void ServerSendEntityCreatedSystem::sendToAll(std::span<const PlayerId> players, const Core::ByteWriter& writer,
                                              const SendContext& context, bool global) {
  relay_->FlushInternedStrings();
  if (!relay_->AnyFarBehind(players)) {
    if (global) {
      relay_->SendToGlobalOthers(PlayerId::Server, writer.bytes(), DeliveryMethod::ReliableOrdered);
    } else {
      relay_->SendToAllExcept(players, PlayerId::Server, writer.bytes(), DeliveryMethod::ReliableOrdered);
    }
    return;
  }
  // A reader far behind hears of these entities later, as they are then, like a client's creations:
  // its queue holds what its link carries, not the server's churn.
  std::optional<Ecs::Entity> scope;
  if (context.Scope) scope = context.Scope;
  heard_.clear();
  for (const PlayerId player : players) {
    if (player == PlayerId::Server) continue;
    const auto ids = Announced();
    // The first entity decides for the whole packet: if the relay accepts it as waiting, the
    // others are registered too and the player is skipped. With ids 7, 8, 9 the condition
    // registers 7 and the loop 8 and 9. A player with room, or one whose first wait is refused,
    // gets the packet.
    if (!ids.empty() && relay_->SendRoom(player) <= 0 &&
        relay_->WaitCreation(player, Store().GetEntityById(ids[0]), scope)) {
      for (std::size_t i = 1; i < ids.size(); ++i) relay_->WaitCreation(player, Store().GetEntityById(ids[i]), scope);
      continue;
    }
    heard_.push_back(player);
  }
  if (!heard_.empty())
    relay_->SendToAllExcept(heard_, PlayerId::Server, writer.bytes(), DeliveryMethod::ReliableOrdered);
}

}  // namespace Halyard::Relay
