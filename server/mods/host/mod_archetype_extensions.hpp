// Mod components that the early component pass adds to archetypes known only by their shape name,
// recorded until the main pass starts and then applied once; and the shape resolver that maps the
// core and game shape names to archetype ids.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/store/world/world_ids.hpp"

namespace Halyard::Api::ECS::Worlds {
class Store;
}

namespace Halyard::Relay {
class UnifiedComponentRegistry;
}

namespace Halyard::Relay::Server::Mods::Host {

using ArchetypeId = Halyard::Api::Idents::ArchetypeId;

// Shape name to archetype id; a later entry of one name replaces the earlier.
class ShapeResolver {
 public:
  void Set(const std::string& shape, ArchetypeId id) { map_[shape] = id; }
  bool TryResolve(const std::string& shape, ArchetypeId& id) const {
    const auto it = map_.find(shape);
    if (it == map_.end()) return false;
    id = it->second;
    return true;
  }

 private:
  std::unordered_map<std::string, ArchetypeId> map_;
};

class ModArchetypeExtensions {
 public:
  explicit ModArchetypeExtensions(Core::Logger logger) : logger_(std::move(logger)) {}

  // Records `component` for the archetype of `shape` (a repeat is kept once); refused after Apply.
  void Add(const std::string& shape, const std::string& component);
  // Gives the archetypes what was recorded; later additions are refused for good.
  void Apply(Api::ECS::Worlds::Store& world, const UnifiedComponentRegistry& registry, const ShapeResolver& resolver);
  bool Applied() const noexcept { return applied_; }

 private:
  Core::Logger logger_;
  std::vector<std::pair<std::string, std::vector<std::string>>> additions_;  // in first-named order
  bool applied_ = false;
};

}  // namespace Halyard::Relay::Server::Mods::Host
