// The default networked registration (the scope components, ids 0 to 3), the four core scope
// archetypes, and the replication types every entity-store schema of the server holds.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/replication/sync/registries.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay {

class DefaultNetworkedComponentRegistration final : public INetworkedComponentRegistration {
 public:
  void Register(NetworkedComponentRegistry& registry) override;
};

// Keys the shape names only: the ids are the store's, given in registration order (Area, Player,
// Cell, World in the relay world, as clients number them).
enum class WellKnownArchetype : std::int32_t { World = 0, Area = 1, Player = 2, Cell = 3 };

struct ArchetypeShapes {
  // The name by which mods name a core archetype; ArgumentOutOfRangeException("archetype") else.
  static std::string_view Of(WellKnownArchetype archetype);
};

using Api::ECS::Worlds::IArchetypeRegistration;
using Api::ECS::Worlds::IArchetypeRegistry;

// One per core archetype: its fixed components and ScopeEntityTag, then every component of its
// registry. Keeps the id the store handed out.
template <class TRegistry>
class CoreArchetypeRegistration final : public IArchetypeRegistration {
 public:
  CoreArchetypeRegistration(TRegistry& registry, WellKnownArchetype kind) : registry_(&registry), kind_(kind) {}
  void Register(IArchetypeRegistry& store) override;
  ArchetypeId Id() const noexcept { return id_; }

 private:
  TRegistry* registry_;
  WellKnownArchetype kind_;
  ArchetypeId id_;
};

using DefaultWorldArchetypeRegistration = CoreArchetypeRegistration<WorldComponentRegistry>;
using DefaultAreaArchetypeRegistration = CoreArchetypeRegistration<AreaComponentRegistry>;
using DefaultPlayerArchetypeRegistration = CoreArchetypeRegistration<PlayerComponentRegistry>;
using DefaultCellArchetypeRegistration = CoreArchetypeRegistration<CellComponentRegistry>;

struct ReplicationSchema {
  // The value-indexed types and the six tags of replication, before any other type; with them the
  // persistent id, which the world store adds to every archetype that holds a savable component.
  static void RegisterCoreTypes(Ecs::TypeRegistrar& registrar);
  // Every component of the registry (its change companions included) into the schema.
  static void RegisterComponents(Ecs::TypeRegistrar& registrar, ComponentRegistryBase& registry);
};

}  // namespace Halyard::Relay
