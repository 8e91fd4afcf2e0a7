// A scriptable stand-in for the hosting library: the three exports the server uses, results taken
// from the environment, every call appended to a log file.
//   HLY_FAKE_FXR_LOG            file that receives one line per call
//   HLY_FAKE_FXR_INIT_RC        result of hostfxr_initialize_for_runtime_config (default 0)
//   HLY_FAKE_FXR_INIT_NULL      set: no handle
//   HLY_FAKE_FXR_DELEGATE_RC    result of hostfxr_get_runtime_delegate (default 0)
//   HLY_FAKE_FXR_DELEGATE_NULL  set: no delegate
//   HLY_FAKE_FXR_ENTRY_RC       result of the returned entry point (default 0; non-zero: no pointer)
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

void record(const std::string& line) {
  const char* path = std::getenv("HLY_FAKE_FXR_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

int handleStorage = 0;
int functionStorage = 0;

std::int32_t entryPoint(const char* assemblyPath, const char* typeName, const char* methodName,
                        const char* delegateTypeName, void* reserved, void** delegate) {
  const bool unmanaged = delegateTypeName == reinterpret_cast<const char*>(static_cast<std::intptr_t>(-1));
  record(std::string("load ") + assemblyPath + "|" + typeName + "|" + methodName + "|" +
         (unmanaged ? "unmanaged" : "named") + (reserved ? "|reserved" : ""));
  const int rc = envInt("HLY_FAKE_FXR_ENTRY_RC", 0);
  *delegate = rc == 0 ? &functionStorage : nullptr;
  return rc;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t hostfxr_initialize_for_runtime_config(
    const char* runtimeConfigPath, const void* parameters, void** handle) {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&hostfxr_initialize_for_runtime_config), &info);
  record(std::string("init ") + (info.dli_fname ? info.dli_fname : "?") + "|" + runtimeConfigPath +
         (parameters ? "|parameters" : ""));
  *handle = std::getenv("HLY_FAKE_FXR_INIT_NULL") ? nullptr : &handleStorage;
  return envInt("HLY_FAKE_FXR_INIT_RC", 0);
}

extern "C" __attribute__((visibility("default"))) std::int32_t hostfxr_get_runtime_delegate(void* handle,
                                                                                          std::int32_t type,
                                                                                          void** delegate) {
  record("delegate " + std::to_string(type) + (handle == &handleStorage ? "" : "|bad handle"));
  *delegate = std::getenv("HLY_FAKE_FXR_DELEGATE_NULL") ? nullptr : reinterpret_cast<void*>(&entryPoint);
  return envInt("HLY_FAKE_FXR_DELEGATE_RC", 0);
}

extern "C" __attribute__((visibility("default"))) std::int32_t hostfxr_close(void* handle) {
  record(std::string("close") + (handle == &handleStorage ? "" : "|bad handle"));
  return 0;
}
