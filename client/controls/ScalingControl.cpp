/*
 * Samples the local player's level in a recurring gate job and publishes it through an atomic, so
 * a reader gets the last sample without touching engine objects. A second atomic holds the scaling
 * switch, and a table of plain functions lets a caller reach both through a context pointer. The
 * level override is separate: it lives in thread-local storage, so setting, reading and clearing
 * it must happen on the same thread.
 */
#include "client/controls/ScalingControl.h"

#include "client/controls/KsrActors.h"
#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"

namespace Keel::Control {

namespace {
struct LevelOverride {
  std::uint16_t Level = 0;
  bool Set = false;
};
thread_local LevelOverride t_levelOverride;

const Game::GameFn<std::uint16_t(void*)> kActorGetLevel{Game::Offsets::ActorGetLevel};
}  // namespace

ScalingControl::ScalingControl(Core::KsrThreadGate& gate) {
  gate.AddRecurring(jobs_.Job([](ScalingControl& self) { self.KsrSampleLevel(); }));
}

ScalingControl::~ScalingControl() = default;

void ScalingControl::GetNativeBinding(NativeBinding& out) {
  out.Context = this;
  out.GetPlayerLevel = [](void* context) -> std::uint16_t {
    return context != nullptr ? static_cast<ScalingControl*>(context)->GetPlayerLevel() : 0;
  };
  out.SetScalingActive = [](void* context, bool active) {
    if (context != nullptr) static_cast<ScalingControl*>(context)->SetScalingActive(active);
  };
}

void ScalingControl::SetScalingActive(bool active) {
  const std::uint8_t bit = active ? 1 : 0;
  // The exchange hands back the previous bit, so repeating the current state logs nothing.
  const std::uint8_t old = flags_.exchange(bit);
  if ((old & 1) != bit) Core::Log(Core::kLogDefault, "[Scaling] Scaling {}", active ? "active" : "inactive");
}

void ScalingControl::SetThreadLevelOverride(std::uint16_t level) { t_levelOverride = {level, true}; }
void ScalingControl::ClearThreadLevelOverride() { t_levelOverride.Set = false; }

bool ScalingControl::TryGetThreadLevelOverride(std::uint16_t* level) {
  if (!t_levelOverride.Set) return false;
  if (level != nullptr) *level = t_levelOverride.Level;
  return true;
}

void ScalingControl::KsrSampleLevel() {
  void* player = KsrPlayerCharacter();
  // The level is read only from a player that has a base form; otherwise 0 replaces the old
  // sample.
  const bool hasBase = player != nullptr && Game::BaseFormOf(player) != nullptr;
  playerLevel_.exchange(hasBase ? kActorGetLevel(player) : 0);
}

}  // namespace Keel::Control
