/*
 * Drives the traffic meter and names the component ids in its samples. A background loop waits for
 * a timer tick, reads the transport's running totals through a callable and passes them to the
 * shared collector, which closes the window. Labels come from one walk of the component registry,
 * made either in the resolver's constructor or at the first look-up, and are only read afterwards.
 * The registration function joins these parts through container factories, so the entity world is
 * asked for when an id is first resolved, not when the collector is built.
 */
#include "server/relay/network_metrics_sampler.hpp"

#include <fmt/format.h>

#include "native/errors.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/core/periodic_timer.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/relay_services.hpp"
#include "server/replication/sync/registries.hpp"

namespace Halyard::Relay {

ServerComponentNameResolver::ServerComponentNameResolver(RegistrySource registry,
                                                         std::vector<std::string> modComponentNames)
    : source_(std::move(registry)), modNames_(std::move(modComponentNames)) {}

ServerComponentNameResolver::ServerComponentNameResolver(const NetworkedComponentRegistry& registry,
                                                         std::vector<std::string> modComponentNames)
    : modNames_(std::move(modComponentNames)) {
  // Uses up the once flag here. With source_ left empty, Resolve goes straight to the labels.
  std::call_once(collected_, [&] { collect(registry); });
}

void ServerComponentNameResolver::collect(const NetworkedComponentRegistry& registry) const {
  // Ids must be unique across compiled types and mod names: a second label for an id throws
  // instead of replacing the first.
  const auto add = [&](std::uint8_t id, std::string label) {
    if (!labels_.emplace(id, std::move(label)).second)
      throw ArgumentException(fmt::format("An item with the same key has already been added. Key: {}", id));
  };
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int id = 0; id < 256; ++id) {
    if (const TypeOps* type = registry.TypeById(NetworkedComponentId(static_cast<std::uint8_t>(id))))
      add(static_cast<std::uint8_t>(id), std::string(ShortNameOf(type->name)));
  }
  for (const auto& name : modNames_) add(registry.lookup(name).Id.Value, std::string(ShortNameOf(name)));
}

std::string ServerComponentNameResolver::Resolve(std::uint8_t componentId) const {
  if (source_) {
    // Concurrent first look-ups wait here until one has filled the map, so the find below needs no
    // lock. A null registry also completes the flag, so the registry must exist by the first
    // look-up.
    std::call_once(collected_, [&] {
      if (const auto* registry = source_()) collect(*registry);
    });
  }
  const auto it = labels_.find(componentId);
  return it != labels_.end() ? it->second : fmt::format("Unregistered({})", componentId);
}

// "Game.Mods.Health" gives "Health"; "Health" and "Health." come back whole, so a non-empty name
// never yields an empty label. The result is a view into the argument, which is why collect copies
// it into a string.
std::string_view ServerComponentNameResolver::ShortNameOf(std::string_view fullName) {
  const auto dot = fullName.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == fullName.size()) return fullName;
  return fullName.substr(dot + 1);
}

RelayWireCounters ReadRelayWireCounters(const IRelayServer& relay) {
  // One read supplies all six values. The braces fill RelayWireCounters by position, so their
  // order must follow its fields.
  const WireCounters w = relay.ReadWireCounters();
  return {static_cast<std::int64_t>(w.BytesReceived), static_cast<std::int64_t>(w.BytesSent),
          static_cast<std::int64_t>(w.PacketsReceived), static_cast<std::int64_t>(w.PacketsSent),
          static_cast<std::int64_t>(w.PacketLoss), w.ConnectedPeers};
}

// The callable holds the relay by reference and does not own it: the relay must outlive the
// sampler.
NetworkMetricsSampler::NetworkMetricsSampler(IRelayServer& relay, std::shared_ptr<NetworkMetricsCollector> collector,
                                             std::shared_ptr<const Core::ITimeProvider> time, Core::Logger logger)
    : NetworkMetricsSampler([&relay] { return ReadRelayWireCounters(relay); }, std::move(collector), std::move(time),
                            std::move(logger)) {}

NetworkMetricsSampler::NetworkMetricsSampler(CounterSource counters, std::shared_ptr<NetworkMetricsCollector> collector,
                                             std::shared_ptr<const Core::ITimeProvider> time, Core::Logger logger,
                                             std::chrono::nanoseconds interval)
    : counters_(std::move(counters)),
      collector_(std::move(collector)),
      time_(std::move(time)),
      logger_(std::move(logger)),
      interval_(interval) {}

void NetworkMetricsSampler::execute(std::stop_token stopping) {
  logger_.information("Network metrics sampler starting at {IntervalMs} ms intervals",
                      std::chrono::duration<double, std::milli>(interval_).count());
  Core::PeriodicTimer timer(interval_);
  try {
    // The wait comes first, so the first sample is taken one interval after the start. Stopping
    // ends the loop by a false return or by the cancellation caught below, and both reach Dispose.
    while (timer.WaitForNextTick(stopping)) {
      // A failed sample must not end the sampler: the host would stop the whole server for it.
      try {
        // The counters are read before Sample is entered: if that read throws, the window stays
        // open and the next successful sample covers it too.
        collector_->Sample(counters_());
      } catch (const std::exception& ex) {
        logger_.error(ex, "Network metrics sample failed");
      }
    }
  } catch (const OperationCanceledException&) {
    logger_.debug("Network metrics sampler stopping");
  }
  timer.Dispose();
}

namespace NetworkMetricsRegistration {

namespace {
// An empty marker type whose registration records that the sampler has been added.
struct SamplerRegistered {};
}  // namespace

Core::Hosting::ServiceCollection& AddNetworkMetrics(Core::Hosting::ServiceCollection& services, bool withSampler,
                                                    ServerComponentNameResolver::RegistrySource registry) {
  using Core::Hosting::ServiceProvider;
  services.addSingleton<IComponentNameResolver>([registry](ServiceProvider& sp) {
    if (registry) return std::make_shared<ServerComponentNameResolver>(registry);
    // The relay's entity world holds the registry; the provider outlives every sample.
    return std::make_shared<ServerComponentNameResolver>([&sp]() -> const NetworkedComponentRegistry* {
      const auto world = sp.get<RelayWorld>();
      return world ? &world->NetworkedComponents() : nullptr;
    });
  });
  services.addSingleton<Core::ITimeProvider>(
      [](ServiceProvider&) { return std::make_shared<Core::SystemTimeProvider>(); });
  services.addSingleton<NetworkMetricsCollector>([](ServiceProvider& sp) {
    // The logger is optional and falls back to the global one, while the resolver and time
    // provider are required.
    const auto logger = sp.get<Core::Logger>();
    return std::make_shared<NetworkMetricsCollector>(
        sp.getRequired<IComponentNameResolver>(), sp.getRequired<Core::ITimeProvider>(),
        logger ? logger->forContext("Halyard.Relay.Server.Metrics.NetworkMetricsCollector") : Core::Logger::global(),
        NetworkMetricsCollector::kDefaultHistoryCapacity, NetworkMetricsCollector::kDefaultSubscriberChannelCapacity);
  });
  // A second sampler would close windows on the same collector, which allows one caller at a time.
  // A call without the sampler leaves the marker unset, so a later call can still add it.
  if (withSampler && !services.isRegistered<SamplerRegistered>()) {
    services.addSingleton<SamplerRegistered>([](ServiceProvider&) { return std::make_shared<SamplerRegistered>(); });
    services.addSingleton<NetworkMetricsSampler>([](ServiceProvider& sp) {
      const auto logger = sp.get<Core::Logger>();
      return std::make_shared<NetworkMetricsSampler>(
          *sp.getRequired<IRelayServer>(), sp.getRequired<NetworkMetricsCollector>(),
          sp.getRequired<Core::ITimeProvider>(),
          logger ? logger->forContext("Halyard.Relay.Server.Metrics.NetworkMetricsSampler") : Core::Logger::global());
    });
    services.addHostedSingleton<NetworkMetricsSampler>();
  }
  return services;
}

}  // namespace NetworkMetricsRegistration

}  // namespace Halyard::Relay
