#pragma once

#if defined(_WIN32)
#include <Windows.h>
#endif

#include <filesystem>

namespace hly::test {

// Paths the build hands a test program are relative to the program's own folder, so that the
// compiled code is the same in every checkout (and its compile results are shared between them),
// and the program finds its files from any working directory.
inline std::filesystem::path besideProgram(const char* relative) {
#if defined(_WIN32)
  // The program's own file by an address in it: the fake game image answers for the main module.
  static const std::filesystem::path folder = [] {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&besideProgram), &self);
    wchar_t name[MAX_PATH];
    const DWORD n = GetModuleFileNameW(self, name, MAX_PATH);
    return std::filesystem::path(std::wstring(name, n)).parent_path();
  }();
#else
  static const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
  return (folder / relative).lexically_normal();
}

}  // namespace hly::test
