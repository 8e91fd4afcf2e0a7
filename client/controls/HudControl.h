// Texts shown as messages of the game's own HUD. Each call becomes one engine-thread job that hands
// the text to the game's message queue: ordering, display time and limits are the game's.
#pragma once

#include <cstdint>
#include <string>

#include "client/contracts/ControlContracts.h"

namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

class HudControl final : public Contract::HudControl {
 public:
  // 1 places the message where the game's placement flag is true; every other value gives false.
  enum Position : std::int32_t { TopLeft = 0, Center = 1 };
  struct NativeBinding {
    void* Context;
    void (*QueueMessage)(void* context, const char* text, std::int32_t position, float seconds) noexcept;
  };
  static_assert(sizeof(NativeBinding) == 16);

  explicit HudControl(Core::KsrThreadGate& gate) : gate_(gate) {}
  HudControl(const HudControl&) = delete;
  HudControl& operator=(const HudControl&) = delete;

  // Any thread; a null text shows an empty message.
  void QueueMessage(const char* text, std::int32_t position, float seconds) const;
  void QueueMessage(const hly::WString& text, HudPosition position, float seconds) override;
  void GetNativeBinding(NativeBinding& out);

  // Engine thread.
  static void KsrShow(const std::string& text, std::int32_t position, float seconds);

 private:
  Core::KsrThreadGate& gate_;
};

}  // namespace Keel::Control
