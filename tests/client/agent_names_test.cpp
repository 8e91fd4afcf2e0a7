/*
 * Checks how game keys turn into readable names and how a typed name finds its object. A fake text
 * table stands behind the name cache and counts lookups, and the place, label and search functions
 * all take their words from that cache. The search tests run on hand-made snapshots and compare
 * the chosen label and form id, or the text of the refusal, as one string.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/snippets/agent/AgentNames.h"

namespace agent_names_test {

using namespace Keel::GameAgent;

// The game's texts by key; a key the game does not know comes back as itself.
struct GameTexts {
  std::map<std::string, std::string> texts;
  int lookups = 0;
  DisplayNameCache Cache() {
    // Captures this, so the table must outlive each cache made from it. Texts may be filled in
    // before or after the cache is made, as long as the key has not been looked up yet.
    return DisplayNameCache([this](const std::string& key) {
      ++lookups;
      const auto found = texts.find(key);
      return found == texts.end() ? key : found->second;
    });
  }
};

// Y keeps its default, so X alone decides which object is nearer.
NearbyObject Obj(std::uint32_t id, ObjectKind kind, const char* name, float x, std::optional<Place> to = {}) {
  NearbyObject o;
  o.FormId = id;
  o.Kind = kind;
  o.Name = name;
  o.X = x;
  o.Destination = std::move(to);
  return o;
}

Place Inside(const char* name, const char* editor) {
  Place p;
  p.Interior = true;
  p.Name = name;
  p.EditorName = editor;
  return p;
}

TEST(AgentNames, DisplayNamesAndPlaceWords) {
  GameTexts game;
  // One text for each repair: " Barrel:" loses its space and colon, a text in angle brackets gives
  // way to the key, and an empty text falls back to the key without its LOC_FN_ prefix. A key that
  // is nothing but the prefix stays whole, as nothing would be left of it.
  game.texts = {{"k_space", " Barrel:"}, {"k_angle", "<missing>"}, {"LOC_FN_Chest", ""}, {"k_world", "Plains"}};
  DisplayNameCache names = game.Cache();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"k_space", "Barrel"}, {"k_angle", "k_angle"}, {"LOC_FN_Chest", "Chest"}, {"LOC_FN_", "LOC_FN_"},
      {"plain", "plain"}};
  for (const auto& [key, name] : cases) EXPECT_EQ(names.DisplayName(key), name) << key;
  names.DisplayName("k_space");
  // The five are k_space, k_angle, LOC_FN_Chest, LOC_FN_ and plain; asking for k_space again is
  // answered from the cache.
  EXPECT_EQ(game.lookups, 5) << "once per distinct key; the empty key is never looked up";

  EXPECT_EQ(PlaceName(Inside("", "InnEditor"), names), "InnEditor");
  EXPECT_EQ(PlaceDescription(Inside("k_space", "InnEditor"), names), "Barrel (interior, cell InnEditor)");
  Place outside;
  // Without an editor name the cell is given by its grid position, and without a world name the
  // place is simply the outdoors.
  outside.GridX = 5;
  outside.GridY = -3;
  EXPECT_EQ(PlaceDescription(outside, names), "the outdoors (exterior, cell 5, -3)");
  outside.WorldName = "k_world";
  outside.EditorName = "PlainsCell";
  EXPECT_EQ(PlaceDescription(outside, names), "Plains (exterior, cell PlainsCell)");

  EXPECT_EQ(ObjectLabel(Obj(1, ObjectKind::Item, "k_space", 0), names), "Barrel");
  // A door whose name is just "Door" is labelled like a nameless one, so the label does not say
  // door twice.
  EXPECT_EQ(ObjectLabel(Obj(2, ObjectKind::Door, "Door", 0), names), "door (not to another place)");
  EXPECT_EQ(ObjectLabel(Obj(3, ObjectKind::Door, "", 0), names), "door (not to another place)");
  EXPECT_EQ(ObjectLabel(Obj(4, ObjectKind::Door, "Hatch", 0), names), "Hatch (door, not to another place)");
  EXPECT_EQ(ObjectLabel(Obj(5, ObjectKind::Door, "", 0, Inside("k_space", "x")), names), "door to Barrel");
}

// The table is empty here, so each name comes back as itself. The id is appended in decimal:
// 0x0001A2B3 shows as 107187.
std::string Found(const std::string& query, const WorldSnapshot& snapshot) {
  GameTexts game;
  DisplayNameCache names = game.Cache();
  try {
    const MoveTarget target = FindTarget(query, snapshot, names);
    return target.Label + "#" + std::to_string(target.FormId);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(AgentNames, TargetsExactBeforeNearestContaining) {
  WorldSnapshot snapshot;
  snapshot.Player = {0, 0, 0};
  snapshot.Objects = {Obj(0x0001A2B3, ObjectKind::Door, "Door", 100),
                      Obj(0x20, ObjectKind::Door, "", 200, Inside("Cellar", "CellarEditor")),
                      Obj(0x21, ObjectKind::Door, "", 900, Inside("Attic", "AtticEditor")),
                      Obj(0x30, ObjectKind::Item, "Lantern", 50),
                      Obj(0x31, ObjectKind::Item, "Lantern Oil", 40),
                      Obj(0x32, ObjectKind::Person, "Door To Attic", 5000)};
  // Case is ignored, and both the label and the raw name can match. An exact match wins over one
  // that only contains the query, and among equals the nearest wins. Eight hex digits, with or
  // without 0x, are read as a form id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Door", "door (not to another place)#107187"},  // through its name
      {"door to", "door to Cellar#32"},                   // the nearest door leading somewhere
      {"DOOR TO ATTIC", "door to Attic#33"},              // an exact label beats a nearer candidate
      {"lantern", "Lantern#48"},                          // exact, though "Lantern Oil" is nearer
      {"oil", "Lantern Oil#49"},
      {"0x0001A2B3", "door (not to another place)#107187"},
      {"0001a2b3", "door (not to another place)#107187"},
      {"", "door to Cellar#32"},  // the nearest object with an empty name matches exactly
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(Found(query, snapshot), expected) << query;
  const std::string nothing = Found("0X0001A2B3", snapshot);
  EXPECT_EQ(nothing.rfind("Nothing called '0X0001A2B3' is near the player. Near: Lantern Oil; Lantern; door (not to "
                          "another place); door to Cellar; door to Attic; Door To Attic. Use one of",
                          0),
            0u)
      << nothing;
  // Five digits are too few for a form id, so the query is treated as a name and matches nothing.
  EXPECT_EQ(Found("1A2B3", snapshot).rfind("Nothing called", 0), 0u);

  WorldSnapshot named;  // with no empty name, every label contains the empty query: the nearest wins
  named.Objects = {Obj(1, ObjectKind::Item, "Far", 90), Obj(2, ObjectKind::Item, "Near", 9)};
  EXPECT_EQ(Found("", named), "Near#2");

  WorldSnapshot empty;
  EXPECT_EQ(Found("x", empty), "Nothing called 'x' is near the player. Near: nothing named. Use one of those names "
                               "exactly as game_state() lists it, or move by position with the *_to_location functions.");
  WorldSnapshot crowd;
  // Rock0 to Rock12 stand 10 units apart, so Rock12 is the farthest and the thirteenth in line.
  for (int i = 0; i < 13; ++i) crowd.Objects.push_back(Obj(i + 1, ObjectKind::Item, ("Rock" + std::to_string(i)).c_str(), 10.0f * i));
  const std::string many = Found("gem", crowd);
  EXPECT_NE(many.find("Rock10; Rock11. Use"), std::string::npos) << many;
  EXPECT_EQ(many.find("Rock12"), std::string::npos) << "only the 12 nearest";
}

}  // namespace agent_names_test
