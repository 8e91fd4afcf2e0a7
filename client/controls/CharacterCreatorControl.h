// Opens the game's own character menus (race and sex, class, birthsign) for the local player on the
// managed client's request, and tells it whether one of them is on screen. The engine is touched on
// the KSR thread only; the managed side reaches the control through its binding block.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "client/core/GateJobOwner.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Control {

enum class CharacterMenu : std::uint32_t { RaceSex = 0, Class = 1, Birthsign = 2 };

class CharacterCreatorControl {
 public:
  struct NativeBinding {
    void* Context;
    void (*QueueOpen)(void* context, std::uint32_t menu);
    bool (*GetStateFlag)(void* context);
  };

  explicit CharacterCreatorControl(Core::KsrThreadGate& gate);
  ~CharacterCreatorControl();
  CharacterCreatorControl(const CharacterCreatorControl&) = delete;
  CharacterCreatorControl& operator=(const CharacterCreatorControl&) = delete;

  void GetNativeBinding(NativeBinding& out);

  // Game thread: enqueues the open; values of 3 and above are refused.
  void QueueOpen(std::uint32_t menu);
  // Any thread: a character menu was shown at the last KSR tick.
  bool GetStateFlag() const { return (menuShown_.load() & 1) != 0; }

  // KSR thread.
  void KsrOpenMenu(CharacterMenu menu);
  static bool IsMenuShown(CharacterMenu menu);

 private:
  void KsrSampleState();

  Core::KsrThreadGate& gate_;
  std::atomic<std::uint8_t> menuShown_{0};
  Core::GateJobOwner<CharacterCreatorControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
