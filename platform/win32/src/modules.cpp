// Modules: the game image as the main module, shared objects found by address, pseudo system
// modules whose exports a test sets.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "hly/standin/win32.h"
#include "hly/text.h"
#include "internal.h"

namespace hly::standin::win32 {

namespace {

// A base of 0 means no main module is registered; the lookups test that before they compare
// ranges.
struct MainModule {
  std::uintptr_t base = 0;
  std::size_t size = 0;
  std::u16string path;
};

// Pseudo modules: distinct addresses standing for system DLLs.
alignas(16) char g_ntdll[16];
// These arrays lend their addresses as handles and their contents are not read. GetProcAddress
// compares against them.
alignas(16) char g_kernel32[16];

struct State {
  std::mutex lock;
  MainModule main;
  // Decides whether GetProcAddress finds wine_get_version in ntdll.
  bool wine = false;
  // File names in the order they were pinned; pinning an object twice lists it twice.
  std::vector<std::string> pinned;
};
State& S() {
  static State* s = new State;
  return *s;
}

const char* GetWineVersionText() { return "9.0"; }

// Folds just the letters A to Z, so other characters must match exactly.
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

namespace detail {
// Tries the registered main module first, then asks the dynamic loader, outside the lock. *base is
// written only when the result is true.
bool ModuleOfAddress(std::uintptr_t address, std::uintptr_t* base) {
  {
    std::lock_guard lock(S().lock);
    if (S().main.base != 0 && address >= S().main.base && address < S().main.base + S().main.size) {
      *base = S().main.base;
      return true;
    }
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fbase != nullptr) {
    *base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    return true;
  }
  return false;
}
}  // namespace detail

void RegisterMainModule(void* base, std::size_t size, std::u16string path) {
  std::lock_guard lock(S().lock);
  S().main = {reinterpret_cast<std::uintptr_t>(base), size, std::move(path)};
}
void UnregisterMainModule() {
  std::lock_guard lock(S().lock);
  // Resets the base to 0, after which address lookups go straight to the loader.
  S().main = {};
}
void SetWineMode(bool on) {
  std::lock_guard lock(S().lock);
  S().wine = on;
}
std::vector<std::string> PinnedModules() {
  std::lock_guard lock(S().lock);
  return S().pinned;
}

}  // namespace hly::standin::win32

using namespace hly::standin::win32;

extern "C" {

// A null name means the registered main module; otherwise the two pseudo modules are matched
// first, with or without ".dll", and then FindLoaded is asked.
HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
  if (name == nullptr) {
    std::lock_guard lock(S().lock);
    if (S().main.base == 0) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    return reinterpret_cast<HMODULE>(S().main.base);
  }
  std::u16string_view n(name);
  if (EqualsIgnoreCase(n, u"ntdll.dll") || EqualsIgnoreCase(n, u"ntdll")) return reinterpret_cast<HMODULE>(g_ntdll);
  if (EqualsIgnoreCase(n, u"kernel32.dll") || EqualsIgnoreCase(n, u"kernel32")) {
    return reinterpret_cast<HMODULE>(g_kernel32);
  }
  // Comes after the fixed names, so those win over a loaded object with the same name.
  if (HMODULE loaded = detail::FindLoaded(n); loaded != nullptr) return loaded;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

// With the from-address flag, nameOrAddress is not a string but any address inside the wanted
// module. *module is null after each failure past the first check.
BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    *module = GetModuleHandleW(nameOrAddress);
    return *module != nullptr ? TRUE : FALSE;
  }
  // One flag asks to keep the module loaded for good, the other not to touch its count, so the
  // pair is refused.
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(nameOrAddress);
  {
    std::lock_guard lock(S().lock);
    // The main module is answered here, before the pin step, so it never appears in PinnedModules.
    if (S().main.base != 0 && address >= S().main.base && address < S().main.base + S().main.size) {
      *module = reinterpret_cast<HMODULE>(S().main.base);
      return TRUE;
    }
  }
  Dl_info info{};
  // dladdr finds the shared object around the address; its load base serves as the handle.
  if (dladdr(nameOrAddress, &info) == 0 || info.dli_fbase == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) {
    // Pinned: the object stays mapped whatever unloads it later.
    if (void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE); handle != nullptr) {
      // Gives back the reference that dlopen added. RTLD_NODELETE has already marked the object,
      // so it stays mapped.
      dlclose(handle);
    }
    std::lock_guard lock(S().lock);
    S().pinned.emplace_back(info.dli_fname);
  }
  *module = reinterpret_cast<HMODULE>(info.dli_fbase);
  return TRUE;
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::u16string path;
  {
    std::lock_guard lock(S().lock);
    // A null handle stands for the main module, as does its base address. For any other handle
    // path stays empty and the loader is asked below.
    if (module == nullptr || reinterpret_cast<std::uintptr_t>(module) == S().main.base) path = S().main.path;
  }
  if (path.empty()) {
    Dl_info info{};
    // Null with no main path registered ends here, since there is no object to look up.
    if (module == nullptr || dladdr(module, &info) == 0 || info.dli_fname == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    // When VirtualPathOf supplies no path, the loader's own file name is converted and returned.
    if (!detail::VirtualPathOf(info.dli_fname, &path)) {
      auto wide = hly::Utf8ToUtf16(info.dli_fname);
      path.assign(wide.begin(), wide.end());
    }
  }
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Windows truncates to size - 1 units plus the terminator and returns size.
  if (path.size() >= size) {
    // A path of 10 units with size 10 is cut to 9 plus the terminator and returns 10.
    std::copy_n(path.data(), size - 1, buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  // With size 11 the same 10-unit path fits and also returns 10, so this cleared error is how a
  // caller tells a full path from a cut one.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

// The pseudo handles are tested first: they point into this program's own data, so dladdr would
// name the object that contains them.
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
  if (module == reinterpret_cast<HMODULE>(g_ntdll)) {
    std::lock_guard lock(S().lock);
    if (S().wine && std::strcmp(name, "wine_get_version") == 0) {
      return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&GetWineVersionText));
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (module == reinterpret_cast<HMODULE>(g_kernel32)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  Dl_info info{};
  // The handle must be the exact load base; an address further inside the module is not accepted.
  if (module != nullptr && dladdr(module, &info) != 0 && info.dli_fbase == static_cast<void*>(module)) {
    // RTLD_NOLOAD yields a handle only for an object already loaded, so a lookup never loads
    // anything.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
      void* symbol = dlsym(handle, name);
      // Drops just the reference taken above; the object's earlier references keep the symbol's
      // address valid.
      dlclose(handle);
      // dlsym also searches the object's dependencies; Windows looks at the module's exports only.
      Dl_info owner{};
      // A symbol found in a dependency has a different base and falls through to
      // ERROR_PROC_NOT_FOUND.
      if (symbol != nullptr && dladdr(symbol, &owner) != 0 && owner.dli_fbase == static_cast<void*>(module)) {
        return reinterpret_cast<FARPROC>(symbol);
      }
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

}  // extern "C"
