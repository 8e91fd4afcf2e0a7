/*
 * Decides which save partition an entity belongs to, and compares, hashes and prints partitions.
 * Resolve reads the entity's save layer, then finds the owner, area or cell on the entity itself
 * or through its scope links. ShareKey condenses the same data into a number without resolving.
 * PartitionResolutionCache asks for the key first and calls Resolve only on a miss, so the two
 * must agree: equal keys have to mean equal partitions.
 */
#include "server/persistence/save_partition.hpp"

#include "server/replication/scope_components.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay::Persistence {

using Api::ECS::Components::PersistentIdComponent;
using Api::ECS::Components::SaveLayerComponent;

std::string toString(SaveLayer layer) {
  switch (layer) {
    case SaveLayer::Global: return "Global";
    case SaveLayer::Player: return "Player";
    case SaveLayer::Area: return "Area";
    case SaveLayer::Cell: return "Cell";
  }
  return std::to_string(static_cast<std::int32_t>(layer));
}

// FromJson casts any int32 to SaveLayer, so values such as -1 or 4 can arrive and are refused
// here. A new layer must widen this range as well as the switches on the layer.
bool isDefined(SaveLayer layer) noexcept {
  const auto value = static_cast<std::int32_t>(layer);
  return value >= 0 && value <= 3;
}

// Like the other factories, this sets only the fields its layer uses; the rest must keep their
// defaults, because equality and the hash take in all four.
SavePartition SavePartition::ForPlayer(PlayerId player) {
  SavePartition p;
  p.Layer = SaveLayer::Player;
  p.Player = player;
  return p;
}

SavePartition SavePartition::ForArea(const AreaId& area) {
  SavePartition p;
  p.Layer = SaveLayer::Area;
  p.Area = area;
  return p;
}

SavePartition SavePartition::ForCell(const FullCellId& cell) {
  SavePartition p;
  p.Layer = SaveLayer::Cell;
  p.Area = cell.Area;
  p.Cell = cell.Cell;
  return p;
}

// Multiplication binds tighter than the exclusive or, so each step is (h * 397) ^ part: with h at
// 1 and player 3 it gives 397 ^ 3 = 398. Overflow simply wraps, as the arithmetic is unsigned.
std::uint32_t SavePartition::GetHashCode() const noexcept {
  std::uint32_t h = static_cast<std::uint32_t>(Layer);
  h = h * 397u ^ Player.value();
  h = h * 397u ^ Area.GetHashCode();
  return h * 397u ^ Cell.GetHashCode();
}

std::string SavePartition::ToString() const {
  switch (Layer) {
    case SaveLayer::Global: return "Global";
    case SaveLayer::Player: return "Player " + std::to_string(Player.value());
    case SaveLayer::Area: return "Area " + Area.Value.ToManaged();
    case SaveLayer::Cell: return "Cell " + Area.Value.ToManaged() + "/" + Cell.Value.ToManaged();
  }
  return toString(Layer);
}

// The rule runs one way: a save of cell a/b may refer to area a but not to area c, and a save of
// area a may not refer to cell a/b.
bool isVisibleFrom(const SavePartition& target, const SavePartition& from) noexcept {
  if (target == from || target.Layer == SaveLayer::Global) return true;
  return from.Layer == SaveLayer::Cell && target.Layer == SaveLayer::Area && target.Player.isServer() &&
         target.Area == from.Area && target.Cell == CellId();
}

std::string toString(SaveDiagnosticPhase phase) {
  switch (phase) {
    case SaveDiagnosticPhase::Write: return "Write";
    case SaveDiagnosticPhase::Load: return "Load";
  }
  return std::to_string(static_cast<std::int32_t>(phase));
}

std::string toString(SaveDiagnosticCode code) {
  switch (code) {
    case SaveDiagnosticCode::DroppedNonPersistedReference: return "DroppedNonPersistedReference";
    case SaveDiagnosticCode::DroppedCrossLayerReference: return "DroppedCrossLayerReference";
    case SaveDiagnosticCode::UnnamedArchetype: return "UnnamedArchetype";
    case SaveDiagnosticCode::MissingPlayerOwner: return "MissingPlayerOwner";
    case SaveDiagnosticCode::NoScopeForLayer: return "NoScopeForLayer";
    case SaveDiagnosticCode::UnknownComponentType: return "UnknownComponentType";
    case SaveDiagnosticCode::ComponentNotOnArchetype: return "ComponentNotOnArchetype";
    case SaveDiagnosticCode::UnresolvedEntityReference: return "UnresolvedEntityReference";
    case SaveDiagnosticCode::InvalidSavedScope: return "InvalidSavedScope";
    case SaveDiagnosticCode::DuplicatePersistentId: return "DuplicatePersistentId";
  }
  return std::to_string(static_cast<std::int32_t>(code));
}

std::optional<PersistentId> persistentIdOf(const Ecs::Entity& entity) {
  PersistentIdComponent id;
  if (!entity.TryGetComponent(id)) return std::nullopt;
  return id.Value;
}

namespace {

std::optional<SavePartition> fail(ISaveDiagnosticCollector* collector, const Ecs::Entity& entity,
                                  SaveDiagnosticCode code) {
  if (collector) collector->Report({SaveDiagnosticPhase::Write, code, persistentIdOf(entity), entity.Id, std::nullopt});
  return std::nullopt;
}

}  // namespace

// A link whose scope has no store or is no longer alive counts as no link, so AreaOf and CellOf do
// not read components of a dead scope.
std::optional<Ecs::Entity> ScopePartitionResolver::ScopeOf(const Ecs::Entity& entity) {
  InScopeComponent link;
  if (!entity.TryGetComponent(link) || !link.Scope.Store() || !link.Scope.IsAlive()) return std::nullopt;
  return link.Scope;
}

// Looks nearest first: the entity's own area scope, then the scope it sits in, then that scope's
// parent area. The last step gives an entity inside a cell its area.
std::optional<AreaId> ScopePartitionResolver::AreaOf(const Ecs::Entity& entity) {
  AreaScopeComponent area;
  if (entity.TryGetComponent(area)) return area.Area();
  const std::optional<Ecs::Entity> scope = ScopeOf(entity);
  if (!scope) return std::nullopt;
  if (scope->TryGetComponent(area)) return area.Area();
  InParentAreaScopeComponent parent;
  if (scope->TryGetComponent(parent) && parent.Scope.Store() && parent.Scope.IsAlive() &&
      parent.Scope.TryGetComponent(area)) {
    return area.Area();
  }
  return std::nullopt;
}

std::optional<FullCellId> ScopePartitionResolver::CellOf(const Ecs::Entity& entity) {
  CellScopeComponent cell;
  if (entity.TryGetComponent(cell)) return cell.Cell();
  const std::optional<Ecs::Entity> scope = ScopeOf(entity);
  if (scope && scope->TryGetComponent(cell)) return cell.Cell();
  return std::nullopt;
}

std::optional<SavePartition> ScopePartitionResolver::Resolve(const Ecs::Entity& entity,
                                                             ISaveDiagnosticCollector* collector) const {
  SaveLayerComponent layer;
  if (!entity.Store() || !entity.IsAlive() || !entity.TryGetComponent(layer)) return std::nullopt;
  switch (layer.Layer) {
    case SaveLayer::Global: return SavePartition::Global();
    case SaveLayer::Player: {
      PlayerSaveStateComponent state;
      // Owner value 0 counts as no owner both here and in ShareKey, so an ownerless entity gets no
      // key and reaches this report.
      if (entity.TryGetComponent(state) && state.Value16() != 0) {
        return SavePartition::ForPlayer(PlayerId(state.Value16()));
      }
      return fail(collector, entity, SaveDiagnosticCode::MissingPlayerOwner);
    }
    case SaveLayer::Area:
      if (const auto area = AreaOf(entity)) return SavePartition::ForArea(*area);
      return fail(collector, entity, SaveDiagnosticCode::NoScopeForLayer);
    case SaveLayer::Cell:
      if (const auto cell = CellOf(entity)) return SavePartition::ForCell(*cell);
      return fail(collector, entity, SaveDiagnosticCode::NoScopeForLayer);
  }
  return fail(collector, entity, SaveDiagnosticCode::NoScopeForLayer);
}

std::optional<std::uint64_t> ScopePartitionResolver::ShareKey(const Ecs::Entity& entity) const {
  SaveLayerComponent layer;
  if (!entity.Store() || !entity.IsAlive() || !entity.TryGetComponent(layer)) return std::nullopt;
  // The layer fills the top byte and the owner or scope the bits below, so keys of different
  // layers cannot meet. Layer value 3 with scope revision 2 and id 5 gives 0x0300000200000005.
  const std::uint64_t tag = static_cast<std::uint64_t>(static_cast<std::uint32_t>(layer.Layer)) << 56;
  switch (layer.Layer) {
    case SaveLayer::Global: return tag;
    case SaveLayer::Player: {
      PlayerSaveStateComponent state;
      if (!entity.TryGetComponent(state) || state.Value16() == 0) return std::nullopt;
      return tag | state.Value16();
    }
    case SaveLayer::Area:
      // A scope entity resolves by its own component and not by the scope it links to, so the
      // link's key could hand it another partition.
      if (entity.HasComponent<AreaScopeComponent>()) return std::nullopt;
      break;
    case SaveLayer::Cell:
      if (entity.HasComponent<CellScopeComponent>()) return std::nullopt;
      break;
    default: return std::nullopt;
  }
  InScopeComponent link;
  // The key does not name the store, so a scope of another store could clash on id and revision.
  // Such an entity gets no key and is resolved on its own.
  if (!entity.TryGetComponent(link) || link.Scope.Store() != entity.Store() || !link.Scope.IsAlive()) {
    return std::nullopt;
  }
  return tag | (static_cast<std::uint64_t>(static_cast<std::uint16_t>(link.Scope.Revision)) << 32) |
         static_cast<std::uint32_t>(link.Scope.Id);
}

// Entries are not dropped or refreshed, so one cache should serve one selection during which
// layers and scopes do not change.
int PartitionResolutionCache::Resolve(const Ecs::Entity& entity, ISaveDiagnosticCollector* collector) {
  const std::optional<std::uint64_t> key = resolver_->ShareKey(entity);
  if (key) {
    if (const auto found = byKey_.find(*key); found != byKey_.end()) return found->second;
  }
  std::optional<SavePartition> resolved = resolver_->Resolve(entity, collector);
  // Failures are not kept: each entity that has no partition is reported on its own.
  if (!resolved) return -1;
  // The next free position becomes the index, and the partition is appended only if the map took
  // it, which keeps both containers in step. Several routes can reach one partition: an area's
  // scope entity has no key while its members share one, yet all get the same index.
  const auto [it, added] = indexOf_.try_emplace(*resolved, static_cast<int>(partitions_.size()));
  if (added) partitions_.push_back(std::move(*resolved));
  if (key) byKey_.emplace(*key, it->second);
  return it->second;
}

}  // namespace Halyard::Relay::Persistence
