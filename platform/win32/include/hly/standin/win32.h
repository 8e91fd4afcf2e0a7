// Test control of the Win32 stand-in. Client code never includes this.
//
// Assumptions (where the real behaviour is not modelled or unknown):
// - Page protections are tracked per page; pages the stand-in never touched are read from procfs.
// - SuspendThread/ResumeThread only count; debug registers are a per-thread data shadow that
//   GetThreadContext/SetThreadContext read and write (CONTEXT_DEBUG_REGISTERS only).
// - LocalAlloc supports LMEM_FIXED (and LMEM_ZEROINIT); LocalAlloc(0) returns a distinct
//   placeholder that must never reach LocalFree; a foreign pointer in LocalFree is a violation.
// - The performance counter runs at 10 MHz from the injectable steady clock.
// - The environment holds only what a test sets.
// - An exception nobody handles ends in the top-level filter, then abort. RaiseException also walks
//   this thread's containment scopes (hly/structured_exception.h, the frame handlers an __except
//   would be), and one naming the code unwinds to itself; a fault (a signal) reaches only the
//   vectored handlers and the filter. A C++ catch between the raise and the scope would see the
//   unwinding, which Windows' /EHsc catch does not: code must not rely on either.
// - Files: sandbox names are case-sensitive; share modes are enforced between this process's
//   handles only; only synchronous, unnamed-attribute files with generic access are modelled. The
//   working directory defaults to the main module's folder.
// - Events are unnamed; waits on processes and on threads the stand-in did not create are polled.
// - Only children of this process may be terminated; closing a kill-on-close job ends its children,
//   and if it holds the current process that is a violation (Windows would end the game). The
//   members of kill-on-close jobs other than this process also have a keeper: a small process (not
//   our child) that holds each by a pidfd and kills them all when this process ends without closing
//   its jobs, as Windows does when it closes a dead process's handles (one keeper per process, started
//   with the first such member, ending with the process).
// - The desktop is test data: windows in the system's order, monitors (default: one primary
//   1920x1080 at 0,0), foreground changes allowed unless refused, no pointer acceleration,
//   MonitorFromWindow's "nearest" answered by the primary monitor, keys sent by scan code kept by
//   scan code without a keyboard layout's mapping to virtual keys.
#pragma once

#include <Windows.h>

#include <cstdint>
#include <functional>
#include <optional>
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

// A read-only view of a section holding a copy of the bytes: readable, and no VirtualProtect on it can
// add write or execute access (the real API's way to make a protection change fail). Released by
// UnmapReadOnlyView.
HLY_STANDIN_API void* MapReadOnlyView(const void* bytes, SIZE_T size);
HLY_STANDIN_API void UnmapReadOnlyView(void* view);

// A view at `at` (64 KiB aligned, free address space) of a fresh section that allows any access: every
// page committed, PAGE_EXECUTE_READWRITE, and any protection change succeeds. DropWriteAccess maps the
// same section again at the same base for reading and executing only: the bytes stay and run, every
// page becomes PAGE_EXECUTE_READ, and every later VirtualProtect asking write access fails
// (ERROR_INVALID_PARAMETER, as Wine answers), the real API's way to refuse a protection change that an
// earlier one of the same range was granted. RestoreWriteAccess maps it with every access again (every
// page PAGE_EXECUTE_READWRITE). Both answer false when the view cannot be mapped again at its base.
HLY_STANDIN_API void* MapSectionView(void* at, SIZE_T size);
HLY_STANDIN_API bool DropWriteAccess(void* view);
HLY_STANDIN_API bool RestoreWriteAccess(void* view);
HLY_STANDIN_API void UnmapSectionView(void* view);

// The protection the stand-in holds for a page (PAGE_*), or 0 when not committed.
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
// A fresh game process for the next test without unloading: loaded modules of that file name stay
// mapped (pointers into them stay valid) but are no longer found by name or path, until the same
// file is loaded again. The number hidden.
HLY_STANDIN_API std::size_t HideLoadedModules(std::u16string_view fileName);
HLY_STANDIN_API std::size_t VectoredHandlerCount();

// The sandbox: Windows paths "X:\\a\\b" name "<root>/X/a/b" (case-sensitive, an assumption); host
// paths (leading '/') stay themselves. Empty when the path cannot be mapped.
HLY_STANDIN_API void SetSandboxRoot(std::string hostRoot);
HLY_STANDIN_API std::string HostPath(std::u16string_view windowsPath);
HLY_STANDIN_API std::string SandboxRoot();
// The Windows path GetModuleFileNameW reports for a library loaded from a host path (empty: forget).
HLY_STANDIN_API void SetVirtualPath(const std::string& hostPath, std::u16string windowsPath);
// What OutputDebugStringW received since the last call.
HLY_STANDIN_API std::vector<std::u16string> TakeDebugStrings();

// The environment GetEnvironmentVariableW sees: only what a test sets (an empty value is set and empty).
HLY_STANDIN_API void SetEnvironment(std::u16string name, std::optional<std::u16string> value);
// LocalAlloc blocks live now.
HLY_STANDIN_API std::size_t LiveLocalBlocks();

// Clears injected faults and recordings (not modules or handlers).
HLY_STANDIN_API void ResetFaults();

// The working directory GetCurrentDirectoryW reports (empty: the main module's folder), unchecked.
HLY_STANDIN_API void SetWorkingDirectory(std::u16string windowsPath);
// Kernel-object handles open now (threads, snapshots, events, files, processes, jobs).
HLY_STANDIN_API std::size_t LiveHandles();

// Job objects: a non-zero error fails the named call ("CreateJobObjectW", "SetInformationJobObject",
// "AssignProcessToJobObject") with it.
using JobFault = std::function<DWORD(std::string_view call)>;
HLY_STANDIN_API void SetJobFault(JobFault fault);
struct JobRecord {
  DWORD limitFlags = 0;
  bool holdsCurrentProcess = false;
  std::vector<DWORD> processes;
};
// Jobs whose handles are still open.
HLY_STANDIN_API std::vector<JobRecord> Jobs();
// A process this process started without CreateProcess (the browser runtime stand-in's
// sub-processes): it joins every job that holds the current process, as a child made by
// CreateProcess would.
HLY_STANDIN_API void AdoptChildProcess(DWORD processId);

// The desktop.
struct WindowSpec {
  std::u16string className;
  RECT frame{0, 0, 1920, 1080};
  RECT client{0, 0, 1920, 1080};  // in screen coordinates
  DWORD processId = 0;            // 0: this process
  DWORD threadId = 0;             // 0: the thread that adds the window
  bool visible = true;
  bool minimized = false;
};
struct MonitorSpec {
  RECT rect{0, 0, 1920, 1080};
  RECT work{0, 0, 1920, 1040};
  bool primary = true;
};
// Appends a top-level window behind the existing ones.
HLY_STANDIN_API HWND AddWindow(const WindowSpec& spec);
HLY_STANDIN_API void RemoveWindow(HWND window);
HLY_STANDIN_API void SetForeground(HWND window);
// SetForegroundWindow fails while refused (the system's foreground lock).
HLY_STANDIN_API void RefuseForeground(bool refuse);
HLY_STANDIN_API void SetMonitors(std::vector<MonitorSpec> monitors);
HLY_STANDIN_API void SetKeyDown(int virtualKey, bool down);
struct SentInput {
  INPUT input;
  DWORD threadId;
};
HLY_STANDIN_API std::vector<SentInput> TakeSentInputs();
// Whether a key sent with KEYEVENTF_SCANCODE is down; such input leaves the virtual-key table alone.
HLY_STANDIN_API bool ScanCodeDown(WORD scanCode, bool extended);
// SendInput inserts at most `inserted` records and sets `error` when it inserts fewer (nullopt: all).
HLY_STANDIN_API void LimitSendInput(std::optional<UINT> inserted, DWORD error);
HLY_STANDIN_API void SetConsoleAttached(bool attached);
// Windows, monitors, keys, cursor, recordings and the console back to their defaults.
HLY_STANDIN_API void ResetDesktop();

}  // namespace hly::standin::win32
