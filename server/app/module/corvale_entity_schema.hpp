// The process's entity-store schema: replication's core types and scope components, the change
// companions of networked components, then every game component and the game's tags, and last the
// mods' own components. The schema is process-wide and fixed once created, so it is built before
// the first store.
#pragma once

#include <memory>

namespace Halyard::Relay {

class AllComponentRegistry;
template <class TRegistry>
class IComponentRegistration;

// Builds the schema when the process has none and returns the all-component registry it was built
// from. `mods` (the early component pass of the mod host) registers last. A second call keeps the
// existing schema and returns the registry of the call that built it.
std::shared_ptr<AllComponentRegistry> InitializeCorvaleEntitySchema(IComponentRegistration<AllComponentRegistry>* mods = nullptr);

}  // namespace Halyard::Relay
