// The older engine's current weather, read on every engine frame for callers on any thread, and
// weather changes (a given form, or one the current climate picks) queued to the engine thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"

namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

struct WeatherValues {
  std::uint32_t WeatherFormId = 0;  // 0: the sky has no current weather
  float TransitionRatio = 0;
};

class WeatherControl final : public Contract::WeatherControl {
 public:
  explicit WeatherControl(Core::KsrThreadGate& gate);
  WeatherControl(const WeatherControl&) = delete;
  WeatherControl& operator=(const WeatherControl&) = delete;

  WeatherValues GetWeather();
  // Only the form id is applied; the sky runs its own transition.
  void ApplyWeather(const WeatherValues& weather);
  void RollAndApplyWeather() override;

  // Engine thread.
  void KsrRead();
  static void KsrApply(std::uint32_t weatherFormId);
  static void KsrRoll();

 private:
  Core::KsrThreadGate& gate_;
  std::recursive_mutex lock_;
  WeatherValues cache_;
  Core::GateJobOwner<WeatherControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
