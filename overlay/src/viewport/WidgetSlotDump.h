// The "[CefSlot]" dump: the engine's viewport slot of a widget with its struct layouts, read back
// through the viewport subsystem. A debug verb; game thread only.
#pragma once

#include "overlay/src/unreal/UnrealCalls.h"

namespace Halyard::Cef::Unreal {

// The "[CefSlot]" dump of the widget's viewport slot as the engine holds it.
void LogGameViewportWidgetSlot(UObject* widget);

}  // namespace Halyard::Cef::Unreal
