/*
 * Collects component names per shape name and later turns them into changes to the world's
 * archetypes. Names are stored unresolved, so Add needs neither the shape nor the component to be
 * known yet; Apply looks both up, logs and skips what it cannot find, and closes the list to
 * further additions.
 */
#include "server/mods/host/mod_archetype_extensions.hpp"

#include <algorithm>

#include "native/errors.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "server/store/world/archetype_builder.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay::Server::Mods::Host {

void ModArchetypeExtensions::Add(const std::string& shape, const std::string& component) {
  if (applied_) {
    throw InvalidOperationException("The archetypes were already given what mods added, so " + component + " for " +
                                    shape + " would miss every entity. Register before the mod host finishes loading.");
  }
  auto it = std::find_if(additions_.begin(), additions_.end(), [&](const auto& e) { return e.first == shape; });
  if (it == additions_.end()) {
    additions_.emplace_back(shape, std::vector<std::string>{});
    // emplace_back may reallocate, so the iterator is taken afresh from the end.
    it = additions_.end() - 1;
  }
  if (std::find(it->second.begin(), it->second.end(), component) == it->second.end()) it->second.push_back(component);
}

void ModArchetypeExtensions::Apply(Api::ECS::Worlds::Store& world, const UnifiedComponentRegistry& registry,
                                   const ShapeResolver& resolver) {
  // Set before the work, so Add is refused even if something below throws.
  applied_ = true;
  for (const auto& [shape, components] : additions_) {
    ArchetypeId archetype{};
    if (!resolver.TryResolve(shape, archetype)) {
      logger_.debug("{Shape} is not an archetype this game registers, so its {Count} added component(s) are carried by "
                    "the shape itself",
                    shape, static_cast<std::int32_t>(components.size()));
      continue;
    }
    std::vector<std::int32_t> ids;
    for (const auto& component : components) {
      const std::int32_t id = registry.FindId(component);
      if (id >= 0) {
        ids.push_back(id);
      } else {
        logger_.error("{Component} was added to {Shape}, but no mod registered it, so entities of that archetype will "
                      "not carry it",
                      component, shape);
      }
    }
    // Ids are added in ascending order whatever order the mods named them in: 9 then 4 becomes 4
    // then 9.
    std::sort(ids.begin(), ids.end());
    // The lambda holds ids by reference, and ids lives for this iteration only.
    world.ModifyArchetype(archetype, [&registry, &ids](Api::ECS::Worlds::ArchetypeBuilder& builder) {
      for (const std::int32_t id : ids) {
        const auto& entry = registry.Require(id);
        builder.Add(entry.structIndex, entry.size);
      }
    });
  }
}

}  // namespace Halyard::Relay::Server::Mods::Host
