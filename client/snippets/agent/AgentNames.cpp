/*
 * Turns text keys, places and nearby objects into the words the agent reads, and turns a typed
 * name back into one object. Lookups go through a DisplayNameCache, on which the place and object
 * labels are built. FindTarget matches against those same labels, so a name copied from a report
 * finds its object again. Comparisons ignore case by lowering both sides.
 */
#include "client/snippets/agent/AgentNames.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace Keel::GameAgent {
namespace {

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string StripTextEdges(const std::string& text) {
  constexpr std::string_view kEdges = "\t ,:";
  const std::size_t first = text.find_first_not_of(kEdges);
  // A text made only of edge characters comes back empty, which DisplayName treats as no name.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kEdges) - first + 1);
}

// "0x" and exactly eight hexadecimal digits, or the eight digits alone.
std::optional<std::uint32_t> QueryFormId(const std::string& query) {
  std::string_view digits = query;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  if (digits.size() != 8 || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  // All eight characters are known to be hexadecimal here, so stoul cannot throw and the value
  // fits 32 bits.
  return static_cast<std::uint32_t>(std::stoul(std::string(digits), nullptr, 16));
}

}  // namespace

std::string DisplayNameCache::DisplayName(const std::string& key) {
  if (key.empty()) return {};
  if (const auto found = names_.find(key); found != names_.end()) return found->second;
  std::string name = StripTextEdges(resolve_ ? resolve_(key) : key);
  // An empty text, or one starting with "<", is replaced by the key without its prefix:
  // "LOC_FN_Gate" becomes "Gate". The replacement is cached as well, so the resolver is not asked
  // again.
  if (name.empty() || name.starts_with("<")) name = key.size() > 6 && key.starts_with("LOC_FN_") ? key.substr(7) : key;
  names_.emplace(key, name);
  return name;
}

// Interiors are named after the cell, falling back to its editor name; exteriors after their
// world, falling back to fixed words.
std::string PlaceName(const Place& place, DisplayNameCache& names) {
  if (place.Interior) {
    std::string name = names.DisplayName(place.Name);
    return name.empty() ? place.EditorName : name;
  }
  std::string world = names.DisplayName(place.WorldName);
  return world.empty() ? "the outdoors" : world;
}

std::string PlaceDescription(const Place& place, DisplayNameCache& names) {
  if (place.Interior) return fmt::format("{} (interior, cell {})", PlaceName(place, names), place.EditorName);
  // An exterior cell without an editor name is identified by its grid coordinates, such as "3,
  // -2".
  const std::string cell = place.EditorName.empty() ? fmt::format("{}, {}", place.GridX, place.GridY) : place.EditorName;
  return fmt::format("{} (exterior, cell {})", PlaceName(place, names), cell);
}

std::string ObjectLabel(const NearbyObject& object, DisplayNameCache& names) {
  if (object.Kind != ObjectKind::Door) return names.DisplayName(object.Name);
  if (object.Destination) return "door to " + PlaceName(*object.Destination, names);
  const std::string name = names.DisplayName(object.Name);
  // A door simply named "door" skips this form, which would only repeat the word.
  if (!name.empty() && Lower(name) != "door") return name + " (door, not to another place)";
  return "door (not to another place)";
}

// The pointers refer into the snapshot, which must outlive the result. Height plays no part in the
// ranking, and objects at equal distance come in no fixed order.
std::vector<const NearbyObject*> NearestFirst(const WorldSnapshot& snapshot) {
  std::vector<std::pair<double, const NearbyObject*>> ranked;
  ranked.reserve(snapshot.Objects.size());
  for (const NearbyObject& object : snapshot.Objects) {
    ranked.emplace_back(HorizontalDistance(snapshot.Player, Point{object.X, object.Y, object.Z}), &object);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const NearbyObject*> out;
  out.reserve(ranked.size());
  for (const auto& entry : ranked) out.push_back(entry.second);
  return out;
}

MoveTarget FindTarget(const std::string& query, const WorldSnapshot& snapshot, DisplayNameCache& names) {
  const std::vector<const NearbyObject*> nearest = NearestFirst(snapshot);
  const std::string q = Lower(query);
  const std::optional<std::uint32_t> id = QueryFormId(query);
  const NearbyObject* target = nullptr;
  const NearbyObject* candidate = nullptr;
  // Walking nearest first makes the first exact match the nearest one. A partial match is only
  // remembered, since an exact one may follow farther out: for "chest", a "chest" at 9 m beats an
  // "old chest" at 2 m.
  for (const NearbyObject* object : nearest) {
    const std::string label = Lower(ObjectLabel(*object, names));
    const std::string name = Lower(names.DisplayName(object->Name));
    if ((id && *id == object->FormId) || label == q || name == q) {
      target = object;
      break;
    }
    if (candidate == nullptr && (label.find(q) != std::string::npos || name.find(q) != std::string::npos)) {
      candidate = object;
    }
  }
  if (target == nullptr) target = candidate;
  if (target == nullptr) {
    std::string nearLabels;
    for (std::size_t i = 0; i < nearest.size() && i < 12; ++i) {
      if (i > 0) nearLabels += "; ";
      nearLabels += ObjectLabel(*nearest[i], names);
    }
    throw std::runtime_error(fmt::format(
        "Nothing called '{}' is near the player. Near: {}. Use one of those names exactly as game_state() lists it, "
        "or move by position with the *_to_location functions.",
        query, nearLabels.empty() ? "nothing named" : nearLabels));
  }
  // The position is the one from the snapshot.
  return MoveTarget{ObjectLabel(*target, names), target->FormId, true, Point{target->X, target->Y, target->Z}};
}

}  // namespace Keel::GameAgent
