// Where the persisted part of the entity world becomes save data and back: selection of the
// persisted entities by partition, the world and player saves (encoded on the store's owner thread,
// queued to the save manager), and the load of one slot from its first source that decodes
// (pending snapshot, primary file, backup file). Every operation runs on the store's owner thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/persistence/async_save_manager.hpp"
#include "server/persistence/entity_save_loader.hpp"
#include "server/persistence/save_format.hpp"
#include "server/relay/precise_periodic_timer.hpp"

namespace Halyard::Relay::Persistence {

// The clocks of the save system: a monotonic one for the autosave period and the UTC time of day
// (ticks of 100 ns since 1970-01-01) for the metadata.
class ISaveTimeProvider {
 public:
  virtual ~ISaveTimeProvider() = default;
  virtual IMonotonicClock& Monotonic() = 0;
  virtual std::int64_t UtcNowTicks() const = 0;
};

class SystemSaveTimeProvider final : public ISaveTimeProvider {
 public:
  IMonotonicClock& Monotonic() override { return SystemMonotonicClock(); }
  std::int64_t UtcNowTicks() const override;
};

// "2026-12-17T08:30:00.1234567Z" (the round-trip form) of ticks since 1970-01-01 UTC.
std::string formatUtcRoundTrip(std::int64_t unixTicks);

// The application version written into every save: the project's declared version, else "0.0.0".
std::string applicationVersionText();

struct SaveOutcome {
  std::vector<SaveDiagnostic> Diagnostics;
  std::int32_t Written = 0;
};

// Partition → its entities in the store's query order; `Order` lists the partitions by first entity.
struct SaveSelection {
  std::unordered_map<SavePartition, std::vector<EntityToSave>> Lists;
  std::vector<SavePartition> Order;
  const std::vector<EntityToSave>* Find(const SavePartition& partition) const {
    const auto it = Lists.find(partition);
    return it == Lists.end() ? nullptr : &it->second;
  }
};

// The entities to save by partition: those of `partition`, or of every partition but the players'
// when none is given; what SaveService::SelectEntities answers.
SaveSelection SelectSavableEntities(const Api::ECS::Worlds::Store& world, const ISavePartitionResolver& resolver,
                                    ISaveDiagnosticCollector* collector, const std::optional<SavePartition>& partition);

// A world save spread over the loop's steps: the same slots SaveWorld writes (Global first, the rest by
// file name), each captured whole at the step that reaches it, so what a file holds is its partition
// as it was at that step. Entities that move between partitions meanwhile are followed: one found in
// another partition at its capture goes with that one, and a partition captured before such an
// arrival is captured again, so an entity is always in the file of a partition it was in.
class IWorldSavePass {
 public:
  virtual ~IWorldSavePass() = default;
  // Works until everything is queued (true) or, given a budget, until it is spent or the save
  // manager holds enough unwritten saves (false: call again at a later step). At least one unit of
  // work is done per call.
  virtual bool Step(std::optional<std::chrono::nanoseconds> budget) = 0;
  virtual const SaveOutcome& Outcome() const = 0;
};

class ISaveService {
 public:
  virtual ~ISaveService() = default;
  virtual SaveOutcome SaveWorld(const std::string& reason) = 0;
  // A save of what SaveWorld saves, done in steps; the default is SaveWorld in its first step.
  virtual std::unique_ptr<IWorldSavePass> BeginWorldSave(const std::string& reason);
  virtual SaveOutcome SavePlayer(PlayerId player, const Core::Guid& userGuid, const std::string& displayName) = 0;
  virtual SaveSelection SelectEntities(ISaveDiagnosticCollector* collector,
                                       const std::optional<SavePartition>& partition) = 0;
  virtual SaveOutcome Write(std::span<const EntityToSave> entities, const std::optional<std::string>& displayName,
                            const SaveSlot& slot, const SavePartition& partition) = 0;
  // None when no source held anything usable.
  virtual std::optional<SaveLoadResult> Load(const SaveSlot& slot, ISavableEntityFactory& factory,
                                             std::optional<Ecs::Entity> serverScope,
                                             const SavePartition& partition) = 0;
  virtual std::vector<SaveSlot> List() = 0;
  // Whether the slot has a file name; an area or cell named "" or too long has none: one warning
  // per slot and run, and callers skip it (the scope starts fresh, its saves are dropped).
  virtual bool IsStorable(const SaveSlot& slot, const SavePartition& partition) = 0;
  // Waits (off the store's thread) until a stepped save may capture again: the save manager holds
  // fewer unwritten saves than a step waits for. False when it still holds them after `limit`.
  virtual bool WaitForWriter(std::chrono::milliseconds /*limit*/) { return true; }
};

class SaveService final : public ISaveService {
 public:
  struct Services {
    Api::ECS::Worlds::Store& World;
    NetworkedEntityManager& Entities;
    const SavableComponentJobRegistry& Jobs;
    const ISavePartitionResolver& Resolver;
  };

  // Refuses a `Format` the registry does not hold (the registry's error).
  SaveService(const Services& services, std::shared_ptr<ISaveManager> manager,
              std::shared_ptr<const SaveFormatRegistry> formats, const SaveOptions& options,
              std::shared_ptr<ISaveTimeProvider> time, Core::Logger logger);

  // Unsaved writes at which a pass with a budget waits for the writer: a save's memory is what it
  // has queued, not the world.
  static constexpr std::size_t kMaxQueuedWrites = 64;
  // The pieces a save's content is handed to its writer in.
  static constexpr std::size_t kContentPieceBytes = 256 * 1024;

  SaveOutcome SaveWorld(const std::string& reason) override;
  std::unique_ptr<IWorldSavePass> BeginWorldSave(const std::string& reason) override;
  SaveOutcome SavePlayer(PlayerId player, const Core::Guid& userGuid, const std::string& displayName) override;
  SaveSelection SelectEntities(ISaveDiagnosticCollector* collector,
                               const std::optional<SavePartition>& partition) override;
  SaveOutcome Write(std::span<const EntityToSave> entities, const std::optional<std::string>& displayName,
                    const SaveSlot& slot, const SavePartition& partition) override;
  std::optional<SaveLoadResult> Load(const SaveSlot& slot, ISavableEntityFactory& factory,
                                     std::optional<Ecs::Entity> serverScope, const SavePartition& partition) override;
  std::vector<SaveSlot> List() override { return manager_->List(); }
  bool WaitForWriter(std::chrono::milliseconds limit) override {
    return manager_->WaitQueuedBelow(kMaxQueuedWrites, limit);
  }
  bool IsStorable(const SaveSlot& slot, const SavePartition& partition) override;

  const std::string& AppVersion() const noexcept { return appVersion_; }

 private:
  class WorldPass;

  bool tryDecode(const SnapshotPtr& snapshot, SaveSource source, ISavableEntityFactory& factory,
                 std::optional<Ecs::Entity> serverScope, const SavePartition& partition,
                 std::optional<SaveLoadResult>& result);
  void logDiagnostics(const std::vector<SaveDiagnostic>& diagnostics, const SaveSlot& slot);
  // Queues what `capture` copied of `selected` entities for the writer, which encodes it with `encoder`.
  SaveOutcome writeCaptured(std::shared_ptr<ISaveEncoder> encoder, std::shared_ptr<const SaveCapture> capture,
                            std::size_t selected, const std::optional<std::string>& displayName, const SaveSlot& slot);

  Api::ECS::Worlds::Store* world_;
  NetworkedEntityManager* entities_;
  const SavableComponentJobRegistry* jobs_;
  const ISavePartitionResolver* resolver_;
  std::shared_ptr<ISaveManager> manager_;
  std::shared_ptr<const SaveFormatRegistry> formats_;
  const ISaveFormat* format_;
  std::shared_ptr<ISaveTimeProvider> time_;
  Core::Logger logger_;
  std::string appVersion_;
  std::mutex unstorableMutex_;
  std::unordered_set<SaveSlot> unstorableLogged_;
};

}  // namespace Halyard::Relay::Persistence
