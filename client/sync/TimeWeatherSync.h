// The area's shared clock and weather: the client holding the area scope entity reports its game's
// clock and weather when they drift from the components; every client applies changed components to
// its own game. Both systems run on the game thread, once per area scope entity per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "client/ecs/Components.h"
#include "client/ecs/SessionState.h"
#include "client/managed/SyncProtocol.h"

namespace Keel::Control {
class TimeControl;
class WeatherControl;
}  // namespace Keel::Control

namespace Hly::ECS {

struct TimeComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  float GameHour;
  float GameDaysPassed;
  float TimeScale;
};
static_assert(sizeof(TimeComponent) == 16 && offsetof(TimeComponent, GameHour) == 4 &&
              offsetof(TimeComponent, TimeScale) == 12);

struct WeatherComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::uint32_t WeatherFormId;
  float TransitionRatio;
};
static_assert(sizeof(WeatherComponent) == 12 && offsetof(WeatherComponent, WeatherFormId) == 4 &&
              offsetof(WeatherComponent, TransitionRatio) == 8);

}  // namespace Hly::ECS

namespace Hly::ECS::Systems {

// Hands a game event record to the managed event manager: (event type id, record).
using EventNotifier = std::function<void(std::uint32_t eventTypeId, const void* record)>;

class TimeSyncSystem final : public NativeQuerySystem<AreaScopeComponent, TimeComponent> {
 public:
  static constexpr const char* kName = "TimeSyncSystem";
  TimeSyncSystem(const SessionStateBlock& session, EventNotifier notify, Keel::Control::TimeControl& time);
  void Update(AreaScopeComponent* area, TimeComponent* time, EntityHandle entity);

 private:
  void Broadcast(const AreaScopeComponent& area, const TimeComponent& synced);
  void Apply(const TimeComponent& synced);

  const SessionStateBlock& session_;
  EventNotifier notify_;
  Keel::Control::TimeControl& time_;
  bool holding_ = false;
  std::uint32_t updates_ = 0;
};

class WeatherSyncSystem final : public NativeQuerySystem<AreaScopeComponent, WeatherComponent> {
 public:
  static constexpr const char* kName = "WeatherSyncSystem";
  WeatherSyncSystem(const SessionStateBlock& session, EventNotifier notify, Keel::Control::WeatherControl& weather);
  void Update(AreaScopeComponent* area, WeatherComponent* weather, EntityHandle entity);

 private:
  const SessionStateBlock& session_;
  EventNotifier notify_;
  Keel::Control::WeatherControl& weather_;
};

}  // namespace Hly::ECS::Systems
