// The program's own composition in this process with a chosen plug-in host: the native stand-in
// (any build) or the real runtime with a C# host (main build). The web host is off and master-server
// reporting goes to a closed loopback port.
#pragma once

#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "native/native_string.hpp"
#include "server/app/server_composition.hpp"
#include "server/core/guid.hpp"
#include "server/core/host/configuration.hpp"
#include "server/core/host/host.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/mods/host/mod_host_initializer.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/store/ecs/schema.hpp"
#include "server/store/world/store.hpp"
#include "tests/relay/log_check.hpp"
#include "tests/support/server_process.hpp"

namespace Halyard::Relay::Server::Mods::Testing {

// A managed string value as the mod host's slots take it.
inline Quenby::Native::Container::NativeString256 text(const std::string& value) {
  return Quenby::Native::Container::NativeString256(value, false);
}

class ModServer {
 public:
  ~ModServer() { stop(); }

  // Composes and wires the server; false (with the error kept) when wiring failed.
  bool compose(ServerCompositionOptions options) {
    Ecs::EntitySchemaHolder::ResetForTesting();
    logDir = std::filesystem::temp_directory_path() / ("hly-mods-" + Core::Guid::newGuid().toString());
    port = TestSupport::freePort();
    Core::Hosting::ConfigurationBuilder config;
    config.addInMemory({{"Server:Port", std::to_string(port)},
                        {"Web:Enabled", "false"},
                        {"MasterServerUrl", "http://127.0.0.1:9/"},
                        {"Save:RootPath", (logDir / "saves").string()}});
    logCheck.expect("Lost connection to the master server");
    options.logging.baseDirectory = logDir;
    options.logging.console = nullptr;
    options.logging.extra = sink;
    // The mod host reports what its plug-in host gave back at Debug.
    options.logging.minimumLevel = Core::LogLevel::Debug;
    options.bindIPv4 = "127.0.0.1";
    options.bindIPv6 = "::1";
    Core::Hosting::ServiceCollection services;
    logging = ConfigureServerServices(services, config.build(), options);
    provider = std::make_shared<Core::Hosting::ServiceProvider>(std::move(services));
    host = std::make_unique<Core::Hosting::Host>(provider, logging.Root.forContext("Halyard.Hosting"));
    try {
      WireServer(*provider);
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    return true;
  }

  // A start that is to fail: the host reports the failed service, and the shutdown save finds no world.
  void expectStartFailure() {
    logCheck.expect("failed to start");
    logCheck.expect("the world was not provided in this run");
  }

  // World-shaped entities put into area or cell scopes: the shutdown save of the global layer
  // drops their references to those scopes and says so.
  void expectCrossLayerSave() {
    logCheck.expect("diagnostic \"DroppedCrossLayerReference\"");
    logCheck.expect("diagnostic(s).");
  }

  // Starts the hosted services; false (with the error kept) when the start failed.
  bool start() {
    try {
      host->start();
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    started = true;
    world = provider->getRequired<RelayWorld>();
    initializer = provider->getRequired<Host::ModHostInitializer>();
    // The relay starts its loop in the background. As in the program, mods reach the world once
    // the loop has bound the store and its scheduler and provided the world scope: loop-only slots
    // are refused off the loop from then on.
    const auto until = std::chrono::steady_clock::now() + TestSupport::kProcessEventCeiling;
    auto& scheduler = world->UpdateLoop().Scheduler();
    while (!scheduler.HasOwnerThread() || !worldProvided()) {
      if (std::chrono::steady_clock::now() > until) {
        error = "the relay loop did not bind the store and provide the world";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  bool worldProvided() {
    using Relay::Common::Corvale::ECS::Components::WorldStateComponent;
    return world->UpdateLoop().Scheduler().RunSynchronously(10000, [this](Ecs::CommandBuffer*) {
      bool any = false;
      world->Store().Query<WorldStateComponent>().ForEachEntity([&](WorldStateComponent&, const Ecs::Entity&) { any = true; });
      return any;
    });
  }

  void stop() {
    if (host && started) host->stop();
    started = false;
    initializer.reset();
    world.reset();
    host.reset();
    provider.reset();
    logging.FlushAndClose();
    if (!logDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(logDir, ec);
      logDir.clear();
    }
  }

  template <class F>
  auto onLoop(F f) {
    return world->UpdateLoop().Scheduler().RunSynchronously(10000, [f](Ecs::CommandBuffer*) { return f(); });
  }

  std::vector<std::string> lines(Core::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) {
      if (e.level == level) out.push_back(e.renderMessage(Core::LogRenderStyle::Display));
    }
    return out;
  }
  bool logged(const std::string& fragment) const {
    for (const auto& e : sink->events()) {
      if (e.renderMessage(Core::LogRenderStyle::Display).find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<Core::TestLogSink> sink = std::make_shared<Core::TestLogSink>();
  Relay::Testing::UnexpectedLogCheck logCheck;
  std::filesystem::path logDir;
  int port = 0;
  ServerLogging logging;
  std::shared_ptr<Core::Hosting::ServiceProvider> provider;
  std::unique_ptr<Core::Hosting::Host> host;
  std::shared_ptr<RelayWorld> world;
  std::shared_ptr<Host::ModHostInitializer> initializer;
  std::string error;
  bool started = false;
};

}  // namespace Halyard::Relay::Server::Mods::Testing
