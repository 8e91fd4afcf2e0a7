// The main pass: ModHostInitializer builds the 43-slot host function table, calls the plug-in
// host's InitializeManaged once with it and wires the returned ModPointers into the server: the
// tick into ServerModSystemsTickSystem, the two entity hooks into the world store, the seeders into
// ScopeSeederRegistry through ModSeederHandle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/core/host/hosted_service.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/pinned_delegate_store.hpp"
#include "server/game/module/mod_interface.hpp"
#include "server/mods/host/mod_archetype_extensions.hpp"
#include "server/mods/host/mod_host_functions.hpp"
#include "server/mods/runtime/runtime_proxy.hpp"

namespace Halyard::Relay {
class ServerModSystemsTickSystem;
}

namespace Halyard::Relay::Server::Mods::Host {

class ModHostComponentLoader;

struct ModHostInitializerDeps {
  Runtime::IRuntimeProxy* proxy = nullptr;
  UnifiedComponentRegistry* registry = nullptr;
  ModHostComponentLoader* loader = nullptr;
  ModArchetypeExtensions* extensions = nullptr;
  // The game's shape bindings, in registration order, after the four core shapes.
  std::vector<std::pair<std::string, ArchetypeId>> shapeBindings;
  RelayWorld* world = nullptr;
  RelayServer* relay = nullptr;
  PeerManager* peers = nullptr;
  ServerModSystemsTickSystem* tick = nullptr;
  PlayerApiBindings* players = nullptr;
  ServerEventForwarder* forwarder = nullptr;  // optional
  std::string baseDirectory;
  Core::Logger logger;
};

class ModHostInitializer final : public Core::Hosting::IHostedService {
 public:
  explicit ModHostInitializer(ModHostInitializerDeps deps);
  ~ModHostInitializer() override;

  void start(std::stop_token) override { InitializeModHost(); }
  void stop(std::stop_token) override {}
  std::string name() const override { return "ModHostInitializer"; }

  void InitializeModHost();
  void Dispose() noexcept;

  // What the host got and gave back (diagnostics and tests).
  const Sdk::HostInitParams& Params() const noexcept { return params_; }
  const Sdk::ModPointers& Pointers() const noexcept { return pointers_; }
  ModHostFunctions* Functions() noexcept { return functions_.get(); }
  const ShapeResolver& Shapes() const noexcept { return shapes_; }
  std::int32_t AssemblyHandle() const noexcept { return assembly_; }

 private:
  void BuildShapes();
  void FillParams();
  void RegisterModSeeders();

  ModHostInitializerDeps deps_;
  Api::Interop::PinnedDelegateStore pinned_;
  ShapeResolver shapes_;
  std::unique_ptr<ModHostFunctions> functions_;
  Sdk::HostInitParams params_{};
  Sdk::ModPointers pointers_{};
  std::int32_t assembly_ = 0;
  bool initialized_ = false;
};

}  // namespace Halyard::Relay::Server::Mods::Host
