// The sandbox's file names and library loading. Windows paths ("X:\a\b") map below a test-chosen
// root ("<root>/X/a/b"); host paths (a leading '/') stay as they are, since a module loaded from
// the build folder reports its own. Loaded libraries remember the Windows path they were loaded
// under, so GetModuleFileNameW answers as it would on Windows.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cctype>
#include <map>
#include <utility>
#include <mutex>

#include "hly/standin/win32.h"
#include "hly/text.h"
#include "internal.h"

namespace hly::standin::win32 {

namespace {

struct Loaded {
  void* handle = nullptr;   // dlopen handle
  std::string hostPath;
  int refcount = 0;
  bool hidden = false;      // HideLoadedModules: mapped, but no longer found by name or path
};

struct State {
  std::mutex lock;
  std::string root;
  std::map<std::string, std::u16string> virtualPaths;  // host path → Windows path
  std::map<std::uintptr_t, Loaded> loaded;             // module base → library
  std::vector<std::u16string> debugStrings;
};
State& S() {
  static State* s = new State;
  return *s;
}

std::uintptr_t BaseOf(void* handle) {
  // Any symbol of the object gives its base; the link map holds it directly.
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return 0;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(map->l_ld), &info) == 0) return 0;
  return reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

void SetSandboxRoot(std::string hostRoot) {
  std::lock_guard lock(S().lock);
  while (hostRoot.size() > 1 && hostRoot.back() == '/') hostRoot.pop_back();
  // A library loaded from the sandbox that goes away (kept loaded, as delay-loaded ones are) keeps
  // no Windows name: a later sandbox's bare-name lookup must not find it.
  if (!S().root.empty() && S().root != hostRoot) {
    const std::string prefix = S().root + "/";
    std::erase_if(S().virtualPaths, [&](const auto& entry) { return entry.first.rfind(prefix, 0) == 0; });
  }
  S().root = std::move(hostRoot);
}

std::string SandboxRoot() {
  std::lock_guard lock(S().lock);
  return S().root;
}

std::string HostPath(std::u16string_view path) {
  if (path.empty()) return {};
  if (path.front() == u'/') return hly::Utf16ToUtf8(path);
  // Drive-letter paths, relative ones against the working directory; UNC names have no place here.
  const std::string full = hly::Utf16ToUtf8(detail::FullPath(path));
  if (full.size() < 3) return {};
  std::string root;
  {
    std::lock_guard lock(S().lock);
    root = S().root;
  }
  if (root.empty()) return {};
  std::string out = root + "/" + static_cast<char>(std::toupper(static_cast<unsigned char>(full[0])));
  for (std::size_t i = 2; i < full.size(); ++i) out += full[i] == '\\' ? '/' : full[i];
  if (out.back() == '/') out.pop_back();
  return out;
}

void SetVirtualPath(const std::string& hostPath, std::u16string windowsPath) {
  std::lock_guard lock(S().lock);
  if (windowsPath.empty()) {
    S().virtualPaths.erase(hostPath);
  } else {
    S().virtualPaths[hostPath] = std::move(windowsPath);
  }
}

std::vector<std::u16string> TakeDebugStrings() {
  std::lock_guard lock(S().lock);
  return std::exchange(S().debugStrings, {});
}

std::size_t HideLoadedModules(std::u16string_view fileName) {
  std::lock_guard lock(S().lock);
  std::size_t hidden = 0;
  for (auto& [base, entry] : S().loaded) {
    auto it = S().virtualPaths.find(entry.hostPath);
    if (entry.hidden || it == S().virtualPaths.end()) continue;
    const std::u16string_view path = it->second;
    const std::size_t slash = path.find_last_of(u"\\/");
    if (EqualsIgnoreCase(path.substr(slash == std::u16string_view::npos ? 0 : slash + 1), fileName)) {
      entry.hidden = true;
      ++hidden;
    }
  }
  return hidden;
}

namespace detail {
bool VirtualPathOf(const std::string& hostPath, std::u16string* out) {
  std::lock_guard lock(S().lock);
  auto it = S().virtualPaths.find(hostPath);
  if (it == S().virtualPaths.end()) return false;
  *out = it->second;
  return true;
}
HMODULE FindLoaded(std::u16string_view name) {
  std::lock_guard lock(S().lock);
  const bool bare = name.find_first_of(u"\\/") == std::u16string_view::npos;
  for (auto& [base, entry] : S().loaded) {
    if (entry.hidden) continue;
    auto it = S().virtualPaths.find(entry.hostPath);
    std::u16string_view path = it != S().virtualPaths.end() ? std::u16string_view(it->second) : std::u16string_view();
    if (bare) {
      const std::size_t slash = path.find_last_of(u"\\/");
      path = path.substr(slash == std::u16string_view::npos ? 0 : slash + 1);
    }
    if (EqualsIgnoreCase(path, name)) return reinterpret_cast<HMODULE>(base);
  }
  return nullptr;
}
void* LoadedHandle(std::uintptr_t base) {
  std::lock_guard lock(S().lock);
  auto it = S().loaded.find(base);
  return it == S().loaded.end() ? nullptr : it->second.handle;
}
}  // namespace detail

}  // namespace hly::standin::win32

using namespace hly::standin::win32;

extern "C" {

HMODULE WINAPI LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
  if (name == nullptr || file != nullptr || (flags & ~static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH)) != 0) {
    // Only full paths with the altered search order are modelled.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string windowsPath(name);
  if (windowsPath.find_first_of(u"\\/") == std::u16string::npos) {
    // A bare name: a loaded module of that name first, then the application's folder.
    {
      std::lock_guard lock(S().lock);
      for (auto& [base, entry] : S().loaded) {
        if (entry.hidden) continue;
        auto it = S().virtualPaths.find(entry.hostPath);
        const std::u16string& path = it != S().virtualPaths.end() ? it->second : u"";
        const std::size_t slash = path.find_last_of(u"\\/");
        if (EqualsIgnoreCase(std::u16string_view(path).substr(slash == std::u16string::npos ? 0 : slash + 1),
                             windowsPath)) {
          ++entry.refcount;
          return reinterpret_cast<HMODULE>(base);
        }
      }
    }
    WCHAR exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::u16string_view exePath(exe, n > 0 && n < MAX_PATH ? n : 0);
    const std::size_t slash = exePath.find_last_of(u"\\/");
    if (slash == std::u16string_view::npos) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    windowsPath = std::u16string(exePath.substr(0, slash + 1)) + windowsPath;
  }
  const std::string host = HostPath(windowsPath);
  struct stat st{};
  if (host.empty() || stat(host.c_str(), &st) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* handle = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const std::uintptr_t base = BaseOf(handle);
  std::lock_guard lock(S().lock);
  Loaded& entry = S().loaded[base];
  if (entry.refcount > 0) {
    dlclose(handle);  // the same file is the same module: one more reference on the entry
    entry.hidden = false;
  } else {
    entry.handle = handle;
    entry.hostPath = host;
    if (windowsPath.front() != u'/') S().virtualPaths[host] = windowsPath;
  }
  ++entry.refcount;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HMODULE>(base);
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  void* handle = nullptr;
  {
    std::lock_guard lock(S().lock);
    auto it = S().loaded.find(reinterpret_cast<std::uintptr_t>(module));
    if (it == S().loaded.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--it->second.refcount == 0) {
      handle = it->second.handle;
      S().virtualPaths.erase(it->second.hostPath);
      S().loaded.erase(it);
    }
  }
  if (handle != nullptr) dlclose(handle);
  return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR name) {
  const std::string host = name != nullptr ? HostPath(name) : std::string();
  struct stat st{};
  if (host.empty() || stat(host.c_str(), &st) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  // A symbolic link stands for a reparse point (a link or junction) and carries its target's kind.
  // Windows marks a file it created or changed for archiving (the backup flag), so files carry
  // FILE_ATTRIBUTE_ARCHIVE, never FILE_ATTRIBUTE_NORMAL (which only ever stands alone).
  struct stat link{};
  const DWORD reparse = lstat(host.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
  return (S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) | reparse;
}

void WINAPI OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  std::lock_guard lock(S().lock);
  S().debugStrings.emplace_back(text);
}

}  // extern "C"
