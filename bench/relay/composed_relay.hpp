// The whole server composition in the load program's process: the relay with the game module's
// systems (the cell hand-off among them), the world's persistence and its autosave on a temporary
// save root that is removed afterwards. The load program's own component and its networked
// registration join the composition's schema and world, so that its players' deltas read as they do
// against the bare relay world.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/relay/relay_services.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay {

class RelayServer;
class ConnectionTicketStore;
class NetworkedComponentRegistry;
class AllComponentRegistry;
template <class TRegistry>
class IComponentRegistration;

class ComposedRelay {
 public:
  struct Settings {
    double autosaveSeconds = 60;  // 0: no autosave
    std::int64_t relayBytes = 0;  // 0: the server's default share
    std::int32_t relayMessages = 0;
    // Overrides of the "Server" section's limits, key and value.
    std::vector<std::pair<std::string, std::string>> serverSettings;
    std::shared_ptr<Core::ILogSink> sink;  // every line of the server's log, its level included
    IComponentRegistration<AllComponentRegistry>* components = nullptr;  // joins the schema
    INetworkedComponentRegistration* networked = nullptr;                // joins the world
  };
  // What the autosave took: each finished save's length (its first step to its last) and steps,
  // and the longest time the autosave system took in one step (wall and the loop thread's CPU).
  struct AutosaveFigures {
    std::vector<double> saveMs;
    std::vector<std::int64_t> saveSteps;
    double longestStepMs = 0;
    double longestStepCpuMs = 0;
    std::int64_t stepsOver5Ms = 0;  // past the 4 ms budget and a slice more
  };

  // Builds, wires and starts the host; throws when the world is not provided in time.
  explicit ComposedRelay(const Settings& settings);
  ~ComposedRelay();
  ComposedRelay(const ComposedRelay&) = delete;
  ComposedRelay& operator=(const ComposedRelay&) = delete;

  RelayServer& Server() const;
  RelayWorld& World() const;
  ConnectionTicketStore& Tickets() const;
  Api::ECS::Worlds::ArchetypeId DroppedItem() const;
  // Figures since the last call (or the start), then starts afresh.
  AutosaveFigures TakeAutosaveFigures();
  // Stops the host as SIGTERM does (its shutdown save included); the length of the stop in ms.
  double Stop();

  struct Parts;  // what the composition holds, and the autosave probes' state

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace Halyard::Relay
