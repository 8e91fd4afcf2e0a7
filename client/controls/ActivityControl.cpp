#include "client/controls/ActivityControl.h"

#include <cstdint>

#include "client/controls/KsrActors.h"
#include "client/engine/game/GameAccess.h"

namespace Keel::Control {

namespace {
constexpr Game::Field<std::int32_t> kActivityPlayerCombatValue{0xB10};
constexpr Game::Field<void*> kActivityPlayerDialogue{0x348};
}  // namespace

ActivityControl::ActivityControl(Core::KsrThreadGate& gate) : gate_(gate) {
  // The gate's job outlives the control; it reaches the control only through its owner block.
  gate_.AddRecurring(jobs_.Job([](ActivityControl& self) { self.KsrSample(); }));
}

ActivityControl::~ActivityControl() = default;

Activity ActivityControl::GetActivity() const {
  std::lock_guard lock(mutex_);
  return activity_;
}

void ActivityControl::KsrSample() {
  void* player = KsrPlayerCharacter();
  if (player == nullptr) return;  // the last sample stays
  // The engine is read outside the lock; the lock only makes the two values change together.
  const Activity sampled{kActivityPlayerCombatValue.Read(player) > 0, kActivityPlayerDialogue.Read(player) != nullptr};
  std::lock_guard lock(mutex_);
  activity_ = sampled;
}

}  // namespace Keel::Control
