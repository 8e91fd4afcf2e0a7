// A native stand-in for the plug-in host: a runtime proxy whose two entry points are C++ functions
// that run the test's script. It lets the host function table and the start-up be tested where the
// hosted runtime cannot run (the sanitizer build) and with hosts no C# fixture needs to provide.
#pragma once

#include <cstdint>
#include <functional>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "server/game/module/mod_interface.hpp"
#include "server/mods/runtime/runtime_proxy.hpp"

namespace Halyard::Relay::Server::Mods::Testing {

namespace Sdk = Halyard::Relay::Server::Sdk::Interop;
namespace Mp = Halyard::Api::Multiplayer::Interop;
using Halyard::Relay::Ecs::RawEntity;

// Native mod components: heaps of plain bytes in a fixed pool (the heap functions carry no handle,
// so each heap has its own set of functions). A value written with Set is dirty until WriteDelta
// hands it out; Delta, when set, replaces WriteDelta's answer.
struct NativeHeaps {
  static constexpr int kCapacity = 128;
  struct Heap {
    std::int32_t stride = 0;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> dirty;
    std::vector<std::uint8_t> changedFromApi;
    std::int32_t rows() const { return stride ? static_cast<std::int32_t>(data.size()) / stride : 0; }
  };
  static Heap& At(void* self);
  static std::int32_t Count();
  static void Reset();
  // The descriptor of a component with values of `stride` bytes.
  static Ecs::ModComponentInfo Info(std::int32_t stride, bool networked, bool unreliable = false);
  static void Set(void* self, std::int32_t row, const std::vector<std::uint8_t>& value, bool fromApi = false);
  static std::vector<std::uint8_t> Get(void* self, std::int32_t row);
  // Overrides WriteDelta when set: (self, row, buffer, size) -> bytes written.
  static std::function<std::int32_t(void*, std::int32_t, std::uint8_t*, std::int32_t)>& Delta();
  // Overrides WriteSnapshot when set.
  static std::function<std::int32_t(void*, std::int32_t, std::uint8_t*, std::int32_t)>& SnapshotWrite();
  // Every ReadDelta and ReadSnapshot call: (self, row, size offered).
  static std::vector<std::tuple<void*, std::int32_t, std::int32_t>>& Reads();
  // Overrides how many bytes ReadDelta/ReadSnapshot report consumed (-1: the stride).
  static std::int32_t& ReadCount();
};

// What the stand-in's entry points do; one script per process at a time.
struct NativeHostScript {
  std::function<void(const Sdk::AotInitParams&)> aot;
  std::function<Sdk::ModPointers(const Sdk::HostInitParams&)> main;
  std::vector<std::string> loadedFiles;  // GetAssemblyFromFile paths, in order
  int aotCalls = 0;
  int mainCalls = 0;
};

NativeHostScript& CurrentScript();

class NativePluginHostProxy final : public Runtime::IRuntimeProxy {
 public:
  using AssemblyProxyHandle = Runtime::AssemblyProxyHandle;
  using TypeProxyHandle = Runtime::TypeProxyHandle;
  using MethodProxyHandle = Runtime::MethodProxyHandle;

  AssemblyProxyHandle GetAssemblyFromFile(const std::string& path, const std::optional<std::string>&,
                                          std::optional<bool>) override {
    CurrentScript().loadedFiles.push_back(path);
    return AssemblyProxyHandle{1};
  }
  AssemblyProxyHandle GetAssembly(const std::string&, std::optional<bool>) override { return AssemblyProxyHandle{2}; }
  void LoadAssembly(AssemblyProxyHandle, bool) override {}
  TypeProxyHandle LoadType(AssemblyProxyHandle, const std::optional<std::string>&, const std::string&, bool,
                           const std::vector<Runtime::TypeDesc>&) override {
    return TypeProxyHandle{1};
  }
  TypeProxyHandle GetType(AssemblyProxyHandle, const std::optional<std::string>&, const std::optional<std::string>&,
                          bool, const std::vector<Runtime::TypeDesc>&) override {
    return TypeProxyHandle{1};
  }
  void LoadType(TypeProxyHandle) override {}
  MethodProxyHandle GetMethod(TypeProxyHandle, const std::string& name, bool, const std::vector<Runtime::TypeDesc>&,
                              const std::vector<Runtime::ParamDesc>& parameters, const Runtime::ParamDesc&) override {
    lastParameters = parameters;
    return MethodProxyHandle{name == "InitializeAotManaged" ? 1 : 2};
  }
  void LoadMethod(MethodProxyHandle) override {}
  void FreeTypeEntry(TypeProxyHandle) override {}
  void FreeMethodEntry(MethodProxyHandle) override {}
  void FreeObjectEntry(Runtime::ObjectProxyHandle) override {}

  std::vector<Runtime::ParamDesc> lastParameters;

 protected:
  void InvokeStatic(MethodProxyHandle method, const void* arg, void* result, Runtime::StaticInvoker invoker) override;
};

}  // namespace Halyard::Relay::Server::Mods::Testing
