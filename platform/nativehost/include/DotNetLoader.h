// NativeHost stand-in: the managed-hosting loader the plug-in constructs once and asks for managed
// method pointers. Behaviour and assumptions: hly/standin/nativehost.h.
#pragma once

#include <cstdint>
#include <string>

#include "hly/platform.h"

struct DotNetSettings {
  std::basic_string<hly_wchar> moduleDirectory;
  std::basic_string<hly_wchar> runtimeConfigPath;
  bool flag = true;
  std::basic_string<hly_wchar> bootstrapAssembly;
  std::basic_string<hly_wchar> bootstrapType;
};

// Eight bytes of loader state that carry the running runtime across a hot reload.
struct DotNetLoaderHandoff {
  std::uint8_t bytes[8];
};
static_assert(sizeof(DotNetLoaderHandoff) == 8);

class HLY_STANDIN_API DotNetLoader {
 public:
  using EntryPoint = int (*)(void*, int);

  // Loads the runtime, the bootstrap and the managed client; with a hand-off, continues the
  // runtime already in the process. Throws std::runtime_error when the files are missing.
  DotNetLoader(DotNetSettings& settings, const DotNetLoaderHandoff* handoff);

  // Null when the method cannot be resolved. A null delegate type asks for the default entry form.
  EntryPoint GetFunctionPointer(const hly_wchar* assemblyPath, const hly_wchar* typeName, const hly_wchar* methodName,
                                const hly_wchar* delegateTypeName) const;

  // The hand-off state the next loader continues from.
  const DotNetLoaderHandoff& GetHandoff() const { return handoff_; }

 private:
  DotNetLoaderHandoff handoff_{};
};
