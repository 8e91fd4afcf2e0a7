/*
 * Carries the values of networked mod components between the server's entity store and its
 * packets, with the plug-in host's functions doing the encoding and decoding. On a send step,
 * collect walks the rows and stores each delta in changes_ and bytes_; sendOwner then turns one
 * owner's changes into packets through append and send. Those members, together with the budget
 * and cost tables, belong to one run, and collect resets them at its start. The jobs in the second
 * half go the other way for deltas and both ways for snapshots. Entries carry no length, so a
 * reader finds the next one only from the byte count the host reports.
 */
#include "server/mods/host/mod_component_replication.hpp"

#include <algorithm>
#include <cstring>

#include "native/errors.hpp"
#include "server/replication/component_write_context.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/sync/delta_apply_context.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/networked_jobs.hpp"
#include "server/replication/sync/snapshot_apply_filter.hpp"
#include "server/store/ecs/archetype.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/struct_heap.hpp"
#include "server/store/ecs/value_index.hpp"

namespace Halyard::Relay::Server::Mods::Host {

namespace {

// One byte of message code, four of tick and one of component id. A writer of exactly this size
// holds no entries, which is how sendOwner and append tell an empty packet from a filled one.
constexpr std::size_t kHeaderSize = 6;  // {250, tick, component id}
// A network id's usual size on the wire (two var-ints), for what a row will cost before it is sent.
constexpr std::int32_t kEntryIdBytes = 3;

// Drops whatever the writer held, so a packet must be sent before the same writer gets its next
// header.
void writeHeader(Core::ByteWriter& writer, std::uint32_t tick, NetworkedComponentId id) {
  writer.reset();
  writer.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDelta));
  writer.put(tick);
  writer.put(id.Value);
}

// Each thread has one buffer, allocated at its first call and overwritten by the next host write
// on that thread. Callers copy the bytes out before they ask the host for another row.
std::uint8_t* scratch() {
  thread_local std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kModScratchSize));
  return buffer.data();
}

// The heap handle and row of a live entity whose archetype holds the component; false otherwise.
bool heapOf(Ecs::EntityStore& store, std::int32_t entityId, std::int32_t structIndex, void*& self, std::int32_t& row) {
  const auto nodes = store.Nodes();
  // On false, self and row keep the caller's values; callers start them at null and 0 and may pass
  // that pair to the host.
  if (entityId <= 0 || static_cast<std::size_t>(entityId) >= nodes.size()) return false;
  const auto& node = nodes[static_cast<std::size_t>(entityId)];
  if (!node.archetype || structIndex <= 0 || structIndex >= Ecs::EntitySchemaHolder::Schema().maxStructIndex) return false;
  // The cast gives null both when the archetype has no such column and when the column is another
  // kind of heap, so one check covers both.
  auto* heap = dynamic_cast<Ecs::ExternallyManagedHeap*>(node.archetype->Heap(structIndex));
  if (!heap) return false;
  self = reinterpret_cast<void*>(heap->Self());
  row = node.compIndex;
  return true;
}

std::string netIdText(const NetworkId& id) { return std::to_string(id.Creator.value()) + ":" + std::to_string(id.Id); }

}  // namespace

ModReplicationEntry ModReplicationEntry::From(const UnifiedComponentEntry& entry) {
  ModReplicationEntry e;
  e.id = entry.unifiedId;
  e.structIndex = entry.structIndex;
  e.name = entry.modName;
  // The host's functions arrive as integers in a fixed slot order: 2 and 3 write and read
  // snapshots, 4 and 5 write and read deltas, 6 answers whether a row was changed from the API.
  // The casts check nothing, so each slot must hold a function of exactly the declared signature.
  // Slot 6 may be zero, as collect tests changedFromApi before calling it.
  const auto& w = entry.modInfo.words;
  e.writeSnapshot = reinterpret_cast<WriteFn>(static_cast<std::uintptr_t>(w[2]));
  e.readSnapshot = reinterpret_cast<WriteFn>(static_cast<std::uintptr_t>(w[3]));
  e.writeDelta = reinterpret_cast<WriteFn>(static_cast<std::uintptr_t>(w[4]));
  e.readDelta = reinterpret_cast<ReadDeltaFn>(static_cast<std::uintptr_t>(w[5]));
  e.changedFromApi = reinterpret_cast<ChangedFn>(static_cast<std::uintptr_t>(w[6]));
  return e;
}

// ---- send system

SendModComponentDeltaSystem::SendModComponentDeltaSystem(NetworkedComponentId id, DeliveryMethod delivery,
                                                         IReplicationRelay& relay, const INetworkTime& time,
                                                         Ecs::EntityStore& store, ModReplicationEntry entry,
                                                         Core::Logger logger)
    : id_(id),
      delivery_(delivery),
      relay_(relay),
      time_(time),
      store_(store),
      entry_(std::move(entry)),
      logger_(std::move(logger)),
      queries_([this](const SendContext& context) { return makeQuery(context); }),
      rows_(store, rowsFilter(entry_.structIndex)) {}

// Called from the constructor's initialiser list. It works there because entry_ is declared before
// rows_ and so already holds its struct index. The filter names no scope, which lets one query see
// scoped and global rows alike.
std::shared_ptr<Ecs::QueryFilter> SendModComponentDeltaSystem::rowsFilter(std::int32_t structIndex) {
  auto filter = std::make_shared<Ecs::QueryFilter>();
  Ecs::ComponentTypes with;
  with.Add(structIndex);
  filter->AllComponents(with);
  return filter;
}

// Builds the query for one context when queries_ asks for it. A named scope matches rows by the
// value of their InScopeComponent. The global context instead excludes entities that have that
// component at all, so a scoped row is not also sent globally.
std::unique_ptr<SendModComponentDeltaSystem::Query> SendModComponentDeltaSystem::makeQuery(const SendContext& context) {
  auto filter = std::make_shared<Ecs::QueryFilter>();
  Ecs::ComponentTypes with;
  with.Add(entry_.structIndex);
  filter->AllComponents(with);
  if (context.NamesScope()) {
    filter->AddValueCondition(std::make_shared<Ecs::HasValueCondition<InScopeComponent>>(context.RequireScope()));
  } else {
    Ecs::ComponentTypes without;
    without.Add(Ecs::StructInfo<InScopeComponent>::Index());
    filter->WithoutAnyComponents(without);
  }
  return std::make_unique<Query>(store_, filter);
}

void SendModComponentDeltaSystem::OnUpdate(Ecs::CommandBuffer&) {
  // One walk over every row of the component, whatever its scope; only the scopes that hold a
  // change are visited, so an idle scope costs nothing.
  slots_.Clear();
  // The slots are cleared first because collect hands out new numbers, and it clears slotCosts_ as
  // well. A slot number therefore stands for the same scope in changes_ and in slotCosts_
  // throughout the run.
  collect(rows_, nullptr);
  if (changes_.empty()) return;
  const std::optional<std::int32_t> maxPacket = relay_.GetMaxPacketSize(delivery_);
  // The changes are split by scope and then by owner, since sendOwner takes a range that shares
  // one owner and one set of recipients.
  slots_.ForEachRun(
      relay_, changes_,
      [&](const SendContext& context, std::size_t first, std::size_t last) {
        JobSupport::forEachSortedOwnerRun(changes_, first, last, [&](PlayerId owner, std::size_t begin, std::size_t end) {
          sendOwner(owner, begin, end, maxPacket, context);
        });
      },
      [&](const std::exception& ex) {
        // A scope's exception ends here in the log, with the component's name, and is not thrown
        // on to the caller of OnUpdate.
        logger_.error(ex, "Sending {Component} deltas of a scope failed", entry_.name);
      });
}

// Unlike OnUpdate, this uses the context's own query, so the changes all get slot 0 and need
// splitting by owner alone. An exception goes to the caller.
void SendModComponentDeltaSystem::OnUpdateOneChunk(const SendContext& context) {
  const std::optional<std::int32_t> maxPacket = relay_.GetMaxPacketSize(delivery_);
  collect(queries_.Get(context), &context);
  if (changes_.empty()) return;
  JobSupport::forEachOwnerRun(changes_, [&](PlayerId owner, std::size_t begin, std::size_t end) {
    sendOwner(owner, begin, end, maxPacket, context);
  });
}

// The cell is tested before the area, in the same order as in send, so that costs and charges are
// counted over the players the packets are addressed to. The result is a view, not a copy.
std::span<const PlayerId> SendModComponentDeltaSystem::recipientsOf(const SendContext& context) const {
  if (context.Cell) return relay_.CellPlayers(*context.Cell);
  if (context.Area) return relay_.AreaPlayers(*context.Area);
  return relay_.ConnectedPlayers();
}

// The count includes the owner when it is among the players, so a budget estimate can run slightly
// above the final charge. With ten players, one of them the owner, rows are estimated at ten
// recipients and charged at nine.
SendModComponentDeltaSystem::ScopeCost SendModComponentDeltaSystem::costOf(const SendContext& context) const {
  const auto players = recipientsOf(context);
  return ScopeCost{true, static_cast<double>(players.size()), relay_.Backlogged(players)};
}

SendModComponentDeltaSystem::ScopeCost& SendModComponentDeltaSystem::slotCost(std::uint32_t slot,
                                                                            const InScopeComponent* scope) {
  // Grows just far enough for this slot: asking for slot 4 in a table of two makes five entries,
  // with 2 and 3 still unknown. Growing can move the table, so the returned reference is good only
  // until the next call.
  if (slot >= slotCosts_.size()) slotCosts_.resize(slot + 1);
  ScopeCost& cost = slotCosts_[slot];
  if (cost.known) return cost;
  // Marked before the lookup, so a scope that is unlisted or whose lookup throws is not looked up
  // again for each of its rows. It keeps zero recipients, and its rows then take nothing from the
  // owner's budget.
  cost.known = true;
  if (!scope) {
    cost = costOf(SendContext::Global());
    return cost;
  }
  // A scope the relay does not list is sent to nobody (its rows are left out of the run).
  try {
    if (const auto ordered = relay_.ContextOfScope(scope->Scope)) cost = costOf(ordered->Context);
  } catch (const std::exception&) {
  }
  return cost;
}

SendModComponentDeltaSystem::OwnerBudget& SendModComponentDeltaSystem::budgetOf(PlayerId owner) {
  // One entry for each 16-bit player id, so no id can fall outside the table. It is sized once,
  // which keeps references to its entries valid afterwards.
  if (budgets_.empty()) budgets_.resize(65'536);
  OwnerBudget& budget = budgets_[owner.value()];
  if (budget.asked) return budget;
  const std::optional<double> share = relay_.OwnerShareLeft(owner);
  budget.asked = true;
  // No share from the relay means no limit for this owner: collect then skips both the budget and
  // the backlog checks.
  budget.bounded = share.has_value();
  budget.left = share.value_or(0);
  // Remembered so that the next collect can reset this entry without touching the rest of the
  // table.
  asked_.push_back(owner.value());
  return budget;
}

void SendModComponentDeltaSystem::collect(Query& query, const SendContext* context) {
  changes_.clear();
  bytes_.clear();
  // Resets just the entries the previous run used instead of all 65,536. This must come before
  // asked_ is cleared, or old budgets would carry over into this run.
  for (const std::uint16_t owner : asked_) budgets_[owner] = OwnerBudget{};
  asked_.clear();
  slotCosts_.clear();
  const bool withScopes = context == nullptr;
  const ScopeCost contextCost = context ? costOf(*context) : ScopeCost{};
  const std::int32_t scopeIndex = Ecs::StructInfo<InScopeComponent>::Index();
  // One walk and one WriteDelta per entity; the bytes are grouped by owner afterwards.
  auto chunks = query.Chunks();
  std::uint8_t* buffer = scratch();
  while (chunks.MoveNext()) {
    const auto& metas = chunks.ChunkAt<0>();
    const auto& entities = chunks.Entities();
    // The query holds the component, and a mod component's column is always the host's heap.
    auto* heap = static_cast<Ecs::ExternallyManagedHeap*>(entities.archetype->Heap(entry_.structIndex));
    if (!heap) continue;
    void* self = reinterpret_cast<void*>(heap->Self());
    // An archetype without the scope column leaves scopes null, which puts all its rows in the
    // global slot.
    Ecs::ComponentHeap* scopeHeap = withScopes ? entities.archetype->TypedHeap(scopeIndex) : nullptr;
    const InScopeComponent* scopes = scopeHeap ? scopeHeap->Components<InScopeComponent>() : nullptr;
    for (std::int32_t r = 0; r < metas.length; ++r) {
      const MetadataComponent& meta = metas[r];
      // The metadata is indexed from the start of the chunk, but the heap and the scope column
      // from the start of the archetype. In a chunk starting at 128, r = 3 is row 131.
      const std::int32_t row = entities.start + r;
      const std::uint32_t slot = !withScopes ? 0 : scopes ? slots_.SlotOf(scopes[row].Scope) : slots_.Global();
      // What a player's entities cost the others draws on its share, whoever changed them. The
      // host clears a row's change as it writes it, so a row past the share is not written at all:
      // it stays changed and goes, coalesced, on a later step. A heavy sender's rows also wait
      // while a reader of their scope is far behind, so they get no one disconnected.
      OwnerBudget* budget = nullptr;
      const ScopeCost* cost = nullptr;
      if (!meta.Owner.isServer()) {
        budget = &budgetOf(meta.Owner);
        if (budget->bounded) {
          // Tested before the row is written, so the last row may push the budget below zero. With
          // 50 left, a 97-byte delta for 4 recipients costs (97 + 3) * 4 = 400 and leaves -350;
          // the owner's later rows in this run then wait.
          if (budget->left <= 0) continue;
          cost = withScopes ? &slotCost(slot, scopes ? &scopes[row] : nullptr) : &contextCost;
          if (cost->backlogged) {
            // Asked at most once per owner and run, and only when a backlogged scope makes the
            // answer matter.
            if (budget->heavy < 0) budget->heavy = relay_.OwnerShareMostlyUsed(meta.Owner) ? 1 : 0;
            if (budget->heavy == 1) continue;
          }
        }
      }
      // Only an owner packet uses the answer, and a server-owned entity never has one: the host
      // is not asked for it then.
      const bool changed = entry_.changedFromApi && !meta.Owner.isServer() && entry_.changedFromApi(self, row) != 0;
      // The changed flag is read above, before this call, because the host clears the row's change
      // as it writes it.
      const std::int32_t n = entry_.writeDelta(self, row, buffer, kModScratchSize);
      // Zero bytes means the row has nothing to send, so it costs no budget and makes no entry.
      if (n == 0) continue;
      // Checked before anything is copied, since a count above the scratch size would make the
      // insert below read past the buffer. A count equal to the size is accepted.
      if (n < 0 || n > kModScratchSize) {
        logger_.error("Mod component {Component} reported {Count} delta bytes for {NetId} in a buffer of {Size}; the "
                      "entity is skipped",
                      entry_.name, n, netIdText(meta.NetId), kModScratchSize);
        continue;
      }
      // Counted here at a network id's usual size; the packets sent are charged exactly.
      if (cost) budget->left -= static_cast<double>(n + kEntryIdBytes) * cost->recipients;
      // The position is kept as an offset, taken before the bytes are added, because bytes_ may
      // move as it grows. With 300 bytes stored, a 20-byte delta gets offset 300 and the next one
      // 320.
      changes_.push_back(Change{meta.Owner.value(), meta.NetId, changed, bytes_.size(), n, slot});
      bytes_.insert(bytes_.end(), buffer, buffer + n);
    }
  }
}

// Sends one owner's changes in up to three forms: shared packets for the other readers, packets
// back to the owner, and separate packets for each reader that still waits for entity creations.
void SendModComponentDeltaSystem::sendOwner(PlayerId owner, std::size_t begin, std::size_t end,
                                            std::optional<std::int32_t> maxPacket, const SendContext& context) {
  // Kept per thread so their memory is reused from one owner to the next. writeHeader empties both
  // before use.
  thread_local Core::ByteWriter writers[2] = {Core::ByteWriter(64), Core::ByteWriter(64)};
  Core::ByteWriter& others = writers[0];
  Core::ByteWriter& toOwner = writers[1];
  writeHeader(others, time_.GetCurrentTime(), id_);
  writeHeader(toOwner, time_.GetCurrentTime(), id_);
  const bool ownerAllowed = !owner.isServer();
  charged_ = 0;
  waitingReaders_.clear();
  heard_.clear();
  // The owner is left out of both lists, as its packets come from toOwner.
  for (const PlayerId reader : recipientsOf(context)) {
    if (reader == owner) continue;
    (relay_.EntitiesWaiting(reader) ? waitingReaders_ : heard_).push_back(reader);
  }
  // When nobody waits, heard_ is not needed: send addresses the whole cell, area or world with a
  // single call.
  if (waitingReaders_.empty()) heard_.clear();
  for (std::size_t i = begin; i < end; ++i) {
    const Change& change = changes_[i];
    // The owner hears of its own entity only when the change was flagged as made from the API. The
    // others get every change, flagged or not.
    if (ownerAllowed && change.changedFromApi) append(toOwner, change, maxPacket, true, owner, context);
    append(others, change, maxPacket, false, owner, context);
  }
  if (others.size() > kHeaderSize) send(others, false, owner, context);
  if (toOwner.size() > kHeaderSize) send(toOwner, true, owner, context);
  // No delta of an entity may reach a reader before its creation.
  for (const PlayerId reader : waitingReaders_) {
    // append may send a full packet in the middle of the loop, so the single recipient is kept in
    // a member that send consults. The others writer can be reused here because its last shared
    // packet has already gone out.
    onlyTo_ = reader;
    writeHeader(others, time_.GetCurrentTime(), id_);
    for (std::size_t i = begin; i < end; ++i)
      if (!relay_.CreationWaits(reader, changes_[i].netId)) append(others, changes_[i], maxPacket, false, owner, context);
    if (others.size() > kHeaderSize) send(others, false, owner, context);
    onlyTo_.reset();
  }
  // What went to the others, once per recipient but the owner.
  if (owner.isServer() || charged_ == 0 || !budgets_[owner.value()].bounded) return;
  // The readers with packets of their own are counted as if they had received the shared ones,
  // since send does not add their packets to charged_. For 500 shared bytes and ten players
  // including the owner, the charge is 500 * 9 = 4500.
  const auto players = recipientsOf(context);
  const auto recipients = players.size() - static_cast<std::size_t>(std::count(players.begin(), players.end(), owner));
  relay_.ChargeOwnerShare(owner, static_cast<double>(charged_ * recipients));
}

// Splits at the packet limit: a full packet goes out and the entry starts the next one; an entry
// that does not fit even alone is logged and dropped.
bool SendModComponentDeltaSystem::append(Core::ByteWriter& writer, const Change& change,
                                         std::optional<std::int32_t> maxPacket, bool toOwner, PlayerId owner,
                                         const SendContext& context) {
  const auto put = [&] {
    change.netId.Serialize(writer);
    writer.putBytes(bytes_.data() + change.offset, static_cast<std::size_t>(change.length));
  };
  // The entry is written first and measured afterwards, as a network id's size varies. The mark is
  // where to cut if it does not fit.
  const std::size_t mark = writer.size();
  put();
  if (!maxPacket || writer.size() <= static_cast<std::size_t>(*maxPacket)) return true;
  writer.buffer().resize(mark);
  // With a limit of 1200, a packet of 1150 and an entry of 80, the trial reaches 1230. The packet
  // is cut back to 1150 and sent, and the entry starts a new one of 6 + 80 = 86 bytes. If the mark
  // is at the header, the entry was already alone and a new packet would not help.
  if (mark > kHeaderSize) {
    send(writer, toOwner, owner, context);
    writeHeader(writer, time_.GetCurrentTime(), id_);
    put();
    if (writer.size() <= static_cast<std::size_t>(*maxPacket)) return true;
    // Leaves a bare header, so the entries that follow can still use this packet.
    writer.buffer().resize(kHeaderSize);
  }
  logger_.error(
      "Component {Component} with NetId {NetId} is too large to fit in a packet even by itself. Max packet size is "
      "{MaxPacketSize} bytes.",
      entry_.name, netIdText(change.netId), *maxPacket);
  return false;
}

void SendModComponentDeltaSystem::send(const Core::ByteWriter& writer, bool toOwner, PlayerId owner,
                                       const SendContext& context) {
  relay_.FlushInternedStrings();
  // Tested first: a waiting reader's packet goes to that reader alone and is not added to
  // charged_.
  if (onlyTo_) {
    relay_.SendToOne(*onlyTo_, writer.bytes(), delivery_);
    return;
  }
  // Counted once per packet here; sendOwner multiplies by the recipients at the end. Packets to
  // the owner itself are free.
  if (!toOwner) charged_ += writer.size();
  if (toOwner) {
    relay_.SendToOne(owner, writer.bytes(), delivery_);
  } else if (!waitingReaders_.empty()) {
    // The shared packet must pass over the waiting readers, who get their own version later. If
    // every reader is waiting, there is nobody to send it to.
    if (!heard_.empty()) relay_.SendToAllExcept(heard_, owner, writer.bytes(), delivery_);
  } else if (context.Cell) {
    relay_.SendToAllExcept(relay_.CellPlayers(*context.Cell), owner, writer.bytes(), delivery_);
  } else if (context.Area) {
    relay_.SendToAllExcept(relay_.AreaPlayers(*context.Area), owner, writer.bytes(), delivery_);
  } else {
    relay_.SendToGlobalOthers(owner, writer.bytes(), delivery_);
  }
}

// ---- registrar

ModComponentSendSystemsRegistrar::ModComponentSendSystemsRegistrar(NetworkedComponentRegistry& components,
                                                                   Ecs::SystemGroup& sendGroup, IReplicationRelay& relay,
                                                                   const INetworkTime& time, Ecs::EntityStore& store,
                                                                   const UnifiedComponentRegistry& registry,
                                                                   Core::Logger logger)
    : components_(components),
      sendGroup_(sendGroup),
      relay_(relay),
      time_(time),
      store_(store),
      registry_(registry),
      logger_(std::move(logger)) {}

namespace {
// Gathers the names of the mod components in the order the registry visits them and ignores the
// built-in ones. The names are collected first, and the lookups happen after the visit.
class ModNames final : public IComponentVisitor {
 public:
  void AcceptComponent(ComponentRegistryBase&, const TypeOps&, const void*) override {}
  void AcceptModComponent(ComponentRegistryBase&, const std::string& name, const Ecs::ModComponentInfo&) override {
    names.push_back(name);
  }
  std::vector<std::string> names;
};
}  // namespace

void ModComponentSendSystemsRegistrar::start(std::stop_token) {
  // A second start adds nothing, so no component gets two send systems that would both send its
  // changes.
  if (added_) return;
  added_ = true;
  ModNames visitor;
  components_.Accept(visitor);
  auto* group = dynamic_cast<SendSystemGroup*>(&sendGroup_);
  for (const auto& name : visitor.names) {
    // The two registries are joined by name: this one gives the networked id and delivery method,
    // the other the struct index and the host's functions.
    const auto& record = components_.lookup(name);
    const auto& entry = registry_.Require(registry_.GetId(name));
    auto system = std::make_unique<SendModComponentDeltaSystem>(record.Id, record.Delivery, relay_, time_, store_,
                                                                 ModReplicationEntry::From(entry), logger_);
    // Checked inside the loop, so a group of another type is a problem only when there is a mod
    // component to add.
    if (!group) throw InvalidOperationException("The Send group does not take send systems.");
    group->Add("SendModComponentDeltaSystem:" + name, std::move(system));
  }
}

// ---- jobs

namespace {

// A mod says how many of the unread bytes its entry took. A count outside them would move the reader
// off the section, so the rest of the section is dropped instead; false then.
bool skipReported(Core::ByteReader& reader, std::int32_t n, std::int32_t unread, bool delta,
                  const std::string& component, const Core::Logger& logger) {
  // Zero and the full unread size are both valid. With 40 bytes unread, 12 leaves 28 for the next
  // entries, while 41 or -1 drops all 40.
  if (n < 0 || n > unread) {
    if (delta) {
      logger.error("Mod component {Component} reported {Count} delta bytes read of {Unread} unread; the rest of the "
                   "delta is dropped",
                   component, n, unread);
    } else {
      logger.error("Mod component {Component} reported {Count} snapshot bytes read of {Unread} unread; the rest of "
                   "the snapshot is dropped",
                   component, n, unread);
    }
    reader.skip(reader.remaining());
    return false;
  }
  // The host read through a raw pointer, which did not move the reader; this step does.
  reader.skip(static_cast<std::size_t>(n));
  return true;
}

// Applies a delta section, a run of {network id, host bytes} entries with no count in front, until
// the reader is used up.
class ApplyModComponentDeltaJob final : public IDeltaReadJob {
 public:
  ApplyModComponentDeltaJob(NetworkedEntityManager& entities, ModReplicationEntry entry, Core::Logger logger)
      : entities_(entities), entry_(std::move(entry)), logger_(std::move(logger)) {}

  using IDeltaReadJob::Execute;
  // Returns false when maxEntries is reached with data left, and true when the section is finished
  // or dropped. The limit is tested before an entry is read, so the reader then stands at the
  // start of the next one, and entries holds how many were completed.
  bool Execute(Core::ByteReader& reader, std::size_t maxEntries, std::size_t& entries) override {
    const auto sender = DeltaApplyContext::AuthoritativeSender();
    const auto context = ComponentWriteContext::Current();
    auto& store = entities_.World().GetEntityStore();
    // A network id takes at least two bytes, so a shorter remainder cannot hold an entry.
    for (entries = 0; reader.remaining() >= 2; ++entries) {
      if (entries == maxEntries) return false;
      const NetworkId netId = NetworkId::Deserialize(reader);
      std::optional<Ecs::Entity> entity;
      entities_.TryGetEntityByNetworkId(netId, entity);
      void* self = nullptr;
      std::int32_t row = 0;
      bool apply = false;
      PlayerId owner;
      if (entity) {
        MetadataComponent meta;
        if (entity->TryGetComponent(meta)) owner = meta.Owner;
        // With an authoritative sender set, a delta is applied only to entities that this sender
        // owns; without one, to any entity that is found.
        apply = !sender || *sender == owner;
      }
      const auto rest = reader.rest();
      auto* data = const_cast<std::uint8_t*>(rest.data());
      const auto size = static_cast<std::int32_t>(rest.size());
      std::int32_t n = 0;
      if (apply) {
        // If the entity does not hold the component, self stays null and row stays 0, the same
        // pair the draining call below passes.
        heapOf(store, entity->Id, entry_.structIndex, self, row);
        n = entry_.readDelta(self, row, data, size, owner.isServer() ? 1 : 0, entity->Id, context.CurrentTime,
                             context.LastObservedTime, context.ChangeTracking ? 1 : 0);
      } else {
        // An entry that is not applied must still go through the host, because only the host can
        // tell where it ends.
        n = entry_.readDelta(nullptr, 0, data, size, 0, 0, 0, 0, 0);
      }
      // The rest of the section is gone after a bad count, so the job reports itself finished.
      if (!skipReported(reader, n, size, true, entry_.name, logger_)) return true;
    }
    return true;
  }

 private:
  NetworkedEntityManager& entities_;
  ModReplicationEntry entry_;
  Core::Logger logger_;
};

// Applies a snapshot section, which unlike a delta section starts with its entry count. An allowed
// entity that lacks the component is an error here and throws.
class ApplyModComponentSnapshotJob final : public ISnapshotReadJob {
 public:
  ApplyModComponentSnapshotJob(NetworkedEntityManager& entities, ModReplicationEntry entry, Core::Logger logger)
      : entities_(entities), entry_(std::move(entry)), logger_(std::move(logger)) {}

  void Execute(Core::ByteReader& reader) override {
    // A count of zero or less reads no entries.
    const std::int32_t count = reader.get<std::int32_t>();
    auto& store = entities_.World().GetEntityStore();
    for (std::int32_t i = 0; i < count; ++i) {
      const NetworkId netId = NetworkId::Deserialize(reader);
      std::optional<Ecs::Entity> entity;
      entities_.TryGetEntityByNetworkId(netId, entity);
      void* self = nullptr;
      std::int32_t row = 0;
      // A client's creation message writes only the entities it creates; other entries are drained.
      if (entity && SnapshotApplyFilter::Allows(netId)) {
        if (!heapOf(store, entity->Id, entry_.structIndex, self, row)) {
          throw InvalidOperationException("Entity " + std::to_string(entity->Id) + " does not have component of ID " +
                                          std::to_string(entry_.id) + " which is required to apply snapshot");
        }
      }
      const auto rest = reader.rest();
      const auto size = static_cast<std::int32_t>(rest.size());
      // Runs for unknown and filtered entities too, with a null self, so that the reader still
      // moves past their bytes.
      const std::int32_t n = entry_.readSnapshot(self, row, const_cast<std::uint8_t*>(rest.data()), size);
      if (!skipReported(reader, n, size, false, entry_.name, logger_)) return;
    }
  }

 private:
  NetworkedEntityManager& entities_;
  ModReplicationEntry entry_;
  Core::Logger logger_;
};

// Writes one section of component id, entry count and entries, in the layout the snapshot reader
// expects after the id.
class WriteModComponentSnapshotJob final : public ISnapshotWriteJob {
 public:
  WriteModComponentSnapshotJob(NetworkedComponentId id, ModReplicationEntry entry, Core::Logger logger)
      : id_(id), entry_(std::move(entry)), logger_(std::move(logger)) {}

  void Execute(Ecs::EntityStore& store, const std::shared_ptr<Ecs::QueryFilter>& filter,
               const std::optional<Ecs::Entity>& first, Core::ByteWriter& writer) override {
    const std::size_t mark = writer.size();
    writer.put(id_.Value);
    const std::size_t countAt = writer.size();
    // Holds the place of the count, which is not known until the rows have been written.
    writer.put(std::int32_t{0});
    std::int32_t count = 0;
    std::uint8_t* buffer = scratch();
    const auto entryFor = [&](const NetworkId& netId, void* self, std::int32_t row) {
      // Written to the scratch buffer first, so an entry with a bad count leaves no bytes in the
      // section and is not counted.
      const std::int32_t n = entry_.writeSnapshot(self, row, buffer, kModScratchSize);
      if (n < 0 || n > kModScratchSize) {
        logger_.error("Mod component {Component} reported {Count} snapshot bytes for {NetId} in a buffer of {Size}; the "
                      "entity is skipped",
                      entry_.name, n, netIdText(netId), kModScratchSize);
        return;
      }
      netId.Serialize(writer);
      writer.putBytes(buffer, static_cast<std::size_t>(n));
      ++count;
    };
    // This entity goes ahead of the query's rows and is not tested against the filter. It is
    // passed over if it is dead, lacks the component or has no metadata.
    if (first && first->IsAlive()) {
      void* self = nullptr;
      std::int32_t row = 0;
      MetadataComponent meta;
      if (heapOf(store, first->Id, entry_.structIndex, self, row) && first->TryGetComponent(meta)) {
        entryFor(meta.NetId, self, row);
      }
    }
    // Cloned because the component condition is added below, and the caller's filter must not
    // change with it. A null filter means every entity with the component.
    auto narrowed = filter ? filter->Clone() : std::make_shared<Ecs::QueryFilter>();
    Ecs::ComponentTypes with;
    with.Add(entry_.structIndex);
    narrowed->AllComponents(with);
    Ecs::ArchetypeQuery<MetadataComponent> query(store, narrowed);
    auto chunks = query.Chunks();
    while (chunks.MoveNext()) {
      const auto& metas = chunks.ChunkAt<0>();
      const auto& entities = chunks.Entities();
      // The query holds the component, and a mod component's column is always the host's heap.
      auto* heap = static_cast<Ecs::ExternallyManagedHeap*>(entities.archetype->Heap(entry_.structIndex));
      if (!heap) continue;
      for (std::int32_t r = 0; r < metas.length; ++r) {
        entryFor(metas[r].NetId, reinterpret_cast<void*>(heap->Self()), entities.start + r);
      }
    }
    if (count > 0) {
      // Patched by offset, as the buffer may have moved while entries were added. With 100 bytes
      // already in the writer and a one-byte id, the count sits at 101.
      std::memcpy(writer.buffer().data() + countAt, &count, sizeof count);
    } else {
      // Without entries the id and the count are removed as well, so the writer is as it was
      // before the call.
      writer.buffer().resize(mark);
    }
  }

 private:
  NetworkedComponentId id_;
  ModReplicationEntry entry_;
  Core::Logger logger_;
};

}  // namespace

// The job keeps a reference to the entity manager, which must outlive it; the entry and the logger
// are its own.
std::unique_ptr<IDeltaReadJob> MakeApplyModComponentDeltaJob(NetworkedEntityManager& entities, ModReplicationEntry entry,
                                                              Core::Logger logger) {
  return std::make_unique<ApplyModComponentDeltaJob>(entities, std::move(entry), std::move(logger));
}
std::unique_ptr<ISnapshotReadJob> MakeApplyModComponentSnapshotJob(NetworkedEntityManager& entities,
                                                                    ModReplicationEntry entry, Core::Logger logger) {
  return std::make_unique<ApplyModComponentSnapshotJob>(entities, std::move(entry), std::move(logger));
}
std::unique_ptr<ISnapshotWriteJob> MakeWriteModComponentSnapshotJob(NetworkedComponentId id, ModReplicationEntry entry,
                                                                     Core::Logger logger) {
  return std::make_unique<WriteModComponentSnapshotJob>(id, std::move(entry), std::move(logger));
}

void ModNetworkedComponentJobRegistration::Register(NetworkedComponentRegistry& components,
                                                    NetworkedComponentJobRegistry& jobs) {
  // Asked for at registration, not at construction. Without a registry no jobs are added.
  const UnifiedComponentRegistry* registry = registry_ ? registry_() : nullptr;
  if (!registry) return;
  NetworkedEntityManager* entities = &entities_;
  ModNames visitor;
  components.Accept(visitor);
  for (const auto& name : visitor.names) {
    const auto id = components.lookup(name).Id;
    // Each of the three jobs gets its own copy of the entry. Writing deltas has no job here, as
    // the send system does that.
    const auto entry = ModReplicationEntry::From(registry->Require(registry->GetId(name)));
    jobs.AddSnapshotWriter(id, MakeWriteModComponentSnapshotJob(id, entry, logger_));
    jobs.AddSnapshotReader(id, MakeApplyModComponentSnapshotJob(*entities, entry, logger_));
    jobs.AddDeltaReader(id, MakeApplyModComponentDeltaJob(*entities, entry, logger_));
  }
}

}  // namespace Halyard::Relay::Server::Mods::Host
