// Runs the server's AI intents for the NPCs simulated Local here: per reference an execution record
// on the KSR thread that reads the NPC's AI package and procedure, applies a requested procedure,
// turns the intent queue into engine packages one at a time and publishes a per-reference state
// snapshot for the game thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/controls/AiIntentExecutor.h"
#include "client/controls/AiTypes.h"
#include "client/core/GateJobOwner.h"

namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

class NpcSimulationControl;

class AiControl {
 public:
  AiControl(NpcSimulationControl& npcSimulation, Core::KsrThreadGate& gate);
  // Forgets the executors' packages (nothing is asked of the engine: the gate no longer runs).
  ~AiControl();
  AiControl(const AiControl&) = delete;
  AiControl& operator=(const AiControl&) = delete;

  // Game thread: each queues a KSR job that owns a copy of its data.
  void WriteAiState(std::uint32_t refId, const AiState& state);
  void WriteAiIntents(std::uint32_t refId, std::vector<AiIntent> intents, std::uint32_t revision);
  // Game thread: the last published state of the reference.
  bool TryReadAiState(std::uint32_t refId, AiState& out) const;
  // What the procedure-advance hook reaches.
  Contract::AiIntentExecutor& ExecutorHooks() { return executorHooks_; }

 private:
  struct AiExecution {
    AiState State;
    AiState DesiredState;
    AiState AppliedDesiredState;
    bool DesiredPending = false;
    std::vector<AiIntent> PendingIntents;
    std::uint32_t PendingRevision = 0;
    bool IntentsPending = false;
    std::vector<AiIntent> Queue;  // front first
    AiIntent Running{};
    bool IsRunning = false;
    std::uint16_t LastSeq = 0;
    bool HasLast = false;
    std::uint8_t LastOutcome = 0;
    AiIntentExecutor Executor;
    bool RetryPending = false;
  };

  void KsrTick();
  void KsrTickRef(std::uint32_t refId, AiExecution& execution, void* actor);
  void AdvanceIntentQueue(std::uint32_t refId, AiExecution& execution, void* actor);
  void StartIntent(std::uint32_t refId, AiExecution& execution, void* actor);

  NpcSimulationControl& npcSimulation_;
  Core::KsrThreadGate& gate_;
  std::vector<std::uint32_t> localRefIds_;                 // KSR thread only
  std::unordered_map<std::uint32_t, AiExecution> executions_;  // KSR thread only
  mutable std::mutex mutex_;                                   // guards snapshot_
  std::unordered_map<std::uint32_t, AiState> snapshot_;
  AiIntentExecutorHooks executorHooks_;
  Core::GateJobOwner<AiControl> jobs_{this};
};

}  // namespace Keel::Control
