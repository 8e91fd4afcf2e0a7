// The unit of one save (the world's global data, one player, one area or one cell), the resolver
// that tells which unit an entity is saved in, and the diagnostics a save or a load reports
// instead of failing. Everything here that reads entities runs on the store's owner thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/replication/sync/save_layer_component.hpp"
#include "server/store/ecs/entity.hpp"
#include "server/store/world/world_ids.hpp"

namespace Halyard::Relay::Persistence {

using Api::ECS::Components::SaveLayer;
using Api::ECS::Values::PersistentId;
using Api::Idents::AreaId;
using Api::Idents::ArchetypeId;
using Api::Idents::CellId;
using Api::Idents::FullCellId;
using Api::Idents::PlayerId;

// "Global", "Player", "Area", "Cell", or the number of a value outside the enumeration.
std::string toString(SaveLayer layer);
bool isDefined(SaveLayer layer) noexcept;

struct SavePartition {
  SaveLayer Layer = SaveLayer::Global;
  PlayerId Player;
  AreaId Area;
  CellId Cell;

  static SavePartition Global() { return {}; }
  static SavePartition ForPlayer(PlayerId player);
  static SavePartition ForArea(const AreaId& area);
  static SavePartition ForCell(const FullCellId& cell);

  bool IsPlayer() const noexcept { return Layer == SaveLayer::Player; }
  FullCellId FullCell() const { return {Area, Cell}; }

  std::uint32_t GetHashCode() const noexcept;
  std::string ToString() const;  // "Global", "Player 3", "Area a", "Cell a/b"
  friend bool operator==(const SavePartition&, const SavePartition&) noexcept = default;
};

}  // namespace Halyard::Relay::Persistence

template <>
struct std::hash<Halyard::Relay::Persistence::SavePartition> {
  std::size_t operator()(const Halyard::Relay::Persistence::SavePartition& p) const noexcept { return p.GetHashCode(); }
};

namespace Halyard::Relay::Persistence {

// Whether entities of `target` may be referred to from a save of `from`: the same partition, the
// Global one, or the area of a cell.
bool isVisibleFrom(const SavePartition& target, const SavePartition& from) noexcept;

// One entity given to the content writer, with the archetype the store created it under.
struct EntityToSave {
  Ecs::Entity Entity;
  ArchetypeId Archetype;
};

enum class SaveDiagnosticPhase : std::int32_t { Write = 0, Load = 1 };

enum class SaveDiagnosticCode : std::int32_t {
  DroppedNonPersistedReference = 0,
  DroppedCrossLayerReference = 1,
  UnnamedArchetype = 2,
  MissingPlayerOwner = 3,
  NoScopeForLayer = 4,
  UnknownComponentType = 5,
  ComponentNotOnArchetype = 6,
  UnresolvedEntityReference = 7,
  InvalidSavedScope = 8,
  DuplicatePersistentId = 9,
};

std::string toString(SaveDiagnosticPhase phase);
std::string toString(SaveDiagnosticCode code);

struct SaveDiagnostic {
  SaveDiagnosticPhase Phase = SaveDiagnosticPhase::Write;
  SaveDiagnosticCode Code = SaveDiagnosticCode::DroppedNonPersistedReference;
  std::optional<PersistentId> Id;
  std::optional<std::int32_t> RuntimeEntityId;
  std::optional<std::string> ComponentName;

  friend bool operator==(const SaveDiagnostic&, const SaveDiagnostic&) = default;
};

class ISaveDiagnosticCollector {
 public:
  virtual ~ISaveDiagnosticCollector() = default;
  virtual void Report(SaveDiagnostic diagnostic) = 0;
};

// Append-only, in reporting order; one per save or load.
class SaveDiagnosticCollector final : public ISaveDiagnosticCollector {
 public:
  void Report(SaveDiagnostic diagnostic) override { diagnostics_.push_back(std::move(diagnostic)); }
  const std::vector<SaveDiagnostic>& Diagnostics() const noexcept { return diagnostics_; }
  std::vector<SaveDiagnostic> Take() noexcept { return std::move(diagnostics_); }

 private:
  std::vector<SaveDiagnostic> diagnostics_;
};

class ISavePartitionResolver {
 public:
  virtual ~ISavePartitionResolver() = default;
  // None for an entity without a save layer (reported nowhere) or one whose partition is not found
  // (reported to `collector` when given: MissingPlayerOwner or NoScopeForLayer).
  virtual std::optional<SavePartition> Resolve(const Ecs::Entity& entity,
                                               ISaveDiagnosticCollector* collector) const = 0;
  // A key that entities certainly resolving to one partition share (one layer and one scope), or
  // none; a selection then resolves once per key instead of once per entity.
  virtual std::optional<std::uint64_t> ShareKey(const Ecs::Entity&) const { return std::nullopt; }
};

// Resolves by the entity's save layer and its scope links: the owning player of a player entity,
// the area or cell scope an area or cell entity is (or sits in).
class ScopePartitionResolver final : public ISavePartitionResolver {
 public:
  std::optional<SavePartition> Resolve(const Ecs::Entity& entity, ISaveDiagnosticCollector* collector) const override;
  // Global entities share one key, a player's entities their player's, and area or cell entities
  // that are not scopes themselves the scope they sit in.
  std::optional<std::uint64_t> ShareKey(const Ecs::Entity& entity) const override;

  static std::optional<Ecs::Entity> ScopeOf(const Ecs::Entity& entity);
  static std::optional<AreaId> AreaOf(const Ecs::Entity& entity);
  static std::optional<FullCellId> CellOf(const Ecs::Entity& entity);
};

// Resolves the entities of one selection, each shared key once: the index of an entity's partition
// in Partitions(), or -1 when it has none (then reported as Resolve reports it).
class PartitionResolutionCache {
 public:
  explicit PartitionResolutionCache(const ISavePartitionResolver& resolver) : resolver_(&resolver) {}
  int Resolve(const Ecs::Entity& entity, ISaveDiagnosticCollector* collector);
  const std::vector<SavePartition>& Partitions() const noexcept { return partitions_; }

 private:
  const ISavePartitionResolver* resolver_;
  std::vector<SavePartition> partitions_;
  std::unordered_map<SavePartition, int> indexOf_;
  std::unordered_map<std::uint64_t, int> byKey_;
};

// The entity's persistent id, when it carries one.
std::optional<PersistentId> persistentIdOf(const Ecs::Entity& entity);

}  // namespace Halyard::Relay::Persistence

