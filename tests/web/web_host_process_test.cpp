// The real program with its web host over loopback: liveness, static files and the page fallback,
// refusals of the session scheme, the set-up PIN with its rate limit, the database file and its
// migration journal, a migration failing halfway, and the Web settings that stop or skip the host.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "server/core/guid.hpp"
#include "server/core/logging/logger.hpp"
#include "server/web/data/embedded_migrations.hpp"
#include "server/web/data/migration_runner.hpp"
#include "tests/support/server_process.hpp"
#include "tests/web/http_client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Testing;
using namespace Halyard::TestSupport;

namespace {

// Builds a whole settings file around the given Web value. The text is pasted in as it stands, so
// the caller must pass a complete JSON object such as {"Enabled": true}. The one port serves both
// the relay and the web host, which is why the tests later ask for pages on Server:Port.
std::string webConfig(int port, const std::string& web) {
  return R"({"Server": {"Port": )" + std::to_string(port) +
         R"(}, "ServerList": {"Enabled": false}, "MasterServerUrl": "http://127.0.0.1:9/", "Web": )" + web + "}";
}

// Runs a query and returns the first column of its rows as text, in row order. The read-only open
// never creates a missing file, so a lost database shows up as an empty list in the comparison
// instead of as a new empty database.
std::vector<std::string> column(const fs::path& db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* handle = nullptr;
  sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_exec(
      handle, sql.c_str(),
      [](void* user, int, char** values, char**) {
        // SQLite hands over SQL NULL as a null pointer, from which a std::string must not be
        // built; the word NULL stands in for it.
        static_cast<std::vector<std::string>*>(user)->push_back(values[0] ? values[0] : "NULL");
        // Any other return value would make sqlite3_exec stop after this row.
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(handle);
  return rows;
}

// Runs one or more statements separated by semicolons on a writable connection. The ASSERT needs a
// function returning void and leaves only this helper, so a calling test carries on after a
// failure here.
void execute(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  char* error = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
  ASSERT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_close(handle);
}

// The journal after a full migration, in the order the scripts are applied. A new migration has to
// be appended here, and the journal count of 7 expected after the second start changes with it.
const std::vector<std::string> kJournal = {
    "Halyard.Relay.Web.Migrations.001_CreateUsersTable.sql",
    "Halyard.Relay.Web.Migrations.002_CreateGamePlayersTable.sql",
    "Halyard.Relay.Web.Migrations.003_AddAvatarUrlToGamePlayers.sql",
    "Halyard.Relay.Web.Migrations.004_CreateWhitelistedPlayersTable.sql",
    "Halyard.Relay.Web.Migrations.005_CreateBannedPlayersTable.sql",
    "Halyard.Relay.Web.Migrations.006_CreateSettingsTable.sql",
    "Halyard.Relay.Web.Migrations.007_AddIsSuperuserToUsers.sql",
};

}  // namespace

// The steps share one server and build on each other: the verify-pin calls use up a fixed number
// of permits in sequence, the counted warnings appear only after the stop, and the second start
// reuses the database left by the first.
TEST(WebHostProcess, ServesPingFilesFallbackSetupAndRateLimitOverLoopback) {
  const int port = freePort();
  ASSERT_NE(port, 0);
  ServerProcess server;
  server.config(webConfig(port, R"({"Enabled": true, "ListenAddress": "127.0.0.1"})"));
  writeFile(server.dir() / "wwwroot" / "index.html", "<html>panel</html>");
  writeFile(server.dir() / "wwwroot" / "app.js", "console.log(1)");
  // The dot file really exists, so the redirect expected for it below shows that it is withheld
  // and not merely absent.
  writeFile(server.dir() / "wwwroot" / ".env", "SECRET=1");
  server.start();
  ASSERT_TRUE(server.waitOutput("Web server started on 127.0.0.1:" + std::to_string(port), kProcessEventCeiling)) << server.out() << server.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The banner: five lines, 62 "=" each side.
  const std::string rule(62, '=');
  // The leading newline ties the rule to the start of a line, and the group captures the six
  // digits that the set-up calls need later.
  const std::regex banner("\n" + rule + "\n  No admin account yet\\. Admin setup PIN: ([0-9]{6})\n  Open http://localhost:" +
                          std::to_string(port) + " on this machine and enter the PIN\\.\n" + rule);
  std::smatch found;
  // The match keeps iterators into the searched string, so the output is held in a variable that
  // outlives it.
  const auto output = server.out();
  ASSERT_TRUE(std::regex_search(output, found, banner)) << output;
  const std::string pin = found[1];

  auto ping = httpGet(base + "/ping");
  EXPECT_EQ(ping.status, 200) << ping.error;
  EXPECT_EQ(ping.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ping.body, "pong");

  struct Case {
    std::string path;
    long status;
    // For the refusals an empty body is itself the expectation, whereas an empty type means that
    // Content-Type is not compared.
    std::string body;
    std::string type;
  };
  // A path that names no file and has no dot, such as /players, gets the index page, but an
  // unknown path under /api gets 404 and never the page. The capital /API row must give 401, not
  // 404 or the page: routes match without regard to case.
  for (const auto& c : std::vector<Case>{
           {"/app.js", 200, "console.log(1)", "text/javascript"},
           {"/players", 200, "<html>panel</html>", "text/html"},
           {"/", 200, "<html>panel</html>", "text/html"},
           {"/api/nothing", 404, "", ""},
           {"/API/admin/status", 401, "", ""},
           {"/api/auth/me", 401, "", ""},
       }) {
    const auto r = httpGet(base + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    }
  }
  // A dot name is never served; a file path that names no file needs a session, so it redirects.
  for (const std::string path : {"/.env", "/missing.png", "/%2e%2e/config.json"}) {
    const auto r = httpGet(base + path);
    EXPECT_EQ(r.status, 302) << path;
    // ReturnUrl carries the path as it was sent, escaped once more: each % becomes %25, so %2e%2e
    // turns into %252e%252e, and the slash after it into %2F.
    EXPECT_EQ(r.header("Location"), base + "/Account/Login?ReturnUrl=" +
                                        (path == "/.env" ? "%2F.env" : path == "/missing.png" ? "%2Fmissing.png" : "%2F%252e%252e%2Fconfig.json"))
        << path;
  }
  // Last-Modified round trip and a byte range.
  const auto js = httpGet(base + "/app.js");
  // Sending the server's own Last-Modified value back must count as unchanged, hence 304.
  EXPECT_EQ(httpGet(base + "/app.js", {"If-Modified-Since: " + js.header("Last-Modified")}).status, 304);
  // Both ends of a byte range are included, so 0-6 is seven bytes: "console".
  const auto range = httpGet(base + "/app.js", {"Range: bytes=0-6"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "console");

  auto status = httpGet(base + "/api/setup/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"initialized":false})");

  // Each verify-pin call, answered or not, takes one of the address's 8 permits.
  const auto wrong = httpPostJson(base + "/api/setup/verify-pin", R"({"pin":" )" + pin + R"("})");
  // Permit 1: the PIN sent has a space in front of the right digits, so this also shows that the
  // value is not trimmed.
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, R"({"Code":"Setup.InvalidPin"})");
  const std::string textBody = R"({"pin":")" + pin + R"("})";
  // Permit 2: the right PIN under a content type that is not JSON is refused before it can count
  // as a try at the PIN.
  EXPECT_EQ(httpRequest("POST", base + "/api/setup/verify-pin", {"Content-Type: text/plain"}, &textBody).status, 415);
  // Permit 3: the JSON breaks off after the colon, which is a malformed request and not a wrong
  // PIN.
  EXPECT_EQ(httpPostJson(base + "/api/setup/verify-pin", "{\"pin\":").status, 400);
  // Permit 4: the property is spelled "Pin" here and "pin" above, and both must be understood.
  const auto right = httpPostJson(base + "/api/setup/verify-pin", R"({"Pin":")" + pin + R"("})");
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(right.body, "");
  // The whole cookie is matched, so an added attribute fails too. There is no "secure" because
  // this host is reached over plain http.
  EXPECT_TRUE(std::regex_match(right.header("Set-Cookie"),
                               std::regex("halyard_setup=[0-9A-F]{64}; max-age=600; path=/; samesite=lax; httponly")))
      << right.header("Set-Cookie");
  // Permits 5 to 8: an object without a PIN is treated as a wrong PIN.
  for (int i = 5; i <= 8; ++i) EXPECT_EQ(httpPostJson(base + "/api/setup/verify-pin", "{}").status, 403) << i;
  // The ninth call carries the right PIN and is still refused, so the limit is applied before the
  // PIN is looked at.
  const auto limited = httpPostJson(base + "/api/setup/verify-pin", textBody);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "60");
  EXPECT_EQ(limited.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(limited.body, R"({"Code":"RateLimit.Exceeded"})");

  // The database file: six tables and the journal.
  const auto db = server.dir() / "data" / "web.db";
  // The name filter leaves out SQLite's internal tables, such as the one it keeps for
  // AUTOINCREMENT.
  EXPECT_EQ(column(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"BannedPlayers", "GamePlayers", "SchemaVersions", "Settings", "UserPermissions",
                                      "Users", "WhitelistedPlayers"}));
  EXPECT_EQ(column(db, "SELECT ScriptName FROM SchemaVersions ORDER BY SchemaVersionID"), kJournal);

  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(kProcessEventCeiling), 0) << server.out();
  EXPECT_NE(server.out().find("Stopped web server"), std::string::npos);
  // The wrong PINs after the first are only counted, and their count is written as the program stops.
  EXPECT_NE(server.out().find("Wrong set-up PIN from [127.0.0.1]"), std::string::npos);
  // The first wrong PIN, the one with the space, has its own line; the four calls with an empty
  // object make up the 4. The 415, the 400 and the 429 are not among them.
  EXPECT_NE(server.out().find("4 more wrong or refused set-up PINs in "), std::string::npos) << server.out();
  // The master here is plain http: told once at start, with the setting named.
  EXPECT_NE(server.out().find("The setting MasterServerUrl ('http://127.0.0.1:9') is not an https address"), std::string::npos);
  // These are the warnings this run is expected to cause; anything else reported fails the test,
  // so a new warning at start or in these calls has to be added here.
  EXPECT_EQ(server.problems({"No admin account yet", "Lost connection to the master server", "Wrong set-up PIN from [127.0.0.1]",
                             "is not an https address: game tokens cannot be checked",
                             "4 more wrong or refused set-up PINs in ",
                                    "folder, so /api/content/index answers 404 and no client can join", "Rate limit exceeded. IP: 127.0.0.1, Endpoint: POST "
                                                            "/api/setup/verify-pin, Retry-After: 60s"}),
            std::vector<std::string>{});

  // A second start applies nothing.
  server.start();
  ASSERT_TRUE(server.waitOutput("Web server started", kProcessEventCeiling)) << server.out();
  EXPECT_NE(server.out().find("Database migrations completed"), std::string::npos);
  EXPECT_EQ(server.out().find("Executing Database Server script"), std::string::npos) << server.out();
  // Seven rows as before: no script was journalled a second time.
  EXPECT_EQ(column(db, "SELECT COUNT(*) FROM SchemaVersions"), std::vector<std::string>{"7"});
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(kProcessEventCeiling), 0);
}

// More connections configured than the open-file limit leaves room for: the lowered cap is told on
// the console and in the log file.
TEST(WebHostProcess, TheConnectionCapLoweredByTheOpenFileLimitIsLogged) {
  const int port = freePort();
  ASSERT_NE(port, 0);
  ServerProcess server;
  // Two thousand million still fits a signed 32-bit integer, whose maximum is 2147483647, yet lies
  // far above usual open-file limits. The value is therefore accepted as a setting and then
  // lowered, and the start goes on.
  server.config(webConfig(port, R"({"Enabled": true, "ListenAddress": "127.0.0.1", "MaxConnections": 2000000000})"));
  server.start();
  ASSERT_TRUE(server.waitOutput("Web server started", kProcessEventCeiling)) << server.out();
  EXPECT_NE(server.out().find("Connections are limited to "), std::string::npos) << server.out();
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(kProcessEventCeiling), 0) << server.out();
  EXPECT_TRUE(server.loggedAt("by the open-file limit of "));
}

// Shows that a migration script and its journal entry stand or fall together: after the failure
// neither is there, so the next start runs the same script again from its beginning.
TEST(WebHostProcess, MigrationFailingHalfwayLeavesNothingAndTheNextStartSucceeds) {
  const int port = freePort();
  ServerProcess server;
  server.config(webConfig(port, R"({"ListenAddress": "127.0.0.1"})"));
  const auto db = server.dir() / "data" / "web.db";
  // The runner is used here before the program has ever started, so the test makes the data folder
  // itself.
  fs::create_directories(db.parent_path());
  // 001 to 006 applied, one user, and a trigger that makes 007's UPDATE fail after its ALTER TABLE.
  std::vector<Data::EmbeddedScript> first(Data::EmbeddedMigrations().begin(), Data::EmbeddedMigrations().begin() + 6);
  Data::MigrationRunner(Data::ConnectionSettings::Parse("Data Source=" + db.string()), Core::Logger()).Run(first);
  // The user is needed because the trigger fires once for each updated row, and an empty table
  // would let the UPDATE pass. RAISE(FAIL) stops the statement without undoing earlier work or
  // ending the transaction, so the ALTER TABLE disappears only if the runner rolls back.
  execute(db, "INSERT INTO Users (SubjectId, Username) VALUES ('s', 'u');"
              "CREATE TRIGGER inject BEFORE UPDATE ON Users BEGIN SELECT RAISE(FAIL, 'injected'); END;");

  server.start();
  EXPECT_EQ(server.waitExit(kProcessEventCeiling), 1) << server.out();
  EXPECT_NE(server.out().find("Database migration failed"), std::string::npos) << server.out();
  // The column added by the ALTER TABLE must be gone; if it stayed, the next run would fail on a
  // duplicate column.
  EXPECT_EQ(column(db, "SELECT COUNT(*) FROM pragma_table_info('Users') WHERE name = 'IsSuperuser'"),
            std::vector<std::string>{"0"});
  // Still the six applied beforehand: the failed script is not recorded as done.
  EXPECT_EQ(column(db, "SELECT COUNT(*) FROM SchemaVersions"), std::vector<std::string>{"6"});

  execute(db, "DROP TRIGGER inject;");
  server.start();
  ASSERT_TRUE(server.waitOutput("Web server started", kProcessEventCeiling)) << server.out();
  // The repeated script now completes its UPDATE, which turns the user already present into a
  // superuser.
  EXPECT_EQ(column(db, "SELECT IsSuperuser FROM Users WHERE Id = 1"), std::vector<std::string>{"1"});
  EXPECT_EQ(column(db, "SELECT ScriptName FROM SchemaVersions ORDER BY SchemaVersionID"), kJournal);
  // The user is a superuser now: set-up is closed, no PIN is shown.
  EXPECT_EQ(server.out().find("Admin setup PIN"), std::string::npos);
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(kProcessEventCeiling), 0);
}

// Each case starts a program of its own with one Web setting and checks whether it keeps running
// or exits with 1, and on which stream it says why.
TEST(WebHostProcess, WebSettingsDisableOrStopTheStart) {
  struct Case {
    const char* name;
    std::string web;
    int exitCode;  // -1: keeps running
    const char* text;
    bool inStderr;
  };
  // Booleans are read without regard to case, even from a string, but "yes" is not one. A bad
  // value is reported on stderr, whereas an address that cannot be used is reported on stdout when
  // the web host starts. An empty address is an error and does not fall back to a default.
  const std::vector<Case> cases = {
      {"disabled in capitals", R"({"Enabled": "FALSE"})", -1, "Running server on port", false},
      {"not a boolean", R"({"Enabled": "yes"})", 1, "'yes' at 'Web:Enabled' to type 'System.Boolean'", true},
      {"Localhost is no keyword", R"({"ListenAddress": "Localhost"})", 1, "Failed to start web server: ", false},
      {"empty address", R"({"ListenAddress": ""})", 1, "Failed to start web server: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ServerProcess server;
    server.config(webConfig(port, c.web));
    server.start();
    if (c.exitCode < 0) {
      ASSERT_TRUE(server.waitOutput(c.text, kProcessEventCeiling)) << server.out();
      EXPECT_EQ(server.out().find("Starting web server"), std::string::npos);
      // With the web host disabled the relay still runs, but no database is created.
      EXPECT_FALSE(fs::exists(server.dir() / "data" / "web.db"));
      // Any result but 200 will do, since a refused connection carries no HTTP status to compare.
      EXPECT_NE(httpGet("http://127.0.0.1:" + std::to_string(port) + "/ping").status, 200);
      server.signal(SIGTERM);
      EXPECT_EQ(server.waitExit(kProcessEventCeiling), 0);
    } else {
      EXPECT_EQ(server.waitExit(kProcessEventCeiling), c.exitCode) << server.out() << server.err();
      const auto text = c.inStderr ? server.err() : server.out();
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
  }
}
