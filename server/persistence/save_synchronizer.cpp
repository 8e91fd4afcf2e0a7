/*
 * Decides when the world and its players are saved and drives those saves through ISaveService.
 * AutosaveSystem watches the clock in the update loop and calls back into SaveSynchronizer, which
 * begins a run and advances it by a time slice per update. Server state events save single
 * partitions or a departing player, and SaveOnShutdown does a full save in steps on whichever
 * thread may use the store. Autosaves and full saves wait for worldReady_, which
 * OnWorldEntityCreated sets. A full save drops an autosave in progress, and the shutdown save also
 * keeps new ones from beginning.
 */
#include "server/persistence/save_synchronizer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "native/errors.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/scope_components.hpp"
#include "server/store/ecs/command_buffer.hpp"
#include "server/store/ecs/query.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay::Persistence {

using Api::ECS::Components::PersistentIdComponent;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Expects b to be non-negative; the comparison is arranged so that it cannot overflow itself.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

// ---- autosave

AutosaveSystem::AutosaveSystem(SaveAll saveAll, TimeSpan interval, IMonotonicClock& clock, Core::Logger logger,
                               Continue continueSave)
    : saveAll_(std::move(saveAll)), continue_(std::move(continueSave)), clock_(&clock), logger_(std::move(logger)) {
  const std::int64_t ticks = interval.count();  // 100 ns
  // Converts ticks to nanoseconds and caps at the largest value instead of overflowing: five
  // minutes is 3,000,000,000 ticks and becomes 300,000,000,000 ns. A non-positive interval sets no
  // period, and IsDue reports nothing due while the period is 0.
  if (ticks > 0) period_ = ticks > kMax / 100 ? kMax : ticks * 100;
  nextDue_ = saturatingAdd(clock_->NowNs(), period_);
}

// Answers true once per due point and moves the next one forward, so calling it has an effect.
// Missed points collapse into one: with a period of 10, a due point of 100 and a clock at 125,
// periods is 25 / 10 + 1 = 3 and the next due point is 130.
bool AutosaveSystem::IsDue() {
  if (period_ == 0) return false;
  const std::int64_t now = clock_->NowNs();
  if (now < nextDue_) return false;
  // The next point of the grid after now; a grid point past the clock's range is never reached.
  const std::int64_t periods = (now - nextDue_) / period_ + 1;
  nextDue_ = periods > (kMax - nextDue_) / period_ ? kMax : nextDue_ + periods * period_;
  return true;
}

// The begin and continue callbacks have separate try blocks, so a failed begin does not keep a run
// from advancing, and no standard exception reaches the update loop. A run begun here gets its
// first slice in the same update.
void AutosaveSystem::Update() {
  try {
    if (IsDue()) saveAll_("autosave");
  } catch (const std::exception& ex) {
    logger_.error(ex, "Autosave failed.");
  }
  if (!continue_) return;
  try {
    continue_();
  } catch (const std::exception& ex) {
    logger_.error(ex, "Autosave failed.");
  }
}

// ---- synchroniser

struct SaveSynchronizer::AutosaveRun {
  // Released as soon as the world part is done, before the first player is saved.
  std::unique_ptr<IWorldSavePass> world;
  bool worldDone = false;
  std::vector<PlayerId> players;  // those connected when the world was done
  // Index of the next player to save; it lets the run resume where the last slice stopped.
  std::size_t nextPlayer = 0;
};

SaveSynchronizer::SaveSynchronizer(RelayWorld& world, std::shared_ptr<ISaveService> saves, const SaveOptions& options,
                                   std::shared_ptr<PlayerEntityManager> players,
                                   std::shared_ptr<ISaveTimeProvider> time, RelayLoopProbe loop, Core::Logger logger,
                                   Core::Logger autosaveLogger, std::chrono::milliseconds shutdownTimeout)
    : world_(&world),
      saves_(std::move(saves)),
      options_(options),
      players_(std::move(players)),
      time_(time ? std::move(time) : std::make_shared<SystemSaveTimeProvider>()),
      loop_(std::move(loop)),
      logger_(std::move(logger)),
      autosaveLogger_(std::move(autosaveLogger)),
      shutdownTimeout_(shutdownTimeout) {}

SaveSynchronizer::~SaveSynchronizer() {
  // The event handlers capture this object by raw pointer, so they have to be unsubscribed before
  // it goes away.
  stop({});
  // The system refers to this object: it leaves the root group with it.
  if (autosave_) {
    // An exception leaving a destructor would end the process, so a failed removal is swallowed.
    try {
      world_->Store().RootGroup().Remove(autosave_);
    } catch (const std::exception&) {
    }
  }
}

void SaveSynchronizer::start(std::stop_token) {
  if (options_.AutosaveInterval.count() <= 0) {
    logger_.information("Autosave disabled (AutosaveInterval is not positive).");
  } else {
    // Both callbacks hold a raw pointer to this object; the destructor removes the system from the
    // root group for that reason.
    autosave_ = std::make_shared<AutosaveSystem>([this](const std::string&) { BeginAutosave(); },
                                                 options_.AutosaveInterval, time_->Monotonic(), autosaveLogger_,
                                                 [this] { ContinueAutosave(); });
    // Queued, not waited for: a relay loop that is already starting serves it only once its world
    // is built, however long that takes. Before the relay starts it runs at once.
    std::weak_ptr<SaveSynchronizer> weak = weak_from_this();
    RelayWorld* world = world_;
    world_->UpdateLoop().Scheduler().Schedule([weak, world, system = autosave_](Ecs::CommandBuffer*) {
      // The system calls back into this object: it joins the root group only while that lives.
      if (const auto alive = weak.lock()) world->Store().RootGroup().Add(system);
    });
    logger_.information("Autosave enabled every {Interval}.", formatTimeSpan(options_.AutosaveInterval));
  }
  // Keeps a repeated start from subscribing twice, which would overwrite the tokens and leave the
  // first handlers impossible to unsubscribe.
  if (subscribed_) return;
  ServerState& state = world_->State();
  disconnectedToken_ = state.OnPlayerDisconnected.Subscribe(
      [this](PlayerId player, const Ecs::Entity&, Transport::DisconnectReason) { OnPlayerDisconnected(player); });
  worldToken_ = state.OnWorldEntityCreated.Subscribe([this](const Ecs::Entity&) { OnWorldEntityCreated(); });
  cellToken_ = state.OnCellDeleted.Subscribe([this](const Ecs::Entity&, const FullCellId& cell) { OnCellDeleted(cell); });
  areaToken_ = state.OnAreaDeleted.Subscribe([this](const Ecs::Entity&, const AreaId& area) { OnAreaDeleted(area); });
  subscribed_ = true;
}

// May be called repeatedly, as the flag makes later calls do nothing; the destructor relies on
// this. The autosave system stays in the root group until destruction.
void SaveSynchronizer::stop(std::stop_token) {
  if (subscribed_) {
    ServerState& state = world_->State();
    state.OnAreaDeleted.Unsubscribe(areaToken_);
    state.OnCellDeleted.Unsubscribe(cellToken_);
    state.OnWorldEntityCreated.Unsubscribe(worldToken_);
    state.OnPlayerDisconnected.Unsubscribe(disconnectedToken_);
    subscribed_ = false;
  }
}

// Creates the run without doing a step; ContinueAutosave does the work. A period that comes due
// while a run is in progress is dropped, not queued.
void SaveSynchronizer::BeginAutosave() {
  if (shutdownSaving_) return;
  if (autosaveRun_) {
    logger_.information("Autosave skipped: the previous one is still being saved.");
    return;
  }
  if (!worldReady_.load()) {
    logger_.warning("World save ({Reason}) skipped: the world was not provided in this run, so its save files are "
                    "left as they are.",
                    std::string("autosave"));
    return;
  }
  auto run = std::make_unique<AutosaveRun>();
  run->world = saves_->BeginWorldSave("autosave");
  // Stored only after BeginWorldSave has returned, so an exception there leaves no half-made run
  // to block later autosaves.
  autosaveRun_ = std::move(run);
}

// Advances the run by one slice: first the world pass over as many updates as it needs, then the
// players. A run ends by resetting autosaveRun_, which lets the next due autosave begin.
void SaveSynchronizer::ContinueAutosave() {
  if (!autosaveRun_) return;
  using Clock = std::chrono::steady_clock;
  // One time limit covers both phases, so an update in which the world step used up the budget
  // saves no players and leaves them to the next one.
  const auto until = Clock::now() + AutosaveSliceBudget;
  AutosaveRun& run = *autosaveRun_;
  if (!run.worldDone) {
    try {
      run.worldDone = run.world->Step(AutosaveSliceBudget);
    } catch (const std::exception& ex) {
      // Dropping the run means the failed pass is not stepped again; the next due autosave starts
      // afresh.
      autosaveRun_.reset();
      logger_.error(ex, "World save failed; players not saved.");
      return;
    }
    if (!run.worldDone) return;
    run.world.reset();
    const ServerState& state = world_->State();
    // Copied because players can join or leave between slices, and nextPlayer needs a list that
    // does not shift.
    run.players.assign(state.ConnectedPlayers().begin(), state.ConnectedPlayers().end());
  }
  const ServerState& state = world_->State();
  // The time is checked before each player, not during a save, so the last one may run past the
  // limit.
  while (run.nextPlayer < run.players.size() && Clock::now() < until) {
    const PlayerId player = run.players[run.nextPlayer++];
    // One that left meanwhile was saved when it disconnected.
    const auto connected = state.ConnectedPlayers();
    if (std::find(connected.begin(), connected.end(), player) == connected.end()) continue;
    SavePlayer(state.Players().at(player).UserGuid, player);
  }
  if (run.nextPlayer >= run.players.size()) autosaveRun_.reset();
}

// Saves everything in one call on the calling thread, unlike the stepped autosave. Returns false
// when the world was skipped or failed, in which case no player is saved. True does not promise
// that each player was saved, since SavePlayer logs its failures and returns.
bool SaveSynchronizer::SaveAll(const std::string& reason) {
  // A save of everything now replaces an autosave in progress.
  autosaveRun_.reset();
  if (!worldReady_.load()) {
    logger_.warning("World save ({Reason}) skipped: the world was not provided in this run, so its save files are "
                    "left as they are.",
                    reason);
    return false;
  }
  try {
    saves_->SaveWorld(reason);
  } catch (const std::exception& ex) {
    logger_.error(ex, "World save failed; players not saved.");
    return false;
  }
  const ServerState& state = world_->State();
  const std::vector<PlayerId> connected(state.ConnectedPlayers().begin(), state.ConnectedPlayers().end());
  for (const PlayerId player : connected) SavePlayer(state.Players().at(player).UserGuid, player);
  return true;
}

// Runs in three stages, each handed to onOwner: begin the pass, step it until done, then save the
// players. Between steps this thread waits for the writer. False means the save was skipped,
// failed or not served in time; running past the deadline during the steps throws.
bool SaveSynchronizer::saveAllInSteps(const std::string& reason, const OnOwner& onOwner,
                                      std::chrono::steady_clock::time_point paceUntil,
                                      std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // Shared with the calls handed to the loop: one that timed out still runs later, while this
  // thread reads the flags.
  struct Run {
    std::string reason;
    std::unique_ptr<IWorldSavePass> pass;
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
  };
  auto run = std::make_shared<Run>();
  run->reason = reason;
  const bool begun = onOwner([this, run] {
    autosaveRun_.reset();  // replaced by this save
    shutdownSaving_ = true;  // and none begins between its steps
    if (!worldReady_.load()) {
      logger_.warning("World save ({Reason}) skipped: the world was not provided in this run, so its save files are "
                      "left as they are.",
                      run->reason);
      return false;
    }
    run->pass = saves_->BeginWorldSave(run->reason);
    return true;
  });
  if (!begun) return false;
  // While paced, each step has a budget and the loop can do other work in between. Once this turns
  // false it stays false, and the next step runs without a budget until everything is queued.
  bool paced = true;
  while (!run->done) {
    if (Clock::now() >= paceUntil) paced = false;
    const bool served = onOwner([this, run, paced] {
      // A call that timed out earlier may have run in the meantime and finished or failed the
      // pass; stepping it again would be wrong.
      if (run->done || run->failed) return true;
      try {
        run->done = run->pass->Step(paced ? std::optional<std::chrono::nanoseconds>(AutosaveSliceBudget)
                                          : std::nullopt);
      } catch (const std::exception& ex) {
        run->failed = true;
        logger_.error(ex, "World save failed; players not saved.");
      }
      return true;
    });
    if (run->failed) return false;
    if (run->done) break;
    // An unserved call alone is no failure: before the deadline the loop simply tries again.
    if (!served && Clock::now() >= deadline)
      throw TimeoutException("The world save did not finish before the shutdown's deadline.");
    // Off the loop: the loop runs on while the writer catches up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(paceUntil - Clock::now());
    // Waits for what is left of the paced time, between 0 and ShutdownWriterStall. If the writer
    // is still too far behind after that, pacing is given up so that a slow disk cannot use up the
    // whole shutdown.
    if (!saves_->WaitForWriter(std::clamp(left, std::chrono::milliseconds(0), ShutdownWriterStall))) paced = false;
  }
  return onOwner([this] {
    const ServerState& state = world_->State();
    const std::vector<PlayerId> connected(state.ConnectedPlayers().begin(), state.ConnectedPlayers().end());
    for (const PlayerId player : connected) SavePlayer(state.Players().at(player).UserGuid, player);
    return true;
  });
}

// Picks how work reaches the store, through the scheduler while the loop serves it or directly on
// this thread once the loop has ended, and then runs the stepped save. Standard exceptions,
// timeouts included, are logged here and do not reach the caller.
void SaveSynchronizer::SaveOnShutdown(std::optional<std::chrono::steady_clock::time_point> hostDeadline) {
  using Clock = std::chrono::steady_clock;
  try {
    auto& scheduler = world_->UpdateLoop().Scheduler();
    const auto started = Clock::now();
    const auto deadline = std::min(started + shutdownTimeout_, hostDeadline.value_or(Clock::time_point::max()));
    // Never negative, even when the host's deadline has already passed, and rounded up so that a
    // fraction of a millisecond still counts as 1.
    const auto limit = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - started, Clock::duration{}));
    OnOwner onOwner;
    const bool loopServes = scheduler.HasOwnerThread() || (loop_.Running && loop_.Running());
    if (loopServes) {
      // Each step within what is left of the limit. Weak: an action the loop never runs stays in
      // the world's scheduler, and a strong reference there would keep the world alive through
      // this synchroniser.
      std::weak_ptr<SaveSynchronizer> weak = weak_from_this();
      onOwner = [&scheduler, weak, deadline](std::function<bool()> work) {
        // Measured anew for each call, so all steps share one deadline; at least 1 ms is passed
        // even when nothing is left.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return scheduler.RunSynchronously(static_cast<std::int32_t>(std::max<std::int64_t>(left, 1)),
                                          [weak, work = std::move(work)](Ecs::CommandBuffer*) {
                                            // The locked pointer keeps this object alive while the
                                            // work, which uses it by raw pointer, runs.
                                            const auto self = weak.lock();
                                            return self ? work() : false;
                                          });
      };
    } else {
      // The loop no longer serves the scheduler. The store stays bound to the loop thread until that
      // thread has ended; only then is it handed to this one.
      if (worldReady_.load()) {
        if (loop_.WaitEnded && !loop_.WaitEnded(limit))
          throw TimeoutException("The relay loop did not end within " + std::to_string(limit.count()) + " ms.");
        world_->Store().SetOwnerThread(std::this_thread::get_id());
      }
      onOwner = [](std::function<bool()> work) { return work(); };
    }
    // Pacing gets the first half of the time. With a 20 s limit, budgeted steps run for up to 10 s
    // and the rest is kept for finishing without a budget.
    if (saveAllInSteps("shutdown", onOwner, started + (deadline - started) / 2, deadline))
      logger_.information("Saved world and players on shutdown.");
  } catch (const std::exception& ex) {
    logger_.error(ex, "Shutdown save failed.");
  }
}

// The save has to precede the delete, which would otherwise take away what is to be saved.
// SavePlayer catches its own standard exceptions, so the delete still happens when the save fails.
void SaveSynchronizer::OnPlayerDisconnected(PlayerId player) {
  const PlayerEntry& entry = world_->State().Players().at(player);
  SavePlayer(entry.UserGuid, player);
  players_->DeleteInServerScope(player);
}

// Opens the way for autosaves and full saves, which until now would have replaced the files of a
// world that was not provided.
void SaveSynchronizer::OnWorldEntityCreated() {
  worldReady_ = true;
  SavePartition("world ready", SavePartition::Global());
}

void SaveSynchronizer::OnCellDeleted(const FullCellId& cell) {
  SavePartition("cell deleted", SavePartition::ForCell(cell));
}

void SaveSynchronizer::OnAreaDeleted(const AreaId& area) {
  SavePartition("area deleted", SavePartition::ForArea(area));
}

// Saves one world partition at once, outside any autosave run. The reason also serves as the
// save's display name. Errors, including a partition that has no world slot, are logged here so
// that the event's other work is not disturbed.
void SaveSynchronizer::SavePartition(const std::string& reason, const Persistence::SavePartition& partition) {
  try {
    const SaveSlot slot = SaveSlot::ForWorldPartition(partition);
    if (!saves_->IsStorable(slot, partition)) return;
    const SaveSelection selection = saves_->SelectEntities(nullptr, partition);
    static const std::vector<EntityToSave> none;
    const auto* list = selection.Find(partition);
    // An empty area or cell writes nothing and leaves any earlier file as it is; the Global
    // partition is written even with no entities.
    if ((!list || list->empty()) && !(partition == SavePartition::Global())) return;
    saves_->Write(list ? *list : none, reason, slot, partition);
  } catch (const std::exception& ex) {
    logger_.error(ex, "Save of {Partition} ({Reason}) failed.", partition.ToString(), reason);
  }
}

// Catches per player, so one failing save does not stop the loops that call this for each
// connected player.
void SaveSynchronizer::SavePlayer(const Core::Guid& userGuid, PlayerId player) {
  try {
    if (IsPlayerStateComplete(player)) {
      saves_->SavePlayer(player, userGuid, "player " + userGuid.toString('N'));
    } else {
      logger_.information("Save of {Player} skipped: its state is not complete yet.", player.ToString());
    }
  } catch (const std::exception& ex) {
    logger_.error(ex, "Player save failed for {Player}.", player.ToString());
  }
}

// True unless an entity in this player's own partition carries a status component that reads
// false. A player without matching entities counts as complete, as does an entity without the
// status component.
bool SaveSynchronizer::IsPlayerStateComplete(PlayerId player) {
  ScopePartitionResolver resolver;
  const Persistence::SavePartition own = Persistence::SavePartition::ForPlayer(player);
  std::vector<Ecs::Entity> candidates;
  Ecs::ArchetypeQuery<PersistentIdComponent, PlayerSaveStateComponent> query(world_->Store().GetEntityStore(),
                                                                            std::make_shared<Ecs::QueryFilter>());
  query.ForEachEntity([&](PersistentIdComponent&, PlayerSaveStateComponent& state, Ecs::Entity entity) {
    if (state.Value8() == 0) candidates.push_back(entity);
  });
  for (const Ecs::Entity& entity : candidates) {
    const auto partition = resolver.Resolve(entity, nullptr);
    // Entities of other partitions, or with none that resolves, have no say in this player's save.
    if (!partition || !(*partition == own)) continue;
    PlayerSaveStatusComponent status;
    if (entity.TryGetComponent(status) && !status.Status()) return false;
  }
  return true;
}

}  // namespace Halyard::Relay::Persistence
