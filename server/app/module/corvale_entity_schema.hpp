// The process's entity-store schema: replication's core types and scope components, the change
// companions of networked components, then every game component and the game's tags. The schema is
// process-wide and fixed once created, so it is built before the first store.
#pragma once

namespace Halyard::Relay {

// Builds the schema when the process has none; a second call keeps the existing one.
void InitializeCorvaleEntitySchema();

}  // namespace Halyard::Relay
