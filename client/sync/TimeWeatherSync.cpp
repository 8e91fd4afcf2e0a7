/*
 * Keeps an area's clock and weather in step between the local game and the area's components. An
 * update first asks whether the local player owns the area scope; the owner compares its game with
 * the component and sends an event through the notifier when they differ enough, leaving the
 * component itself unwritten. After that, for owner and non-owner alike, a component with a
 * non-zero dirty mask is considered for the local game. The clock path also remembers its first
 * apply in holding_, and from then on refuses to turn the local clock back.
 */
#include "client/sync/TimeWeatherSync.h"

#include <cmath>
#include <cstring>

#include "client/controls/TimeControl.h"
#include "client/controls/WeatherControl.h"
#include "client/core/Log.h"
#include "client/managed/GameEvents.h"
#include "client/managed/MappingBridge.h"

namespace Hly::ECS::Systems {

namespace {

using Keel::Control::TimeValues;

// Used on the outgoing and the incoming clock alike. NaN and infinities fail, and so does a scale
// of zero or below.
bool ValidClock(float hour, float days, float scale) {
  return std::isfinite(hour) && std::isfinite(days) && std::isfinite(scale) && scale > 0;
}

// A difference taken in single precision, compared in double.
bool Beyond(float a, float b, double threshold) { return std::fabs(static_cast<double>(a - b)) > threshold; }

// Counted in updates, not in time: a warning is written only on an update whose number divides by
// 120, so a bad state that passes between two such updates leaves no log line.
constexpr std::uint32_t kWarnEvery = 120;

}  // namespace

TimeSyncSystem::TimeSyncSystem(const SessionStateBlock& session, EventNotifier notify, Keel::Control::TimeControl& time)
    : NativeQuerySystem(this), session_(session), notify_(std::move(notify)), time_(time) {}

void TimeSyncSystem::Update(AreaScopeComponent* area, TimeComponent* time, EntityHandle) {
  const bool master = IsLocalPlayerOwned(session_.ReadLocalPlayerId(), *area);
  // The control learns the current ownership before either path below reads or sets its clock.
  time_.ExchangeClockMaster(master);
  ++updates_;
  if (master) Broadcast(*area, *time);
  if (time->_dirtyMask != 0) Apply(*time);
}

void TimeSyncSystem::Broadcast(const AreaScopeComponent& area, const TimeComponent& synced) {
  const TimeValues local = time_.GetTime();
  if (!ValidClock(local.Hour, local.DaysPassed, local.TimeScale)) {
    if (updates_ % kWarnEvery == 0) {
      Keel::Core::Log(Keel::Core::kLogWarning,
                      "[TimeSync] master local clock invalid, not broadcasting (hour={} days={} scale={}).", local.Hour,
                      local.DaysPassed, local.TimeScale);
    }
    return;
  }
  // Nothing is sent while all three values are close: 13.04 against a synced hour of 13.00 stays
  // silent, 13.10 is sent. The component is not changed here, so the event repeats on each update
  // until the synced values catch up.
  if (!Beyond(local.Hour, synced.GameHour, 0.05) && !Beyond(local.DaysPassed, synced.GameDaysPassed, 0.05) &&
      !Beyond(local.TimeScale, synced.TimeScale, 0.001)) {
    return;
  }
  Keel::GameEvents::TimeChangeEvent event{};
  std::memcpy(&event.AreaId, area.AreaId, sizeof event.AreaId);
  event.GameHour = local.Hour;
  event.DaysPassed = local.DaysPassed;
  event.TimeScale = local.TimeScale;
  notify_(Keel::GameEvents::EventTypeId<Keel::GameEvents::TimeChangeEvent>(), &event);
}

void TimeSyncSystem::Apply(const TimeComponent& synced) {
  const TimeValues local = time_.GetTime();
  if (!ValidClock(synced.GameHour, synced.GameDaysPassed, synced.TimeScale)) {
    if (updates_ % kWarnEvery == 0) {
      Keel::Core::Log(Keel::Core::kLogWarning,
                      "[TimeSync] client received invalid clock, not applying (hour={} days={} scale={}).",
                      synced.GameHour, synced.GameDaysPassed, synced.TimeScale);
    }
    return;
  }
  // Days and hour are joined into one figure in days, so a change of day does not look like a jump
  // of the hour. Local day 3 hour 1 against synced day 2 hour 23 gives about 0.083, which is 2
  // hours ahead.
  const double ahead = (static_cast<double>(local.DaysPassed) + static_cast<double>(local.Hour) / 24.0) -
                       (static_cast<double>(synced.GameDaysPassed) + static_cast<double>(synced.GameHour) / 24.0);
  // The first apply may turn the clock back freely, because holding_ is still false. Later a lead
  // of more than 0.1 hour, 6 game minutes, refuses the whole component, its scale included.
  if (holding_ && ahead * 24.0 > 0.1) {
    if (updates_ % kWarnEvery == 0) {
      Keel::Core::Log(Keel::Core::kLogWarning,
                      "[TimeSync] client holding, refusing to rewind clock (local hour={} days={} -> synced hour={} "
                      "days={}).",
                      local.Hour, local.DaysPassed, synced.GameHour, synced.GameDaysPassed);
    }
    return;
  }
  // Once holding_ is set, drift can only mean that the local clock is behind, as a lead this large
  // has already returned.
  const bool drift = std::fabs(ahead) * 24.0 > 0.1;
  const bool scaleChanged = Beyond(synced.TimeScale, local.TimeScale, 0.01);
  // The first valid clock is applied even when it equals the local one, so that holding_ gets set.
  if (!drift && !scaleChanged && holding_) return;
  Keel::Core::Log(Keel::Core::kLogDefault,
                  "[TimeSync] client applying (hour={} days={} scale={}) initial={} drift={} scaleChanged={}.",
                  synced.GameHour, synced.GameDaysPassed, synced.TimeScale, !holding_, drift, scaleChanged);
  time_.ApplyTime({synced.GameHour, synced.GameDaysPassed, synced.TimeScale});
  holding_ = true;
}

WeatherSyncSystem::WeatherSyncSystem(const SessionStateBlock& session, EventNotifier notify,
                                     Keel::Control::WeatherControl& weather)
    : NativeQuerySystem(this), session_(session), notify_(std::move(notify)), weather_(weather) {}

void WeatherSyncSystem::Update(AreaScopeComponent* area, WeatherComponent* weather, EntityHandle) {
  if (IsLocalPlayerOwned(session_.ReadLocalPlayerId(), *area)) {
    const Keel::Control::WeatherValues local = weather_.GetWeather();
    // As with the clock, the component stays as it is, so the event is repeated until the
    // component matches the local weather.
    if (local.WeatherFormId != weather->WeatherFormId || std::fabs(local.TransitionRatio - weather->TransitionRatio) > 0.05f) {
      Keel::GameEvents::WeatherChangeEvent event{};
      std::memcpy(&event.AreaId, area->AreaId, sizeof event.AreaId);
      event.WeatherFormId = local.WeatherFormId;
      event.Transition = local.TransitionRatio;
      notify_(Keel::GameEvents::EventTypeId<Keel::GameEvents::WeatherChangeEvent>(), &event);
    }
  }
  if (weather->_dirtyMask == 0) return;
  const Keel::Control::WeatherValues local = weather_.GetWeather();
  // Form id 0 is never applied. A weather that already runs is not applied again either, so a new
  // transition ratio alone leaves the game untouched.
  if (weather->WeatherFormId != 0 && weather->WeatherFormId != local.WeatherFormId) {
    weather_.ApplyWeather({weather->WeatherFormId, weather->TransitionRatio});
  }
}

}  // namespace Hly::ECS::Systems
