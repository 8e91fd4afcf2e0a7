// What the engine says of the game viewport and of a widget's last laid-out geometry: the viewport's
// size and scale, a widget's size in pixels and its place in the viewport. Game thread only.
#pragma once

#include <cstdint>

#include "overlay/src/unreal/UnrealCalls.h"

namespace Halyard::Cef::Unreal {

// The viewport's size in pixels; false (both 0) when it cannot be read.
bool ReadViewportSize(UObject* worldContext, std::int32_t& width, std::int32_t& height);
// Local units per pixel; 1 when it cannot be read or is not positive.
float ReadViewportScale(UObject* worldContext);
// The widget's absolute size as last laid out; false when it cannot be read.
bool GetWidgetPixelSize(UObject* widget, std::int32_t& width, std::int32_t& height);

struct WidgetGeometry {
  double absoluteX = 0, absoluteY = 0, localX = 0, localY = 0, positionX = 0, positionY = 0;
  bool read = false;
};
WidgetGeometry ReadWidgetGeometry(UObject* widget);

}  // namespace Halyard::Cef::Unreal
