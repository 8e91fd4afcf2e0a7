/*
 * Moves entities between cell scopes and tells the players concerned. Each run walks the entities
 * once and decides which should move, from an explicit target cell or from exterior coordinates
 * that have held for a settling time; decisions wait in one queue per owner. After the walk the
 * queues are served in turns, within limits per step and per owner, and each move is checked again
 * against the entity's state by then. Marks per entity id let unchanged entities be passed over
 * cheaply. The sending methods share one writer, so a message must be sent before the next is
 * written.
 */
#include "server/app/systems/corvale_cell_handoff_system.hpp"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "server/core/process_heap.hpp"
#include "server/core/shrink_capacity.hpp"
#include "server/game/defs/corvale_ids.hpp"
#include "server/game/defs/tags.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

using namespace Common::Corvale::ECS::Components;
using Common::Corvale::ECS::Tags::CorvaleCellHandoffTag;
using Common::Corvale::ECS::Values::ParentCellKind;

namespace {

constexpr std::int32_t kTargetFetchAhead = 16;
constexpr std::uint32_t kSweepEveryRuns = 128;
// Marks kept however few entities remain: a small world never reallocates them.
constexpr std::size_t kMarksKept = 4096;

// Starts the shared writer afresh with the code and the id; a caller may append more fields before
// it sends, as Move does for the change of scope.
void writeEntityMessage(Core::ByteWriter& writer, RelayMessageCode code, const NetworkId& netId) {
  writer.reset();
  writer.put(static_cast<std::uint8_t>(code));
  netId.Serialize(writer);
}

}  // namespace

std::string CorvaleCellHandoffSystem::PendingHandoff::ToString() const {
  return "PendingHandoff { Entity = " + Entity.ToString() + ", From = " + From.ToString() + ", To = " + To.ToString() +
         " }";
}

// The game state and the job registry are kept by address, so both must outlive the system.
CorvaleCellHandoffSystem::CorvaleCellHandoffSystem(IGameServerState& state, NetworkedComponentJobRegistry& netJobRegistry,
                                                   Core::Logger logger, MonotonicMillisecondClock clock)
    : CorvaleServerSystem(std::move(logger)), state_(&state), netJobRegistry_(&netJobRegistry), clock_(std::move(clock)) {
  // Entities the server created are left alone until the creation sender has announced them.
  Ecs::Tags unannounced;
  unannounced.Add(Ecs::TagInfo<LocallyCreatedEntityTag>::Index());
  Filter().WithoutAnyTags(unannounced);
}

void CorvaleCellHandoffSystem::Run() {
  // Read once, so that all waits in this run are measured against the same moment.
  nowMs_ = clock_();
  ++run_;
  // The last-used pointers lead into scopeCells_ and candidates_, so they are dropped before
  // either map is cleared.
  lastScopeCell_ = nullptr;
  lastCandidateKey_.reset();
  lastCandidate_ = nullptr;
  candidates_.clear();
  std::int32_t highestMetId = -1;
  std::size_t met = 0;
  Ecs::EntityStore& store = Query().Store();
  // Marks and scope cells are keyed by entity ids, which mean something else in another store.
  if (marksStore_ != &store) {
    marks_.clear();
    scopeCells_.clear();
    marksStore_ = &store;
  }
  {
    const std::int32_t inScopeIndex = Ecs::StructInfo<InScopeComponent>::Index();
    const std::int32_t targetIndex = Ecs::StructInfo<CellHandoffTargetComponent>::Index();
    auto chunks = Query().Chunks();
    while (chunks.MoveNext()) {
      const Ecs::ChunkEntities& rows = chunks.Entities();
      Ecs::ComponentHeap* inScopeHeap = rows.archetype->TypedHeap(inScopeIndex);
      Ecs::ComponentHeap* targetHeap = rows.archetype->TypedHeap(targetIndex);
      // An archetype without the component gives a null pointer; its entities are still visited,
      // so that their marks show them as met.
      InScopeComponent* inScopes = inScopeHeap ? inScopeHeap->Components<InScopeComponent>() : nullptr;
      CellHandoffTargetComponent* targets =
          targetHeap ? targetHeap->Components<CellHandoffTargetComponent>() : nullptr;
      const auto& metas = chunks.ChunkAt<0>();
      const auto& parents = chunks.ChunkAt<1>();
      for (std::int32_t i = 0; i < rows.length; ++i) {
        const std::int32_t row = rows.start + i;
        // A target row is two cold lines (both string lengths) wider than any other read here; the
        // hardware does not run ahead along such a stride, so the rows to come are fetched ahead.
        if (targets && i + kTargetFetchAhead < rows.length) {
          const auto* ahead = reinterpret_cast<const char*>(&targets[row + kTargetFetchAhead]);
          __builtin_prefetch(ahead + offsetof(CellHandoffTargetComponent, _cell));
          __builtin_prefetch(ahead + offsetof(CellHandoffTargetComponent, _cell) + offsetof(FullCellId, Cell));
        }
        const std::int32_t id = rows.ids[row];
        highestMetId = std::max(highestMetId, id);
        ++met;
        MetadataComponent& meta = metas.components[row];
        // Caught per entity, so that one that fails is logged and the walk goes on with the next
        // row.
        try {
          const Ecs::Entity entity(&store, id, store.Nodes()[static_cast<std::size_t>(id)].revision);
          CollectHandoff(meta, parents.components[row], entity, inScopes ? &inScopes[row] : nullptr,
                         targets ? &targets[row] : nullptr);
        } catch (const std::exception& e) {
          logger_.error(e, "Entity {NetId} skipped by cell hand-off", logText(meta.NetId));
        }
      }
    }
  }
  // Moves wait until the walk is over: they add components and tags to entities, while the walk
  // holds raw pointers into the component heaps.
  serveQueued();
  // What an entity not met by a run had waiting is dropped when it is met again; the sweep only gives
  // the memory back, now and then, since a crowd's entries make it a walk over tens of thousands.
  if (run_ % kSweepEveryRuns == 0) {
    std::erase_if(exteriorCandidates_, [&](const auto& item) { return !seenThisRun(item.first); });
    // A hand-off older than the settling time holds nothing back any more, so its entry can go
    // even if the entity is still met.
    std::erase_if(lastHandoffMs_, [&](const auto& item) {
      return !seenThisRun(item.first) || nowMs_ - item.second >= kExteriorSettleMs;
    });
  }
  // The pointer may lead to an entry erased on the next line.
  lastScopeCell_ = nullptr;
  // A scope not asked about in this run is forgotten. If it comes back it gets a new Generation,
  // so marks made under the old one no longer match.
  std::erase_if(scopeCells_, [&](const auto& item) { return item.second.Run != run_; });
  if (run_ % kSweepEveryRuns == 0) shrinkTables(highestMetId, met);
}

void CorvaleCellHandoffSystem::shrinkTables(std::int32_t highestMetId, std::size_t met) {
  // A crowd still met has its entries come and go by the tens of thousands in one run: its buckets
  // stay, or that run would rehash them over and over.
  std::size_t released = Core::ShrinkSparseBuckets(exteriorCandidates_, 8, 64, met) +
                         Core::ShrinkSparseBuckets(lastHandoffMs_, 8, 64, met) +
                         Core::ShrinkSparseBuckets(scopeCells_) + Core::ShrinkSparseBuckets(candidates_);
  // A mark of an id no run met is read as one not met by the run before, which a dropped mark is
  // too; a queued move's mark must stay, so the marks shrink only while no move waits.
  const auto needed = static_cast<std::size_t>(highestMetId + 1);
  // With 999 as the highest id met, needed is 1000: a table of 5000 marks exceeds both 4000 and
  // kMarksKept and is cut to 4096. The factor of four keeps a table near its needed size from
  // shrinking and growing in turn.
  if (queued_.empty() && marks_.size() > 4 * needed && marks_.size() > kMarksKept) {
    marks_.resize(std::max(needed, kMarksKept));
    released += Core::ShrinkSparseVector(marks_);
  }
  Core::ShrinkSparseBuckets(queued_);
  if (released > 0) Core::NoteHeapReleased(released);
}

// An estimate from sizes and bucket counts; the queues of waiting moves are not part of it.
std::size_t CorvaleCellHandoffSystem::TableBytes() const noexcept {
  const auto buckets = [](const auto& map) { return map.bucket_count() * sizeof(void*); };
  // A node holds its value beside the next pointer and the cached hash.
  const auto nodes = [](const auto& map) {
    using Value = typename std::decay_t<decltype(map)>::value_type;
    return map.size() * (sizeof(Value) + 2 * sizeof(void*));
  };
  return marks_.capacity() * sizeof(EntityMark) + buckets(exteriorCandidates_) + nodes(exteriorCandidates_) +
         buckets(lastHandoffMs_) + nodes(lastHandoffMs_) + buckets(scopeCells_) + nodes(scopeCells_) +
         buckets(candidates_) + nodes(candidates_);
}

// Finds the mark by id and wipes it when the revision differs, so an entity that reuses an id does
// not inherit a Queued flag or a wait from the one before. The reference holds until a later call
// grows the table.
CorvaleCellHandoffSystem::EntityMark& CorvaleCellHandoffSystem::markOf(const Ecs::Entity& entity) {
  const auto id = static_cast<std::size_t>(entity.Id);
  // At least doubles, so rising ids do not cause a resize each: id 5000 in a table of 4096 gives
  // 8192.
  if (id >= marks_.size()) marks_.resize(std::max(id + 1, marks_.size() * 2));
  EntityMark& mark = marks_[id];
  if (mark.Revision != entity.Revision) {
    mark = EntityMark{};
    mark.Revision = entity.Revision;
  }
  return mark;
}

bool CorvaleCellHandoffSystem::seenThisRun(std::int32_t id) const {
  const auto index = static_cast<std::size_t>(id);
  return index < marks_.size() && marks_[index].SeenRun == run_;
}

// Looks a scope up once per run and answers later entities in the same scope from the map.
// Generation goes up when the scope turns out to stand for another cell than before, which lets
// marks compare a number instead of cell texts. The result is null for a scope that is not a cell,
// and that answer is remembered too.
const CorvaleCellHandoffSystem::ScopeCell* CorvaleCellHandoffSystem::scopeCellOf(const Ecs::Entity& scope) {
  if (lastScopeCell_ && lastScopeCell_->Scope == scope) return lastScopeCell_->IsCell ? lastScopeCell_ : nullptr;
  // The id sits above the low 16 bits of the revision: id 3 with revision 2 gives 3 * 65536 + 2 =
  // 196610.
  const std::int64_t key = (static_cast<std::int64_t>(scope.Id) << 16) | static_cast<std::uint16_t>(scope.Revision);
  auto [it, added] = scopeCells_.try_emplace(key);
  ScopeCell& cell = it->second;
  if (added || cell.Run != run_) {
    CellScopeComponent cellScope;
    const bool isCell = scope.IsAlive() && scope.TryGetComponent(cellScope);
    if (added || isCell != cell.IsCell || (isCell && !(cellScope.Cell() == cell.Cell))) {
      cell.Generation = ++generations_;
      cell.IsCell = isCell;
      cell.Cell = isCell ? cellScope.Cell() : FullCellId{};
    }
    cell.Scope = scope;
    cell.Run = run_;
    // Fetched anew in each run even when the cell is the same, since its players may have changed.
    cell.Entry = isCell ? state_->TryGetCell(cell.Cell) : std::nullopt;
  }
  lastScopeCell_ = &cell;
  return cell.IsCell ? &cell : nullptr;
}

// Gives the exterior cell at these coordinates in the current cell's area. Many entities report
// the same pair, so the cell is built once per run and shared; the reference lasts until the next
// run clears the map.
const FullCellId& CorvaleCellHandoffSystem::candidateOf(const ScopeCell& current, std::int32_t x, std::int32_t y) {
  const CandidateKey key{current.Generation, x, y};
  if (lastCandidateKey_ && *lastCandidateKey_ == key) return *lastCandidate_;
  auto it = candidates_.find(key);
  if (it == candidates_.end()) {
    it = candidates_.emplace(key, FullCellId(current.Cell.Area, Common::Corvale::CorvaleCellIds::Exterior(x, y))).first;
  }
  lastCandidateKey_ = key;
  lastCandidate_ = &it->second;
  return it->second;
}

// Decides whether one entity should move and queues it if so. An explicit target is queued at once
// and goes before the exterior report, which must first settle. The order of the early returns
// matters: the mark is brought up to date before any of them, and the cheap comparisons with it
// come before the map lookups.
void CorvaleCellHandoffSystem::CollectHandoff(MetadataComponent& meta, ParentCellComponent& parent,
                                              const Ecs::Entity& entity, const InScopeComponent* inScope,
                                              CellHandoffTargetComponent* target) {
  EntityMark& mark = markOf(entity);
  // In run 42 a mark last seen in run 41 counts as met; one from run 40 missed a run, so its old
  // wait and hand-off time are dropped below.
  const bool metLastRun = mark.SeenRun + 1 == run_;
  mark.SeenRun = run_;
  if (!metLastRun && (!exteriorCandidates_.empty() || !lastHandoffMs_.empty())) {
    exteriorCandidates_.erase(entity.Id);
    lastHandoffMs_.erase(entity.Id);
  }
  if (!inScope) return;
  const ScopeCell* current = scopeCellOf(inScope->Scope);
  if (!current) return;

  if (parent.Kind() != ParentCellKind::Unknown) {
    // A report counts only while the entity's owner is among the current cell's players; otherwise
    // it is set to Unknown, and the check for Exterior further down then ends the look.
    if (!current->Entry || !containsPlayer(current->Entry->Players, meta.Owner)) parent.Kind(ParentCellKind::Unknown);
  }

  // Its move is decided and waits for its owner's turn, which reads the target again.
  if (mark.Queued) return;

  if (target && !isEmptyCell(target->_cell)) {
    const FullCellId to = target->Cell();
    if (to == current->Cell) {
      // Already there, so the target is cleared instead of being queued as a move to the same
      // cell.
      target->Cell(FullCellId{});
    } else {
      // Keeps later runs from queueing the entity again until serveQueued takes the move out. The
      // target stays set, because moveQueued reads it then.
      mark.Queued = true;
      enqueue(meta.Owner, QueuedHandoff{entity});
    }
    return;
  }

  if (parent.Kind() != ParentCellKind::Exterior) return;
  // Found in the cell it reports, with the same report in the same scope cell: nothing to watch.
  const bool sameReport = mark.Generation == current->Generation && mark.X == parent.X() && mark.Y == parent.Y();
  if (mark.InReportedCell && sameReport) return;
  // Left waiting by the run before with this report: nothing is due before the wait ends.
  if (mark.Quiet && metLastRun && sameReport && nowMs_ < mark.QuietUntilMs) return;
  mark.InReportedCell = false;
  mark.Quiet = false;
  const CandidateKey key{current->Generation, parent.X(), parent.Y()};
  const FullCellId& candidate = candidateOf(*current, parent.X(), parent.Y());
  if (candidate == current->Cell) {
    // Back in its own cell, the entity loses any wait it had begun, so a short step across the
    // border and back does not count towards a later crossing.
    exteriorCandidates_.erase(entity.Id);
    mark.InReportedCell = true;
    mark.Generation = current->Generation;
    mark.X = parent.X();
    mark.Y = parent.Y();
    return;
  }
  // A recent hand-off holds exterior moves back: one made at 5000 blocks them until 5000 +
  // kExteriorSettleMs. No candidate is noted during this wait, so a report first made in it starts
  // its own settling time afterwards.
  if (const auto last = lastHandoffMs_.find(entity.Id);
      last != lastHandoffMs_.end() && nowMs_ - last->second < kExteriorSettleMs) {
    quietUntil(mark, *current, parent, last->second + kExteriorSettleMs);
    return;
  }
  // The cell is compared as well as the key, since a new Generation changes the key while the
  // coordinates may still lead to the same cell; the wait then goes on instead of starting over.
  if (const auto seen = exteriorCandidates_.find(entity.Id);
      seen != exteriorCandidates_.end() && (seen->second.Key == key || seen->second.Cell == candidate)) {
    if (nowMs_ - seen->second.FirstSeenMs < kExteriorSettleMs) {
      quietUntil(mark, *current, parent, seen->second.FirstSeenMs + kExteriorSettleMs);
      return;
    }
    exteriorCandidates_.erase(seen);
    mark.Queued = true;
    // An exterior move has no target component to read later, so the settled coordinates travel
    // with it.
    enqueue(meta.Owner, QueuedHandoff{entity, true, parent.X(), parent.Y()});
    return;
  }
  // A first or a different candidate starts the clock at this run's time and replaces any earlier
  // one.
  exteriorCandidates_.insert_or_assign(entity.Id, ExteriorCandidate{nowMs_, key, candidate});
  quietUntil(mark, *current, parent, nowMs_ + kExteriorSettleMs);
}

// Notes the report along with the end of the wait: a change of coordinates or of scope cell ends
// the quiet early, because the mark then no longer matches.
void CorvaleCellHandoffSystem::quietUntil(EntityMark& mark, const ScopeCell& current, const ParentCellComponent& parent,
                                          std::int64_t untilMs) {
  mark.Quiet = true;
  mark.QuietUntilMs = untilMs;
  mark.Generation = current.Generation;
  mark.X = parent.X();
  mark.Y = parent.Y();
}

// An owner joins turns_ when its queue goes from empty to filled, so it stands there once however
// many moves it has waiting. serveQueued relies on this.
void CorvaleCellHandoffSystem::enqueue(PlayerId owner, const QueuedHandoff& move) {
  auto& queue = queued_[owner];
  if (queue.empty()) turns_.push_back(owner);
  queue.push_back(move);
}

std::size_t CorvaleCellHandoffSystem::WaitingHandoffs() const noexcept {
  std::size_t count = 0;
  for (const auto& [owner, queue] : queued_) count += queue.size();
  return count;
}

// Gives each waiting owner at most one turn per step, so one owner's crowd cannot hold up the
// others. With A, B and C waiting and the step's limit reached in B's turn, A and B go to the back
// if they have moves left, and the next run begins with C.
void CorvaleCellHandoffSystem::serveQueued() {
  std::size_t moved = 0;
  // Counted before the loop, because owners with moves left are put back at the end and would
  // otherwise be served again in the same step.
  const std::size_t owners = turns_.size();
  for (std::size_t turn = 0; turn < owners && moved < MaxHandoffsPerStep; ++turn) {
    const PlayerId owner = turns_.front();
    turns_.pop_front();
    auto& queue = queued_[owner];
    std::size_t ownMoves = 0;
    while (!queue.empty() && ownMoves < MaxHandoffsPerOwnerPerStep && moved < MaxHandoffsPerStep) {
      // Copied, because the entry is popped before the move is made.
      const QueuedHandoff next = queue.front();
      if (next.Entity.IsNull()) {  // gone meanwhile: nothing to send, whatever the share
        queue.pop_front();
        continue;
      }
      // With its share used up, the owner keeps its queue and its place in the rotation for a
      // later step. No value means no limit applies here.
      if (const auto share = state_->OwnerShareLeft(owner); share && *share <= 0) break;
      queue.pop_front();
      // Cleared before the attempt, so that an entity whose move is dropped or fails can be queued
      // again by a later run.
      markOf(next.Entity).Queued = false;
      sentBytes_ = 0;
      bool made = false;
      try {
        made = moveQueued(next);
      } catch (const std::exception& e) {
        logger_.error(e, "Hand-off of entity {Entity} failed", logText(next.Entity));
      }
      // The cost is known only once the messages are out, so it is charged afterwards, and also
      // for a move that failed midway.
      if (sentBytes_ > 0) state_->ChargeOwnerShare(owner, sentBytes_);
      if (made) {
        ++ownMoves;
        ++moved;
      }
    }
    if (queue.empty()) {
      queued_.erase(owner);
    } else {
      turns_.push_back(owner);
    }
  }
  if (!queued_.empty() && moved == MaxHandoffsPerStep) {
    logger_.debug("{Moved} entities handed off this step; the moves of {Owners} owners wait for the next", moved,
                  queued_.size());
  }
}

// Works out the move afresh, since cell and target may have changed while it waited. False means
// there was nothing left to do and costs the owner none of its moves; a move that was tried counts
// even if it threw.
bool CorvaleCellHandoffSystem::moveQueued(const QueuedHandoff& queued) {
  const auto current = currentCellOf(queued.Entity);
  if (!current) return false;
  FullCellId to;
  if (queued.Exterior) {
    to = FullCellId(current->Cell.Area, Common::Corvale::CorvaleCellIds::Exterior(queued.X, queued.Y));
  } else {
    CellHandoffTargetComponent target;
    if (!queued.Entity.TryGetComponent(target) || isEmptyCell(target._cell)) return false;
    to = target.Cell();
  }
  // Moved there meanwhile: a reached target is cleared by the next run's look at the entity.
  if (to == current->Cell) return false;
  try {
    Move({queued.Entity, current->Cell, to});
  } catch (const std::exception& e) {
    logger_.error(e, "Hand-off of entity {Entity} from {From} to {To} failed", logText(queued.Entity),
                  logText(current->Cell), logText(to));
  }
  return true;
}

// Sorts the players of both cells into three lists and sends each its own message. With players 1
// and 2 in the old cell and 2 and 3 in the new one, 3 gets a creation, 1 a deletion and 2 a change
// of scope.
void CorvaleCellHandoffSystem::Move(const PendingHandoff& p) {
  if (p.Entity.IsNull()) return;
  const auto to = state_->TryGetCell(p.To);
  // With no entry for the target cell nothing changes: an explicit target stays set and is queued
  // again by the next run that meets the entity, while an exterior report has to settle once more.
  if (!to) return;
  const auto from = state_->TryGetCell(p.From);

  gainedPlayers_.clear();
  lostPlayers_.clear();
  keptPlayers_.clear();
  for (const PlayerId player : to->Players) {
    if (!from || !containsPlayer(from->Players, player)) gainedPlayers_.push_back(player);
  }
  if (from) {
    for (const PlayerId player : from->Players) {
      (containsPlayer(to->Players, player) ? keptPlayers_ : lostPlayers_).push_back(player);
    }
  }

  // Counted before players are taken out to wait, so the log line below still covers them.
  const std::size_t gained = gainedPlayers_.size(), lost = lostPlayers_.size(), kept = keptPlayers_.size();
  // A copy, since adding a component later may move the entity's data.
  const NetworkId netId = p.Entity.GetComponent<MetadataComponent>().NetId;
  // A player far behind hears of the move through its table, in order with the rest it waits for:
  // the creation as the entity then is (in the scope it is in by then), the deletion once it is
  // heard of (one whose creation still waits costs it nothing).
  std::erase_if(gainedPlayers_, [&](PlayerId player) {
    return state_->SendRoom(player) <= 0 && state_->WaitCreation(player, p.Entity, to->Scope);
  });
  std::erase_if(lostPlayers_,
                [&](PlayerId player) { return state_->SendRoom(player) <= 0 && state_->WaitDeletion(player, netId); });
  if (!gainedPlayers_.empty()) SendCreate(p.Entity, to->Scope);
  p.Entity.AddComponent<InScopeComponent>(InScopeComponent{to->Scope});
  // Comes after the creation, which still names the old owner; the notice sent from here then
  // corrects it. It also overwrites the shared writer, so the deletion is written after it.
  TransferOwnership(p.Entity, to->Scope, p.To);

  writeEntityMessage(writer_, RelayMessageCode::EcsDeleteEntity, netId);
  sendToEach(lostPlayers_);
  writeEntityMessage(writer_, RelayMessageCode::EcsChangeScope, netId);
  to->Scope.GetComponent<MetadataComponent>().NetId.Serialize(writer_);
  sendToHolders(keptPlayers_, netId);

  if (p.Entity.HasComponent<CellHandoffTargetComponent>()) {
    auto& target = p.Entity.GetComponent<CellHandoffTargetComponent>();
    if (!isEmptyCell(target.Cell())) target.Cell(FullCellId{});
  }
  // Starts the settling time that holds back the entity's next exterior move.
  lastHandoffMs_[p.Entity.Id] = nowMs_;
  // The cells' texts are built before the logger can drop the event: a crowd's hand-offs would
  // pay for them with debug off.
  if (logger_.isEnabled(Core::LogLevel::Debug))
    logger_.debug("Entity {NetId} handed off from cell {From} to {To}: {Gained} gained it, {Lost} lost it, {Kept} kept it",
                  logText(netId), logText(p.From), logText(p.To), gained, lost, kept);
}

// Sends the players in gainedPlayers_ a creation with a full snapshot. WriteSnapshot picks
// entities by filter, so the entity carries a tag for the length of the call and the filter, built
// once and kept, asks for that tag.
void CorvaleCellHandoffSystem::SendCreate(const Ecs::Entity& entity, const Ecs::Entity& scope) {
  if (!snapshotFilter_) {
    snapshotFilter_ = std::make_shared<Ecs::QueryFilter>();
    Ecs::Tags handoff;
    handoff.Add(Ecs::TagInfo<CorvaleCellHandoffTag>::Index());
    snapshotFilter_->AllTags(handoff);
  }
  entity.AddTag<CorvaleCellHandoffTag>();
  try {
    // Taken after the tag is added, which may move the entity's components.
    const auto& meta = entity.GetComponent<MetadataComponent>();
    writer_.reset();
    writer_.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
    scope.GetComponent<MetadataComponent>().NetId.Serialize(writer_);
    writer_.put(std::int32_t{1});
    meta.NetId.Serialize(writer_);
    writer_.put(meta.EntityArchetype.Value);
    PutPlayerId(writer_, meta.Owner);
    netJobRegistry_->WriteSnapshot(*entity.Store(), snapshotFilter_, writer_);
    sendToEach(gainedPlayers_);
  } catch (...) {
    // A tag left behind would put this entity into the next entity's snapshot too.
    entity.RemoveTag<CorvaleCellHandoffTag>();
    throw;
  }
  entity.RemoveTag<CorvaleCellHandoffTag>();
}

// Hands a tagged entity to the master of the cell it entered, or to the server when the scope has
// no cell component.
void CorvaleCellHandoffSystem::TransferOwnership(const Ecs::Entity& entity, const Ecs::Entity& scope,
                                                 const FullCellId& cell) {
  if (!entity.HasTag<AllowOwnershipTransferOnScopeEnterTag>()) return;
  CellScopeComponent cellScope;
  const PlayerId newOwner = scope.TryGetComponent(cellScope) ? cellScope.Master() : PlayerId::Server;
  auto& meta = entity.GetComponent<MetadataComponent>();
  if (meta.Owner == newOwner) return;
  // With this tag the present owner keeps the entity as long as it is a member of the new cell's
  // area.
  if (entity.HasTag<KeepOwnerOnScopeLeaveTag>()) {
    const auto members = state_->TryGetAreaMembers(cell.Area);
    if (members && containsPlayer(*members, meta.Owner)) return;
  }
  meta.Owner = newOwner;
  writeOwnershipNotice(writer_, newOwner, meta.NetId);
  if (const auto entry = state_->TryGetCell(cell)) sendToHolders(entry->Players, meta.NetId);
  logger_.information("Entity {NetId} now owned by {Owner} after moving into cell {Cell}", logText(meta.NetId),
                      logText(newOwner), logText(cell));
}

// Adds the message's size once per player to sentBytes_, which serveQueued charges to the owner:
// 200 bytes to 3 players make 600.
void CorvaleCellHandoffSystem::sendToEach(const std::vector<PlayerId>& players) {
  for (const PlayerId player : players) sendReliable(*state_, player, writer_);
  sentBytes_ += static_cast<double>(writer_.bytes().size()) * static_cast<double>(players.size());
}

// Counts just the players for whom sendAbout reports a send, so the owner is not charged for the
// others.
void CorvaleCellHandoffSystem::sendToHolders(std::span<const PlayerId> players, const NetworkId& netId) {
  std::size_t sent = 0;
  for (const PlayerId player : players) sent += sendAbout(*state_, player, writer_, netId) ? 1 : 0;
  sentBytes_ += static_cast<double>(writer_.bytes().size()) * static_cast<double>(sent);
}

}  // namespace Halyard::Relay
