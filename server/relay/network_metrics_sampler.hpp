// The metrics' clock and wiring: the sampler takes one sample a second on its own thread, the
// resolver labels networked component ids, and AddNetworkMetrics registers them with the one
// collector of the service container.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/host/hosted_service.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/time_provider.hpp"
#include "server/relay/network_metrics_collector.hpp"

namespace Halyard::Core::Hosting {
class ServiceCollection;
}

namespace Halyard::Relay {

class IRelayServer;
class NetworkedComponentRegistry;

// Labels from the networked component registry: a compiled type by its own name, a mod component by
// the last part of its registered full name. The registry is complete only once the entity world
// exists, which is after the collector: the labels are collected at the first look-up.
class ServerComponentNameResolver final : public IComponentNameResolver {
 public:
  using RegistrySource = std::function<const NetworkedComponentRegistry*()>;

  // `modComponentNames`: the full names under which mod components were registered.
  explicit ServerComponentNameResolver(RegistrySource registry, std::vector<std::string> modComponentNames = {});
  // Labels collected now; a mod name the registry does not know raises KeyNotFoundException.
  ServerComponentNameResolver(const NetworkedComponentRegistry& registry, std::vector<std::string> modComponentNames = {});

  std::string Resolve(std::uint8_t componentId) const override;

  static std::string_view ShortNameOf(std::string_view fullName);

 private:
  void collect(const NetworkedComponentRegistry& registry) const;

  RegistrySource source_;
  std::vector<std::string> modNames_;
  mutable std::once_flag collected_;
  mutable std::map<std::uint8_t, std::string> labels_;
};

class NetworkMetricsSampler final : public Core::Hosting::BackgroundService {
 public:
  static constexpr std::chrono::milliseconds kInterval{1000};
  using CounterSource = std::function<RelayWireCounters()>;

  NetworkMetricsSampler(IRelayServer& relay, std::shared_ptr<NetworkMetricsCollector> collector,
                        std::shared_ptr<const Core::ITimeProvider> time, Core::Logger logger);
  // Tests read the counters from elsewhere and may shorten the interval.
  NetworkMetricsSampler(CounterSource counters, std::shared_ptr<NetworkMetricsCollector> collector,
                        std::shared_ptr<const Core::ITimeProvider> time, Core::Logger logger,
                        std::chrono::nanoseconds interval = kInterval);

  std::string name() const override { return "NetworkMetricsSampler"; }

 protected:
  void execute(std::stop_token stopping) override;

 private:
  CounterSource counters_;
  std::shared_ptr<NetworkMetricsCollector> collector_;
  std::shared_ptr<const Core::ITimeProvider> time_;
  Core::Logger logger_;
  std::chrono::nanoseconds interval_;
};

// The transport's counters in the collector's form.
RelayWireCounters ReadRelayWireCounters(const IRelayServer& relay);

namespace NetworkMetricsRegistration {

// Registers IComponentNameResolver, the time provider, the collector (history 300, channels of 64)
// and, with `withSampler`, the sampler as a hosted service (once, however often this is called).
// The resolver reads the registry through `registry`, called at the first sample.
Core::Hosting::ServiceCollection& AddNetworkMetrics(Core::Hosting::ServiceCollection& services, bool withSampler,
                                                    ServerComponentNameResolver::RegistrySource registry = {});

}  // namespace NetworkMetricsRegistration

}  // namespace Halyard::Relay
