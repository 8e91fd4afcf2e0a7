#include "server/persistence/save_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory_resource>
#include <queue>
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

SaveSelection SelectSavableEntities(const Api::ECS::Worlds::Store& world, const ISavePartitionResolver& resolver,
                                    ISaveDiagnosticCollector* collector, const std::optional<SavePartition>& partition) {
  requireOwnerThread(world);
  SaveSelection selection;
  const bool playersOnly = partition && partition->IsPlayer();
  std::vector<Ecs::Entity> candidates;
  Ecs::ArchetypeQuery<PersistentIdComponent, SaveLayerComponent> query(world.GetEntityStore(),
                                                                      std::make_shared<Ecs::QueryFilter>());
  query.ForEachEntity([&](PersistentIdComponent&, SaveLayerComponent&, Ecs::Entity entity) {
    candidates.push_back(entity);
  });
  // A scope's entities share its partition: it is resolved, compared and looked up once per scope.
  PartitionResolutionCache partitions(resolver);
  std::vector<std::vector<EntityToSave>*> listOf;  // by partition index; null: not selected
  std::vector<bool> decided;
  for (const Ecs::Entity& entity : candidates) {
    if (playersOnly && !entity.HasComponent<PlayerSaveStateComponent>()) continue;
    const int index = partitions.Resolve(entity, collector);
    if (index < 0) continue;
    const auto at = static_cast<std::size_t>(index);
    if (at >= decided.size()) {
      decided.resize(at + 1, false);
      listOf.resize(at + 1, nullptr);
    }
    if (!decided[at]) {
      decided[at] = true;
      const SavePartition& resolved = partitions.Partitions()[at];
      const bool wanted = partition ? resolved == *partition : !resolved.IsPlayer();
      if (wanted) {
        auto [it, inserted] = selection.Lists.try_emplace(resolved);
        if (inserted) selection.Order.push_back(resolved);
        listOf[at] = &it->second;
      }
    }
    if (!listOf[at]) continue;
    ArchetypeId archetype;
    if (!world.TryGetArchetypeOf(entity.Id, archetype)) continue;
    listOf[at]->push_back({entity, archetype});
  }
  return selection;
}

SaveSelection SaveService::SelectEntities(ISaveDiagnosticCollector* collector,
                                          const std::optional<SavePartition>& partition) {
  return SelectSavableEntities(*world_, *resolver_, collector, partition);
}

namespace {

// A service without steps of its own saves the world in the first one.
class OneStepPass final : public IWorldSavePass {
 public:
  OneStepPass(ISaveService& service, std::string reason) : service_(&service), reason_(std::move(reason)) {}
  bool Step(std::optional<std::chrono::nanoseconds>) override {
    if (!done_) {
      done_ = true;
      outcome_ = service_->SaveWorld(reason_);
    }
    return true;
  }
  const SaveOutcome& Outcome() const override { return outcome_; }

 private:
  ISaveService* service_;
  std::string reason_;
  bool done_ = false;
  SaveOutcome outcome_;
};

}  // namespace

std::unique_ptr<IWorldSavePass> ISaveService::BeginWorldSave(const std::string& reason) {
  return std::make_unique<OneStepPass>(*this, reason);
}

// The partitions of one pass by index, each kept as a short key (layer, player and the significant
// bytes of area and cell) rather than as a SavePartition with its two 256-byte names: a pass over a
// world of many cells holds one small key per cell. Entities sharing a scope resolve once.
class PassPartitions {
 public:
  PassPartitions(const ISavePartitionResolver& resolver, std::pmr::memory_resource& arena)
      : resolver_(&resolver), keys_(&arena), indexOf_(&arena), byKey_(&arena) {}

  int Resolve(const Ecs::Entity& entity, ISaveDiagnosticCollector* collector) {
    const std::optional<std::uint64_t> key = resolver_->ShareKey(entity);
    if (key) {
      if (const auto found = byKey_.find(*key); found != byKey_.end()) return found->second;
    }
    const std::optional<SavePartition> resolved = resolver_->Resolve(entity, collector);
    // Failures are not kept: each entity that has no partition is reported on its own.
    if (!resolved) return -1;
    std::pmr::string encoded(keys_.get_allocator());
    encode(*resolved, encoded);
    const auto [it, added] = indexOf_.try_emplace(encoded, static_cast<int>(keys_.size()));
    if (added) keys_.push_back(std::move(encoded));
    if (key) byKey_.emplace(*key, it->second);
    return it->second;
  }
  std::size_t Size() const noexcept { return keys_.size(); }
  SavePartition At(int index) const { return decode(keys_[static_cast<std::size_t>(index)]); }

 private:
  static void put(std::pmr::string& out, const NativeString256& text) {
    out.push_back(static_cast<char>(text.byteCount()));
    out.push_back(static_cast<char>(text.form));
    out.append(reinterpret_cast<const char*>(text.payload), text.byteCount());
  }
  static NativeString256 take(const std::pmr::string& in, std::size_t& at) {
    const auto length = static_cast<std::uint8_t>(in[at]);
    const bool utf16 = static_cast<std::uint8_t>(in[at + 1]) != NativeString256::Utf8;
    NativeString256 text(reinterpret_cast<const std::uint8_t*>(in.data() + at + 2), length, utf16);
    at += 2 + length;
    return text;
  }
  static void encode(const SavePartition& partition, std::pmr::string& out) {
    const auto layer = static_cast<std::uint32_t>(partition.Layer);
    const std::uint16_t player = partition.Player.value();
    out.append(reinterpret_cast<const char*>(&layer), sizeof layer);
    out.append(reinterpret_cast<const char*>(&player), sizeof player);
    put(out, partition.Area.Value);
    put(out, partition.Cell.Value);
  }
  static SavePartition decode(const std::pmr::string& in) {
    std::uint32_t layer = 0;
    std::uint16_t player = 0;
    std::memcpy(&layer, in.data(), sizeof layer);
    std::memcpy(&player, in.data() + sizeof layer, sizeof player);
    std::size_t at = sizeof layer + sizeof player;
    SavePartition partition;
    partition.Layer = static_cast<SaveLayer>(layer);
    partition.Player = PlayerId(player);
    partition.Area = AreaId(take(in, at));
    partition.Cell = CellId(take(in, at));
    return partition;
  }

  const ISavePartitionResolver* resolver_;
  std::pmr::vector<std::pmr::string> keys_;
  std::pmr::unordered_map<std::pmr::string, int> indexOf_;
  std::pmr::unordered_map<std::uint64_t, int> byKey_;
};

// Collect the candidates, resolve them (in slices), order the slots, capture them one by one, then
// the partitions that gained an entity after their capture (or appeared during the pass).
class SaveService::WorldPass final : public IWorldSavePass {
 public:
  WorldPass(SaveService& service, std::string reason)
      : service_(&service), reason_(std::move(reason)), partitions_(*service.resolver_, arena_) {}

  bool Step(std::optional<std::chrono::nanoseconds> budget) override {
    using Clock = std::chrono::steady_clock;
    const auto until = budget ? Clock::now() + *budget : Clock::time_point::max();
    const auto spent = [&] { return budget && Clock::now() >= until; };
    if (phase_ == Phase::Collect) {
      collect();
      phase_ = Phase::Resolve;
      if (spent()) return false;
    }
    if (phase_ == Phase::Resolve) {
      while (next_ < candidates_.size()) {
        resolve(candidates_[next_++]);
        if ((next_ & 63) == 0 && spent()) return false;
      }
      report();
      phase_ = Phase::Name;
      if (spent()) return false;
    }
    if (phase_ == Phase::Name) {
      while (nextName_ < wanted_.size()) {
        name(nextName_++);
        if ((nextName_ & 63) == 0 && spent()) return false;
      }
      phase_ = Phase::Sort;
      if (spent()) return false;
    }
    if (phase_ == Phase::Sort) {
      // In runs of kSortRun, one run at a time; the captures take them merged.
      while (sorted_ < names_.size()) {
        const std::size_t end = std::min(names_.size(), sorted_ + kSortRun);
        std::sort(names_.begin() + static_cast<std::ptrdiff_t>(sorted_), names_.begin() + static_cast<std::ptrdiff_t>(end));
        runs_.push_back({sorted_, end});
        sorted_ = end;
        if (spent()) return false;
      }
      for (std::size_t run = 0; run < runs_.size(); ++run) heads_.push(run);
      phase_ = Phase::Capture;
      if (spent()) return false;
    }
    while (phase_ == Phase::Capture) {
      if (!capturing_) {
        // The writer sets the pace: what waits unwritten stays bounded, not the world.
        if (budget && service_->manager_->QueuedJobs() >= kMaxQueuedWrites) return false;
        const std::optional<int> target = nextTarget();
        if (!target) {
          finish();
          break;
        }
        beginCapture(*target);
      }
      // A partition of many entities is copied a slice at a time, across steps when a step's time
      // is spent; a step always copies one slice.
      while (!captureSlice()) {
        if (spent()) return false;
      }
      if (spent() && hasMore()) return false;
    }
    return true;
  }

  const SaveOutcome& Outcome() const override { return outcome_; }

 private:
  enum class Phase { Collect, Resolve, Name, Sort, Capture, Done };
  static constexpr int kGlobalWithoutEntities = -1;
  static constexpr std::size_t kSortRun = 1024;
  // Entities a slice of a partition's capture copies: well under a millisecond of the loop.
  static constexpr std::size_t kCaptureSlice = 256;

  void collect() {
    requireOwnerThread(*service_->world_);
    Ecs::ArchetypeQuery<PersistentIdComponent, SaveLayerComponent> query(service_->world_->GetEntityStore(),
                                                                        std::make_shared<Ecs::QueryFilter>());
    query.ForEachEntity([&](PersistentIdComponent&, SaveLayerComponent&, Ecs::Entity entity) {
      candidates_.push_back(entity);
    });
  }

  // Sizes the tables for a partition index; a partition first met during the captures is queued.
  void known(int index) {
    const auto at = static_cast<std::size_t>(index);
    if (at < wanted_.size()) return;
    const std::size_t from = wanted_.size();
    wanted_.resize(at + 1, false);
    captured_.resize(at + 1, false);
    queued_.resize(at + 1, false);
    lists_.resize(at + 1);
    for (std::size_t i = from; i <= at; ++i) {
      const SavePartition partition = partitions_.At(static_cast<int>(i));
      wanted_[i] = !partition.IsPlayer();
      if (partition == SavePartition::Global()) global_ = static_cast<int>(i);
      // Met only now: Global was written without it, any other has yet to be.
      if (phase_ == Phase::Capture && wanted_[i]) {
        if (static_cast<int>(i) == global_ || service_->IsStorable(SaveSlot::ForWorldPartition(partition), partition)) {
          requeue(static_cast<int>(i));
        } else {
          wanted_[i] = false;
        }
      }
    }
  }

  void resolve(const Ecs::Entity& entity) {
    if (!entity.IsAlive()) return;
    const int index = partitions_.Resolve(entity, &collector_);
    if (index < 0) return;
    known(index);
    if (!wanted_[static_cast<std::size_t>(index)]) return;
    ArchetypeId archetype;
    if (!service_->world_->TryGetArchetypeOf(entity.Id, archetype)) return;
    lists_[static_cast<std::size_t>(index)].push_back({entity, archetype});
  }

  // The entities that have no partition, by code.
  void report() {
    const auto& diagnostics = collector_.Diagnostics();
    if (!diagnostics.empty()) {
      std::vector<std::pair<SaveDiagnosticCode, int>> groups;
      for (const auto& d : diagnostics) {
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
      service_->logger_.warning("{Count} entities are saved nowhere: {Codes}.",
                                static_cast<std::int64_t>(diagnostics.size()), codes);
    }
    outcome_.Diagnostics = diagnostics;
  }

  // Global comes first (written even without entities); the rest go by file name.
  void name(std::size_t i) {
    if (!wanted_[i] || static_cast<int>(i) == global_) return;
    const SavePartition partition = partitions_.At(static_cast<int>(i));
    const SaveSlot slot = SaveSlot::ForWorldPartition(partition);
    // An area or cell named "" (or too long) has no file; one warning per run, the rest still save.
    if (!service_->IsStorable(slot, partition)) {
      wanted_[i] = false;
      return;
    }
    names_.emplace_back(std::pmr::string(slot.ToString(), &arena_), static_cast<int>(i));
  }

  void requeue(int index) {
    const auto at = static_cast<std::size_t>(index);
    if (queued_[at]) return;
    queued_[at] = true;
    again_.push_back(index);
  }

  bool hasMore() const {
    return !globalDone_ || !heads_.empty() || (!again_.empty() && recaptures_ < recaptureLimit());
  }
  std::size_t recaptureLimit() const { return names_.size() + 65; }

  std::optional<int> nextTarget() {
    if (!globalDone_) {
      globalDone_ = true;
      return global_;
    }
    if (!heads_.empty()) {
      const std::size_t run = heads_.top();
      heads_.pop();
      const int index = names_[runs_[run].first].second;
      if (++runs_[run].first < runs_[run].second) heads_.push(run);
      return index;
    }
    // Partitions that gained an entity after their capture; bounded, for entities that never settle.
    while (!again_.empty() && recaptures_ < recaptureLimit()) {
      const int index = again_.front();
      again_.pop_front();
      queued_[static_cast<std::size_t>(index)] = false;
      ++recaptures_;
      return index;
    }
    return std::nullopt;
  }

  // The partition being captured, a slice at a time.
  struct Capturing {
    Capturing(SaveService& service, int index, const SavePartition& partition, std::size_t expected)
        : Index(index),
          Partition(partition),
          Encoder(service.format_->CreateEncoder()),
          Writer(*service.jobs_, *service.world_, *service.resolver_),
          Capture(Writer, partition, Encoder->Writer().options(), expected) {
      Now.reserve(expected);
    }
    int Index;
    SavePartition Partition;
    std::size_t Next = 0;            // in its list
    bool Counted = false;            // its slot is counted
    std::vector<EntityToSave> Now;   // those still in it
    std::shared_ptr<ISaveEncoder> Encoder;
    EntitySaveWriter Writer;
    EntitySaveWriter::SlicedCapture Capture;
  };

  void beginCapture(int index) {
    const SavePartition partition =
        index == kGlobalWithoutEntities ? SavePartition::Global() : partitions_.At(index);
    try {
      const std::size_t expected =
          index == kGlobalWithoutEntities ? 0 : lists_[static_cast<std::size_t>(index)].size();
      capturing_ = std::make_unique<Capturing>(*service_, index, partition, expected);
    } catch (const std::exception& ex) {
      countSlot(index);
      service_->logger_.error(ex, "Save of {Partition} ({Reason}) failed.", partition.ToString(), reason_);
    }
  }

  // The partition's entities as they are now: those still in it, plus those that moved in and were
  // found so far; one that moved elsewhere goes to its new partition's list. True when the
  // partition is done: written, left out for having no entities, or failed.
  bool captureSlice() {
    if (!capturing_) return true;
    Capturing& c = *capturing_;
    try {
      if (c.Index != kGlobalWithoutEntities) {
        const auto at = static_cast<std::size_t>(c.Index);
        const std::size_t end = std::min(lists_[at].size(), c.Next + kCaptureSlice);
        const std::size_t first = c.Now.size();
        for (; c.Next < end; ++c.Next) {
          // A copy: meeting a new partition grows the lists.
          const EntityToSave e = lists_[at][c.Next];
          if (!e.Entity.IsAlive()) continue;
          const int current = partitions_.Resolve(e.Entity, nullptr);
          if (current == c.Index) {
            c.Now.push_back(e);
            continue;
          }
          if (current < 0) continue;
          known(current);
          const auto to = static_cast<std::size_t>(current);
          if (!wanted_[to]) continue;  // now a player's: saved with that player
          lists_[to].push_back(e);
          if (captured_[to]) requeue(current);
        }
        c.Capture.Add(std::span<const EntityToSave>(c.Now).subspan(first));
        if (c.Next < lists_[at].size()) return false;
        lists_[at].assign(c.Now.begin(), c.Now.end());
        captured_[at] = true;
      }
      const bool global = c.Partition == SavePartition::Global();
      // As a save made in one step now would: a partition left without entities is not written.
      if (c.Now.empty() && !global) {
        capturing_.reset();
        return true;
      }
      const SaveSlot slot = global ? SaveSlot::Global() : SaveSlot::ForWorldPartition(c.Partition);
      std::int32_t* counted = countSlot(c.Index);
      c.Counted = true;
      SaveOutcome written =
          service_->writeCaptured(c.Encoder, std::make_shared<const SaveCapture>(c.Capture.Finish()), c.Now.size(),
                                  reason_, slot);
      if (counted) {
        outcome_.Written -= std::max(*counted, 0);
        *counted = written.Written;
      }
      outcome_.Written += written.Written;
      outcome_.Diagnostics.insert(outcome_.Diagnostics.end(), written.Diagnostics.begin(), written.Diagnostics.end());
    } catch (const std::exception& ex) {
      // One failing partition must not cost the others (nor, at shutdown, every player).
      if (!c.Counted) countSlot(c.Index);
      service_->logger_.error(ex, "Save of {Partition} ({Reason}) failed.", c.Partition.ToString(), reason_);
    }
    capturing_.reset();
    return true;
  }

  // Counts the partition's slot unless a capture of it was written before; where its last written
  // capture's entities are counted (none for a Global without entities). A partition captured
  // again replaces its first capture in the counts.
  std::int32_t* countSlot(int index) {
    std::int32_t* counted = nullptr;
    if (index != kGlobalWithoutEntities) {
      if (written_.size() <= static_cast<std::size_t>(index)) written_.resize(static_cast<std::size_t>(index) + 1, -1);
      counted = &written_[static_cast<std::size_t>(index)];
    }
    if (!counted || *counted < 0) ++slots_;
    return counted;
  }

  void finish() {
    phase_ = Phase::Done;
    service_->logger_.information("Saved {Entities} entities to {Slots} slots.", outcome_.Written, slots_);
  }

  // What the pass holds per partition lives here and goes at once with the pass: freeing it entry by
  // entry would cost the loop milliseconds at the end of a save over many cells.
  std::pmr::monotonic_buffer_resource arena_;
  SaveService* service_;
  std::string reason_;
  Phase phase_ = Phase::Collect;
  std::pmr::vector<Ecs::Entity> candidates_{&arena_};
  std::size_t next_ = 0;
  SaveDiagnosticCollector collector_;
  PassPartitions partitions_;
  // By partition index.
  std::vector<bool> wanted_, captured_, queued_;
  std::pmr::vector<std::pmr::vector<EntityToSave>> lists_{&arena_};
  int global_ = kGlobalWithoutEntities;
  bool globalDone_ = false;
  std::size_t nextName_ = 0;
  std::pmr::vector<std::pair<std::pmr::string, int>> names_{&arena_};  // file name, partition index
  std::size_t sorted_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> runs_;  // sorted runs of names_: next, end
  struct LaterHead {
    const WorldPass* pass;
    bool operator()(std::size_t a, std::size_t b) const {
      return pass->names_[pass->runs_[a].first] > pass->names_[pass->runs_[b].first];
    }
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, LaterHead> heads_{LaterHead{this}};
  std::deque<int> again_;
  std::size_t recaptures_ = 0;
  std::int64_t slots_ = 0;
  std::vector<std::int32_t> written_;  // by partition index: entities its last capture wrote, -1 before
  std::unique_ptr<Capturing> capturing_;
  SaveOutcome outcome_;
};

std::unique_ptr<IWorldSavePass> SaveService::BeginWorldSave(const std::string& reason) {
  return std::make_unique<WorldPass>(*this, reason);
}

SaveOutcome SaveService::SaveWorld(const std::string& reason) {
  WorldPass pass(*this, reason);
  pass.Step(std::nullopt);
  return pass.Outcome();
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
  // The loop thread copies the values; the encoding runs where the bytes are first needed (the
  // writer, or a load of this pending save), so an autosave costs the loop only the copy.
  std::shared_ptr<ISaveEncoder> encoder = format_->CreateEncoder();
  auto capture = std::make_shared<const SaveCapture>(
      EntitySaveWriter(*jobs_, *world_, *resolver_).Capture(entities, partition, encoder->Writer().options()));
  return writeCaptured(std::move(encoder), std::move(capture), entities.size(), displayName, slot);
}

SaveOutcome SaveService::writeCaptured(std::shared_ptr<ISaveEncoder> encoder, std::shared_ptr<const SaveCapture> capture,
                                       std::size_t selected, const std::optional<std::string>& displayName,
                                       const SaveSlot& slot) {
  const std::int64_t now = time_->UtcNowTicks();
  SaveWriteResult result = capture->Result();
  const auto failed = [slot](const std::exception& ex) {
    // A value the format cannot hold (a non-finite number): the save is unreadable, so a load falls
    // back to the files and the writer logs the failed write.
    return InvalidDataException("The content of " + slot.ToString() + " could not be encoded: " + ex.what());
  };
  // JSON text is its own bytes, so the writer can also take it in pieces: a cell of many entities
  // is then never held as one document besides its copy and its archive.
  std::function<void(const SaveContent::Piece&)> stream;
  if (dynamic_cast<const JsonSaveWriter*>(encoder.get()) != nullptr) {
    stream = [formats = formats_, format = format_, capture, failed](const SaveContent::Piece& piece) {
      const std::shared_ptr<ISaveEncoder> fresh = format->CreateEncoder();
      bool encoding = true;
      try {
        capture->Encode(fresh->Writer(), kContentPieceBytes, [&](std::string_view text) {
          encoding = false;
          piece(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
          encoding = true;
        });
      } catch (const std::exception& ex) {
        if (!encoding) throw;
        throw failed(ex);
      }
    };
  }
  SaveContent content(
      [encoder = std::move(encoder), capture, failed]() -> Bytes {
        try {
          capture->Encode(encoder->Writer());
        } catch (const std::exception& ex) {
          throw failed(ex);
        }
        return encoder->ToBytes();
      },
      std::move(stream));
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
                    slot.ToString(), result.Written, static_cast<std::int64_t>(selected),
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
