// The library's delay-load notification hook (a constant of the module, as delayimp reads it).
#include <Windows.h>
#include <delayimp.h>

#include "overlay/src/cef/RuntimeRedirect.h"

extern "C" const PfnDliHook __pfnDliNotifyHook2 = &Halyard::Cef::DelayLoadRedirect;
