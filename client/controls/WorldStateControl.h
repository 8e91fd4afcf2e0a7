// Shared world flags as the older engine's global variables, found by name (this session's, then
// the game's own by editor id) or created. Writes are stored on any thread and applied on the next
// engine frame; quest compass conditions resolve their flag names through the same lookup.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/controls/GameFlowControl.h"
#include "client/core/GateJobOwner.h"
#include "client/engine/game/OlderEngineData.h"

namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

class WorldStateControl {
 public:
  WorldStateControl(Core::KsrThreadGate& gate, Contract::GameFlowControl& gameFlow);
  WorldStateControl(const WorldStateControl&) = delete;
  WorldStateControl& operator=(const WorldStateControl&) = delete;

  void SetGlobal(std::string name, float value);

  // Engine thread.
  void KsrApplyGlobals();
  void* KsrMaterializeGlobal(const std::string& name);
  // Rewrites every flag condition into a condition on its global's form id; false at the first
  // flag without a global (those before it keep their rewrite).
  bool ResolveConditionFlags(std::vector<Game::ConditionSpec>& conditions);

 private:
  struct Write {
    std::string Name;
    float Value;
  };
  std::mutex lock_;
  std::vector<Write> pending_;
  std::vector<Write> working_;
  KsrSessionScoped<std::unordered_map<std::string, void*>> globals_;
  Core::GateJobOwner<WorldStateControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
