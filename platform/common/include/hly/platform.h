// The one place where the Windows build and the Linux stand-in build differ in spelling.
#pragma once

#include <cstdarg>

#if defined(_WIN32)
#define HLY_STANDIN 0
#define GAME_CALL
#define HLY_EXPORT extern "C" __declspec(dllexport)
// A stand-in built as a Windows DLL (the Wine stage) exports its entry points; its users reach them
// through its import library (MinGW's auto-import resolves its data).
#if defined(HLY_STANDIN_EXPORTS)
#define HLY_STANDIN_API __declspec(dllexport)
#else
#define HLY_STANDIN_API
#endif
using hly_wchar = wchar_t;
#define HLY_W_(x) L##x
#define GAME_VA_LIST va_list
#define GAME_VA_START(ap, last) va_start(ap, last)
#define GAME_VA_END(ap) va_end(ap)
#define GAME_VA_COPY(dst, src) va_copy(dst, src)
#define GAME_VA_ARG(ap, type) va_arg(ap, type)
#else
#define HLY_STANDIN 1
// The game's code follows the Microsoft x64 convention; everything it calls or is called through
// must too.
#define GAME_CALL __attribute__((ms_abi))
#define HLY_EXPORT extern "C" __attribute__((visibility("default")))
// Test-control and stand-in entry points that must leave a stand-in shared object.
#define HLY_STANDIN_API __attribute__((visibility("default")))
using hly_wchar = char16_t;
#define HLY_W_(x) u##x
#define GAME_VA_LIST __builtin_ms_va_list
#define GAME_VA_START(ap, last) __builtin_ms_va_start(ap, last)
#define GAME_VA_END(ap) __builtin_ms_va_end(ap)
#define GAME_VA_COPY(dst, src) __builtin_ms_va_copy(dst, src)
#define GAME_VA_ARG(ap, type) __builtin_va_arg(ap, type)
#endif

#define HLY_W(x) HLY_W_(x)

// For the few functions on every hooked call whose out-of-line copy would cost the call more than
// its body (a call out of the game's convention keeps ten vector registers).
#if defined(_MSC_VER)
#define HLY_ALWAYS_INLINE __forceinline
#else
#define HLY_ALWAYS_INLINE inline __attribute__((always_inline))
#endif
