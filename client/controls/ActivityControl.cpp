#include "client/controls/ActivityControl.h"

#include <cstdint>

#include "client/controls/KsrActors.h"
#include "client/engine/game/GameAccess.h"

namespace Keel::Control {

namespace {
constexpr Game::Field<std::int32_t> kActivityPlayerCombatValue{0xB10};
constexpr Game::Field<void*> kActivityPlayerDialogue{0x348};
}  // namespace

ActivityControl::ActivityControl(Core::KsrThreadGate& gate) : gate_(gate), link_(std::make_shared<Link>()) {
  link_->Control = this;
  // The gate's job outlives the control; it reaches the control only through the link.
  gate_.AddRecurring([link = link_] {
    std::lock_guard lock(link->Lock);
    if (link->Control != nullptr) link->Control->KsrSample();
  });
}

ActivityControl::~ActivityControl() {
  std::lock_guard lock(link_->Lock);
  link_->Control = nullptr;
}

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
