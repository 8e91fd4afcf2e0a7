/*
 * Keeps one execution record per locally simulated NPC and drives it from a recurring job on the
 * gate. The write calls only queue a job that parks the request in the record; a later tick takes
 * it over. A tick matches the records to the current local list, then reads each NPC's package,
 * applies a pending procedure, takes in a pending intent list and moves the queue on, and last
 * publishes copies of the states. The records belong to the gate's jobs and have no lock; the
 * mutex covers the published map alone.
 */
#include "client/controls/AiControl.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "client/controls/KsrActors.h"
#include "client/controls/NpcSimulationControl.h"
#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Control {

namespace {
constexpr std::size_t kAiActorProcess = 0x138;
constexpr std::size_t kAiSitSleepStateSlot = 0x348 / 8;
constexpr std::size_t kAiSetProcedureIndexSlot = 0x320 / 8;
constexpr std::size_t kAiProcedureIndexSlot = 0x328 / 8;
constexpr std::size_t kAiCurrentPackageSlot = 0x330 / 8;
constexpr std::size_t kAiInjectedPackage = 0x160;
constexpr std::size_t kAiPackageType = 0x30;

const Game::GameGlobal<std::int32_t*> kAiProcedures{Game::Offsets::AiProcedureTable};

void* AiControlProcessOf(void* actor) { return Game::Field<void*>{kAiActorProcess}.Read(actor); }
bool RunsInjectedAiPackage(void* process) { return Game::Field<void*>{kAiInjectedPackage}.Read(process) != nullptr; }
std::int32_t AiSitSleepState(void* actor) { return Game::VCall<std::int32_t>(actor, kAiSitSleepStateSlot); }

// The package fields of the state from what the process runs now; missing sources keep old values.
void ReadAiPackageFields(void* process, AiState& state) {
  void* package = Game::VCall<void*>(process, kAiCurrentPackageSlot);
  // Read before the null check, so the index is current even when no package runs and the form id,
  // type and procedure are still those of the last one.
  state.ProcedureIndex = Game::VCall<std::int32_t>(process, kAiProcedureIndexSlot);
  if (package == nullptr) return;
  state.PackageFormId = Game::FormIdOf(package);
  state.PackageType = Game::Field<std::int32_t>{kAiPackageType}.Read(package);
  // Type and index select the table cell, so values outside these limits leave Procedure as it
  // was. Type 5 with index 2 reads the third code of row 5.
  if (state.PackageType < 0 || state.PackageType > kAiPackageTypeLast || state.ProcedureIndex < 0) return;
  const std::int32_t* procedures = kAiProcedures.get()[state.PackageType];
  if (procedures != nullptr) state.Procedure = procedures[state.ProcedureIndex];
}
}  // namespace

AiControl::AiControl(NpcSimulationControl& npcSimulation, Core::KsrThreadGate& gate)
    : npcSimulation_(npcSimulation), gate_(gate) {
  gate_.AddRecurring(jobs_.Job([](AiControl& self) { self.KsrTick(); }));
}

AiControl::~AiControl() {
  // The sets of package addresses behind the executors are static and outlive this control, so
  // each executor has to take its own entry out.
  for (auto& [refId, execution] : executions_) execution.Executor.Reset();
}

void AiControl::WriteAiState(std::uint32_t refId, const AiState& state) {
  gate_.Enqueue(jobs_.Job([refId, state](AiControl& self) {
    AiExecution& execution = self.executions_[refId];
    // A repeat of the request applied last is dropped, or it would push the NPC back to that step.
    // While another request still waits, the repeat is kept, because it has to replace the waiting
    // one.
    if (!execution.DesiredPending && state == execution.AppliedDesiredState) return;
    execution.DesiredState = state;
    execution.DesiredPending = true;
  }));
}

void AiControl::WriteAiIntents(std::uint32_t refId, std::vector<AiIntent> intents, std::uint32_t revision) {
  gate_.Enqueue(jobs_.Job([refId, intents = std::move(intents), revision](AiControl& self) {
    AiExecution& execution = self.executions_[refId];
    // A newer list replaces one that no tick has taken yet.
    execution.PendingIntents = intents;
    execution.PendingRevision = revision;
    execution.IntentsPending = true;
  }));
}

bool AiControl::TryReadAiState(std::uint32_t refId, AiState& out) const {
  std::lock_guard lock(mutex_);
  auto it = snapshot_.find(refId);
  if (it == snapshot_.end()) return false;
  out = it->second;
  return true;
}

void AiControl::KsrTick() {
  localRefIds_.clear();
  npcSimulation_.GetLocalRefIds(localRefIds_);
  const std::unordered_set<std::uint32_t> listed(localRefIds_.begin(), localRefIds_.end());
  for (std::uint32_t refId : localRefIds_) executions_.try_emplace(refId);
  for (auto it = executions_.begin(); it != executions_.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    // The package stays on the NPC, and so does the marker it may use as its location.
    it->second.Executor.Reset();
    it = executions_.erase(it);
  }
  for (auto& [refId, execution] : executions_) {
    void* actor = Game::KsrActorByRefId(refId);
    // Without an actor or process there is nothing to read or start; the record waits and its last
    // state is still published.
    if (actor != nullptr && AiControlProcessOf(actor) != nullptr) KsrTickRef(refId, execution, actor);
  }
  std::unordered_map<std::uint32_t, AiState> published;
  published.reserve(executions_.size());
  for (const auto& [refId, execution] : executions_) published.emplace(refId, execution.State);
  {
    std::lock_guard lock(mutex_);
    snapshot_.swap(published);
  }
}  // the old snapshot is freed here, after the lock

void AiControl::KsrTickRef(std::uint32_t refId, AiExecution& execution, void* actor) {
  void* process = AiControlProcessOf(actor);
  AiState& state = execution.State;
  ReadAiPackageFields(process, state);
  state.Overridden = RunsInjectedAiPackage(process);

  // The requested procedure is applied once, when it is taken over: applied on every tick it would
  // hold the NPC at that step for good.
  if (state.PackageFormId != 0 && execution.DesiredPending) {
    execution.AppliedDesiredState = execution.DesiredState;
    execution.DesiredPending = false;
    const AiState& desired = execution.DesiredState;
    // A procedure index means something only inside its own package, so it is applied just when
    // both sides run the same package and neither runs an injected one. A request that does not
    // match is used up, not kept for later.
    if (desired.PackageFormId != 0 && desired.PackageFormId == state.PackageFormId && !desired.Overridden &&
        !state.Overridden) {
      Game::VCall<void>(process, kAiSetProcedureIndexSlot, desired.ProcedureIndex);
      ReadAiPackageFields(process, state);
    }
  }

  if (execution.IntentsPending) {
    // The queue is rebuilt from the new list, without the running intent and without those already
    // finished. With 6 running and 5 finished, the list 5, 6, 7 leaves only 7 queued.
    execution.Queue.clear();
    bool runningListed = false;
    for (const AiIntent& intent : execution.PendingIntents) {
      if (execution.IsRunning && intent.Seq == execution.Running.Seq) {
        runningListed = true;
        continue;
      }
      if (execution.HasLast && !AiSeqIsAfter(intent.Seq, execution.LastSeq)) continue;
      execution.Queue.push_back(intent);
    }
    // A withdrawn intent leaves LastSeq and LastOutcome alone, so it is not reported as completed
    // or failed.
    if (execution.IsRunning && !runningListed) {
      execution.IsRunning = false;
      Core::Log(Core::kLogDefault, "[AiControl] refId=0x{:08X} intent {} was withdrawn, the queue no longer holds it",
                refId, execution.Running.Seq);
      execution.Executor.Clear(actor);
    }
    execution.IntentsPending = false;
    state.Revision = execution.PendingRevision;
  }

  AdvanceIntentQueue(refId, execution, actor);
  state.ReportedSeq = execution.LastSeq;
  state.ReportedOutcome = execution.LastOutcome;
}

void AiControl::AdvanceIntentQueue(std::uint32_t refId, AiExecution& execution, void* actor) {
  if (execution.IsRunning) {
    // Completion is asked first: a finished package may already be off the process, and the
    // activity test alone would take that for an interruption and run the intent again.
    if (execution.Executor.IsCompleted(actor)) {
      Core::Log(Core::kLogDefault, "[AiControl] refId=0x{:08X} completed intent {}", refId, execution.Running.Seq);
      execution.Executor.Clear(actor);
      execution.LastSeq = execution.Running.Seq;
      execution.HasLast = true;
      execution.LastOutcome = static_cast<std::uint8_t>(AiIntentOutcome::Completed);
      execution.IsRunning = false;
    } else if (execution.Executor.IsActive(actor)) {
      execution.Executor.KeepAlive(actor);
      return;
    } else {
      Core::Log(Core::kLogDefault, "[AiControl] refId=0x{:08X} intent {} is interrupted, the engine replaced its package",
                refId, execution.Running.Seq);
      execution.Executor.Reset();
      execution.Queue.insert(execution.Queue.begin(), execution.Running);
      execution.IsRunning = false;
    }
  }
  if (execution.RetryPending) {
    // The engine refused the last start while the NPC sat or slept; trying on every tick would
    // build and free a package each time.
    if (AiSitSleepState(actor) != 0) return;
    execution.RetryPending = false;
  }
  if (!RunsInjectedAiPackage(AiControlProcessOf(actor))) StartIntent(refId, execution, actor);
}

void AiControl::StartIntent(std::uint32_t refId, AiExecution& execution, void* actor) {
  // Failed intents are passed over in the same tick until one starts or the queue is empty. Each
  // failure overwrites the last: if 7 and 8 fail and 9 starts, the state reports 8 as failed.
  while (!execution.IsRunning && !execution.Queue.empty()) {
    execution.Running = execution.Queue.front();
    execution.Queue.erase(execution.Queue.begin());
    execution.IsRunning = true;
    ExecuteResult result = execution.Executor.Execute(refId, actor, execution.Running);
    if (result == ExecuteResult::Started) return;
    if (result == ExecuteResult::Refused) {
      // A refusal is worth another try only while the NPC sits or sleeps; in state 0 it counts as
      // a failure, or the intent would block the queue.
      if (AiSitSleepState(actor) != 0) {
        execution.Queue.insert(execution.Queue.begin(), execution.Running);
        execution.IsRunning = false;
        execution.RetryPending = true;
        return;
      }
      result = ExecuteResult::Failed;
    }
    execution.LastSeq = execution.Running.Seq;
    execution.HasLast = true;
    execution.LastOutcome = static_cast<std::uint8_t>(AiIntentOutcome::Failed);
    execution.IsRunning = false;
  }
}

}  // namespace Keel::Control
