/*
 * Sends the replicated world flags to the world state control, leaving out those already sent with
 * the same name and value. applied_ remembers the last sent entries by list position, and a
 * session reset empties it so that the whole list goes out again.
 */
#include "client/sync/WorldStateSync.h"

#include <atomic>
#include <cstring>
#include <string>

#include "client/contracts/ControlContracts.h"
#include "client/controls/WorldStateControl.h"

namespace Hly::ECS::Systems {

WorldStateSyncSystem::WorldStateSyncSystem(Keel::Control::WorldStateControl& worldState,
                                           Keel::Control::Contract::GameFlowControl& gameFlow)
    : NativeQuerySystem(this), worldState_(worldState), sessionReset_(gameFlow.CreateSessionResetFlag()) {}

void WorldStateSyncSystem::Update(MetadataComponent*, WorldStateComponent* state, EntityHandle) {
  // The exchange reads and clears the flag in one step, so a reset raised at the same moment is
  // not lost.
  if (sessionReset_ != nullptr && std::atomic_ref<std::uint8_t>(*sessionReset_).exchange(0) != 0) applied_.clear();
  std::size_t i = 0;
  for (const WorldFlagEntry& flag : state->_flags) {
    if (i < applied_.size()) {
      WorldFlagEntry& last = applied_[i];
      // Whole name bytes, unused payload included; a NaN value never matches and is written again.
      if (std::memcmp(&last.Name, &flag.Name, sizeof flag.Name) == 0 && last.Value == flag.Value) {
        ++i;
        continue;
      }
      // Entries are compared by position, so one inserted at the front makes the shifted entries
      // after it go out again.
      last = flag;
    } else {
      applied_.push_back(flag);
    }
    // The length is capped at the payload size, so an oversized one cannot read past the name.
    const std::size_t length = flag.Name.length < sizeof flag.Name.payload ? flag.Name.length : sizeof flag.Name.payload;
    worldState_.SetGlobal(std::string(reinterpret_cast<const char*>(flag.Name.payload), length), flag.Value);
    ++i;
  }
}

}  // namespace Hly::ECS::Systems
