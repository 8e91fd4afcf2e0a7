// The administration routes in process: users (check order, 403 "Code" against 400 "code"), game
// players (query matrix, ban and kick reaching the relay after the commit), status and settings.
#include "server/web/endpoints/endpoint_records.hpp"
#include "server/web/endpoints/endpoints.hpp"
#include "tests/web/endpoint_fixture.hpp"

using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Testing;

namespace {

// Drives the administration routes in process and checks each call in up to three places: the
// answer, the rows in the database, and the effect on game tickets and relay kicks. Every test
// calls build() first and then signs in callers with just the permissions it needs, passing their
// cookie header to each call. Players and faults are planted with SQL, so a test can set up states
// the routes themselves would not produce. Most cases sit in tables whose rows differ in one
// detail, which shows which check answers first.
class AdminRoutes : public EndpointFixture {
 protected:
  // Signs in a caller and returns its cookie header.
  HttpHeader caller(bool superuser, std::vector<std::string> permissions, Core::Guid subject = Core::Guid::newGuid()) {
    const auto user = addUser(subject.toString(), superuser, std::move(permissions));
    return {"Cookie", signIn(user)};
  }
  static HttpHeader json() { return {"Content-Type", "application/json"}; }

  void addPlayer(const Core::Guid& guid, const std::string& nickname, const std::string& lastJoined = "2026-12-01 10:00:00",
                 int joins = 1) {
    // The nickname is pasted into the statement as it stands, so it must not contain a single
    // quote.
    sql("INSERT INTO GamePlayers (UserGuid, Nickname, FirstSeenAt, LastJoinedAt, JoinCount) VALUES ('" + guid.toString() +
        "', '" + nickname + "', '2026-01-01 00:00:00', '" + lastJoined + "', " + std::to_string(joins) + ")");
  }
};

}  // namespace

TEST_F(AdminRoutes, UsersChecksInOrderWithTheirCodes) {
  build();
  const auto me = Core::Guid::newGuid();
  // The admin's subject is fixed to `me`, so the paths below can name the caller's own user.
  const auto admin = caller(false, {"users.manage"}, me);
  const auto super = caller(true, {});
  const auto target = addUser(Core::Guid::newGuid().toString(), false, {"players.manage"});
  const auto root = addUser(Core::Guid::newGuid().toString(), true);
  const auto nobody = Core::Guid::newGuid().toString();
  const auto meText = me.toString();
  // Used by a read further down: a user's GUID in the path is found whatever its letter case.
  std::string upperTarget = target.SubjectId;
  for (auto& c : upperTarget) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* verb;
    std::string path;
    std::string body;
    HttpHeader who;
    int status;
    std::string answer;  // exact body when not empty
  };
  // The rows pin the order of checks. The caller's own permissions with an empty object give
  // CannotModifyOwnPermissions, not PermissionsRequired, so the self check precedes the body
  // check. Setting superuser on an unknown user gives 403 rather than 404, so the caller's right
  // is checked before the lookup. Permission names are case-sensitive: "Users.manage" spoils a
  // list whose other entry is valid.
  const std::vector<Case> cases = {
      {"DELETE", "/api/users/" + meText, "", admin, 400, R"({"code":"Users.CannotDeleteSelf"})"},
      {"DELETE", "/api/users/" + nobody, "", admin, 404, ""},
      {"DELETE", "/api/users/" + root.SubjectId, "", admin, 400, R"({"code":"Users.CannotDeleteSuperuser"})"},
      {"PUT", "/api/users/" + meText + "/permissions", "{}", admin, 400, R"({"code":"Users.CannotModifyOwnPermissions"})"},
      {"PUT", "/api/users/" + target.SubjectId + "/permissions", "{}", admin, 400, R"({"code":"Users.PermissionsRequired"})"},
      {"PUT", "/api/users/" + target.SubjectId + "/permissions", R"({"permissions":["users.manage","Users.manage"]})", admin,
       400, R"({"code":"Users.InvalidPermissions"})"},
      {"PUT", "/api/users/" + nobody + "/permissions", R"({"Permissions":[]})", admin, 404, ""},
      {"PUT", "/api/users/" + root.SubjectId + "/permissions", R"({"Permissions":[]})", admin, 400,
       R"({"code":"Users.CannotModifySuperuserPermissions"})"},
      {"PUT", "/api/users/" + nobody + "/superuser", R"({"isSuperuser":true})", admin, 403, R"({"Code":"Users.RequiresSuperuser"})"},
      {"PUT", "/api/users/" + target.SubjectId + "/superuser", R"({"isSuperuser":"yes"})", super, 400, ""},
      {"POST", "/api/users/" + meText + "/admin", "", admin, 400, R"({"code":"Users.CannotModifyOwnPermissions"})"},
      {"POST", "/api/users/" + root.SubjectId + "/admin", "", admin, 400, R"({"code":"Users.CannotModifySuperuserPermissions"})"},
      {"DELETE", "/api/users/" + meText + "/admin", "", admin, 400, R"({"code":"Users.CannotDeleteSelf"})"},
      {"DELETE", "/api/users/" + root.SubjectId + "/admin", "", admin, 400, R"({"code":"Users.CannotModifySuperuserPermissions"})"},
      {"GET", "/api/users/" + upperTarget, "", admin, 200, ""},
      {"GET", "/api/users/not-a-guid", "", admin, 404, ""},
      {"GET", "/api/users/", "", caller(false, {"players.manage"}), 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.path + " " + c.body);
    std::vector<HttpHeader> headers{c.who};
    // A content type is named only when there is a body, so the empty rows go out as bare
    // requests.
    if (!c.body.empty()) headers.push_back(json());
    const auto answer = call(c.verb, c.path, headers, c.body);
    EXPECT_EQ(answer.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.response.body, c.answer);
    }
  }
  // Nothing was written by the refusals: the target keeps its one permission.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM UserPermissions WHERE UserId = " + std::to_string(target.Id)), "1");
}

TEST_F(AdminRoutes, UsersWritesRenewStampsAndGrantCreatesAPlaceholder) {
  build();
  const auto super = caller(true, {});
  const auto target = addUser(Core::Guid::newGuid().toString(), false, {"players.manage"});
  // Reads the row anew on each call, so the comparisons below see what the last request committed.
  auto stamp = [&] { return scalar("SELECT SecurityStamp FROM Users WHERE Id = " + std::to_string(target.Id)); };
  const auto before = stamp();
  // An empty list is a valid request that clears the permissions; leaving the member out is what
  // gives 400 in the test above.
  EXPECT_EQ(call("PUT", "/api/users/" + target.SubjectId + "/permissions", {super, json()}, R"({"Permissions":[]})").status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM UserPermissions WHERE UserId = " + std::to_string(target.Id)), "0");
  // Changing permissions must renew the stamp as well as the rows.
  EXPECT_NE(stamp(), before);
  const auto cleared = stamp();
  // The target is not a superuser, so this asks for the state it already has.
  EXPECT_EQ(call("PUT", "/api/users/" + target.SubjectId + "/superuser", {super, json()}, R"({"IsSuperuser":false})").status, 200);
  EXPECT_EQ(stamp(), cleared);  // unchanged flag: nothing written

  // Grant for a known game player and for a GUID nobody has.
  const auto player = Core::Guid::newGuid();
  // The stranger below gets no such row, so the two grants show where the new user's name comes
  // from.
  sql("INSERT INTO GamePlayers (UserGuid, Nickname, AvatarUrl) VALUES ('" + player.toString() + "', 'Sable', 'https://a/p.png')");
  const auto stranger = Core::Guid::newGuid();
  EXPECT_EQ(call("POST", "/api/users/" + player.toString() + "/admin", {super}).status, 200);
  EXPECT_EQ(call("POST", "/api/users/" + stranger.toString() + "/admin", {super}).status, 200);
  const auto list = call("GET", "/api/users/", {super});
  ASSERT_EQ(list.status, 200);
  const auto users = WebJson::Deserialize<std::vector<UserResponse>>(list.response.body);
  // In order of creation: the superuser caller, the target, the player and the stranger. The
  // indexes below rely on that order.
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0].Permissions.size(), 5u);  // the superuser caller, without rows
  EXPECT_TRUE(users[1].Permissions.empty());
  // A known player's nickname and avatar are taken over into the new user.
  EXPECT_EQ(users[2].Username, "Sable");
  EXPECT_EQ(users[2].AvatarUrl, "https://a/p.png");
  // Without a player row the GUID text stands in as the name.
  EXPECT_EQ(users[3].Username, stranger.toString());
  EXPECT_EQ(users[3].Permissions, std::vector<std::string>{"users.manage"});
  // A granted user who has never signed in carries the minimum date, not a null; the next check
  // fixes how that date is spelled in the JSON.
  EXPECT_EQ(users[3].LastLoginAt, DateTime::MinValue());
  EXPECT_NE(list.response.body.find(R"("lastLoginAt":"0001-01-01T00:00:00")"), std::string::npos);
  // Revoking admin removes the whole user.
  EXPECT_EQ(call("DELETE", "/api/users/" + player.toString() + "/admin", {super}).status, 204);
  EXPECT_EQ(call("GET", "/api/users/" + player.toString(), {super}).status, 404);
  // An ordinary user other than the caller can be deleted, the counterpart of the refusals in the
  // test above.
  EXPECT_EQ(call("DELETE", "/api/users/" + target.SubjectId, {super}).status, 204);
}

TEST_F(AdminRoutes, GamePlayersQueryMatrix) {
  build();
  const auto who = caller(false, {"players.manage"});
  std::vector<Core::Guid> guids;
  for (int i = 0; i < 5; ++i) {
    // Player i last joined on December i+1 and has i joins: "ann" is 0 joins on the 1st, "p4" is 4
    // joins on the 5th.
    guids.push_back(Core::Guid::newGuid());
    addPlayer(guids.back(), i == 0 ? "ann" : "p" + std::to_string(i), "2026-12-0" + std::to_string(i + 1) + " 10:00:00", i);
  }
  // Player 1 is whitelisted, and player 2 holds a ban that ran out long before the test's clock.
  sql("INSERT INTO WhitelistedPlayers (UserGuid) VALUES ('" + guids[1].toString() + "');"
      "INSERT INTO BannedPlayers (UserGuid, ExpiresAt) VALUES ('" + guids[2].toString() + "', '2000-01-01 00:00:00');");
  // Players 3 and 4 are online, so neither of them is the whitelisted one; combining both filters
  // must give nothing.
  connect(guids[3]);
  connect(guids[4]);
  // Midnight of December 6 puts the two-day limit at midnight of the 4th, which keeps the joins of
  // the 4th and 5th: two players.
  clock_->SetUtc(DateTime::FromParts(2026, 12, 6, 0, 0, 0).ToUnix());

  struct Case {
    std::string query;
    int status;
    // -1 marks a refused query, whose count is never compared.
    int items;
  };
  // Numbers out of range are pulled in rather than refused: limit 0 gives one row and offset -5
  // starts at the first. Text that does not parse gives 400. An unknown scope such as "Whitelist"
  // filters nothing, while a sort name in the wrong case is refused. Blank search text and zero or
  // negative days mean no filter, and the largest int of days must not break the date arithmetic.
  const std::vector<Case> cases = {
      {"", 200, 5},
      {"?limit=0", 200, 1},
      {"?limit=1000", 200, 5},
      {"?offset=-5&limit=2", 200, 2},
      {"?offset=4", 200, 1},
      {"?limit=abc", 400, -1},
      {"?limit=+3", 200, 3},
      {"?sort=joincount", 400, -1},
      {"?sort=JoinCount&direction=Ascending", 200, 5},
      {"?sort=7", 200, 5},
      {"?onlineOnly=maybe", 400, -1},
      {"?scope=Whitelist", 200, 5},
      {"?scope=whitelist", 200, 1},
      {"?scope=banned", 200, 0},  // the only ban has expired
      {"?onlineOnly=TRUE", 200, 2},
      {"?scope=whitelist&onlineOnly=true", 200, 0},
      {"?search=%20%20", 200, 5},
      {"?search=%20ann%20", 200, 1},
      {"?activeWithinDays=2", 200, 2},
      {"?activeWithinDays=0", 200, 5},
      {"?activeWithinDays=-3", 200, 5},
      {"?activeWithinDays=2147483647", 200, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = call("GET", "/api/admin/game-players" + c.query, {who});
    ASSERT_EQ(answer.status, c.status) << answer.response.body;
    if (c.status != 200) {
      // A query value that fails to bind is answered with the status alone, without a code.
      EXPECT_TRUE(answer.response.body.empty());
      continue;
    }
    const auto page = WebJson::Deserialize<GamePlayersPagedResponse>(answer.response.body);
    EXPECT_EQ(static_cast<int>(page.Items.size()), c.items);
    // The four counts describe all players, not the filtered page, so they stay the same on every
    // row of the table.
    EXPECT_EQ(page.TotalCount, 5);
    EXPECT_EQ(page.OnlineCount, 2);
    EXPECT_EQ(page.WhitelistedCount, 1);
    EXPECT_EQ(page.BannedCount, 0);
  }
  // Sort and direction are accepted as numbers too. The result runs in the order of insertion, so
  // item i is player i.
  const auto sorted = WebJson::Deserialize<GamePlayersPagedResponse>(
      call("GET", "/api/admin/game-players?sort=2&direction=1", {who}).response.body);
  ASSERT_EQ(sorted.Items.size(), 5u);
  EXPECT_EQ(sorted.Items[0].Nickname, "ann");
  EXPECT_EQ(sorted.Items[3].UserGuid, guids[3].toString());
  EXPECT_TRUE(sorted.Items[3].IsOnline);
  EXPECT_TRUE(sorted.Items[1].IsWhitelisted);
  // The expired ban must not show on the player's row either.
  EXPECT_FALSE(sorted.Items[2].IsBanned);

  // Past 200 rows a page still holds at most 200, however many are asked for.
  std::string more;
  // With the five from above this makes 255 players.
  for (int i = 0; i < 250; ++i)
    more += "INSERT INTO GamePlayers (UserGuid, Nickname, FirstSeenAt, LastJoinedAt, JoinCount) VALUES ('" +
            Core::Guid::newGuid().toString() + "', 'q" + std::to_string(i) +
            "', '2026-01-01 00:00:00', '2026-11-01 10:00:00', 1);";
  sql(more);
  // 201 is cut to 200 while 199 is kept, which places the cap exactly; without a limit a page
  // holds 50.
  for (const auto& [query, items] : std::vector<std::pair<std::string, int>>{
           {"?limit=1000", 200}, {"?limit=201", 200}, {"?limit=200", 200}, {"?limit=199", 199}, {"", 50}}) {
    const auto answer = call("GET", "/api/admin/game-players" + query, {who});
    ASSERT_EQ(answer.status, 200) << query;
    const auto page = WebJson::Deserialize<GamePlayersPagedResponse>(answer.response.body);
    EXPECT_EQ(static_cast<int>(page.Items.size()), items) << query;
    // The total still counts the rows that the cap left off the page.
    EXPECT_EQ(page.TotalCount, 255) << query;
  }
}

TEST_F(AdminRoutes, BanKickAndUnwhitelistReachTheRelayOnlyAfterTheCommit) {
  build();
  const auto who = caller(false, {"players.manage"});
  const auto player = Core::Guid::newGuid();
  addPlayer(player, "Kestrel");
  connect(player);
  // A live ticket makes its revocation visible; it is issued again before each step that should,
  // or should not, take it away.
  auto ticket = tickets_->Issue(player);

  // Kick: ticket gone, byte 7, answered 204 also for nobody.
  EXPECT_EQ(call("POST", "/api/admin/game-players/" + player.toString() + "/kick", {who}).status, 204);
  EXPECT_FALSE(resolves(ticket));
  EXPECT_EQ(call("POST", "/api/admin/game-players/" + Core::Guid::newGuid().toString() + "/kick", {who}).status, 204);
  // Both kicks were handed to the relay, including the one for a player nobody knows.
  ASSERT_EQ(relay_->kicks.size(), 2u);
  EXPECT_EQ(relay_->kicks[0], std::make_pair(player, Relay::DisconnectedReason::Kicked));
  EXPECT_TRUE(logged(Core::LogLevel::Information,
                     "Player kicked: player [{PlayerGuid}] ({PlayerNickname}) by admin [{AdminId}] ({AdminName})"));
  // Emptied so that the next steps count only their own kicks.
  relay_->kicks.clear();

  // A ban whose commit fails leaves the player unkicked, with the ticket, and unbanned.
  ticket = tickets_->Issue(player);
  // The trigger adds a row that points to a user who does not exist. As the reference is deferred,
  // SQLite accepts the insert and fails only at COMMIT, the moment this test needs: a kick sent
  // before the commit would show up here.
  sql("CREATE TABLE Trap (Ref INTEGER REFERENCES Users(Id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER TrapBan AFTER INSERT ON BannedPlayers BEGIN INSERT INTO Trap VALUES (987654); END;");
  EXPECT_EQ(call("POST", "/api/admin/game-players/" + player.toString() + "/ban", {who}).status, 500);
  EXPECT_TRUE(relay_->kicks.empty());
  EXPECT_TRUE(resolves(ticket));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM BannedPlayers"), "0");
  // Without this the later bans would fail at their commit as well.
  sql("DROP TRIGGER TrapBan;");

  // A ban with an expiry already past: stored, inactive, yet the player is kicked with byte 8.
  sink_->clear();
  EXPECT_EQ(call("POST", "/api/admin/game-players/" + player.toString() + "/ban", {who, json()},
                 R"({"reason":"grief","expiresAt":"2001-02-03T04:05:06+02:00"})")
                .status,
            204);
  EXPECT_FALSE(resolves(ticket));
  ASSERT_EQ(relay_->kicks.size(), 1u);
  EXPECT_EQ(relay_->kicks[0].second, Relay::DisconnectedReason::Banned);
  // The expiry is stored in UTC: 04:05:06 at +02:00 becomes 02:05:06.
  EXPECT_EQ(scalar("SELECT ExpiresAt FROM BannedPlayers"), "2001-02-03 02:05:06");
  bool line = false;
  for (const auto& e : sink_->events()) {
    if (e.messageTemplate.starts_with("Player banned:")) {
      std::string text;
      // The event is rendered to text because the date's form in the finished line matters here:
      // UTC, seven decimals and quotes.
      e.renderMessage(text, Core::LogRenderStyle::Display);
      EXPECT_NE(text.find("expires: \"2001-02-03T02:05:06.0000000Z\""), std::string::npos) << text;
      line = true;
    }
  }
  EXPECT_TRUE(line);
  // A ban without body: no reason, no end.
  sink_->clear();
  EXPECT_EQ(call("POST", "/api/admin/game-players/" + player.toString() + "/ban", {who}).status, 204);
  // A second ban overwrites the first one's expiry, unlike the whitelist below, which keeps what
  // it had. scalar() shows SQL NULL as "null".
  EXPECT_EQ(scalar("SELECT ExpiresAt FROM BannedPlayers"), "null");
  EXPECT_EQ(call("DELETE", "/api/admin/game-players/" + player.toString() + "/ban", {who}).status, 204);
  // Lifting a ban that is no longer there is reported as not found, not as a repeated success.
  const auto again = call("DELETE", "/api/admin/game-players/" + player.toString() + "/ban", {who});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.response.body, R"({"code":"Players.NotFound"})");
  // A ban needs a known player, whereas the kick above answered 204 for anyone.
  EXPECT_EQ(call("POST", "/api/admin/game-players/" + Core::Guid::newGuid().toString() + "/ban", {who}).status, 404);
  // A body that is not JSON is refused by its content type; the next test shows the type is
  // ignored when there is no body.
  EXPECT_EQ(call("POST", "/api/admin/game-players/" + player.toString() + "/ban", {who, {"Content-Type", "text/plain"}}, "x").status,
            415);

  // Whitelist keeps the first notes; unwhitelist revokes the ticket but kicks nobody.
  auto upper = player.toString();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case and lower-case forms must reach the same row; otherwise "first" would not block
  // "second" below.
  EXPECT_EQ(call("POST", "/api/admin/game-players/" + upper + "/whitelist", {who, json()}, R"({"notes":"first"})").status, 204);
  EXPECT_EQ(call("POST", "/api/admin/game-players/" + player.toString() + "/whitelist", {who, json()}, R"({"notes":"second"})").status,
            204);
  EXPECT_EQ(scalar("SELECT Notes FROM WhitelistedPlayers"), "first");
  ticket = tickets_->Issue(player);
  relay_->kicks.clear();
  EXPECT_EQ(call("DELETE", "/api/admin/game-players/" + player.toString() + "/whitelist", {who}).status, 204);
  EXPECT_FALSE(resolves(ticket));
  // Losing the whitelist entry takes the ticket but leaves a running connection alone.
  EXPECT_TRUE(relay_->kicks.empty());
  EXPECT_EQ(call("DELETE", "/api/admin/game-players/" + player.toString() + "/whitelist", {who}).status, 404);
}

TEST_F(AdminRoutes, BanAndWhitelistWithoutABodyRunWhateverContentTypeTheyName) {
  build();
  const auto who = caller(false, {"players.manage"});
  struct Case {
    const char* action;
    const char* contentType;
    const char* stored;  // the optional field the missing body leaves unset
  };
  for (const auto& c : std::vector<Case>{
           {"ban", "application/json", "SELECT COALESCE(Reason, 'none') || ' ' || COALESCE(ExpiresAt, 'none') FROM BannedPlayers"},
           {"ban", "text/plain", "SELECT COALESCE(Reason, 'none') || ' ' || COALESCE(ExpiresAt, 'none') FROM BannedPlayers"},
           {"whitelist", "application/json", "SELECT COALESCE(Notes, 'none') FROM WhitelistedPlayers"},
           {"whitelist", "text/plain; charset=utf-8", "SELECT COALESCE(Notes, 'none') FROM WhitelistedPlayers"},
       }) {
    SCOPED_TRACE(std::string(c.action) + " " + c.contentType);
    const auto player = Core::Guid::newGuid();
    addPlayer(player, "Plover");
    // Clears the previous case's row, so the query without a WHERE reads the one written now.
    sql("DELETE FROM BannedPlayers; DELETE FROM WhitelistedPlayers;");
    EXPECT_EQ(call("POST", "/api/admin/game-players/" + player.toString() + "/" + c.action, {who, {"Content-Type", c.contentType}})
                  .status,
              204);
    // COALESCE turns an unset field into "none"; a ban has two such fields, reason and expiry,
    // joined by a space.
    EXPECT_EQ(scalar(c.stored), std::string(c.action) == "ban" ? "none none" : "none");
  }
}

TEST_F(AdminRoutes, StatusOnlineAndSettings) {
  build();
  // The panel user has no permissions at all: enough for status and the online count, not for
  // settings.
  const auto panel = caller(false, {});
  const auto manager = caller(false, {"settings.manage"});
  // Just short of a minute, to show that uptime is cut to whole seconds: 59.9 gives 59, not 60.
  clock_->Advance(std::chrono::milliseconds(59'900));
  auto status = call("GET", "/api/admin/status", {panel});
  ASSERT_EQ(status.status, 200);
  EXPECT_NE(status.response.body.find(R"("uptimeSeconds":59,)"), std::string::npos) << status.response.body;
  EXPECT_NE(status.response.body.find(R"("isBanned":false,"appealUrl":null,"reason":null})"), std::string::npos);
  // Replaced while the application runs, so the status route has to read the current ban on each
  // request.
  banState_->SetCurrent(std::make_shared<Relay::ServerBan>(Relay::ServerBan{"https://appeal", std::nullopt}));
  status = call("GET", "/api/admin/status", {panel});
  EXPECT_NE(status.response.body.find(R"("isBanned":true,"appealUrl":"https://appeal","reason":null})"), std::string::npos);
  // The name ends at the first dot; a host name without one is kept whole.
  EXPECT_EQ(PlayersEndpoints::ServerName("node7.rack.example"), "node7");
  EXPECT_EQ(PlayersEndpoints::ServerName("solo"), "solo");

  connect(Core::Guid::newGuid());
  EXPECT_EQ(call("GET", "/api/admin/players/online", {panel}).response.body, R"({"count":1})");

  EXPECT_EQ(call("GET", "/api/admin/settings", {panel}).status, 403);
  EXPECT_EQ(call("GET", "/api/admin/settings", {manager}).response.body, R"({"whitelistEnforced":false})");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The key is judged before the value, and a blank key counts as missing. Key names are
  // case-sensitive. A missing value and an empty one have different codes, and a JSON true instead
  // of a string fails in reading the body, so no code is given.
  const std::vector<Case> cases = {
      {R"({"value":"true"})", 400, R"({"code":"Settings.KeyRequired"})"},
      {R"({"key":"  ","value":"true"})", 400, R"({"code":"Settings.KeyRequired"})"},
      {R"({"key":"whitelist.enforced"})", 400, R"({"code":"Settings.ValueRequired"})"},
      {R"({"key":"Whitelist.Enforced","value":"true"})", 400, R"({"code":"Settings.UnknownKey"})"},
      {R"({"key":"whitelist.enforced","value":""})", 400, R"({"code":"Settings.InvalidValue"})"},
      {R"({"key":"whitelist.enforced","value":true})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto answer = call("PUT", "/api/admin/settings", {manager, json()}, c.body);
    EXPECT_EQ(answer.status, c.status);
    // Here an empty expected answer is compared too: the body must really be empty.
    EXPECT_EQ(answer.response.body, c.answer);
  }
  // Turning the whitelist on keeps only whitelisted players' tickets (administrators are not spared).
  const auto a = Core::Guid::newGuid(), b = Core::Guid::newGuid(), listed = Core::Guid::newGuid();
  sql("INSERT INTO WhitelistedPlayers (UserGuid) VALUES ('" + listed.toString() + "')");
  const auto ta = tickets_->Issue(a), tb = tickets_->Issue(b), tl = tickets_->Issue(listed);
  EXPECT_EQ(call("PUT", "/api/admin/settings", {manager, json()}, R"({"key":"whitelist.enforced","value":"TRUE"})").status, 204);
  EXPECT_FALSE(resolves(ta));
  EXPECT_FALSE(resolves(tb));
  EXPECT_TRUE(resolves(tl));
  // The value is accepted in capitals and stored as it was sent; reading it back gives a plain
  // JSON true.
  EXPECT_EQ(scalar("SELECT Value FROM Settings"), "TRUE");
  EXPECT_EQ(call("GET", "/api/admin/settings", {manager}).response.body, R"({"whitelistEnforced":true})");
}

// Every route's body allowance as the server asks it on the headers: JSON routes a small one, routes
// that take no body none (the server refuses one before reading it), the save upload the server's own.
TEST_F(AdminRoutes, EachRouteTakesTheBodyItNeedsAndNoMore) {
  auto& app = build();
  // No such user exists, so the allowance has to come from the route alone, without a lookup.
  const auto user = Core::Guid::newGuid().toString();
  struct Case {
    const char* method;
    std::string path;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"POST", "/api/setup/verify-pin", kJsonBodyLimit},
      {"PUT", "/api/users/" + user + "/permissions", kJsonBodyLimit},
      {"PUT", "/api/users/" + user + "/superuser", kJsonBodyLimit},
      {"POST", "/api/admin/game-players/" + user + "/ban", kJsonBodyLimit},
      {"POST", "/api/admin/game-players/" + user + "/whitelist", kJsonBodyLimit},
      {"PUT", "/api/admin/settings", kJsonBodyLimit},
      {"PUT", "/api/save/PlayerSave", UINT64_MAX},
      {"POST", "/api/auth/logout", 0},
      {"POST", "/api/users/" + user + "/admin", 0},
      {"POST", "/api/admin/game-players/" + user + "/kick", 0},
      {"POST", "/api/game/connect", 0},
      {"DELETE", "/api/admin/logs", 0},
      {"GET", "/api/auth/me", 0},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.target = c.path;
    // bodyLimit() is asked directly, without the parser, so path and query must be split from the
    // target here.
    splitTarget(request.target, request.path, request.query);
    EXPECT_EQ(app.bodyLimit(request), c.limit) << c.method << " " << c.path;
  }
}

// A change asked with the session cookie must come from this site: a form or script of another
// site (its Origin or Sec-Fetch-Site) is refused before the route runs; tools that send neither pass.
TEST_F(AdminRoutes, CookieWritesFromAnotherSiteAreRefused) {
  build();
  // A superuser passes the permission checks, so a 403 below comes from the site check.
  const auto admin = caller(true, {});
  struct Case {
    std::vector<HttpHeader> headers;
    int status;
  };
  // An opaque "null" origin and a sibling host ("same-site") are refused like any foreign site.
  // With both headers sent, the accepted row has both pointing to this site.
  const std::vector<Case> cases = {
      {{{"Origin", "https://attacker.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Origin", "http://localhost:5000"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{}, 200},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.push_back(admin);
    // A new GUID for each case keeps them independent; granting admin to an unknown GUID succeeds
    // with 200, as shown further up.
    const auto target = Core::Guid::newGuid().toString();
    EXPECT_EQ(call("POST", "/api/users/" + target + "/admin", headers).status, c.status)
        << (c.headers.empty() ? "no origin" : c.headers[0].second);
  }
  // Reads are not changes.
  EXPECT_EQ(call("GET", "/api/auth/me", {admin, {"Origin", "https://attacker.example"}}).status, 200);
}
