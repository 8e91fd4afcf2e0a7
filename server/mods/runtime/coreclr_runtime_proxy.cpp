/*
 * Binds the generic proxy's loading hooks to CoreClrHost. The two assembly hooks only fill a
 * name-and-path record; the host is asked for code when a method's pointer is resolved, and that
 * pointer is later called through a typed invoker. The factory and its proxies hold the host by
 * reference, so it must outlive them. The factory points the proxy's reload search at the base
 * directory before it drives Load and then Init.
 */
#include "server/mods/runtime/coreclr_runtime_proxy.hpp"

#include <algorithm>
#include <filesystem>

#include "native/errors.hpp"

namespace Halyard::Relay::Server::Mods::Runtime {

namespace fs = std::filesystem;

CoreClrRuntimeProxy::CoreClrRuntimeProxy(CoreClrHost& coreClr, Halyard::Core::Logger logger,
                                         std::optional<std::string> tempDirectory)
    : RuntimeProxyBase(std::move(logger), std::move(tempDirectory)), coreClr_(coreClr) {}

void CoreClrRuntimeProxy::InitImpl(bool) {
  logger_.debug("CoreCLR runtime initialization started");
  coreClr_.InitializeRuntime();
  logger_.information("CoreCLR runtime initialized");
}

void CoreClrRuntimeProxy::LoadAssemblyImpl(std::optional<CoreClrAssemblyData>& data, const std::string& assemblyName) {
  const CoreClrTypeData probe{std::nullopt, std::nullopt, assemblyName, {}};
  // The simple name is what CoreClrFullName puts after ", ".
  const std::string full = probe.CoreClrFullName();
  const std::string simple = full.substr(full.find(", ") + 2);
  data = CoreClrAssemblyData{assemblyName, simple + ".dll"};
}

void CoreClrRuntimeProxy::LoadAssemblyFromFileImpl(std::optional<CoreClrAssemblyData>& data,
                                                   const std::string& assemblyName, const std::string& path) {
  std::error_code ec;
  const std::string full = fs::absolute(path, ec).lexically_normal().string();
  // A failed conversion, a missing file and a folder all end here, before `data` is set.
  if (ec || !fs::is_regular_file(full, ec)) throw FileNotFoundException("Assembly not found", full);
  data = CoreClrAssemblyData{assemblyName, full};
}

CoreClrMethodData CoreClrRuntimeProxy::GetMethodDataImpl(const std::string& methodName, const CoreClrTypeData& type) {
  return CoreClrMethodData{coreClr_.GetMethodPointer(methodName, type)};
}

void CoreClrRuntimeProxy::InvokeStaticMethodImpl(const CoreClrMethodData& data, const void* arg, void* result,
                                                 StaticInvoker invoker) {
  invoker(data.Pointer, arg, result);
}

CoreClrRuntimeProxyFactory::CoreClrRuntimeProxyFactory(CoreClrHost& coreClr, Halyard::Core::Logger logger)
    : coreClr_(coreClr), logger_(std::move(logger)) {}

std::shared_ptr<CoreClrRuntimeProxy> CoreClrRuntimeProxyFactory::CreateCoreClrProxy(std::optional<std::string> tempDirectory) {
  logger_.debug("Creating CoreClr runtime proxy");
  auto proxy = std::make_shared<CoreClrRuntimeProxy>(coreClr_, logger_, std::move(tempDirectory));
  std::string base = coreClr_.Paths().BaseDirectory;
  std::replace(base.begin(), base.end(), '\\', '/');
  proxy->ReloadHelper().BaseDirectory = base;
  std::string search = base;
  // "/srv/app/" is searched as "/srv/app", while BaseDirectory keeps its slash.
  if (search.ends_with('/')) search.pop_back();
  proxy->ReloadHelper().SearchDirectories.emplace_back(search, true);
  // Load must come first, because Init accepts only a proxy in the loaded state.
  proxy->Load();
  proxy->Init(false);
  return proxy;
}

}  // namespace Halyard::Relay::Server::Mods::Runtime
