// glibc's dladdr() for tests that ask whether an address is still mapped, through the real API that
// serves the same end (the module that holds the address).
#pragma once

#include <windows.h>

struct Dl_info {
  const char* dli_fname;
  void* dli_fbase;
  const char* dli_sname;
  void* dli_saddr;
};

inline int dladdr(const void* address, Dl_info* info) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return 0;
  }
  *info = Dl_info{nullptr, module, nullptr, nullptr};
  return 1;
}
