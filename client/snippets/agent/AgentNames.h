// Words for what the agent sees: display names of game text keys, labels of places and objects,
// and the target a typed name means. Game thread, on a snapshot already read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/snippets/agent/WorldReaders.h"

namespace Keel::GameAgent {

// One per task: a key is looked up once and kept while the task lives.
class DisplayNameCache {
 public:
  // The game's text for a key (the key itself when the game has none).
  using Resolver = std::function<std::string(const std::string& key)>;
  explicit DisplayNameCache(Resolver resolve) : resolve_(std::move(resolve)) {}

  std::string DisplayName(const std::string& key);

 private:
  Resolver resolve_;
  std::map<std::string, std::string> names_;
};

struct MoveTarget {
  std::string Label;
  std::uint32_t FormId = 0;  // 0 for a location
  bool IsObject = false;
  Point At;
};

std::string PlaceName(const Place& place, DisplayNameCache& names);
std::string PlaceDescription(const Place& place, DisplayNameCache& names);
std::string ObjectLabel(const NearbyObject& object, DisplayNameCache& names);
// Horizontally nearest to the player first.
std::vector<const NearbyObject*> NearestFirst(const WorldSnapshot& snapshot);
// An exact id, label or name wins; else the nearest object whose label or name contains the query.
// std::runtime_error naming the 12 nearest labels when nothing matches.
MoveTarget FindTarget(const std::string& query, const WorldSnapshot& snapshot, DisplayNameCache& names);

}  // namespace Keel::GameAgent
