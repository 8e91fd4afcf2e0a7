/*
 * Caches the sky's weather and transition in a recurring job and queues changes to the gate. A
 * change shows in GetWeather only after a later KsrRead. Both kinds of change end in kSetWeather
 * and differ in where the weather comes from.
 */
#include "client/controls/WeatherControl.h"

#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;

const Game::GameGlobal<void*> kSky{Offsets::SkyGlobal};
const Game::GameFn<void*(void*)> kPickWeather{Offsets::PickClimateWeather};
const Game::GameFn<void(void*, void*, bool)> kSetWeather{Offsets::SetSkyWeather};
constexpr Game::Field<void*> kSkyClimate{0x18};
constexpr Game::Field<void*> kSkyWeather{0x20};
constexpr Game::Field<float> kSkyTransition{0x138};
constexpr Game::Field<std::uint32_t> kWeatherFormId{0x10};
constexpr std::size_t kClimateWeatherList = 0x60;

void* Sky() { return Core::g_GameBase == 0 ? nullptr : *kSky; }

}  // namespace

WeatherControl::WeatherControl(Core::KsrThreadGate& gate) : gate_(gate) {
  gate_.AddRecurring(jobs_.Job([](WeatherControl& self) { self.KsrRead(); }));
}

WeatherValues WeatherControl::GetWeather() {
  std::lock_guard lock(lock_);
  return cache_;
}

void WeatherControl::ApplyWeather(const WeatherValues& weather) {
  // The job carries the id alone and calls a static method, so it needs neither the caller's
  // values nor this control when it runs.
  const std::uint32_t formId = weather.WeatherFormId;
  gate_.Enqueue([formId] { KsrApply(formId); });
}

void WeatherControl::RollAndApplyWeather() { gate_.Enqueue([] { KsrRoll(); }); }

// Without a sky the last values stay; a sky without a weather gives form id 0.
void WeatherControl::KsrRead() {
  void* sky = Sky();
  if (sky == nullptr) return;
  void* weather = kSkyWeather.Read(sky);
  const WeatherValues read{weather == nullptr ? 0u : kWeatherFormId.Read(weather), kSkyTransition.Read(sky)};
  std::lock_guard lock(lock_);
  cache_ = read;
}

void WeatherControl::KsrApply(std::uint32_t weatherFormId) {
  if (weatherFormId == 0) return;
  void* sky = Sky();
  if (sky == nullptr) return;
  void* form = Game::LookupForm(weatherFormId);
  if (form == nullptr) return;
  // The id may belong to another kind of form, and the cast gives null for that.
  void* weather = Game::CastForm(form, Offsets::FormTypeDescriptor, Offsets::WeatherTypeDescriptor);
  if (weather == nullptr) return;
  kSetWeather(sky, weather, true);
}

void WeatherControl::KsrRoll() {
  void* sky = Sky();
  if (sky == nullptr) return;
  void* climate = kSkyClimate.Read(sky);
  if (climate == nullptr) return;
  // The list is embedded in the climate, so its address is passed rather than a pointer read from
  // there.
  void* weather = kPickWeather(static_cast<std::uint8_t*>(climate) + kClimateWeatherList);
  if (weather != nullptr) kSetWeather(sky, weather, true);
}

}  // namespace Keel::Control
