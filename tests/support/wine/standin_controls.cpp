// The Win32 stand-in's test controls where the real API serves the program (the Wine stage). Controls
// that only keep the stand-in's own books (the fake image as main module, regions it tracks, faults
// it injects) have nothing to do here; a control that drives what only the stand-in offers throws,
// so a test that reaches it fails with its name instead of passing on nothing. Such tests carry the
// stage's exclusion (cmake/windows-wine/excluded.txt).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hly/standin/win32.h"
#include "hly/text.h"

#include <winternl.h>  // after Windows.h, which win32.h brings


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

// The fake image stands for the game's executable, the process's main module: the imports of
// GetModuleHandleW, GetModuleFileNameW, VirtualQuery and ReadProcessMemory of the program and of the
// libraries mapped after the first registration answer for the image while one is registered (a null
// name is the image, the image's handle or none names the game's path, its pages are an image
// mapping, its uncommitted pages unreadable). Making it the main module
// for Windows itself, through the process environment block's image base, breaks every thread
// started afterwards: the loader looks the main module's entry up by that base.
namespace {
std::mutex g_imageLock;
HMODULE g_image = nullptr;
std::size_t g_imageSize = 0;
std::wstring g_imagePath;
using GetModuleHandleWFn = HMODULE(WINAPI*)(LPCWSTR);
using GetModuleFileNameWFn = DWORD(WINAPI*)(HMODULE, LPWSTR, DWORD);
using VirtualQueryFn = SIZE_T(WINAPI*)(LPCVOID, PMEMORY_BASIC_INFORMATION, SIZE_T);
GetModuleHandleWFn g_getModuleHandleW = nullptr;
GetModuleFileNameWFn g_getModuleFileNameW = nullptr;
VirtualQueryFn g_virtualQuery = nullptr;

// The image's pages are an image mapping, as the executable's are.
SIZE_T WINAPI ImageAwareVirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T size) {
  const SIZE_T n = g_virtualQuery(address, info, size);
  std::lock_guard lock(g_imageLock);
  const auto at = reinterpret_cast<std::uintptr_t>(address), base = reinterpret_cast<std::uintptr_t>(g_image);
  if (n == sizeof *info && g_image != nullptr && at >= base && at - base < g_imageSize && info->State != MEM_FREE) {
    info->Type = MEM_IMAGE;
  }
  return n;
}

// Windows reads no page of the image that is not committed and readable (ERROR_PARTIAL_COPY);
// Wine reads the process's own memory through /proc/<pid>/mem, which hands out reserved pages as
// zeros. The image's unplaced functions lie in such pages: the program and its libraries get
// Windows' answer there (outside the image Wine's answer stands, and the tests of it are excluded).
using ReadProcessMemoryFn = BOOL(WINAPI*)(HANDLE, LPCVOID, LPVOID, SIZE_T, SIZE_T*);
ReadProcessMemoryFn g_readProcessMemory = nullptr;
BOOL WINAPI ImageAwareReadProcessMemory(HANDLE process, LPCVOID address, LPVOID out, SIZE_T size, SIZE_T* read) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool refused = false;
  if (GetProcessId(process) == GetCurrentProcessId()) {
    std::lock_guard lock(g_imageLock);
    const auto base = reinterpret_cast<std::uintptr_t>(g_image);
    for (std::uintptr_t page = at & ~std::uintptr_t{4095}; g_image != nullptr && !refused && page < at + size; page += 4096) {
      if (page < base || page - base >= g_imageSize) continue;
      MEMORY_BASIC_INFORMATION info{};
      refused = g_virtualQuery(reinterpret_cast<LPCVOID>(page), &info, sizeof info) != sizeof info ||
                info.State != MEM_COMMIT || (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0;
    }
  }
  if (refused) {
    if (read != nullptr) *read = 0;
    SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
  }
  return g_readProcessMemory(process, address, out, size, read);
}

HMODULE WINAPI ImageAwareGetModuleHandleW(LPCWSTR name) {
  if (name == nullptr) {
    std::lock_guard lock(g_imageLock);
    if (g_image != nullptr) return g_image;
  }
  return g_getModuleHandleW(name);
}

DWORD WINAPI ImageAwareGetModuleFileNameW(HMODULE module, LPWSTR out, DWORD size) {
  {
    std::lock_guard lock(g_imageLock);
    if (g_image != nullptr && (module == nullptr || module == g_image)) {
      // As Windows does: a name that does not fit is cut to the buffer, terminated, and reported
      // as the buffer's size with ERROR_INSUFFICIENT_BUFFER.
      if (size == 0) return 0;
      const std::size_t n = std::min<std::size_t>(g_imagePath.size(), size - 1);
      std::memcpy(out, g_imagePath.data(), n * sizeof(wchar_t));
      out[n] = L'\0';
      if (n < g_imagePath.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
      }
      return static_cast<DWORD>(n);
    }
  }
  return g_getModuleFileNameW(module, out, size);
}

// Points a module's import slot of kernel32's `name` at `replacement`.
void RedirectImport(std::uint8_t* base, const char* name, void* replacement) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "kernel32.dll") != 0) continue;
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
      DWORD old = 0;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      slots->u1.Function = reinterpret_cast<ULONGLONG>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
    }
  }
}

void RedirectModuleImports(void* module) {
  auto* base = static_cast<std::uint8_t*>(module);
  RedirectImport(base, "GetModuleHandleW", reinterpret_cast<void*>(&ImageAwareGetModuleHandleW));
  RedirectImport(base, "GetModuleFileNameW", reinterpret_cast<void*>(&ImageAwareGetModuleFileNameW));
  RedirectImport(base, "VirtualQuery", reinterpret_cast<void*>(&ImageAwareVirtualQuery));
  RedirectImport(base, "ReadProcessMemory", reinterpret_cast<void*>(&ImageAwareReadProcessMemory));
}

// The loader's notification of a mapped module (ntdll's; no SDK header declares it).
struct DllNotificationData {
  ULONG flags;
  const UNICODE_STRING* fullName;
  const UNICODE_STRING* baseName;
  void* base;
  ULONG size;
};
using DllNotification = VOID(CALLBACK*)(ULONG reason, const DllNotificationData* data, void* context);
using LdrRegisterDllNotificationFn = LONG(NTAPI*)(ULONG flags, DllNotification callback, void* context, void** cookie);

// A library the game's process maps later (the plug-in, the overlay) sees the image as the main
// module too, as its calls would in the game; the system's own libraries keep the real answers.
VOID CALLBACK OnModuleLoaded(ULONG reason, const DllNotificationData* data, void*) {
  constexpr ULONG kLoaded = 1;
  if (reason != kLoaded || data == nullptr || data->fullName == nullptr) return;
  wchar_t windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  const std::wstring_view name(data->fullName->Buffer, data->fullName->Length / sizeof(wchar_t));
  if (n > 0 && n < MAX_PATH && name.size() > n && _wcsnicmp(name.data(), windows, n) == 0) return;
  RedirectModuleImports(data->base);
}

// (Nothing here throws: MinGW's call_once never releases a flag whose function threw.)
void RedirectImports() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto proc = [](const char* module, const char* name) {
      return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(module), name));
    };
    g_getModuleHandleW = reinterpret_cast<GetModuleHandleWFn>(proc("kernel32.dll", "GetModuleHandleW"));
    g_getModuleFileNameW = reinterpret_cast<GetModuleFileNameWFn>(proc("kernel32.dll", "GetModuleFileNameW"));
    g_virtualQuery = reinterpret_cast<VirtualQueryFn>(proc("kernel32.dll", "VirtualQuery"));
    g_readProcessMemory = reinterpret_cast<ReadProcessMemoryFn>(proc("kernel32.dll", "ReadProcessMemory"));
    RedirectModuleImports(g_getModuleHandleW(nullptr));
    auto registerNotification =
        reinterpret_cast<LdrRegisterDllNotificationFn>(proc("ntdll.dll", "LdrRegisterDllNotification"));
    void* cookie = nullptr;
    if (registerNotification != nullptr) registerNotification(0, &OnModuleLoaded, nullptr, &cookie);
  });
}

// The game runs in its own folder: relative names resolve there while the image is the main module.
std::wstring g_previousDirectory;
}  // namespace
void RegisterMainModule(void* base, std::size_t size, std::u16string path) {
  RedirectImports();
  std::lock_guard lock(g_imageLock);
  g_image = static_cast<HMODULE>(base);
  g_imageSize = size;
  g_imagePath = Wide(path);
  const std::wstring folder = g_imagePath.substr(0, g_imagePath.find_last_of(L'\\'));
  wchar_t current[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, current);
  if (n > 0 && n < MAX_PATH && SetCurrentDirectoryW(folder.c_str()) && g_previousDirectory.empty()) {
    g_previousDirectory.assign(current, n);
  }
}
void UnregisterMainModule() {
  std::lock_guard lock(g_imageLock);
  g_image = nullptr;
  if (!g_previousDirectory.empty()) SetCurrentDirectoryW(g_previousDirectory.c_str());
  g_previousDirectory.clear();
}
// The stand-in's bookkeeping only: Windows finds the fake image's pages and protections itself.
void ForgetRegion(const void*, std::size_t) {}
void ResetFaults() {}
void ResetDesktop() {}

// The same ends through the real API.
DWORD PageProtection(const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(address, &info, sizeof info) != sizeof info) return 0;
  return info.State == MEM_COMMIT ? info.Protect : 0;
}
// Filled through a writable view, then mapped again for reading only: Windows and Wine hold a view
// to the access it was mapped with, whatever the section allows.
void* MapReadOnlyView(const void* bytes, SIZE_T size) {
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), nullptr);
  if (section == nullptr) return nullptr;
  void* view = nullptr;
  if (void* writable = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, size)) {
    std::memcpy(writable, bytes, size);
    UnmapViewOfFile(writable);
    view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, size);
  }
  CloseHandle(section);
  return view;
}
void UnmapReadOnlyView(void* view) {
  if (view != nullptr) UnmapViewOfFile(view);
}
// Each section view's section, kept to map it again at the same base.
namespace {
std::mutex g_sectionLock;
std::map<void*, std::pair<HANDLE, SIZE_T>> g_sections;
constexpr DWORD kEveryAccess = FILE_MAP_ALL_ACCESS | FILE_MAP_EXECUTE;
constexpr DWORD kReadAndRun = FILE_MAP_READ | FILE_MAP_EXECUTE;
bool RemapSectionView(void* view, DWORD access) {
  std::lock_guard lock(g_sectionLock);
  auto it = g_sections.find(view);
  if (it == g_sections.end() || !UnmapViewOfFile(view)) return false;
  return MapViewOfFileEx(it->second.first, access, 0, 0, it->second.second, view) == view;
}
}  // namespace
void* MapSectionView(void* at, SIZE_T size) {
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READWRITE, 0,
                                      static_cast<DWORD>(size), nullptr);
  if (section == nullptr) return nullptr;
  void* view = MapViewOfFileEx(section, kEveryAccess, 0, 0, size, at);
  if (view == nullptr) {
    CloseHandle(section);
    return nullptr;
  }
  std::lock_guard lock(g_sectionLock);
  g_sections[view] = {section, size};
  return view;
}
bool DropWriteAccess(void* view) { return RemapSectionView(view, kReadAndRun); }
bool RestoreWriteAccess(void* view) { return RemapSectionView(view, kEveryAccess); }
void UnmapSectionView(void* view) {
  std::lock_guard lock(g_sectionLock);
  auto it = g_sections.find(view);
  if (it == g_sections.end()) return;
  UnmapViewOfFile(view);
  CloseHandle(it->second.first);
  g_sections.erase(it);
}
std::size_t LiveHandles() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}
void SetEnvironment(std::u16string name, std::optional<std::u16string> value) {
  SetEnvironmentVariableW(Wide(name).c_str(), value ? Wide(*value).c_str() : nullptr);
}
// A Windows path is its own file's name here (in UTF-8, as the stand-in hands host paths out).
std::string HostPath(std::u16string_view windowsPath) { return hly::Utf16ToUtf8(windowsPath); }
// An empty path is the stand-in's default; here the folder the program started in stands for it.
namespace {
const std::wstring g_startDirectory = [] {
  wchar_t folder[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, folder);
  return std::wstring(folder, n < MAX_PATH ? n : 0);
}();
}  // namespace
void SetWorkingDirectory(std::u16string windowsPath) {
  SetCurrentDirectoryW(windowsPath.empty() ? g_startDirectory.c_str() : Wide(windowsPath).c_str());
}
// Nothing to hide while no module of that name is loaded; a loaded one stays findable on Windows.
std::size_t HideLoadedModules(std::u16string_view name) {
  if (GetModuleHandleW(Wide(name).c_str()) == nullptr) return 0;
  StandInOnly("HideLoadedModules (a module of that name is loaded)");
}

// OutputDebugString raises DBG_PRINTEXCEPTION_WIDE_C (Windows 10 on) or DBG_PRINTEXCEPTION_C with
// the text, which its own handler takes when no debugger does; a vectored handler sees it first
// (installed by the first take, so programs that never ask keep no handler). A wide raise that goes
// unanswered is followed by the narrow one with the same text: that one is not a second string.
namespace {
std::mutex g_debugLock;
std::vector<std::u16string> g_debugStrings;
thread_local bool t_afterWide = false;

LONG WINAPI CaptureDebugString(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& r = *info->ExceptionRecord;
  if (r.ExceptionCode == 0x4001000Au && r.NumberParameters >= 2) {  // DBG_PRINTEXCEPTION_WIDE_C
    const auto* text = reinterpret_cast<const char16_t*>(r.ExceptionInformation[1]);
    std::lock_guard lock(g_debugLock);
    g_debugStrings.emplace_back(text, r.ExceptionInformation[0] > 0 ? r.ExceptionInformation[0] - 1 : 0);
    t_afterWide = true;
  } else if (r.ExceptionCode == DBG_PRINTEXCEPTION_C && r.NumberParameters >= 2) {
    if (t_afterWide) {
      t_afterWide = false;
    } else {
      const auto* text = reinterpret_cast<const char*>(r.ExceptionInformation[1]);
      const std::size_t n = r.ExceptionInformation[0] > 0 ? r.ExceptionInformation[0] - 1 : 0;
      std::lock_guard lock(g_debugLock);
      g_debugStrings.emplace_back(text, text + n);  // the narrow form is the text's ANSI code page
    }
  }
  return EXCEPTION_CONTINUE_SEARCH;
}
}  // namespace
std::vector<std::u16string> TakeDebugStrings() {
  static const PVOID handler = AddVectoredExceptionHandler(0, &CaptureDebugString);
  (void)handler;
  std::lock_guard lock(g_debugLock);
  return std::exchange(g_debugStrings, {});
}

// A thread's debug registers through its context, as a debugger sets them: another thread is
// suspended around the change (the context of a running thread is not its own to read), the calling
// thread's own are read and set directly.
namespace {
template <class F>
void WithDebugContext(DWORD threadId, bool write, F&& change) {
  HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE, threadId);
  if (thread == nullptr) throw std::runtime_error("OpenThread " + std::to_string(threadId) + " failed");
  const bool self = threadId == GetCurrentThreadId();
  if (!self) SuspendThread(thread);
  CONTEXT context{};
  context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
  bool ok = GetThreadContext(thread, &context) != FALSE;
  if (ok) {
    change(context);
    if (write) ok = SetThreadContext(thread, &context) != FALSE;
  }
  if (!self) ResumeThread(thread);
  CloseHandle(thread);
  if (!ok) {
    throw std::runtime_error("the debug registers of thread " + std::to_string(threadId) + " were refused (error " +
                             std::to_string(GetLastError()) + ")");
  }
}
}  // namespace
void SetDebugRegisters(DWORD threadId, const DebugRegisters& registers) {
  WithDebugContext(threadId, true, [&](CONTEXT& c) {
    c.Dr0 = registers.dr[0];
    c.Dr1 = registers.dr[1];
    c.Dr2 = registers.dr[2];
    c.Dr3 = registers.dr[3];
    c.Dr6 = registers.dr6;
    c.Dr7 = registers.dr7;
  });
}
DebugRegisters GetDebugRegisters(DWORD threadId) {
  DebugRegisters out;
  WithDebugContext(threadId, false, [&](CONTEXT& c) {
    out.dr[0] = c.Dr0;
    out.dr[1] = c.Dr1;
    out.dr[2] = c.Dr2;
    out.dr[3] = c.Dr3;
    out.dr6 = c.Dr6;
    out.dr7 = c.Dr7;
  });
  return out;
}

// What only the stand-in offers.
void SetVirtualProtectFault(ProtectFault) { StandInOnly("SetVirtualProtectFault"); }
void SetVirtualAllocFault(AllocFault) { StandInOnly("SetVirtualAllocFault"); }
void RecordAllocations(bool) { StandInOnly("RecordAllocations"); }
std::vector<std::uintptr_t> TakeAllocationAttempts() { StandInOnly("TakeAllocationAttempts"); }
std::uint64_t FlushCount() { StandInOnly("FlushCount"); }
std::vector<DWORD> ProcessThreadIds() { StandInOnly("ProcessThreadIds"); }
void SetWineMode(bool) { StandInOnly("SetWineMode"); }
std::vector<std::string> PinnedModules() { StandInOnly("PinnedModules"); }
std::size_t VectoredHandlerCount() { StandInOnly("VectoredHandlerCount"); }
void SetSandboxRoot(std::string) { StandInOnly("SetSandboxRoot"); }
std::string SandboxRoot() { StandInOnly("SandboxRoot"); }
void SetVirtualPath(const std::string&, std::u16string) { StandInOnly("SetVirtualPath"); }
std::size_t LiveLocalBlocks() { StandInOnly("LiveLocalBlocks"); }
void SetJobFault(JobFault fault) {
  if (fault) StandInOnly("SetJobFault");  // clearing one: there is none to clear
}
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
