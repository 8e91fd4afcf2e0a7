// The plug-in module's delay-load notification hook (a constant of the module, as delayimp reads it).
// The bridge's header brings <Windows.h> before <delayimp.h>, which needs its types.
#include "client/ui/HalyardCefBridge.h"

extern "C" const PfnDliHook __pfnDliNotifyHook2 = &Hly::OverlayDelayLoadHook;
