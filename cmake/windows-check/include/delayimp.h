// MinGW's delay-load header as the Windows SDK's behaves: the notification and failure hooks are
// const (the SDK's form unless DELAYIMP_INSECURE_WRITABLE_HOOKS), where MinGW declares them writable.
#pragma once
#pragma GCC system_header
#define __pfnDliNotifyHook2 hly_mingw_pfnDliNotifyHook2
#define __pfnDliFailureHook2 hly_mingw_pfnDliFailureHook2
#include_next <delayimp.h>
#undef __pfnDliNotifyHook2
#undef __pfnDliFailureHook2
ExternC const PfnDliHook __pfnDliNotifyHook2;
ExternC const PfnDliHook __pfnDliFailureHook2;
