#include "server/persistence/save_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "native/errors.hpp"
#include "server/core/json/json_exception.hpp"
#include "server/persistence/save_metadata.hpp"
#include "server/replication/scope_components.hpp"
#include "server/store/ecs/query.hpp"
#include "server/store/world/store.hpp"

#ifndef HLY_APP_VERSION
#define HLY_APP_VERSION ""
#endif

namespace Halyard::Relay::Persistence {

using Api::ECS::Components::PersistentIdComponent;
using Api::ECS::Components::SaveLayerComponent;

std::int64_t SystemSaveTimeProvider::UtcNowTicks() const {
  return std::chrono::duration_cast<TimeSpan>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string formatUtcRoundTrip(std::int64_t unixTicks) {
  std::int64_t seconds = unixTicks / 10'000'000;
  std::int64_t fraction = unixTicks % 10'000'000;
  if (fraction < 0) {
    fraction += 10'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(fraction));
  return text;
}

std::string applicationVersionText() {
  const std::string version = HLY_APP_VERSION;
  return version.empty() ? "0.0.0" : version;
}

namespace {

std::string optionalText(const std::optional<std::string>& text) { return text ? *text : std::string(); }

}  // namespace

SaveService::SaveService(const Services& services, std::shared_ptr<ISaveManager> manager,
                         std::shared_ptr<const SaveFormatRegistry> formats, const SaveOptions& options,
                         std::shared_ptr<ISaveTimeProvider> time, Core::Logger logger)
    : world_(&services.World),
      entities_(&services.Entities),
      jobs_(&services.Jobs),
      resolver_(&services.Resolver),
      manager_(std::move(manager)),
      formats_(std::move(formats)),
      format_(&formats_->Get(options.Format)),
      time_(time ? std::move(time) : std::make_shared<SystemSaveTimeProvider>()),
      logger_(std::move(logger)),
      appVersion_(applicationVersionText()) {}

bool SaveService::IsStorable(const SaveSlot& slot, const SavePartition& partition) {
  if (slot.IsStorable()) return true;
  std::lock_guard lock(unstorableMutex_);
  if (unstorableLogged_.insert(slot).second) {
    logger_.warning("{Partition} cannot be saved: its name gives no save file name. It is not saved and starts "
                    "fresh at every start.",
                    partition.ToString());
  }
  return false;
}

SaveSelection SaveService::SelectEntities(ISaveDiagnosticCollector* collector,
                                          const std::optional<SavePartition>& partition) {
  requireOwnerThread(*world_);
  SaveSelection selection;
  const bool playersOnly = partition && partition->IsPlayer();
  std::vector<Ecs::Entity> candidates;
  Ecs::ArchetypeQuery<PersistentIdComponent, SaveLayerComponent> query(world_->GetEntityStore(),
                                                                      std::make_shared<Ecs::QueryFilter>());
  query.ForEachEntity([&](PersistentIdComponent&, SaveLayerComponent&, Ecs::Entity entity) {
    candidates.push_back(entity);
  });
  for (const Ecs::Entity& entity : candidates) {
    if (playersOnly && !entity.HasComponent<PlayerSaveStateComponent>()) continue;
    const auto resolved = resolver_->Resolve(entity, collector);
    if (!resolved) continue;
    if (!partition) {
      if (resolved->IsPlayer()) continue;
    } else if (!(*resolved == *partition)) {
      continue;
    }
    ArchetypeId archetype;
    if (!world_->TryGetArchetypeOf(entity.Id, archetype)) continue;
    auto [it, inserted] = selection.Lists.try_emplace(*resolved);
    if (inserted) selection.Order.push_back(*resolved);
    it->second.push_back({entity, archetype});
  }
  return selection;
}

SaveOutcome SaveService::SaveWorld(const std::string& reason) {
  SaveDiagnosticCollector collector;
  const SaveSelection selection = SelectEntities(&collector, std::nullopt);
  if (!collector.Diagnostics().empty()) {
    std::vector<std::pair<SaveDiagnosticCode, int>> groups;
    for (const auto& d : collector.Diagnostics()) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == d.Code; });
      if (it == groups.end()) {
        groups.emplace_back(d.Code, 1);
      } else {
        ++it->second;
      }
    }
    std::string codes;
    for (const auto& [code, count] : groups) {
      if (!codes.empty()) codes += ", ";
      codes += toString(code) + " x" + std::to_string(count);
    }
    logger_.warning("{Count} entities are saved nowhere: {Codes}.", static_cast<std::int64_t>(collector.Diagnostics().size()),
                    codes);
  }

  struct Entry {
    SaveSlot Slot;
    SavePartition Partition;
    std::string Name;
    const std::vector<EntityToSave>* Entities;
  };
  static const std::vector<EntityToSave> none;
  std::vector<Entry> entries;
  const auto* global = selection.Find(SavePartition::Global());
  entries.push_back({SaveSlot::Global(), SavePartition::Global(), SaveSlot::Global().ToString(), global ? global : &none});
  std::vector<Entry> others;
  for (const SavePartition& partition : selection.Order) {
    if (partition.Layer == SaveLayer::Global) continue;
    const SaveSlot slot = SaveSlot::ForWorldPartition(partition);
    // An area or cell named "" (or too long) has no file; one warning per run, the rest still save.
    if (!IsStorable(slot, partition)) continue;
    others.push_back({slot, partition, slot.ToString(), selection.Find(partition)});
  }
  std::sort(others.begin(), others.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  entries.insert(entries.end(), others.begin(), others.end());

  SaveOutcome outcome;
  outcome.Diagnostics = collector.Diagnostics();
  for (const Entry& entry : entries) {
    // One failing partition must not cost the others (nor, at shutdown, every player).
    try {
      SaveOutcome written = Write(*entry.Entities, reason, entry.Slot, entry.Partition);
      outcome.Written += written.Written;
      outcome.Diagnostics.insert(outcome.Diagnostics.end(), written.Diagnostics.begin(), written.Diagnostics.end());
    } catch (const std::exception& ex) {
      logger_.error(ex, "Save of {Partition} ({Reason}) failed.", entry.Partition.ToString(), reason);
    }
  }
  logger_.information("Saved {Entities} entities to {Slots} slots.", outcome.Written,
                      static_cast<std::int64_t>(entries.size()));
  return outcome;
}

SaveOutcome SaveService::SavePlayer(PlayerId player, const Core::Guid& userGuid, const std::string& displayName) {
  const SavePartition partition = SavePartition::ForPlayer(player);
  const SaveSelection selection = SelectEntities(nullptr, partition);
  static const std::vector<EntityToSave> none;
  const auto* list = selection.Find(partition);
  return Write(list ? *list : none, displayName, SaveSlot::ForPlayer(userGuid), partition);
}

SaveOutcome SaveService::Write(std::span<const EntityToSave> entities, const std::optional<std::string>& displayName,
                               const SaveSlot& slot, const SavePartition& partition) {
  const std::int64_t now = time_->UtcNowTicks();
  // The loop thread copies the values; the encoding runs where the bytes are first needed (the
  // writer, or a load of this pending save), so an autosave costs the loop only the copy.
  std::shared_ptr<ISaveEncoder> encoder = format_->CreateEncoder();
  auto capture = std::make_shared<const SaveCapture>(
      EntitySaveWriter(*jobs_, *world_, *resolver_).Capture(entities, partition, encoder->Writer().options()));
  SaveWriteResult result = capture->Result();
  SaveContent content([encoder = std::move(encoder), capture, slot]() -> Bytes {
    try {
      capture->Encode(encoder->Writer());
    } catch (const std::exception& ex) {
      // A value the format cannot hold (a non-finite number): the save is unreadable, so a load falls
      // back to the files and the writer logs the failed write.
      throw InvalidDataException("The content of " + slot.ToString() + " could not be encoded: " + ex.what());
    }
    return encoder->ToBytes();
  });
  logDiagnostics(result.Diagnostics, slot);
  SaveMetadata metadata;
  metadata.SavedAtUtc = formatUtcRoundTrip(now);
  metadata.AppVersion = appVersion_;
  metadata.DisplayName = displayName ? *displayName : toString(slot.Layer());
  metadata.Layer = slot.Layer();
  metadata.EntityCount = result.Written;
  metadata.Format = format_->Id();
  manager_->EnqueueWrite(std::make_shared<const SaveSnapshot>(
      SaveSnapshot{slot, std::make_shared<const Bytes>(SaveMetadata::ToJson(metadata)),
                   std::move(content)}));
  if (!result.Diagnostics.empty()) {
    logger_.warning("Save of {Slot} wrote {Entities} of {Selected} entities with {Diagnostics} diagnostic(s).",
                    slot.ToString(), result.Written, static_cast<std::int64_t>(entities.size()),
                    static_cast<std::int64_t>(result.Diagnostics.size()));
  } else {
    logger_.debug("Saved {Entities} entities to {Slot}.", result.Written, slot.ToString());
  }
  return {std::move(result.Diagnostics), result.Written};
}

std::optional<SaveLoadResult> SaveService::Load(const SaveSlot& slot, ISavableEntityFactory& factory,
                                                std::optional<Ecs::Entity> serverScope,
                                                const SavePartition& partition) {
  bool found = false;
  bool pendingSeen = false;
  for (const SaveSource source : {SaveSource::Pending, SaveSource::Primary, SaveSource::Backup}) {
    SnapshotPtr snapshot;
    try {
      snapshot = manager_->Read(source, slot);
    } catch (const SaveUnavailableException& ex) {
      // Not damaged, only unreadable now: falling back to the backup (or to nothing) would replace it.
      logger_.error(ex, "The {Source} save of {Slot} exists but cannot be read now.", toString(source), slot.ToString());
      throw;
    } catch (const InvalidDataException& ex) {
      logger_.warning(ex, "The {Source} save of {Slot} could not be read.", toString(source), slot.ToString());
      found = true;
      continue;
    } catch (const IOException& ex) {
      logger_.warning(ex, "The {Source} save of {Slot} could not be read.", toString(source), slot.ToString());
      found = true;
      continue;
    }
    if (!snapshot) continue;
    found = true;
    if (source == SaveSource::Pending) pendingSeen = true;
    std::optional<SaveLoadResult> result;
    if (!tryDecode(snapshot, source, factory, serverScope, partition, result)) continue;
    if (source == SaveSource::Backup) {
      logger_.warning("Loaded {Slot} from backup after the primary file failed to read.", slot.ToString());
      // A queued write replaces the primary anyway.
      if (!pendingSeen) manager_->EnqueuePromoteBackup(slot);
    }
    return result;
  }
  if (found) logger_.error("Save {Slot} could not be read from any of its sources.", slot.ToString());
  return std::nullopt;
}

bool SaveService::tryDecode(const SnapshotPtr& snapshot, SaveSource source, ISavableEntityFactory& factory,
                            std::optional<Ecs::Entity> serverScope, const SavePartition& partition,
                            std::optional<SaveLoadResult>& result) {
  const auto failed = [&](const std::exception& ex) {
    logger_.warning(ex, "The {Source} save of {Slot} could not be decoded.", toString(source),
                    snapshot->Slot.ToString());
    return false;
  };
  try {
    const SaveMetadata metadata = SaveMetadata::FromJson(*snapshot->Metadata);
    if (!formats_->Contains(metadata.Format)) {
      throw InvalidDataException("Save " + snapshot->Slot.ToString() + " uses format " + toString(metadata.Format) +
                                 ", which this build does not have.");
    }
    std::unique_ptr<ISaveDecoder> decoder = formats_->Get(metadata.Format).CreateDecoder(*snapshot->Content);
    SaveLoadContext context({*world_, *entities_, *resolver_, *jobs_}, factory, *decoder, serverScope, partition);
    SaveLoadResult loaded = EntitySaveLoader::Run(context);
    logDiagnostics(loaded.Diagnostics, snapshot->Slot);
    if (!loaded.Diagnostics.empty()) {
      logger_.warning("Load of {Slot} created {Entities} entities with {Diagnostics} diagnostic(s).",
                      snapshot->Slot.ToString(), static_cast<std::int64_t>(loaded.Created.size()),
                      static_cast<std::int64_t>(loaded.Diagnostics.size()));
    } else {
      logger_.information("Loaded {Entities} entities from {Slot} ({Source}).",
                          static_cast<std::int64_t>(loaded.Created.size()), snapshot->Slot.ToString(),
                          toString(source));
    }
    result = std::move(loaded);
    return true;
  } catch (const InvalidDataException& ex) {
    return failed(ex);
  } catch (const Core::JsonException& ex) {
    return failed(ex);
  } catch (const IOException& ex) {
    return failed(ex);
  }
}

void SaveService::logDiagnostics(const std::vector<SaveDiagnostic>& diagnostics, const SaveSlot& slot) {
  const std::size_t shown = std::min<std::size_t>(diagnostics.size(), 20);
  for (std::size_t i = 0; i < shown; ++i) {
    const SaveDiagnostic& d = diagnostics[i];
    logger_.warning("{Slot} {Phase} diagnostic {Code}: PersistentId {PersistentId}, entity {EntityId}, component "
                    "{Component}.",
                    slot.ToString(), toString(d.Phase), toString(d.Code),
                    d.Id ? persistentIdText(*d.Id) : std::string(),
                    d.RuntimeEntityId ? std::to_string(*d.RuntimeEntityId) : std::string(),
                    optionalText(d.ComponentName));
  }
  if (diagnostics.size() > 20) {
    logger_.warning("{Slot} has {More} more diagnostic(s) not logged.", slot.ToString(),
                    static_cast<std::int64_t>(diagnostics.size() - 20));
  }
}

}  // namespace Halyard::Relay::Persistence
