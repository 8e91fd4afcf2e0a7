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
}  // namespace

// The stand-in's bookkeeping only: Windows finds the fake image's pages and protections itself.
void RegisterMainModule(void*, std::size_t, std::u16string) {}
void UnregisterMainModule() {}
void ForgetRegion(const void*, std::size_t) {}
void ResetFaults() {}

void SetVirtualProtectFault(ProtectFault) { StandInOnly("SetVirtualProtectFault"); }
void SetVirtualAllocFault(AllocFault) { StandInOnly("SetVirtualAllocFault"); }
void RecordAllocations(bool) { StandInOnly("RecordAllocations"); }
std::vector<std::uintptr_t> TakeAllocationAttempts() { StandInOnly("TakeAllocationAttempts"); }

}  // namespace hly::standin::win32
