// Finds the fake overlay behind a handle the bridge was given.
#pragma once

#if defined(_WIN32)
#include <Windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdint>

#include "tests/support/overlay/FakeOverlay.h"

namespace hly::test {

// The fake overlay that issued a handle (the handle lies inside it): the copy this program's thunks
// are bound to, which stays the same for the whole process.
inline FakeOverlayState* FakeOf(std::uint64_t handle) {
  using StateFn = FakeOverlayState* (*)();
#if defined(_WIN32)
  HMODULE library = nullptr;
  if (handle == 0 || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                         reinterpret_cast<LPCWSTR>(handle), &library)) {
    return nullptr;
  }
  auto get = reinterpret_cast<StateFn>(reinterpret_cast<void*>(GetProcAddress(library, "FakeOverlay_State")));
#else
  Dl_info info{};
  if (handle == 0 || dladdr(reinterpret_cast<void*>(handle), &info) == 0 || info.dli_fname == nullptr) return nullptr;
  void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  auto get = reinterpret_cast<StateFn>(dlsym(library, "FakeOverlay_State"));
  dlclose(library);
#endif
  return get != nullptr ? get() : nullptr;
}

}  // namespace hly::test
