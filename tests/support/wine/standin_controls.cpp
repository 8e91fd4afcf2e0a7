// The Win32 stand-in's test controls where the real API serves the program (the Wine stage). Controls
// that only keep the stand-in's own books (the fake image as main module, regions it tracks, faults
// it injects) have nothing to do here; a control that drives what only the stand-in offers throws,
// so a test that reaches it fails with its name instead of passing on nothing. Such tests carry the
// stage's exclusion (cmake/windows-wine/excluded.txt).
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "hly/standin/win32.h"

namespace hly::standin {

namespace {
std::mutex g_mutex;
std::vector<std::string> g_violations;
}  // namespace

void ReportViolation(std::string what) {
  std::lock_guard lock(g_mutex);
  g_violations.push_back(std::move(what));
}

std::vector<std::string> Violations() {
  std::lock_guard lock(g_mutex);
  return g_violations;
}

std::vector<std::string> TakeViolations(const std::string& name) {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> taken;
  std::erase_if(g_violations, [&](const std::string& v) {
    if (v.find(name) == std::string::npos) return false;
    taken.push_back(v);
    return true;
  });
  return taken;
}

void ClearViolations() {
  std::lock_guard lock(g_mutex);
  g_violations.clear();
}

}  // namespace hly::standin

namespace hly::standin::win32 {

namespace {
[[noreturn]] void StandInOnly(const char* control) {
  throw std::logic_error(std::string("stand-in only control on the real Windows API: ") + control);
}

std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }
}  // namespace

// The stand-in's bookkeeping only: Windows finds the fake image's pages and protections itself.
void RegisterMainModule(void*, std::size_t, std::u16string) {}
void UnregisterMainModule() {}
void ForgetRegion(const void*, std::size_t) {}
void ResetFaults() {}
void ResetDesktop() {}

// The same ends through the real API.
DWORD PageProtection(const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(address, &info, sizeof info) != sizeof info) return 0;
  return info.State == MEM_COMMIT ? info.Protect : 0;
}
std::size_t LiveHandles() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}
void SetEnvironment(std::u16string name, std::optional<std::u16string> value) {
  SetEnvironmentVariableW(Wide(name).c_str(), value ? Wide(*value).c_str() : nullptr);
}
void SetWorkingDirectory(std::u16string windowsPath) { SetCurrentDirectoryW(Wide(windowsPath).c_str()); }

// What only the stand-in offers.
void SetVirtualProtectFault(ProtectFault) { StandInOnly("SetVirtualProtectFault"); }
void SetVirtualAllocFault(AllocFault) { StandInOnly("SetVirtualAllocFault"); }
void RecordAllocations(bool) { StandInOnly("RecordAllocations"); }
std::vector<std::uintptr_t> TakeAllocationAttempts() { StandInOnly("TakeAllocationAttempts"); }
std::uint64_t FlushCount() { StandInOnly("FlushCount"); }
void SetDebugRegisters(DWORD, const DebugRegisters&) { StandInOnly("SetDebugRegisters"); }
DebugRegisters GetDebugRegisters(DWORD) { StandInOnly("GetDebugRegisters"); }
std::vector<DWORD> ProcessThreadIds() { StandInOnly("ProcessThreadIds"); }
void SetWineMode(bool) { StandInOnly("SetWineMode"); }
std::vector<std::string> PinnedModules() { StandInOnly("PinnedModules"); }
std::size_t HideLoadedModules(std::u16string_view) { StandInOnly("HideLoadedModules"); }
std::size_t VectoredHandlerCount() { StandInOnly("VectoredHandlerCount"); }
void SetSandboxRoot(std::string) { StandInOnly("SetSandboxRoot"); }
std::string HostPath(std::u16string_view) { StandInOnly("HostPath"); }
std::string SandboxRoot() { StandInOnly("SandboxRoot"); }
void SetVirtualPath(const std::string&, std::u16string) { StandInOnly("SetVirtualPath"); }
std::vector<std::u16string> TakeDebugStrings() { StandInOnly("TakeDebugStrings"); }
std::size_t LiveLocalBlocks() { StandInOnly("LiveLocalBlocks"); }
void SetJobFault(JobFault) { StandInOnly("SetJobFault"); }
std::vector<JobRecord> Jobs() { StandInOnly("Jobs"); }
void AdoptChildProcess(DWORD) { StandInOnly("AdoptChildProcess"); }
HWND AddWindow(const WindowSpec&) { StandInOnly("AddWindow"); }
void RemoveWindow(HWND) { StandInOnly("RemoveWindow"); }
void SetForeground(HWND) { StandInOnly("SetForeground"); }
void RefuseForeground(bool) { StandInOnly("RefuseForeground"); }
void SetMonitors(std::vector<MonitorSpec>) { StandInOnly("SetMonitors"); }
void SetKeyDown(int, bool) { StandInOnly("SetKeyDown"); }
std::vector<SentInput> TakeSentInputs() { StandInOnly("TakeSentInputs"); }
bool ScanCodeDown(WORD, bool) { StandInOnly("ScanCodeDown"); }
void LimitSendInput(std::optional<UINT>, DWORD) { StandInOnly("LimitSendInput"); }
void SetConsoleAttached(bool) { StandInOnly("SetConsoleAttached"); }

}  // namespace hly::standin::win32
