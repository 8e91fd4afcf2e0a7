// Fault diagnostics: a first vectored handler that reports access violations (place, accessed
// address, stack, registers, live Blueprint frames) and a top-level filter that writes a last line
// for an exception nothing handled. Neither handles anything: they only report.
#pragma once

#include <Windows.h>

#include <cstdint>
#include <string>

#include "hly/text.h"

namespace Keel::Core {

class CrashHandler {
 public:
  // Installs both once; a second call while installed changes nothing.
  static void Install();
  // Restores the previous top-level filter and removes the vectored handler.
  static void Remove();

  static LONG WINAPI OnAccessViolation(EXCEPTION_POINTERS* pointers);
  static LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers);

  // One "[STACK:<tag>] " line of at most min(maxFrames, 32) return addresses, starting where the
  // asking function was called from, after `skip` further frames.
  static void LogStackTrace(hly::WStringView tag, std::int32_t maxFrames, std::int32_t skip);

  // Address texts: game-module form "exe+0x..@0x..", module form "<file>+0x..", or empty when
  // neither applies.
  static std::string GameModuleForm(std::uint64_t address);
  static std::string ModuleForm(std::uint64_t address);

  static bool Installed();
};

// Guarded copy: the number of bytes copied before the first unreadable one (0 for count < 1).
std::int32_t SafeReadBytes(const void* source, void* destination, std::int32_t count);

}  // namespace Keel::Core
