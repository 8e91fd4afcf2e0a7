// Test control of the Win32 stand-in. Client code never includes this.
//
// Assumptions (where the real behaviour is not modelled or unknown):
// - Page protections are tracked per page; pages the stand-in never touched are read from procfs.
// - SuspendThread/ResumeThread only count; debug registers are a per-thread data shadow that
//   GetThreadContext/SetThreadContext read and write (CONTEXT_DEBUG_REGISTERS only).
// - An exception nobody handles ends in the top-level filter, then abort (signals), or in a thrown
//   SehException (RaiseException) — a stated divergence from Windows.
#pragma once

#include <Windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hly/standin/violations.h"

namespace hly::standin::win32 {

// The game's image as the process's main module.
HLY_STANDIN_API void RegisterMainModule(void* base, std::size_t size, std::u16string path);
HLY_STANDIN_API void UnregisterMainModule();

// Failure injection: return a non-zero error code to make the call fail with it.
using ProtectFault = std::function<DWORD(void* address, SIZE_T size, DWORD newProtect)>;
HLY_STANDIN_API void SetVirtualProtectFault(ProtectFault fault);
using AllocFault = std::function<DWORD(void* address, SIZE_T size)>;
HLY_STANDIN_API void SetVirtualAllocFault(AllocFault fault);

// Every address VirtualAlloc was asked for since the last call (null = anywhere).
HLY_STANDIN_API void RecordAllocations(bool on);
HLY_STANDIN_API std::vector<std::uintptr_t> TakeAllocationAttempts();
HLY_STANDIN_API std::uint64_t FlushCount();

// Forgets recorded protections of a range its owner unmapped directly.
HLY_STANDIN_API void ForgetRegion(const void* base, std::size_t size);

// The protection the stand-in holds for a page (PAGE_*), or 0 when unmapped.
HLY_STANDIN_API DWORD PageProtection(const void* address);

struct DebugRegisters {
  std::uint64_t dr[4] = {};
  std::uint64_t dr6 = 0;
  std::uint64_t dr7 = 0;
};
HLY_STANDIN_API void SetDebugRegisters(DWORD threadId, const DebugRegisters& registers);
HLY_STANDIN_API DebugRegisters GetDebugRegisters(DWORD threadId);
HLY_STANDIN_API std::vector<DWORD> ProcessThreadIds();

// ntdll.dll exports wine_get_version in Wine mode.
HLY_STANDIN_API void SetWineMode(bool on);
// Host paths of modules pinned through GetModuleHandleExW.
HLY_STANDIN_API std::vector<std::string> PinnedModules();
HLY_STANDIN_API std::size_t VectoredHandlerCount();

// The sandbox: Windows paths "X:\\a\\b" name "<root>/X/a/b" (case-sensitive, an assumption); host
// paths (leading '/') stay themselves. Empty when the path cannot be mapped.
HLY_STANDIN_API void SetSandboxRoot(std::string hostRoot);
HLY_STANDIN_API std::string HostPath(std::u16string_view windowsPath);
// The Windows path GetModuleFileNameW reports for a library loaded from a host path (empty: forget).
HLY_STANDIN_API void SetVirtualPath(const std::string& hostPath, std::u16string windowsPath);
// What OutputDebugStringW received since the last call.
HLY_STANDIN_API std::vector<std::u16string> TakeDebugStrings();

// Clears injected faults and recordings (not modules or handlers).
HLY_STANDIN_API void ResetFaults();

// What RaiseException throws when no handler continues.
struct SehException {
  DWORD code;
  std::vector<ULONG_PTR> arguments;
};

}  // namespace hly::standin::win32
