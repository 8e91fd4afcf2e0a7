/*
 * Binds the delay-loaded import libcef.dll to hlycef.dll in this module's own folder. The
 * delay-load helper calls DelayLoadRedirect before loading a library, and a null result lets it
 * carry on as usual, which is the answer for other notifications and libraries. For the runtime
 * the hook returns the loaded module or raises the module-not-found exception.
 */
#include "overlay/src/cef/RuntimeRedirect.h"

#include <cstdint>
#include <mutex>
#include <string_view>

namespace Halyard::Cef {

namespace {

constexpr DWORD kPathUnits = 260;
constexpr hly_wchar kRuntimeFile[] = HLY_W("hlycef.dll");

// Compares without regard to ASCII case. A longer name fails inside the loop at index 10; a
// shorter one such as "libcef" ends at 6 and fails the final length check.
bool IsRuntimeImport(const char* name) {
  constexpr std::string_view expected = "libcef.dll";
  std::size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (i >= expected.size()) return false;
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (lower(static_cast<unsigned char>(name[i])) != lower(static_cast<unsigned char>(expected[i]))) return false;
  }
  return i == expected.size();
}

// Any address inside this module names it.
void ModuleMarker() {}

}  // namespace

bool IsNotFoundError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_NETNAME_DELETED:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return true;
    default:
      return false;
  }
}

// Looks the module up by an address inside it, because a null handle would name the game's
// executable. The result keeps its trailing backslash so a file name can be appended directly, and
// is empty on failure. The reference count is unchanged, so nothing has to be freed.
hly::WString LibraryFolder() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&ModuleMarker), &self)) {
    return {};
  }
  hly_wchar path[kPathUnits] = {};
  const DWORD length = GetModuleFileNameW(self, path, kPathUnits);
  // A truncated path reports the full buffer size, so 260 counts as failure.
  if (length == 0 || length >= kPathUnits) return {};
  const hly::WString full(path, length);
  const std::size_t slash = full.find_last_of(HLY_W('\\'));
  if (slash == hly::WString::npos) return {};
  return full.substr(0, slash + 1);
}

const hly::WString& CefRuntimePath() {
  // Computed once, an empty result included, and never freed, so the pointer GetRuntimePath
  // returns stays valid until the process ends.
  static const hly::WString* path = [] {
    const hly::WString folder = LibraryFolder();
    return new hly::WString(folder.empty() ? hly::WString() : folder + kRuntimeFile);
  }();
  return *path;
}

const hly_wchar* GetRuntimePath() {
  const hly::WString& path = CefRuntimePath();
  return path.empty() ? nullptr : path.c_str();
}

FARPROC WINAPI DelayLoadRedirect(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  if (!IsRuntimeImport(info->szDll)) return nullptr;
  HMODULE runtime = nullptr;
  {
    // A path that needs the whole buffer does not fit one of 260 units with its terminator.
    const hly::WString folder = LibraryFolder();
    const std::size_t needed = folder.size() + std::char_traits<hly_wchar>::length(kRuntimeFile);
    // The file name has 10 units: a folder of 249 gives 259 and fits, while 250 gives 260 and is
    // refused.
    if (!folder.empty() && needed < kPathUnits) {
      const hly::WString path = folder + kRuntimeFile;
      // With the full path, this flag makes the search for the runtime's own dependencies start in
      // its folder instead of the executable's.
      runtime = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
  }
  if (runtime == nullptr) {
    // Nothing of this frame is alive past here: a containment that jumps over it loses nothing.
    OutputDebugStringW(HLY_W("[HalyardCef] Our CEF runtime is missing. Refusing to bind to the game's own ")
                           HLY_W("libcef.dll, which is a different Chromium.\n"));
    // Raised as the delay-load machinery raises it, so no default search for the game's copy runs.
    const ULONG_PTR args[] = {reinterpret_cast<ULONG_PTR>(info)};
    // CefRuntimeHost::Initialize contains this exact code, so the two must change together.
    RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, args);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(runtime);
}

}  // namespace Halyard::Cef
