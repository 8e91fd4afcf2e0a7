// The runtime proxy bound to the hosted CoreCLR runtime, and the factory that creates the server's one
// proxy, loaded and initialised, with the application base directory as its reload search folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/core/logging/logger.hpp"
#include "server/mods/runtime/coreclr_host.hpp"
#include "server/mods/runtime/runtime_proxy.hpp"

namespace Halyard::Relay::Server::Mods::Runtime {

struct CoreClrAssemblyData {
  std::string AssemblyName;  // full name
  std::string AssemblyPath;  // the file the runtime loads
};

struct CoreClrMethodData {
  void* Pointer = nullptr;
};

// The server never creates objects in the hosted runtime.
struct CoreClrObjectData {};

class CoreClrRuntimeProxy
    : public RuntimeProxyBase<CoreClrAssemblyData, CoreClrTypeData, CoreClrMethodData, CoreClrObjectData> {
 public:
  CoreClrRuntimeProxy(CoreClrHost& coreClr, Halyard::Core::Logger logger,
                      std::optional<std::string> tempDirectory = std::nullopt);

 protected:
  void InitImpl(bool flag) override;
  void LoadAssemblyImpl(std::optional<CoreClrAssemblyData>& data, const std::string& assemblyName) override;
  void LoadAssemblyFromFileImpl(std::optional<CoreClrAssemblyData>& data, const std::string& assemblyName,
                                const std::string& path) override;
  CoreClrMethodData GetMethodDataImpl(const std::string& methodName, const CoreClrTypeData& type) override;
  void InvokeStaticMethodImpl(const CoreClrMethodData& data, const void* arg, void* result,
                              StaticInvoker invoker) override;

 private:
  CoreClrHost& coreClr_;
};

class IDefaultRuntimeProxyFactory {
 public:
  virtual ~IDefaultRuntimeProxyFactory() = default;
  virtual std::shared_ptr<IRuntimeProxyConfig> CreateProxy() = 0;
};

class CoreClrRuntimeProxyFactory : public IDefaultRuntimeProxyFactory {
 public:
  CoreClrRuntimeProxyFactory(CoreClrHost& coreClr, Halyard::Core::Logger logger);

  // A CoreClrRuntimeProxy (also the IRuntimeProxy), loaded and initialised.
  std::shared_ptr<IRuntimeProxyConfig> CreateProxy() override { return CreateCoreClrProxy(); }
  std::shared_ptr<CoreClrRuntimeProxy> CreateCoreClrProxy(std::optional<std::string> tempDirectory = std::nullopt);

 private:
  CoreClrHost& coreClr_;
  Halyard::Core::Logger logger_;
};

}  // namespace Halyard::Relay::Server::Mods::Runtime
