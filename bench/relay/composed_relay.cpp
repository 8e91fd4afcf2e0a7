/*
 * Starts a complete server inside this process, on loopback with a temporary save root, and
 * measures what its autosave costs the update loop. The constructor configures and starts the
 * host, waits for the world, then puts a probe system on each side of the autosave system. In an
 * update the first probe notes the clocks and the autosave's state, and the second compares them
 * with what it finds afterwards and adds to figures that another thread can take under a mutex.
 * The destructor stops the host before it releases the services.
 */
#include "bench/relay/composed_relay.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "bench/support/loopback_port.hpp"
#include "server/app/module/corvale_entity_schema.hpp"
#include "server/app/module/server_corvale_archetype_registration.hpp"
#include "server/app/server_composition.hpp"
#include "server/core/host/host.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/persistence/save_synchronizer.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/store/ecs/systems/system_group.hpp"

namespace Halyard::Relay {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of the calling thread, so a difference means something only between two calls on the
// same thread, as in begin() and end().
std::int64_t cpuNowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
std::int64_t wallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

using Halyard::Bench::freeUdpPort;

// "hh:mm:ss.fffffff", the form the save options read.
std::string timeSpan(double seconds) {
  // Rounds to whole units of 100 ns. For 90.5 s the total is 905,000,000, which splits into 90
  // whole seconds and a fraction of 5,000,000 and prints as 00:01:30.5000000.
  const auto total = static_cast<long long>(seconds * 1e7 + 0.5);
  const long long whole = total / 10'000'000, fraction = total % 10'000'000;
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%07lld", whole / 3600, whole / 60 % 60, whole % 60, fraction);
  return text;
}

}  // namespace

struct ComposedRelay::Parts {
  fs::path root;
  ServerLogging logging;
  std::shared_ptr<Core::Hosting::ServiceProvider> provider;
  std::unique_ptr<Core::Hosting::Host> host;
  std::shared_ptr<RelayWorld> world;
  std::shared_ptr<RelayServer> server;
  std::shared_ptr<ConnectionTicketStore> tickets;
  std::shared_ptr<Persistence::SaveSynchronizer> synchronizer;
  Api::ECS::Worlds::ArchetypeId droppedItem;
  bool stopped = false;

  // Written on the loop thread by the probes; read under the mutex.
  std::mutex mutex;
  AutosaveFigures figures;
  // From here to saveSteps the fields are touched only by begin() and end(), so they need no lock;
  // the mutex is for the figures.
  std::int64_t stepBeganNs = 0, stepBeganCpuNs = 0;
  bool inProgressBefore = false;
  // A save that starts and finishes within one step leaves the in-progress flag false on both
  // sides; a changed due time is what reveals it.
  std::int64_t dueBefore = 0;
  std::int64_t saveBeganNs = 0, saveSteps = 0;

  void begin() {
    stepBeganNs = wallNowNs();
    stepBeganCpuNs = cpuNowNs();
    inProgressBefore = synchronizer->AutosaveInProgress();
    dueBefore = synchronizer->Autosave()->NextDueNs();
  }
  // Classifies the step by the in-progress flag before and after it. A save seen as false to true,
  // true to true, true to false counts 1, then 2, and is recorded as 3 steps.
  void end() {
    // The clocks are read before the mutex is taken, so waiting for a reader is not counted as
    // step time.
    const std::int64_t now = wallNowNs();
    const double tookMs = static_cast<double>(now - stepBeganNs) / 1e6;
    const double cpuMs = static_cast<double>(cpuNowNs() - stepBeganCpuNs) / 1e6;
    const bool inProgress = synchronizer->AutosaveInProgress();
    std::lock_guard lock(mutex);
    figures.longestStepMs = std::max(figures.longestStepMs, tookMs);
    figures.longestStepCpuMs = std::max(figures.longestStepCpuMs, cpuMs);
    if (tookMs > 5.0) ++figures.stepsOver5Ms;
    if (!inProgressBefore && inProgress) {
      saveBeganNs = stepBeganNs;
      saveSteps = 1;
    } else if (inProgressBefore && inProgress) {
      ++saveSteps;
    } else if (inProgressBefore && !inProgress) {
      // Wall time from the start of the save's first step to the end of its last, including
      // whatever the loop did between them.
      figures.saveMs.push_back(static_cast<double>(now - saveBeganNs) / 1e6);
      figures.saveSteps.push_back(saveSteps + 1);
    } else if (synchronizer->Autosave()->NextDueNs() != dueBefore) {
      // Begun and done in this one step.
      figures.saveMs.push_back(tookMs);
      figures.saveSteps.push_back(1);
    }
  }
};

namespace {

// Holds a plain pointer to the Parts, which must therefore outlive every update of the group.
class ProbeSystem final : public Ecs::BaseSystem {
 public:
  ProbeSystem(ComposedRelay::Parts* parts, bool begin) : parts_(parts), begin_(begin) {}
  std::string Name() const override { return begin_ ? "AutosaveProbeBegin" : "AutosaveProbeEnd"; }
  void OnUpdateGroup() override { begin_ ? parts_->begin() : parts_->end(); }

 private:
  ComposedRelay::Parts* parts_;
  bool begin_;
};

}  // namespace

ComposedRelay::ComposedRelay(const Settings& settings) : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  // The schema is built once for the process: with the load program's component beside the game's.
  InitializeCorvaleEntitySchema(settings.components);
  p.root = fs::temp_directory_path() / ("hly-relay-load-" + Core::Guid::newGuid().toString());
  const int port = freeUdpPort();
  std::vector<std::pair<std::string, std::string>> values = {
      {"Server:Port", std::to_string(port)},
      {"Web:Enabled", "false"},
      {"ServerList:Enabled", "false"},
      {"MasterServerUrl", "http://127.0.0.1:9/"},
      {"Save:RootPath", (p.root / "saves").string()},
      {"Save:AutosaveInterval", timeSpan(settings.autosaveSeconds)}};
  if (settings.relayBytes > 0) values.emplace_back("Server:MaxRelayedBytesPerSecond", std::to_string(settings.relayBytes));
  if (settings.relayMessages > 0)
    values.emplace_back("Server:MaxRelayedMessagesPerSecond", std::to_string(settings.relayMessages));
  for (const auto& [key, value] : settings.serverSettings) values.emplace_back("Server:" + key, value);
  Core::Hosting::ConfigurationBuilder config;
  config.addInMemory(values);
  ServerCompositionOptions options;
  options.logging.baseDirectory = p.root;
  options.logging.console = nullptr;
  options.logging.extra = settings.sink;
  options.bindIPv4 = "127.0.0.1";
  options.bindIPv6 = "::1";
  // The callback captures this pointer by value and so does not refer to the settings; the
  // registration it points to must still exist when the callback runs.
  INetworkedComponentRegistration* networked = settings.networked;
  options.adjustWorld = [networked](RelayWorldOptions& world) {
    if (networked) world.NetworkedComponents.push_back(networked);
  };
  Core::Hosting::ServiceCollection services;
  p.logging = ConfigureServerServices(services, config.build(), options);
  p.provider = std::make_shared<Core::Hosting::ServiceProvider>(std::move(services));
  p.host = std::make_unique<Core::Hosting::Host>(p.provider, p.logging.Root.forContext("Halyard.Hosting"));
  WireServer(*p.provider);
  p.host->start();
  p.world = p.provider->getRequired<RelayWorld>();
  p.server = p.provider->getRequired<RelayServer>();
  p.tickets = p.provider->getRequired<ConnectionTicketStore>();
  p.synchronizer = p.provider->getRequired<Persistence::SaveSynchronizer>();
  p.droppedItem = p.provider->getRequired<ServerCorvaleArchetypeRegistration>()->DroppedItem;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!p.synchronizer->WorldReady() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!p.synchronizer->WorldReady()) throw std::runtime_error("the composed server's world was not provided");
  // The probes go around the autosave system, which the synchroniser added to the root group.
  Parts* parts = &p;
  // The group is changed through the loop's scheduler, not directly from this thread, because the
  // loop is what updates it.
  p.world->UpdateLoop().Scheduler().RunSynchronously(60'000, [parts](Ecs::CommandBuffer*) {
    auto& group = parts->world->Store().RootGroup();
    if (const auto autosave = parts->synchronizer->Autosave()) {
      // Taken out and added again so that the begin probe can stand before it; the bracket relies
      // on systems updating in the order they were added.
      group.Remove(autosave);
      group.Add(std::make_shared<ProbeSystem>(parts, true));
      group.Add(autosave);
      group.Add(std::make_shared<ProbeSystem>(parts, false));
    }
    return 0;
  });
}

ComposedRelay::~ComposedRelay() {
  Stop();
  Parts& p = *parts_;
  // Meaningful only after Stop(), which is what can produce overruns.
  const bool overran = !p.host->stopOverruns().empty();
  if (overran) {
    // What did not stop still runs and holds the world: leave it to the process's end.
    (void)parts_.release();
    return;
  }
  // The service references go before the host and provider, the log closes after them, and the
  // directory holding saves and logs is removed last.
  p.synchronizer.reset();
  p.tickets.reset();
  p.server.reset();
  p.world.reset();
  p.host.reset();
  p.provider.reset();
  p.logging.FlushAndClose();
  std::error_code ec;
  fs::remove_all(p.root, ec);
}

RelayServer& ComposedRelay::Server() const { return *parts_->server; }
RelayWorld& ComposedRelay::World() const { return *parts_->world; }
ConnectionTicketStore& ComposedRelay::Tickets() const { return *parts_->tickets; }
Api::ECS::Worlds::ArchetypeId ComposedRelay::DroppedItem() const { return parts_->droppedItem; }

// Hands over the figures gathered since the previous call and starts afresh. A save still running
// is not lost: its start and step count live outside the figures, so it appears whole in a later
// call.
ComposedRelay::AutosaveFigures ComposedRelay::TakeAutosaveFigures() {
  std::lock_guard lock(parts_->mutex);
  AutosaveFigures out = std::move(parts_->figures);
  parts_->figures = {};
  return out;
}

// Returns the milliseconds the stop took, or 0 when already stopped, so the destructor may call it
// after an explicit stop.
double ComposedRelay::Stop() {
  Parts& p = *parts_;
  if (p.stopped) return 0;
  p.stopped = true;
  const auto began = Clock::now();
  p.host->lifetime().stopApplication();
  p.host->stop();
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

}  // namespace Halyard::Relay
