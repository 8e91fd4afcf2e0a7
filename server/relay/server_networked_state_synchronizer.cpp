#include "server/relay/server_networked_state_synchronizer.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "native/errors.hpp"
#include "server/relay/relay_server_context.hpp"
#include "server/relay/server_send_snapshot_system.hpp"
#include "server/relay/server_transfer_ownership_system.hpp"
#include "server/replication/component_write_context.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/delta_apply_context.hpp"
#include "server/replication/sync/delta_send_system.hpp"
#include "server/replication/sync/entity_created_system.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/replication/sync/snapshot_apply_filter.hpp"
#include "server/replication/sync/type_ops.hpp"

namespace Halyard::Relay {

namespace {

bool& applyingFlag() noexcept {
  thread_local bool applying = false;
  return applying;
}

// Set while a client's message is applied; cleared afterwards, also on failure.
class ApplyingScope {
 public:
  ApplyingScope() noexcept : previous_(applyingFlag()) { applyingFlag() = true; }
  ~ApplyingScope() { applyingFlag() = previous_; }
  ApplyingScope(const ApplyingScope&) = delete;
  ApplyingScope& operator=(const ApplyingScope&) = delete;

 private:
  bool previous_;
};

Core::LogValue idText(NetworkId id) { return Core::LogValue::scalar(id.ToString()); }

// Matches exactly the listed entities (a query over just what a message created).
class EntityIdsCondition final : public Ecs::ValueCondition {
 public:
  explicit EntityIdsCondition(std::vector<std::int32_t> ids) : ids_(std::move(ids)) {}
  void AddMatchingEntities(Ecs::EntityStore&, std::vector<std::int32_t>& ids) override {
    ids.insert(ids.end(), ids_.begin(), ids_.end());
  }

 private:
  std::vector<std::int32_t> ids_;
};

// Adds one delta send system per compiled networked component, in registration order.
class SendSystemsVisitor final : public ComponentTypeVisitor {
 public:
  SendSystemsVisitor(SendSystemGroup& send, SendSystemDependencies deps) : send_(&send), deps_(std::move(deps)) {}
  void AcceptComponent(ComponentRegistryBase& registry, const TypeOps& type, const void*) override {
    const auto& entry = static_cast<NetworkedComponentRegistry&>(registry).lookup(type.fullName);
    deps_.logger.verbose("Registering server send for: {ComponentType} with ID {Id}", type.name, entry.Id.Value);
    send_->Add("ServerSendComponentDeltaSystem<" + std::string(type.name) + ">",
               type.makeSendSystem(deps_, entry.Id, entry.Delivery));
  }

 private:
  SendSystemGroup* send_;
  SendSystemDependencies deps_;
};

// Runs the synchronizer's step for the creations and deletions waiting for readers far behind,
// ahead of the snapshots and deltas of the step.
class SendWaitingEntitiesSystem final : public Ecs::BaseSystem {
 public:
  SendWaitingEntitiesSystem(std::function<void()> run, Core::Logger logger)
      : BaseSystem("SendWaitingEntitiesSystem"), run_(std::move(run)), logger_(std::move(logger)) {}
  void OnUpdateGroup() override {
    try {
      run_();
    } catch (const std::exception& ex) {
      logger_.error(ex, "Sending the entities waiting for readers far behind failed");
    }
  }

 private:
  std::function<void()> run_;
  Core::Logger logger_;
};

}  // namespace

bool ServerNetworkedStateSynchronizer::Applying() noexcept { return applyingFlag(); }

ServerNetworkedStateSynchronizer::ServerNetworkedStateSynchronizer(
    NetworkedComponentRegistry& components, IRelayServer& relay, IServerStateView& state,
    NetworkedComponentJobRegistry& jobs, NetworkedEntityManager& entities, Ecs::SystemGroup& root,
    EntityWorldScheduler& scheduler, ServerNetworkTime& time, IChangeTrackingStore* changeTracking,
    Core::Logger logger, std::shared_ptr<ServerModSystemsTickSystem> modTick)
    : relay_(&relay),
      state_(&state),
      jobs_(&jobs),
      entities_(&entities),
      root_(&root),
      scheduler_(&scheduler),
      time_(&time),
      changeTracking_(changeTracking),
      logger_(std::move(logger)),
      lines_(logger_),
      intake_(scheduler, lines_, logger_,
              [this](PlayerId sender, std::span<const std::uint8_t> message, EntityMessageIntake::Turn turn) {
                return handle(sender, message, turn);
              }) {
  Ecs::EntityStore& store = entities.World().GetEntityStore();
  // Before the systems below subscribe: a player's waiting messages are handled before anything
  // reacts to its leaving, so they see the world they were sent in. A disconnect takes the player
  // out of its area and cells first: those steps already know its connection ended.
  auto& events = state.Events();
  const auto flush = [this](PlayerId player, bool leavesArea = false, const FullCellId* leavesCell = nullptr) {
    const StepLeaves leaves{leavesArea, leavesCell};
    const StepLeaves* outer = std::exchange(stepLeaves_, &leaves);
    struct Restore {
      const StepLeaves*& slot;
      const StepLeaves* value;
      ~Restore() { slot = value; }
    } restore{stepLeaves_, outer};
    intake_.FlushDeferred(player, relay_->ConnectionEnded(player));
  };
  stateTokens_[0] = events.OnPlayerDisconnected.Subscribe(
      [this](PlayerId player, const Ecs::Entity&, Transport::DisconnectReason) {
        intake_.FlushDeferred(player, true);
        waiting_.Forget(player);
      });
  stateTokens_[1] = events.OnPlayerLeavingArea.Subscribe([flush](PlayerId player, const AreaId&) { flush(player, true); });
  stateTokens_[2] = events.OnPlayerDeactivatedCell.Subscribe(
      [flush](PlayerId player, const FullCellId& cell) { flush(player, false, &cell); });
  stateTokens_[3] = events.OnPlayerJoinedArea.Subscribe([flush](PlayerId player, const AreaId&) { flush(player); });
  stateTokens_[4] = events.OnPlayerActivatedCell.Subscribe([flush](PlayerId player, const FullCellId&) { flush(player); });
  // A reader that leaves a scope hears nothing more of it: what waited for it there is dropped,
  // and a return brings the scope's snapshot.
  stateTokens_[5] = events.OnPlayerLeavingArea.Subscribe([this](PlayerId player, const AreaId& area) {
    if (!waiting_.Waiting(player) || !state_->HasArea(area)) return;
    waiting_.LeftScope(player, state_->AreaScope(area));
  });
  stateTokens_[6] = events.OnPlayerDeactivatedCell.Subscribe([this](PlayerId player, const FullCellId& cell) {
    if (!waiting_.Waiting(player) || !state_->HasCell(cell)) return;
    waiting_.LeftScope(player, state_->CellScope(cell));
  });
  receive_ = std::make_shared<GuardedSystemGroup>("Receive", logger_);
  serverSide_ = std::make_shared<GuardedSystemGroup>("ServerSide", logger_);
  auto send = std::make_shared<SendSystemGroup>(logger_, "Send");
  send_ = send;
  root.Add(receive_);
  root.Add(serverSide_);
  root.Add(send_);
  if (modTick) {
    modTick->Scheduler = &scheduler;
    serverSide_->Add(modTick);
  }
  ownership_ = std::make_shared<ServerTransferOwnershipSystem>(store, state, logger_);
  ownership_->SetNetworkedTypes(components.Types());
  receive_->Add(ownership_);
  snapshots_ = std::make_shared<ServerSendSnapshotSystem>(store, jobs, state, logger_);
  send_->Add(std::make_shared<SendWaitingEntitiesSystem>([this] { sendWaitingEntities(); }, logger_));
  send_->Add(snapshots_);
  send->Add("ServerSendEntityCreatedSystem", std::make_unique<ServerSendEntityCreatedSystem>(store, jobs, state, logger_));
  SendSystemsVisitor visitor(*send, SendSystemDependencies{&store, &time, &state, logger_});
  components.Accept(visitor);
  send_->Add(std::make_shared<SendNetworkTimeSystem>(time));

  deltaToken_ = relay.AddMessageHandler(
      RelayMessageCode::EcsDelta, [this](IRelayServerNetworkThreadContext&, Core::ByteReader& reader,
                                         const RelayMessageHeader& header) { OnEcsDeltaMessageHandler(reader, header.Sender); });
  createToken_ = relay.AddMessageHandler(RelayMessageCode::EcsCreateEntity,
                                         [this](IRelayServerNetworkThreadContext&, Core::ByteReader& reader,
                                                const RelayMessageHeader& header) {
                                           OnEcsCreateEntityMessageHandler(reader, header.Sender);
                                         });
  deleteToken_ = relay.AddMessageHandler(RelayMessageCode::EcsDeleteEntity,
                                         [this](IRelayServerNetworkThreadContext&, Core::ByteReader& reader,
                                                const RelayMessageHeader& header) {
                                           OnEcsDeleteEntityMessageHandler(reader, header.Sender);
                                         });
  entityDeleteToken_ =
      entities.add_OnEntityDelete([this](NetworkId netId, const Ecs::Entity& entity) { OnEntityDeleteHandler(netId, entity); });
  // A large creation is refused by its declared count before the transport reassembles it.
  relay.SetMessageAdmission(RelayMessageCode::EcsCreateEntity,
                            [this](std::span<const std::uint8_t> head, PlayerId sender) {
                              return admitCreationCount(sender, head);
                            });
  // After the update loop's own step (subscribed when the world was built).
  updateToken_ = relay.OnServerUpdate.Subscribe([this](IRelayServerNetworkThreadContext&) { intake_.ServeWaiting(); });
  state.BindOwnerShares(&intake_);
  state.BindWaitingEntities(&waiting_);
}

ServerNetworkedStateSynchronizer::~ServerNetworkedStateSynchronizer() { Dispose(); }

void ServerNetworkedStateSynchronizer::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  state_->BindOwnerShares(nullptr);
  state_->BindWaitingEntities(nullptr);
  root_->Remove(send_);
  root_->Remove(serverSide_);
  root_->Remove(receive_);
  relay_->OnServerUpdate.Unsubscribe(updateToken_);
  relay_->SetMessageAdmission(RelayMessageCode::EcsCreateEntity, nullptr);
  auto& events = state_->Events();
  events.OnPlayerDeactivatedCell.Unsubscribe(stateTokens_[6]);
  events.OnPlayerLeavingArea.Unsubscribe(stateTokens_[5]);
  events.OnPlayerActivatedCell.Unsubscribe(stateTokens_[4]);
  events.OnPlayerJoinedArea.Unsubscribe(stateTokens_[3]);
  events.OnPlayerDeactivatedCell.Unsubscribe(stateTokens_[2]);
  events.OnPlayerLeavingArea.Unsubscribe(stateTokens_[1]);
  events.OnPlayerDisconnected.Unsubscribe(stateTokens_[0]);
  entities_->remove_OnEntityDelete(entityDeleteToken_);
  relay_->RemoveMessageHandler(RelayMessageCode::EcsDeleteEntity, deleteToken_);
  relay_->RemoveMessageHandler(RelayMessageCode::EcsCreateEntity, createToken_);
  relay_->RemoveMessageHandler(RelayMessageCode::EcsDelta, deltaToken_);
  ownership_->Dispose();
  snapshots_->Dispose();
}

// ---- one message

namespace {
// The sender's line limit, for the readers of its message.
struct SenderLineLog final : ISenderLog {
  SenderLineLog(SenderLineLimiter& lines, PlayerId sender) : lines(lines), sender(sender) {}
  const Core::Logger& NextLine() override { return lines.For(sender); }
  SenderLineLimiter& lines;
  PlayerId sender;
};
}  // namespace

bool ServerNetworkedStateSynchronizer::handle(PlayerId sender, std::span<const std::uint8_t> message,
                                              EntityMessageIntake::Turn turn) {
  switch (static_cast<RelayMessageCode>(message[0])) {
    case RelayMessageCode::EcsDelta: return applyDelta(sender, message.subspan(1), turn);
    case RelayMessageCode::EcsCreateEntity: return applyCreation(sender, message, turn);
    default: relayDeletion(sender, message); break;
  }
  return true;
}

// ---- delta intake

void ServerNetworkedStateSynchronizer::OnEcsDeltaMessageHandler(Core::ByteReader& reader, PlayerId sender) {
  // The transport reuses its buffer once the handler returns: the intake copies the bytes.
  intake_.Queue(sender, RelayMessageCode::EcsDelta, reader.rest());
}

bool ServerNetworkedStateSynchronizer::applyDelta(PlayerId sender, std::span<const std::uint8_t> payload,
                                                  EntityMessageIntake::Turn turn) {
  ApplyingScope applying;
  auto found = deltas_.find(sender);
  if (!turn.resumed && found != deltas_.end()) {
    // Left by a part that failed: this is another message.
    deltas_.erase(found);
    found = deltas_.end();
  }
  const auto now = time_->GetCurrentTime();
  DeltaUnderWay delta;
  const bool resumed = found != deltas_.end();
  if (resumed) {
    delta = found->second;
    deltas_.erase(found);
  } else {
    Core::ByteReader head(payload);
    delta.senderTick = head.get<std::uint32_t>();
    if (delta.senderTick > now) {
      // A tick from the future would let the sender's writes win every later conflict.
      lines_.For(sender).warning("Dropping delta from {PlayerId}: its tick {Tick} is ahead of the server's {Now}",
                                logValue(sender), delta.senderTick, now);
      return true;
    }
    delta.component = head.get<std::uint8_t>();
    delta.at = payload.size() - head.remaining();
  }
  Core::ByteReader reader(payload.subspan(delta.at));
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  if (turn.mayDefer) {
    // The sender's step bound covers all its deltas, and the step's bound all players' together
    // past each one's first few entries (a game's deltas touch a few entities): past them, this one
    // waits whole or in part.
    const std::size_t applied = intake_.EntriesThisStep();
    const std::size_t inAll = intake_.EntriesThisStepInAll();
    const auto leftOf = [](std::size_t bound, std::size_t used) { return used < bound ? bound - used : 0; };
    const std::size_t left =
        std::min(leftOf(std::max<std::size_t>(MaxDeltaEntriesPerStep, 1), applied),
                 std::max(leftOf(MaxDeltaEntriesPerStepInAll, inAll), leftOf(DeltaEntriesPerStepAlways, applied)));
    if (left == 0) {
      deltas_.emplace(sender, delta);
      return false;
    }
    limit = left;
  }
  bool done = true;
  std::size_t entries = 0;
  {
    SenderLineLog lines(lines_, sender);
    auto authority = DeltaApplyContext::WithAuthoritativeSender(sender, &lines);
    auto write = ComponentWriteContext::EnterServerApplyDelta(now, delta.senderTick, changeTracking_);
    struct Count {
      EntityMessageIntake& intake;
      std::size_t& entries;
      ~Count() { intake.CountEntries(entries); }
    } count{intake_, entries};
    done = jobs_->ApplyDeltaEntries(delta.component, reader, limit, entries);
  }
  // Applying costs the loop by the entries, before anything is sent of them: the bytes of each part
  // count once against the sender's share, so a player writing many entities a message waits its
  // turn sooner.
  const std::size_t upTo = payload.size() - reader.remaining();
  intake_.ChargeHandling(upTo - (resumed ? delta.at : 0), 1);
  if (done) return true;
  delta.at = upTo;
  deltas_.emplace(sender, delta);
  return false;
}

// ---- creation intake

bool ServerNetworkedStateSynchronizer::admitCreationCount(PlayerId sender, std::span<const std::uint8_t> rest) {
  std::int32_t count = 0;
  try {
    Core::ByteReader reader(rest);
    NetworkId::Deserialize(reader);
    count = reader.get<std::int32_t>();
  } catch (const std::exception&) {
    return true;  // malformed: the loop refuses it with the rest of its kind
  }
  if (count <= MaxEntitiesPerPlayer) return true;
  intake_.LogRefusal(sender, [&](const Core::Logger& log) {
    log.warning("Dropping create entity event from {PlayerId}: it declares {Count} entities, at most {Limit}",
                logValue(sender), count, MaxEntitiesPerPlayer);
  });
  return false;
}

void ServerNetworkedStateSynchronizer::OnEcsCreateEntityMessageHandler(Core::ByteReader& reader, PlayerId sender) {
  // Refused by the count it declares before its entries are read or copied.
  if (!admitCreationCount(sender, reader.rest())) return;
  intake_.Queue(sender, RelayMessageCode::EcsCreateEntity, reader.rest());
}

bool ServerNetworkedStateSynchronizer::applyCreation(PlayerId sender, std::span<const std::uint8_t> packet,
                                                     EntityMessageIntake::Turn turn) {
  auto found = creations_.find(sender);
  if (!turn.resumed && found != creations_.end()) {
    // Left by a part that failed: this is another message.
    creations_.erase(found);
    found = creations_.end();
  }
  if (turn.departing) {
    // Its sender is gone: what it has not created yet nobody heard of, and it need never be, so a
    // departure's first step costs no more than a creation's part; what was created goes as the
    // departure's orphans do, a count a step.
    std::size_t dropped = 0;
    if (found != creations_.end()) {
      dropped = found->second.entries.size() - found->second.created;
      creations_.erase(found);
    } else {
      try {
        Core::ByteReader reader(packet.subspan(1));
        NetworkId::Deserialize(reader);
        dropped = static_cast<std::size_t>(std::max(reader.get<std::int32_t>(), 0));
      } catch (const std::exception&) {
      }
    }
    if (dropped > 0)
      lines_.For(sender).information("{PlayerId} disconnected before {Count} entities of its creation were made; "
                                     "they are not created",
                                     logValue(sender), dropped);
    return true;
  }
  if (found == creations_.end()) {
    Core::ByteReader reader(packet.subspan(1));
    CreationUnderWay creation;
    creation.scopeId = NetworkId::Deserialize(reader);
    const auto count = reader.get<std::int32_t>();
    // An entry takes at least 4 bytes (two var-ints, the archetype, the owner's var-int).
    if (count < 0 || static_cast<std::size_t>(count) > reader.remaining() / 4)
      throw InvalidDataException("EcsCreateEntity has an invalid entity count.");
    creation.entries.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
      CreatedEntry entry;
      entry.NetId = NetworkId::Deserialize(reader);
      entry.Archetype = reader.get<std::uint8_t>();
      entry.Owner = GetPlayerId(reader);
      creation.entries.push_back(entry);
    }
    creation.sectionsAt = packet.size() - reader.remaining();
    const std::int32_t live = entities_->RemoteCreatedCount(sender);
    if (count > MaxEntitiesPerPlayer - live) {
      lines_.For(sender).warning(
          "Dropping create entity event from {PlayerId}: {Count} more entities would pass its {Limit} ({Live} live)",
          logValue(sender), count, MaxEntitiesPerPlayer, live);
      return true;
    }
    creation.listed.reserve(creation.entries.size());
    found = creations_.emplace(sender, std::move(creation)).first;
  }
  CreationUnderWay& creation = found->second;
  // A life-cycle step that leaves the creation's scope alone (a cell change within its area, for
  // a creation into the area or a cell the player keeps) lets it go on a part a step, in the
  // player's later steps: finishing 20,000 entities then held the loop 65-100 ms. One into a scope
  // the player leaves is finished now: its entities must be the player's there before it goes.
  const bool spread = turn.mayDefer || (turn.mayGoOn && !stepLeavesScope(creation.scopeId));
  struct EraseUnlessKept {
    std::unordered_map<PlayerId, CreationUnderWay>& creations;
    PlayerId sender;
    bool keep = false;
    ~EraseUnlessKept() {
      if (!keep) creations.erase(sender);
    }
  } erase{creations_, sender};

  // Every entry is checked before anything is created or relayed: a client creates only entities
  // that carry its own id as creator and owner, under network ids that are still free, of
  // archetypes it may create. A check costs about a quarter of a creation.
  constexpr std::size_t kChecksPerCreation = 4;
  std::size_t budget = spread ? std::max<std::size_t>(MaxCreationsPerStep, 1) : creation.entries.size() + 1;
  const std::size_t checkUntil = std::min(creation.entries.size(), creation.checked + budget * kChecksPerCreation);
  const std::size_t checks = checkUntil - creation.checked;
  for (; creation.checked < checkUntil; ++creation.checked) {
    const CreatedEntry& entry = creation.entries[creation.checked];
    std::optional<Ecs::Entity> existing;
    const char* refusal = nullptr;
    if (entry.NetId.Creator != sender || entry.Owner != sender)
      refusal = "it names another player as creator or owner";
    else if (!creation.listed.insert(entry.NetId).second)
      refusal = "the network id is listed twice";
    else if (entities_->TryGetEntityByNetworkId(entry.NetId, existing))
      refusal = "the network id is taken";
    else if (std::find(ScopeArchetypes.begin(), ScopeArchetypes.end(), ArchetypeId(entry.Archetype)) !=
             ScopeArchetypes.end())
      refusal = "the archetype is a scope archetype";
    else
      refusal = entities_->ClientCreationRefusal(ArchetypeId(entry.Archetype));
    if (refusal) {
      lines_.For(sender).warning("Dropping create entity event from {PlayerId} for {NetId}: {Reason}",
                                logValue(sender), idText(entry.NetId), refusal);
      return true;
    }
  }
  // A creation that must be finished now (a life-cycle step of its sender) creates every entry
  // whatever its checks cost: none may be left behind once its sender moved on.
  if (spread) budget -= std::min(budget, (checks + kChecksPerCreation - 1) / kChecksPerCreation);
  if (creation.checked < creation.entries.size() || (budget == 0 && !creation.entries.empty())) {
    erase.keep = true;
    return false;
  }
  // Only this player creates under its network ids, and nothing else of it runs before the
  // creation is finished: what was checked stays free.
  creation.listed = {};
  const std::size_t until = std::min(creation.entries.size(), creation.created + budget);
  createPart(sender, packet, creation.created, until);
  creation.created = until;
  if (creation.created < creation.entries.size()) {
    erase.keep = true;
    return false;
  }
  return true;
}

bool ServerNetworkedStateSynchronizer::stepLeavesScope(NetworkId scopeId) const {
  if (stepLeaves_ == nullptr) return false;
  if (stepLeaves_->area) return true;
  if (stepLeaves_->cell == nullptr) return false;
  std::optional<Ecs::Entity> scope;
  if (scopeId.isEmpty() || !entities_->TryGetEntityByNetworkId(scopeId, scope)) return true;
  CellScopeComponent cell;
  return scope->TryGetComponent(cell) && cell.Cell() == *stepLeaves_->cell;
}

void ServerNetworkedStateSynchronizer::createPart(PlayerId sender, std::span<const std::uint8_t> packet,
                                                  std::size_t from, std::size_t to) {
  const CreationUnderWay& creation = creations_.at(sender);
  const NetworkId scopeId = creation.scopeId;
  std::optional<Ecs::Entity> scope;
  if (!scopeId.isEmpty()) entities_->TryGetEntityByNetworkId(scopeId, scope);
  const std::span<const CreatedEntry> entries(creation.entries.data() + from, to - from);

  std::vector<std::int32_t> createdIds;
  createdIds.reserve(entries.size());
  std::unordered_set<NetworkId> part;
  part.reserve(entries.size());
  std::vector<std::uint8_t> sections;
  {
    ApplyingScope applying;
    for (const CreatedEntry& entry : entries) {
      MetadataComponent meta;
      meta.NetId = entry.NetId;
      meta.EntityArchetype = ArchetypeId(entry.Archetype);
      meta.Owner = entry.Owner;
      createdIds.push_back(entities_->CreateRemoteNetworkedEntity(meta, scope).Id);
      part.insert(entry.NetId);
    }
    // The sections fill only the entities this part created.
    Core::ByteReader reader(packet.subspan(creation.sectionsAt));
    auto filter = SnapshotApplyFilter::Only(part);
    SenderLineLog lines(lines_, sender);
    auto linesScope = DeltaApplyContext::WithSenderLog(&lines);
    try {
      jobs_->ApplySnapshot(reader, &sections);
    } catch (const std::exception& ex) {
      // The entities exist now: the others still hear of them, with what was applied.
      lines_.For(sender).warning(ex, "Dropped the rest of the create entity event from {PlayerId}", logValue(sender));
    }
  }

  // The others hear what the world now holds, not what the client sent: values the world refused
  // and entries for other entities never reach them. Same layout: scope, entries, sections (those
  // the client sent, so a creation without sections is relayed as it came); a creation made in
  // parts is relayed as one creation a part, in order.
  Core::ByteWriter relay(16 + entries.size() * 8 + (packet.size() - creation.sectionsAt) / 2);
  relay.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
  scopeId.Serialize(relay);
  relay.put<std::int32_t>(static_cast<std::int32_t>(entries.size()));
  for (const CreatedEntry& entry : entries) {
    entry.NetId.Serialize(relay);
    relay.put(entry.Archetype);
    PutPlayerId(relay, entry.Owner);
  }
  // A reader far behind hears of these entities later, as they are then.
  const auto nodes = entities_->World().GetEntityStore().Nodes();
  const auto record = [&](PlayerId reader) {
    for (std::size_t i = 0; i < createdIds.size(); ++i) {
      const auto id = createdIds[i];
      waiting_.Created(reader, entries[i].NetId, id, nodes[static_cast<std::size_t>(id)].revision, scope);
    }
  };
  const Recorder recorder(record);
  // The sections the client sent, once each, now with the created entities' stored values.
  {
    std::vector<std::uint8_t> ids;
    bool seen[256] = {};
    for (const std::uint8_t id : sections)
      if (!std::exchange(seen[id], true)) ids.push_back(id);
    if (!ids.empty() && !createdIds.empty()) {
      auto only = std::make_shared<Ecs::QueryFilter>();
      only->AddValueCondition(std::make_shared<EntityIdsCondition>(createdIds));
      jobs_->WriteSnapshotSections(entities_->World().GetEntityStore(), only, relay, ids);
    }
  }
  if (!scope) {
    sendToGlobalOthers(sender, relay.bytes(), &recorder);
  } else if (!relayToScope(sender, *scope, relay.bytes(), &recorder)) {
    logger_.error("Entity {NetworkId} does not have a valid scope component", idText(scopeId));
  }
}

// ---- deletion intake

void ServerNetworkedStateSynchronizer::OnEcsDeleteEntityMessageHandler(Core::ByteReader& reader, PlayerId sender) {
  // The lookup and the relay run on the loop; the transport thread goes on at once.
  intake_.Queue(sender, RelayMessageCode::EcsDeleteEntity, reader.rest());
}

void ServerNetworkedStateSynchronizer::relayDeletion(PlayerId sender, std::span<const std::uint8_t> packet) {
  Core::ByteReader reader(packet.subspan(1));
  const NetworkId netId = NetworkId::Deserialize(reader);
  std::optional<Ecs::Entity> entity;
  if (entities_->TryGetEntityByNetworkId(netId, entity)) {
    if (entity->HasTag<ScopeEntityTag>()) {
      lines_.For(sender).error("Attempted to delete scope entity {EntityId}. Scope entities are owned by the server.",
                              entity->Id);
      return;
    }
    const PlayerId owner = entity->GetComponent<MetadataComponent>().Owner;
    if (owner != sender) {
      lines_.For(sender).warning("Dropping destroy event from {PlayerId} for entity {NetId} owned by {Owner}",
                                logValue(sender), idText(netId), logValue(owner));
      return;
    }
    const Recorder record([&](PlayerId reader) { waiting_.Deleted(reader, netId); });
    InScopeComponent inScope;
    if (!entity->TryGetComponent(inScope)) {
      sendToGlobalOthers(sender, packet, &record);
    } else if (!relayToScope(sender, inScope.Scope, packet, &record)) {
      logger_.error("Entity {NetworkId} does not have a valid scope component", idText(netId));
      return;
    }
  }
  scheduler_->Schedule([this, sender, netId](Ecs::CommandBuffer*) { deleteLocally(sender, netId); });
}

void ServerNetworkedStateSynchronizer::deleteLocally(PlayerId sender, NetworkId netId) {
  ApplyingScope applying;
  std::optional<Ecs::Entity> entity;
  if (!entities_->TryGetEntityByNetworkId(netId, entity)) {
    lines_.For(sender).warning("Received destroy event for locally non-existent entity: {Id}", idText(netId));
    return;
  }
  logger_.debug("Deleting remote entity: {Id}", idText(netId));
  entities_->TryDeleteEntity(entity->Id);
}

bool ServerNetworkedStateSynchronizer::relayToScope(PlayerId sender, const Ecs::Entity& scope,
                                                    std::span<const std::uint8_t> packet, const Recorder* record) {
  AreaScopeComponent area;
  CellScopeComponent cell;
  if (scope.TryGetComponent(area)) {
    relayToArea(sender, area.Area(), packet, record);
  } else if (scope.TryGetComponent(cell)) {
    const auto players = state_->CellPlayers(cell.Cell());
    state_->FlushInternedStrings();
    intake_.ChargeHandling(packet.size(), fanOut(players, sender, packet, record));
  } else if (scope.HasComponent<PlayerScopeComponent>()) {
    sendToGlobalOthers(sender, packet, record);
  } else {
    return false;
  }
  return true;
}

void ServerNetworkedStateSynchronizer::relayToArea(PlayerId sender, const AreaId& area,
                                                   std::span<const std::uint8_t> packet, const Recorder* record) {
  const auto players = state_->AreaPlayers(area);
  if (!IServerStateView::Lists(players, sender))
    lines_.For(sender).warning("Player ID {PlayerId} not found in area {AreaId}, sending to all", logValue(sender),
                              logValue(area));
  state_->FlushInternedStrings();
  intake_.ChargeHandling(packet.size(), fanOut(players, sender, packet, record));
}

void ServerNetworkedStateSynchronizer::sendToGlobalOthers(PlayerId sender, std::span<const std::uint8_t> packet,
                                                          const Recorder* record) {
  const auto connected = state_->ConnectedPlayers();
  if (record != nullptr && state_->AnyFarBehind(connected)) {
    state_->FlushInternedStrings();
    intake_.ChargeHandling(packet.size(), fanOut(connected, sender, packet, record));
    return;
  }
  state_->SendToGlobalOthers(sender, packet, DeliveryMethod::ReliableOrdered);
  intake_.ChargeHandling(packet.size(), connected.size() - (state_->IsConnected(sender) ? 1 : 0));
}

std::size_t ServerNetworkedStateSynchronizer::fanOut(std::span<const PlayerId> players, PlayerId except,
                                                     std::span<const std::uint8_t> packet, const Recorder* record) {
  if (record == nullptr || !state_->AnyFarBehind(players)) {
    state_->SendToAllExcept(players, except, packet, DeliveryMethod::ReliableOrdered);
    return players.size() - (IServerStateView::Lists(players, except) ? 1 : 0);
  }
  // A reader far behind (or with entities still waiting for it) is left out and the entity
  // recorded for it instead; it is not charged to the sender.
  heard_.clear();
  for (const PlayerId player : players) {
    if (player == except) continue;
    if (state_->SendRoom(player) <= 0) {
      (*record)(player);
    } else {
      heard_.push_back(player);
    }
  }
  if (!heard_.empty()) state_->SendToAllExcept(heard_, except, packet, DeliveryMethod::ReliableOrdered);
  return heard_.size();
}

void ServerNetworkedStateSynchronizer::sendWaitingEntities() {
  if (waiting_.Empty()) return;
  for (const PlayerId reader : waiting_.Readers()) {
    if (!state_->IsConnected(reader)) {
      waiting_.Forget(reader);
      continue;
    }
    // A step's part of its room, paid from it: the sends of this step reach its queue only later.
    // Each message counts as at least a packet's room (SendRoom).
    const std::int64_t room = relay_->SendRoom(reader);
    if (room <= 0) continue;
    const std::int64_t budget = std::min<std::int64_t>(MostWaitingBytesPerStep, std::max<std::int64_t>(1, room / 4));
    std::int64_t sent = 0;
    while (sent < budget) {
      const auto next = waiting_.Next(reader);
      if (next.empty()) break;
      std::size_t taken = 1;
      if (next[0].kind == WaitingEntities::Kind::Deletion) {
        deleteWriter_.buffer().assign(1, static_cast<std::uint8_t>(RelayMessageCode::EcsDeleteEntity));
        next[0].netId.Serialize(deleteWriter_);
        state_->SendToOne(reader, deleteWriter_.bytes(), DeliveryMethod::ReliableOrdered);
        sent += RelayServer::LaggingPacketBytes;
      } else if (next[0].kind == WaitingEntities::Kind::Creation) {
        // The creations that follow in one scope go as one message.
        while (taken < next.size() && taken < MaxCreationsPerStep &&
               (next[taken].kind == WaitingEntities::Kind::Gone ||
                (next[taken].kind == WaitingEntities::Kind::Creation && next[taken].scope == next[0].scope)))
          ++taken;
        const std::int64_t bytes = sendWaitingCreation(reader, next.first(taken));
        if (bytes > 0) sent += std::max(bytes, RelayServer::LaggingPacketBytes);
      }
      waiting_.Consume(reader, taken);
    }
  }
}

// The entities of the entries that still are what was made, in one creation per scope they are in
// now (a hand-off may have moved one) that the reader hears, each with every section of its newest
// state; the bytes sent.
std::int64_t ServerNetworkedStateSynchronizer::sendWaitingCreation(PlayerId reader,
                                                                   std::span<const WaitingEntities::Entry> entries) {
  Ecs::EntityStore& store = entities_->World().GetEntityStore();
  const auto nodes = store.Nodes();
  std::vector<std::pair<std::optional<Ecs::Entity>, std::vector<std::int32_t>>> byScope;
  for (const WaitingEntities::Entry& e : entries) {
    if (e.kind != WaitingEntities::Kind::Creation) continue;
    if (e.entityId <= 0 || static_cast<std::size_t>(e.entityId) >= nodes.size()) continue;
    const Ecs::EntityNode& node = nodes[static_cast<std::size_t>(e.entityId)];
    if (node.archetype == nullptr || node.revision != e.revision) continue;
    const Ecs::Entity entity(&store, e.entityId, e.revision);
    std::optional<Ecs::Entity> scope;
    InScopeComponent inScope;
    if (entity.TryGetComponent(inScope)) scope = inScope.Scope;
    auto group = std::find_if(byScope.begin(), byScope.end(), [&](const auto& g) { return g.first == scope; });
    if (group == byScope.end()) group = byScope.insert(byScope.end(), {scope, {}});
    group->second.push_back(e.entityId);
  }
  std::int64_t sent = 0;
  for (auto& [scope, ids] : byScope) {
    NetworkId scopeId;
    if (scope) {
      if (!scope->IsAlive()) continue;
      const std::optional<OrderedSendContext> context = state_->ContextOfScope(*scope);
      if (!context) continue;
      const SendContext& c = context->Context;
      const auto readers =
          c.Cell ? state_->CellPlayers(*c.Cell) : c.Area ? state_->AreaPlayers(*c.Area) : state_->ConnectedPlayers();
      if (!IServerStateView::Lists(readers, reader)) continue;
      MetadataComponent meta;
      if (scope->TryGetComponent(meta)) scopeId = meta.NetId;
    }
    Core::ByteWriter w(16 + ids.size() * 8);
    w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
    scopeId.Serialize(w);
    w.put<std::int32_t>(static_cast<std::int32_t>(ids.size()));
    for (const std::int32_t id : ids) {
      const MetadataComponent meta = store.GetEntityById(id).GetComponent<MetadataComponent>();
      meta.NetId.Serialize(w);
      w.put(meta.EntityArchetype.Value);
      PutPlayerId(w, meta.Owner);
    }
    auto only = std::make_shared<Ecs::QueryFilter>();
    only->AddValueCondition(std::make_shared<EntityIdsCondition>(std::move(ids)));
    jobs_->WriteSnapshot(store, only, w);
    state_->FlushInternedStrings();
    state_->SendToOne(reader, w.bytes(), DeliveryMethod::ReliableOrdered);
    sent += static_cast<std::int64_t>(w.size());
  }
  return sent;
}

// ---- server-side deletion

void ServerNetworkedStateSynchronizer::OnEntityDeleteHandler(NetworkId netId, const Ecs::Entity& entity) {
  // A client's deletion was relayed already.
  if (Applying()) return;
  scheduler_->EnsureThread();
  deleteWriter_.buffer().assign(1, static_cast<std::uint8_t>(RelayMessageCode::EcsDeleteEntity));
  netId.Serialize(deleteWriter_);

  std::span<const PlayerId> recipients;
  InScopeComponent inScope;
  if (!entity.TryGetComponent(inScope)) {
    recipients = state_->ConnectedPlayers();
  } else {
    const Ecs::Entity& scope = inScope.Scope;
    AreaScopeComponent area;
    CellScopeComponent cell;
    if (scope.TryGetComponent(area)) {
      recipients = state_->AreaPlayers(area.Area());
    } else if (scope.TryGetComponent(cell)) {
      recipients = state_->CellPlayers(cell.Cell());
    } else if (scope.HasComponent<PlayerScopeComponent>()) {
      recipients = state_->ConnectedPlayers();
    } else if (scope.HasTag<ServerScopeTag>()) {
      return;
    } else {
      logger_.error("Entity {Id} does not have a valid scope component", Core::LogValue::scalar(scope.ToString()));
      return;
    }
  }
  if (recipients.empty()) return;
  state_->FlushInternedStrings();
  const Recorder record([&](PlayerId reader) { waiting_.Deleted(reader, netId); });
  fanOut(recipients, PlayerId::Server, deleteWriter_.bytes(), &record);
  // What a player's entities cost the others counts against its share, whoever deletes them: their
  // bytes, as for deltas. How many messages go is bounded where the server deletes in bulk (a
  // departure's orphans, a count a step); charging them per copy held a departure of 20,000 to
  // about 80 deletions a second with 50 players around.
  MetadataComponent meta;
  if (!entity.TryGetComponent(meta)) return;
  const PlayerId owner = meta.Owner;
  if (!owner.isServer()) {
    const auto others = static_cast<double>(recipients.size()) - (IServerStateView::Lists(recipients, owner) ? 1 : 0);
    intake_.ChargeOwner(owner, static_cast<double>(deleteWriter_.size()) * others, 0);
  }
}

}  // namespace Halyard::Relay
