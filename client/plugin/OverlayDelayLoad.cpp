// The plug-in module's delay-load notification hook (a constant of the module, as delayimp reads it).
#include <delayimp.h>

#include "client/plugin/HalyardCefBridge.h"

extern "C" const PfnDliHook __pfnDliNotifyHook2 = &Hly::OverlayDelayLoadHook;
