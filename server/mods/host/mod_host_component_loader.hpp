// The early component pass: the plug-in host is loaded before the entity schema exists and its
// InitializeAotManaged declares the mods' components through three callbacks; the declarations are
// collected by ModComponentsRegistration and registered into the all-component registry, which the
// schema is then built from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/core/pinned_delegate_store.hpp"
#include "server/game/module/mod_interface.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/mods/runtime/runtime_proxy.hpp"

namespace Halyard::Relay::Server::Mods::Host {

namespace SdkInterop = Halyard::Relay::Server::Sdk::Interop;
class ModArchetypeExtensions;
using Runtime::IRuntimeProxy;
using Runtime::ParamDesc;

constexpr const char* kPluginHostFile = "Halyard.Relay.Server.PluginHost.dll";
constexpr const char* kPluginHostNamespace = "Halyard.Relay.Server.PluginHost";
constexpr const char* kSdkInteropNamespace = "Halyard.Relay.Server.Sdk.Interop";
constexpr const char* kSdkAssemblyFullName = "Halyard.Relay.Server.Sdk, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null";

// The plug-in host's path in `baseDirectory` ("/" added unless it ends with one; just the file name
// when it is empty).
std::string PluginHostPath(const std::string& baseDirectory);
// Registers and loads the plug-in host assembly; returns its handle.
std::int32_t LoadModHost(IRuntimeProxy& proxy, const std::string& baseDirectory);
// The descriptor of a record of the server SDK passed by value.
ParamDesc ParamDescForStruct(const std::string& recordName);

// The largest value a mod component may declare: a column holds one per entity row, and a bigger
// stride is a corrupt descriptor rather than a real component.
constexpr std::int32_t kMaxModComponentStride = 64 * 1024;

// What is wrong with one declaration (no allocation function, a stride out of range), or nothing.
std::optional<std::string> CheckModComponentDeclaration(const Ecs::ModComponentInfo& info);
// The mod a declaration belongs to: the namespace of its full type name, where the mod's types live.
std::string DeclaringMod(const std::string& typeFullName);

// Failures inside callbacks the plug-in host makes: while a pass runs they are kept and fail the
// start once the pass returns; afterwards they are logged. Nothing unwinds into the host.
class ModPassFailures {
 public:
  explicit ModPassFailures(Core::Logger logger) : logger_(std::move(logger)) {}
  void Begin();
  // The first failure of the pass, if any; the pass is over.
  std::optional<std::string> End();
  void Report(const std::string& what);
  bool Active() const;

 private:
  mutable std::mutex mutex_;
  Core::Logger logger_;
  bool active_ = false;
  std::optional<std::string> first_;
};

class ModHostComponentLoader {
 public:
  using RegisterHandler = std::function<void(const std::string& name, const Ecs::ModComponentInfo& info)>;
  using CompleteHandler = std::function<void()>;

  ModHostComponentLoader(IRuntimeProxy& proxy, ModArchetypeExtensions& extensions, Core::Logger logger,
                         std::string baseDirectory);
  ~ModHostComponentLoader();
  ModHostComponentLoader(const ModHostComponentLoader&) = delete;
  ModHostComponentLoader& operator=(const ModHostComponentLoader&) = delete;

  std::int64_t add_OnRegisterComponent(RegisterHandler handler);
  void remove_OnRegisterComponent(std::int64_t token);
  std::int64_t add_OnComplete(CompleteHandler handler);
  void remove_OnComplete(std::int64_t token);

  // Set once the unified registry exists; until then name lookups answer -1.
  void SetComponentNameResolver(std::function<std::int32_t(const std::string&)> resolver);

  // Runs InitializeAotManaged; a callback that failed meanwhile fails the pass here.
  void LoadModComponents();
  // What the plug-in host got in its last early pass (for diagnostics and tests).
  const SdkInterop::AotInitParams& LastParams() const noexcept { return params_; }
  std::int32_t AssemblyHandle() const noexcept { return assembly_; }
  ModPassFailures& Failures() noexcept { return failures_; }
  const Core::Logger& Logger() const noexcept { return logger_; }
  void Dispose() noexcept;

 private:
  using Native256 = Quenby::Native::Container::NativeString256;
  std::int32_t RegisterModComponent(Ecs::ModComponentInfo info, Native256 typeFullName) noexcept;
  std::int32_t GetComponentIdByName(Native256 typeName) noexcept;
  void AddArchetypeExtension(Native256 shape, Native256 component) noexcept;

  template <class H>
  struct Handlers {
    std::mutex mutex;
    std::shared_ptr<const std::vector<std::pair<std::int64_t, H>>> list =
        std::make_shared<const std::vector<std::pair<std::int64_t, H>>>();
    std::int64_t next = 1;
    std::int64_t add(H handler);
    void remove(std::int64_t token);
    std::shared_ptr<const std::vector<std::pair<std::int64_t, H>>> snapshot();
  };

  Api::Interop::PinnedDelegateStore pinned_;
  IRuntimeProxy& proxy_;
  ModArchetypeExtensions& extensions_;
  Core::Logger logger_;
  ModPassFailures failures_;
  std::mutex resolverMutex_;
  std::shared_ptr<const std::function<std::int32_t(const std::string&)>> resolver_;
  Handlers<RegisterHandler> onRegister_;
  Handlers<CompleteHandler> onComplete_;
  SdkInterop::AotInitParams params_{};
  std::int32_t assembly_ = 0;
};

// IAllComponentRegistration of the mods: runs the early pass and registers what it collected.
class ModComponentsRegistration final : public IComponentRegistration<AllComponentRegistry> {
 public:
  explicit ModComponentsRegistration(ModHostComponentLoader& loader);
  ~ModComponentsRegistration() override { Dispose(); }
  void Register(AllComponentRegistry& registry) override;
  void Dispose() noexcept;
  const std::vector<std::pair<std::string, Ecs::ModComponentInfo>>& Collected() const noexcept { return collected_; }

 private:
  void CollectComponent(const std::string& name, const Ecs::ModComponentInfo& info);
  void MarkComplete() { completed_ = true; }

  ModHostComponentLoader& loader_;
  std::vector<std::pair<std::string, Ecs::ModComponentInfo>> collected_;
  bool completed_ = false;
  bool walking_ = false;
  bool disposed_ = false;
  std::int64_t registerToken_ = 0;
  std::int64_t completeToken_ = 0;
};

// Networked mod components get networked ids after the registrations before this one, in name order.
class ModNetworkedComponentRegistration final : public IComponentRegistration<NetworkedComponentRegistry> {
 public:
  // `components` gives the all-component registry the schema was built from (null: none, no mods).
  explicit ModNetworkedComponentRegistration(std::function<AllComponentRegistry*()> components)
      : components_(std::move(components)) {}
  void Register(NetworkedComponentRegistry& registry) override;

 private:
  std::function<AllComponentRegistry*()> components_;
};

}  // namespace Halyard::Relay::Server::Mods::Host
