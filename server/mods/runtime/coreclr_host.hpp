// Starts the hosted .NET runtime through hostfxr, once per process, and resolves static methods that
// are callable from native code into function pointers. The .NET root comes from DOTNET_ROOT or the
// first candidate root holding host/fxr; hostfxr is the library in its highest-versioned folder; the
// runtime configuration is "runtimeconfig.json" in the application base directory.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/core/logging/logger.hpp"

namespace Halyard::Relay::Server::Mods::Runtime {

// Runtime data of one type entry.
struct CoreClrTypeData {
  std::optional<std::string> Namespace;
  std::optional<std::string> Name;  // with the generic arity suffix, never the arguments
  std::string AssemblyName;
  std::string AssemblyPath;

  // "Namespace.Name, SimpleAssemblyName", the form the runtime resolves the type by.
  std::string CoreClrFullName() const;
};

// Where this process looks: the folder of "runtimeconfig.json" and the fixed candidate .NET roots.
struct CoreClrHostPaths {
  std::string BaseDirectory;
  std::vector<std::string> CandidateRoots;

  // The executable's folder and this system's roots, the home one last.
  static CoreClrHostPaths ForThisProcess();
  // The roots of this system for a given home folder (empty: none readable).
  static std::vector<std::string> DefaultCandidateRoots(const std::string& home);
};

class CoreClrHost {
 public:
  // Starts the runtime at once (or throws).
  explicit CoreClrHost(Halyard::Core::Logger logger, CoreClrHostPaths paths = CoreClrHostPaths::ForThisProcess());
  // A host that leaves the start to InitializeRuntime.
  struct DeferStart {};
  CoreClrHost(Halyard::Core::Logger logger, CoreClrHostPaths paths, DeferStart)
      : logger_(std::move(logger)), paths_(std::move(paths)) {}

  std::string GetDotnetRoot() const;
  std::vector<std::string> EnumerateCandidateRoots() const { return paths_.CandidateRoots; }
  std::string GetHostFxrPath() const;
  void InitializeRuntime();
  void* GetMethodPointer(const std::string& methodName, const CoreClrTypeData& type) const;
  // Native strings are UTF-8 on this system.
  static std::string MarshalString(const std::string& text) { return text; }

  const CoreClrHostPaths& Paths() const noexcept { return paths_; }
  static bool IsRuntimeStarted() noexcept;

 private:
  Halyard::Core::Logger logger_;
  CoreClrHostPaths paths_;
};

// Joins with "/" unless the left part already ends with a separator.
std::string JoinPath(const std::string& left, const std::string& right);

}  // namespace Halyard::Relay::Server::Mods::Runtime
