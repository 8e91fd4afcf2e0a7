/*
 * Checks the JSON that tells the agent about the game: its state, the things near the player and
 * the players of a session. Hand-made snapshots go straight into the report functions, and the
 * answers are compared as text, so key order, spacing and rounding are part of the contract. Other
 * tests start whole snippets through the shared runner with Begin, one Pump and Poll. Those run
 * with no game behind them, which counts as loading, so they show what each call answers before it
 * touches the engine.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/core/snippets/SnippetRunner.h"
#include "client/snippets/agent/AgentReports.h"
#include "tests/client/ClientFixture.h"

namespace agent_reports_test {

using namespace Keel::GameAgent;

DisplayNameCache Names() {
  // Being static, the table needs no capture and outlives each cache that reads it.
  static const std::map<std::string, std::string> texts = {{"LOC_FN_Abc", "Abc Plains"}, {"k_cellar", "Cellar"}};
  return DisplayNameCache([](const std::string& key) {
    const auto found = texts.find(key);
    return found == texts.end() ? key : found->second;
  });
}

NearbyObject Obj(std::uint32_t id, ObjectKind kind, const char* name, float x, float y) {
  NearbyObject o;
  o.FormId = id;
  o.Kind = kind;
  o.Name = name;
  o.X = x;
  o.Y = y;
  return o;
}

WorldSnapshot Outdoors() {
  WorldSnapshot snapshot;
  snapshot.Cell.WorldName = "LOC_FN_Abc";
  snapshot.Cell.GridX = 5;
  snapshot.Cell.GridY = -3;
  return snapshot;
}

TEST(AgentReports, StatesWithoutAWorldAndWithoutACell) {
  EXPECT_EQ(GameStateWithoutWorld(AgentState::Loading), "{\"_can_interact\": false, \"location\": \"loading\"}");
  EXPECT_EQ(GameStateWithoutWorld(AgentState::MainMenu), "{\"_can_interact\": true, \"location\": \"the main menu\"}");
  DisplayNameCache names = Names();
  // In a session with no snapshot the player has no cell, and the menu and view arguments leave no
  // trace in the answer.
  EXPECT_EQ(GameStateJson(std::nullopt, 0, 0.0, names), "{\"_can_interact\": true, \"location\": \"no cell\"}");
}

TEST(AgentReports, GameStateInGameplayByteForByte) {
  WorldSnapshot snapshot = Outdoors();
  NearbyObject door = Obj(1, ObjectKind::Door, "", 0, 700);
  door.Destination = Place{"CellarEditor", "k_cellar", true, "", 0, 0};
  NearbyObject wolf = Obj(2, ObjectKind::Creature, "Wolf", 700, 0);
  wolf.Dead = true;
  // The wolf goes in first, yet each object must come out under the list for its kind.
  snapshot.Objects = {wolf, door};
  DisplayNameCache names = Names();
  // The hint key is cut from the raw world key, giving Abc, while the location uses the looked-up
  // text Abc Plains. A view yaw of 0 is east, heading 90. Directions still follow the player's own
  // facing of 0, so the door to the north is ahead and the wolf to the east is 90 degrees right.
  EXPECT_EQ(GameStateJson(snapshot, 7, 0.0, names),
            "{\"_can_interact\": true, \"_hint_key\": \"Abc\", \"location\": \"Abc Plains (exterior, cell 5, -3)\", "
            "\"coordinates\": \"Every position is given twice: UE(X=, Y=, Z=) is Unreal's, which the move and look "
            "functions take; KSR[x, y, z] is the original engine's, which Corvale console commands such as "
            "player.setpos use. Distances in metres; directions from where the player faces.\", "
            "\"menu\": \"open (menu 7)\", \"player_position\": \"UE(X=0, Y=0, Z=0) KSR[x 0, y 0, z 0]\", "
            "\"player_facing\": \"0 degrees from north (N)\", \"view_facing\": \"90 degrees from north (E)\", "
            "\"doors\": [\"door to Cellar: UE(X=0, Y=-1000, Z=0) KSR[x 0, y 700, z 0], 10 m, ahead\"], "
            "\"people\": [], "
            "\"creatures\": [\"Wolf: UE(X=1000, Y=0, Z=0) KSR[x 700, y 0, z 0], 10 m, 90 degrees right (dead)\"], "
            "\"containers\": [], \"items\": [], \"activators\": []}");
}

TEST(AgentReports, ListsKeepTheNearestUpToTheirLimits) {
  WorldSnapshot snapshot = Outdoors();
  snapshot.Cell.EditorName = "PlainsEditor";
  // Both kinds are added farthest first, so a list that merely kept the first entries would fail.
  // The 20 doors kept lie at 1000 to 20000 units; of the 11 crates only the one at 770 is dropped.
  for (int i = 0; i < 25; ++i) snapshot.Objects.push_back(Obj(100 + i, ObjectKind::Door, "Hatch", 0, 1000.0f * (25 - i)));
  for (int i = 0; i < 11; ++i) snapshot.Objects.push_back(Obj(200 + i, ObjectKind::Container, "Crate", 70.0f * (11 - i), 0));
  DisplayNameCache names = Names();
  const std::string json = GameStateJson(snapshot, 0, std::nullopt, names);
  auto count = [&json](const std::string& what) {
    std::size_t n = 0;
    // Searching on from one past each hit is enough to count them all, and the loop ends when find
    // reports npos.
    for (std::size_t at = json.find(what); at != std::string::npos; at = json.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Hatch (door, not to another place)"), 20u);
  EXPECT_EQ(count("Crate:"), 10u);
  EXPECT_EQ(json.find("KSR[x 0, y 25000"), std::string::npos) << "the farthest doors are dropped";
  EXPECT_EQ(json.find("KSR[x 770,"), std::string::npos) << "the farthest container is dropped";
  EXPECT_NE(json.find("\"_hint_key\": \"PlainsEditor\""), std::string::npos);
  EXPECT_NE(json.find("\"menu\": \"none\""), std::string::npos);
  EXPECT_NE(json.find("(N)\", \"doors\": [\"Hatch"), std::string::npos) << "no view_facing without a rotation";
}

TEST(AgentReports, HintKeys) {
  // The editor name comes first, then the world name without LOC_FN_. The prefix has to be
  // complete: LOC_FN and LOC_Abc stay as they are. A world name that is only the prefix gives an
  // empty key, unlike a display name, which would keep it.
  const std::vector<std::pair<Place, std::string>> cases = {
      {Place{"Editor", "", false, "LOC_FN_Abc", 0, 0}, "Editor"},
      {Place{"", "", false, "LOC_FN_Abc", 0, 0}, "Abc"},
      {Place{"", "", false, "LOC_FN", 0, 0}, "LOC_FN"},
      {Place{"", "", false, "LOC_Abc", 0, 0}, "LOC_Abc"},
      {Place{"", "", false, "LOC_FN_", 0, 0}, ""},
  };
  for (const auto& [place, key] : cases) EXPECT_EQ(HintKey(place), key) << place.WorldName;
}

TEST(AgentReports, GameStateWhileTheGameLoadsNeedsNoEngineFrame) {
  auto& runner = Keel::SnippetRuntime::SnippetRunner::Instance();
  ASSERT_TRUE(runner.Begin("ga_game_state", nullptr, 0, 0));
  runner.Pump();
  bool finished = false, ok = false;
  const std::uint8_t* data = nullptr;
  std::int32_t length = 0;
  const char* message = "";
  runner.Poll(finished, ok, data, length, message);
  ASSERT_TRUE(finished) << "ended in the first pump: no composition root, so the game counts as loading";
  EXPECT_TRUE(ok) << message;
  // The text starts after five leading bytes. A shorter answer has to stop the test here, because
  // length - 5 would turn negative and become a huge size in the cast below.
  ASSERT_GE(length, 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data) + 5, static_cast<std::size_t>(length - 5)),
            "{\"_can_interact\": false, \"location\": \"loading\"}");
}

std::string PlayersOrError(const CharactersRead& read, std::uint16_t local, std::vector<std::uint16_t> session,
                           const std::map<std::uint16_t, CharacterEntry>& characters, std::int64_t filter) {
  try {
    // Only player 2 has a name, and its quotes must come out escaped in the JSON; the others get
    // an empty string.
    return PlayersJson(read, local, session, characters, filter,
                       [](std::uint16_t id) { return id == 2 ? std::string("Ann \"A\"") : std::string(); });
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

TEST(AgentReports, PlayersInIdOrderWithTheirCharactersOrNull) {
  CharactersRead read;
  read.Player = {700, 1, 0};
  read.Heading = 0;
  // Player 5 stands 1400 units north of the local player, which is 20 m, and its heading of
  // 1.5707964 radians is 90 degrees. In Unreal's terms Y 1401 becomes -2001.7.
  const std::map<std::uint16_t, CharacterEntry> characters = {{5, CharacterEntry{0x900, 700, 1401, 0, 1.5707964f}}};
  const std::string local = "{\"id\": 2, \"name\": \"Ann \\\"A\\\"\", \"local\": true, "
                            "\"position\": [1000.1, -1.4, 0.0], \"heading\": 0.0, \"distance_m\": 0.0}";
  const std::string other = "{\"id\": 5, \"name\": \"\", \"local\": false, "
                            "\"position\": [1000.1, -2001.7, 0.0], \"heading\": 90.0, \"distance_m\": 20.0}";
  const std::string absent = "{\"id\": 9, \"name\": \"\", \"local\": false, "
                             "\"position\": null, \"heading\": null, \"distance_m\": null}";
  // The ids come from the session list and the character map together, in rising order, and id 0
  // is skipped. Player 5 is therefore listed although the session does not name it, and player 9,
  // without a character, gets nulls. A filter of 0 means everyone.
  EXPECT_EQ(PlayersOrError(read, 2, {9, 0, 2}, characters, 0), "[" + local + ", " + other + ", " + absent + "]");
  EXPECT_EQ(PlayersOrError(read, 2, {9, 2}, characters, 5), "[" + other + "]");
  // 0x100000005 is 5 once the upper half is cut off.
  EXPECT_EQ(PlayersOrError(read, 2, {9, 2}, characters, 0x100000005), "[" + other + "]") << "the low 32 bits";
  // An unknown id is an error and not an empty list, so the caller learns that the id was wrong.
  EXPECT_EQ(PlayersOrError(read, 2, {9, 2}, characters, 4), "There is no player 4 in the session; players() lists them.");
  EXPECT_EQ(PlayersOrError(read, 0, {}, {}, 0), "[]") << "no session";
}

TEST(AgentReports, LookingMovingAndPlayersNeedGameplayFirst) {
  using Keel::SnippetRuntime::SnippetValue;
  const SnippetValue name{5, {}, 0, "door", 4, {}};
  const SnippetValue coordinate{1, {}, 0, nullptr, 0, {}};
  const SnippetValue limit{2, {}, 5000, nullptr, 0, {}};
  const SnippetValue id{3, {}, 0, nullptr, 0, {}};
  // The arguments are well formed for each snippet, so the refusal can only come from the state of
  // the game.
  const std::vector<std::pair<const char*, std::vector<SnippetValue>>> calls = {
      {"ga_look_at_object", {name}},
      {"ga_look_at", {coordinate, coordinate, coordinate}},
      {"ga_move_straight_to_object", {name, limit}},
      {"ga_move_along_path_to_object", {name, limit}},
      {"ga_move_straight_to_location", {coordinate, coordinate, coordinate, limit}},
      {"ga_move_along_path_to_location", {coordinate, coordinate, coordinate, limit}},
      {"ga_players", {}},
      {"ga_player", {id}},
  };
  auto& runner = Keel::SnippetRuntime::SnippetRunner::Instance();
  for (const auto& [snippet, args] : calls) {
    ASSERT_TRUE(runner.Begin(snippet, args.data(), static_cast<std::int32_t>(args.size()), 0)) << snippet;
    runner.Pump();
    // ok starts as true, so the check below passes only if Poll reports the failure itself.
    bool finished = false, ok = true;
    const std::uint8_t* data = nullptr;
    std::int32_t length = 0;
    const char* message = "";
    runner.Poll(finished, ok, data, length, message);
    ASSERT_TRUE(finished) << snippet << ": refused before any engine read";
    EXPECT_FALSE(ok);
    // The runner puts "snippet threw: " before the text of the exception. STREQ compares the
    // characters; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(message,
                 "snippet threw: The game is loading. Wait a few seconds and call again; game_state() says when the "
                 "load is over.")
        << snippet;
  }
}

}  // namespace agent_reports_test
