/*
 * Writes the agent's JSON reports: the game state around the player and the list of players in the
 * session. GameStateJson sorts the snapshot's objects into six lists, with ObjectLine wording each
 * entry, and PlayersJson merges ids from several sources into one entry per player. The text is
 * assembled by hand, so strings must go through JsonQuote and literal braces are doubled inside
 * fmt formats. Distances and directions are taken from the player's position and heading in the
 * data passed in.
 */
#include "client/snippets/agent/AgentReports.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "client/snippets/agent/AgentJson.h"

namespace Keel::GameAgent {
namespace {

constexpr const char* kCoordinatesHint =
    "Every position is given twice: UE(X=, Y=, Z=) is Unreal's, which the move and look functions take; KSR[x, y, z] "
    "is the original engine's, which Corvale console commands such as player.setpos use. Distances in metres; "
    "directions from where the player faces.";

// The report's lists, in the order they are written.
constexpr const char* kListNames[] = {"doors", "people", "creatures", "containers", "items", "activators"};

// The result indexes both kListNames and the lists in GameStateJson, so the numbers must follow
// the order of the names. Kinds without a case of their own go to "items".
std::size_t ListOf(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Door: return 0;
    case ObjectKind::Person: return 1;
    case ObjectKind::Creature: return 2;
    case ObjectKind::Container: return 3;
    case ObjectKind::Activator: return 5;
    default: return 4;
  }
}

}  // namespace

std::string GameStateWithoutWorld(AgentState state) {
  // Any state other than Loading is reported as the main menu, with interaction allowed.
  const bool loading = state == AgentState::Loading;
  return fmt::format("{{\"_can_interact\": {}, \"location\": {}}}", !loading,
                     JsonQuote(loading ? "loading" : "the main menu"));
}

std::string HintKey(const Place& cell) {
  // The editor name wins when there is one; otherwise the world's key is used without its prefix,
  // so "LOC_FN_Harbour" gives "Harbour".
  if (!cell.EditorName.empty()) return cell.EditorName;
  const std::string& key = cell.WorldName;
  return key.size() > 6 && key.starts_with("LOC_FN_") ? key.substr(7) : key;
}

std::string ObjectLine(const NearbyObject& object, const WorldSnapshot& snapshot, DisplayNameCache& names) {
  const Point at{object.X, object.Y, object.Z};
  // The direction is relative to the player's heading, not the camera's: heading 350 and bearing
  // 10 give 20, "20 degrees right".
  const double direction = RelativeAngle(HeadingDegrees(snapshot.Heading), BearingDegrees(snapshot.Player, at));
  return fmt::format("{}: {}, {:.0f} m, {}{}", ObjectLabel(object, names), PositionText(at),
                     UnitsToMetres(HorizontalDistance(snapshot.Player, at)), DirectionText(direction),
                     object.Dead ? " (dead)" : "");
}

std::string GameStateJson(const std::optional<WorldSnapshot>& snapshot, std::int32_t menuCode,
                          std::optional<double> viewYaw, DisplayNameCache& names) {
  // Having no cell is not an error: the report still allows interaction but carries no lists.
  if (!snapshot) return "{\"_can_interact\": true, \"location\": \"no cell\"}";
  std::vector<std::string> lists[6];
  for (const NearbyObject* object : NearestFirst(*snapshot)) {
    const std::size_t list = ListOf(object->Kind);
    // Objects arrive nearest first, so a full list leaves out the farthest ones. Doors have a
    // limit of their own, and each list fills independently of the others.
    if (lists[list].size() < (list == 0 ? MaxDoorsListed : MaxObjectsListed)) {
      lists[list].push_back(ObjectLine(*object, *snapshot, names));
    }
  }
  // The object is left open here; the optional view and the lists are appended before the closing
  // brace.
  std::string out = fmt::format(
      "{{\"_can_interact\": true, \"_hint_key\": {}, \"location\": {}, \"coordinates\": {}, \"menu\": {}, "
      "\"player_position\": {}, \"player_facing\": {}",
      JsonQuote(HintKey(snapshot->Cell)), JsonQuote(PlaceDescription(snapshot->Cell, names)),
      JsonQuote(kCoordinatesHint), JsonQuote(menuCode != 0 ? fmt::format("open (menu {})", menuCode) : "none"),
      JsonQuote(PositionText(snapshot->Player)), JsonQuote(BearingText(HeadingDegrees(snapshot->Heading))));
  // This undoes YawFromHeading: yaw -90 gives 0, north, and yaw 180 gives 270, west. The added 360
  // keeps the sum positive for yaws down to -180, since fmod would keep a minus sign.
  if (viewYaw) out += ", \"view_facing\": " + JsonQuote(BearingText(std::fmod(*viewYaw + 90.0 + 360.0, 360.0)));
  // All six lists are written, an empty one as [], so readers can count on the keys.
  for (std::size_t i = 0; i < 6; ++i) out += fmt::format(", \"{}\": {}", kListNames[i], JsonStringArray(lists[i]));
  out += "}";
  return out;
}

std::string PlayersJson(const CharactersRead& read, std::uint16_t localId, const std::vector<std::uint16_t>& sessionIds,
                        const std::map<std::uint16_t, CharacterEntry>& characters, std::int64_t filter,
                        const std::function<std::string(std::uint16_t)>& nameOf) {
  std::vector<std::uint16_t> ids;
  auto add = [&ids](std::uint16_t id) {
    // Id 0 is never listed, and an id known from several sources is added once.
    if (id != 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const std::uint16_t id : sessionIds) add(id);
  add(localId);
  for (const auto& entry : characters) add(entry.first);
  std::sort(ids.begin(), ids.end());
  // A filter of 0 means all players; an unknown id throws instead of giving an empty list.
  if (filter != 0) {
    const auto wanted = static_cast<std::uint32_t>(filter);
    if (std::find(ids.begin(), ids.end(), wanted) == ids.end()) {
      throw std::invalid_argument(fmt::format("There is no player {} in the session; players() lists them.", filter));
    }
    // Narrowing loses nothing, as the value has just matched a 16-bit id.
    ids = {static_cast<std::uint16_t>(wanted)};
  }
  // Positions are written in Unreal's coordinates, but the distance is measured in the older
  // engine's units, which UnitsToMetres expects.
  auto placed = [&read](const Point& at, float heading) {
    const UePoint ue = KsrToUe(at);
    return fmt::format("\"position\": [{:.1f}, {:.1f}, {:.1f}], \"heading\": {:.1f}, \"distance_m\": {:.1f}", ue.X, ue.Y,
                       ue.Z, HeadingDegrees(heading), UnitsToMetres(HorizontalDistance(read.Player, at)));
  };
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint16_t id = ids[i];
    if (i > 0) out += ", ";
    out += fmt::format("{{\"id\": {}, \"name\": {}, \"local\": {}, ", id, JsonQuote(nameOf(id)), id == localId);
    // The local player is placed from the read itself, so its distance is 0, even if the
    // characters map has an entry for it too.
    if (id == localId) {
      out += placed(read.Player, read.Heading);
    } else if (const auto found = characters.find(id); found != characters.end()) {
      out += placed(Point{found->second.X, found->second.Y, found->second.Z}, found->second.Heading);
    } else {
      // A player in the session without a character entry keeps the same keys, set to null.
      out += "\"position\": null, \"heading\": null, \"distance_m\": null";
    }
    out += "}";
  }
  out += "]";
  return out;
}

}  // namespace Keel::GameAgent
