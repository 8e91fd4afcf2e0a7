// The web database over a real file: connection strings, the unit of work, and the repositories with
// SQL metacharacters in every text parameter.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/core/guid.hpp"
#include "server/core/logging/logger.hpp"
#include "server/web/data/migration_runner.hpp"
#include "server/web/data/repositories.hpp"

namespace fs = std::filesystem;
using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Data;

namespace {

// Googletest builds a new fixture object for each TEST_F, so a test starts with an empty, fully
// migrated database in a directory of its own, and rows from one test cannot reach another.
class WebDatabase : public ::testing::Test {
 protected:
  // The order matters: the directory must exist before SQLite can create the file in it, and the
  // schema must be in place before a repository uses unit_.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hly-webdb-" + Core::Guid::newGuid().toString());
    fs::create_directories(dir_);
    // SQLite normally leaves foreign keys unenforced unless a connection turns them on. The
    // cascade checked in UsersAndPermissionsWithMetacharacters depends on this keyword.
    settings_ = ConnectionSettings::Parse("Data Source=" + (dir_ / "web.db").string() + ";Foreign Keys=True");
    MigrationRunner(settings_, Core::Logger()).Run(EmbeddedMigrations());
    unit_ = std::make_unique<UnitOfWork>(std::make_shared<SqliteConnection>(settings_));
  }
  void TearDown() override {
    // Dropping the unit first releases the fixture's connection. On Windows a database file that
    // is still open cannot be deleted.
    unit_.reset();
    // With an error_code, a failed removal is reported in ec and ignored, so clean-up cannot fail
    // a test by throwing.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Opens a second connection to the same file, independent of unit_, for tests that need a unit
  // they can destroy part-way through.
  std::unique_ptr<UnitOfWork> newUnit() { return std::make_unique<UnitOfWork>(std::make_shared<SqliteConnection>(settings_)); }

  fs::path dir_;
  ConnectionSettings settings_;
  std::unique_ptr<UnitOfWork> unit_;
};

// The quote and parenthesis would end a literal and its statement if the text were spliced into
// SQL, and the dashes would comment out the rest. The double quote and backslash strain JSON
// escaping, while the percent sign and underscore are LIKE wildcards. Correct code stores and
// returns the text unchanged.
const std::string kTricky = "x'); DROP TABLE Users; --\"%_\\";

}  // namespace

TEST(WebConnectionString, KeywordsAndRefusals) {
  // Keywords match in any case and outer spaces are trimmed, but the space inside "a b.db" belongs
  // to the value. The trailing semicolon adds no empty entry.
  const auto s = ConnectionSettings::Parse(" data source = /tmp/a b.db ; FOREIGN KEYS=true;");
  EXPECT_EQ(s.DataSource, "/tmp/a b.db");
  EXPECT_EQ(s.ForeignKeys, true);
  // The first two fail because no data source is given, "junk" because it has no equals sign, and
  // the rest because a value does not fit its keyword: an unknown word, a negative number, or a
  // number with a unit.
  for (const std::string bad : {"Cache=Shared", "", "Data Source=a;Foreign Keys=maybe", "junk", "Data Source=a;Mode=Sideways",
                                 "Data Source=a;Cache=Some", "Data Source=a;Default Timeout=-1", "Data Source=a;Default Timeout=5s"}) {
    EXPECT_THROW(ConnectionSettings::Parse(bad), ArgumentException) << bad;
  }
  // EXPECT_THROW would not show the message, and the message has to name the keyword that was
  // refused. ADD_FAILURE covers the case where nothing is thrown and the catch never runs.
  try {
    ConnectionSettings::Parse("Data Source=a;Pooling=False");
    ADD_FAILURE() << "an unknown keyword was taken";
  } catch (const ArgumentException& e) {
    EXPECT_NE(std::string(e.what()).find("'Pooling'"), std::string::npos) << e.what();
  }
}

// The SQLite keywords an operator may set, each taking effect on the connection.
TEST(WebConnectionString, ModeCacheAndBusyTimeOutTakeEffect) {
  const auto dir = fs::temp_directory_path() / ("hly-connection-" + Core::Guid::newGuid().toString());
  fs::create_directories(dir);
  const auto file = (dir / "web.db").string();
  const auto s = ConnectionSettings::Parse("Data Source=" + file + "; mode = ReadWrite ;CACHE=shared;Default Timeout=3");
  EXPECT_EQ(s.Mode, ConnectionSettings::OpenMode::ReadWrite);
  EXPECT_EQ(s.Cache, ConnectionSettings::CacheMode::Shared);
  EXPECT_EQ(s.BusyTimeout, std::chrono::seconds(3));
  // Command Timeout sets the same field as Default Timeout. Zero is the lowest value taken, since
  // -1 is refused in the test above.
  EXPECT_EQ(ConnectionSettings::Parse("Data Source=a;Command Timeout=0").BusyTimeout, std::chrono::seconds(0));

  // ReadWrite does not create the file; ReadWriteCreate (the default) does; ReadOnly refuses writes.
  {
    // This block must come before the one that creates the file, or Open would find a database and
    // succeed.
    SqliteConnection connection(s);
    EXPECT_THROW(connection.Open(), SqliteException);
  }
  {
    SqliteConnection connection(ConnectionSettings::Parse("Data Source=" + file));
    // ExecuteScript is called without Open, so it has to open the connection itself. Table T stays
    // in the file for the blocks below.
    connection.ExecuteScript("CREATE TABLE T (X INTEGER);");
  }
  {
    SqliteConnection connection(ConnectionSettings::Parse("Data Source=" + file + ";Mode=ReadOnly"));
    // T exists by now, so a missing table cannot be what makes the insert fail.
    EXPECT_THROW(connection.ExecuteScript("INSERT INTO T VALUES (1);"), SqliteException);
  }
  // Memory: nothing reaches the file named.
  {
    // The name is relative, so the check below looks in the working directory. A file called
    // scratch left there by something else would fail the test.
    SqliteConnection connection(ConnectionSettings::Parse("Data Source=scratch;Mode=Memory"));
    connection.ExecuteScript("CREATE TABLE M (X INTEGER); INSERT INTO M VALUES (1);");
  }
  EXPECT_FALSE(fs::exists("scratch"));
  // A busy time-out of 0 fails at once on a locked database instead of waiting.
  {
    SqliteConnection holder(ConnectionSettings::Parse("Data Source=" + file));
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. SQLite allows
    // one writer at a time, so the waiter is blocked until the COMMIT.
    holder.ExecuteScript("BEGIN IMMEDIATE; INSERT INTO T VALUES (2);");
    SqliteConnection waiter(ConnectionSettings::Parse("Data Source=" + file + ";Default Timeout=0"));
    EXPECT_THROW(waiter.ExecuteScript("BEGIN IMMEDIATE;"), SqliteException);
    holder.ExecuteScript("COMMIT;");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST_F(WebDatabase, UnitOfWorkRefusesMisuseAndRollsBackOnThrow) {
  unit_->BeginTransaction();
  // The refused call leaves the first transaction open, which is why the Rollback after it
  // succeeds. Once that has run, nothing is open and both Commit and Rollback throw.
  EXPECT_THROW(unit_->BeginTransaction(), InvalidOperationException);
  unit_->Rollback();
  EXPECT_THROW(unit_->Commit(), InvalidOperationException);
  EXPECT_THROW(unit_->Rollback(), InvalidOperationException);
  UserRepository users(*unit_);
  // The insert runs before the throw, so an empty table afterwards shows the rollback. The
  // handler's own exception must still reach the caller.
  EXPECT_THROW(InTransaction(*unit_,
                             [&] {
                               users.InsertAsync("a", "A", std::nullopt, false);
                               throw InvalidOperationException("handler failed");
                             }),
               InvalidOperationException);
  EXPECT_TRUE(users.GetAllAsync().empty());
  // A transaction left open when the unit goes is rolled back.
  {
    auto unit = newUnit();
    unit->BeginTransaction();
    UserRepository(*unit).InsertAsync("b", "B", std::nullopt, false);
  }
  EXPECT_TRUE(users.GetAllAsync().empty());
}

TEST_F(WebDatabase, UsersAndPermissionsWithMetacharacters) {
  UserRepository users(*unit_);
  PermissionRepository permissions(*unit_);
  // No permission is granted before the second HasAnyAdminAsync call, so its true result comes
  // from the superuser flag alone.
  EXPECT_FALSE(permissions.HasAnyAdminAsync());
  const auto superId = users.InsertAsync(kTricky, kTricky, kTricky, true);
  // A placeholder is a user who has not logged in: active, not a superuser, and with LastLoginAt
  // at MinValue until UpdateLoginAsync runs.
  const auto managerId = users.InsertPlaceholderAsync("manager", "M", std::nullopt);
  const auto playerId = users.InsertAsync("player", "P", std::nullopt, false);
  EXPECT_THROW(users.InsertAsync("player", "again", std::nullopt, false), SqliteException);
  EXPECT_TRUE(permissions.HasAnyAdminAsync());

  const auto super = users.GetBySubjectIdAsync(kTricky);
  ASSERT_TRUE(super);
  EXPECT_EQ(super->Username, kTricky);
  EXPECT_EQ(super->AvatarUrl, kTricky);
  EXPECT_TRUE(super->IsSuperuser);
  EXPECT_EQ(super->SecurityStamp.size(), 32u);
  // Subject ids are case-sensitive: "player" exists, "PLAYER" does not.
  EXPECT_FALSE(users.GetBySubjectIdAsync("PLAYER"));
  const auto manager = users.GetByIdAsync(managerId);
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->LastLoginAt, DateTime::MinValue());
  EXPECT_TRUE(manager->IsActive);
  EXPECT_FALSE(manager->IsSuperuser);

  permissions.SetPermissionsAsync(managerId, {"users.manage", kTricky});
  // Adding a permission already held changes nothing, so the manager still has two. A duplicate
  // inside one SetPermissionsAsync list throws instead.
  permissions.AddPermissionAsync(managerId, "users.manage");
  permissions.AddPermissionAsync(playerId, "players.manage");
  EXPECT_THROW(permissions.SetPermissionsAsync(playerId, {"a", "a"}), SqliteException);
  auto held = permissions.GetPermissionsAsync(managerId);
  // The order of the returned permissions is not relied on. Sorted, "users.manage" comes before
  // the text starting with x.
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"users.manage", kTricky}));
  // The first user qualifies by the superuser flag and the manager by "users.manage".
  // "players.manage" does not make an admin, and an unknown subject is left out without an error.
  EXPECT_EQ(users.GetAdminSubjectIdsAsync({kTricky, "manager", "player", "nobody"}),
            (std::set<std::string>{kTricky, "manager"}));
  EXPECT_TRUE(users.GetAdminSubjectIdsAsync({}).empty());
  const auto grouped = permissions.GetAllPermissionsGroupedAsync();
  // The superuser flag is not a permission row, so this user has no entry in the map.
  EXPECT_FALSE(grouped.contains(superId));
  EXPECT_EQ(grouped.at(managerId).size(), 2u);

  const auto stamp = users.GetSecurityStampAsync(managerId);
  users.UpdateSecurityStampAsync(managerId);
  EXPECT_NE(users.GetSecurityStampAsync(managerId), stamp);
  EXPECT_FALSE(users.GetSecurityStampAsync(999));
  users.UpdateLoginAsync("manager", kTricky, std::nullopt);
  EXPECT_EQ(users.GetByIdAsync(managerId)->Username, kTricky);
  EXPECT_NE(users.GetByIdAsync(managerId)->LastLoginAt, DateTime::MinValue());

  // A superuser cannot be deleted, and the refusal is a false result, not an exception. Of the
  // three users inserted, removing the manager leaves two.
  EXPECT_FALSE(users.DeleteAsync(superId));
  EXPECT_TRUE(users.DeleteAsync(managerId));
  EXPECT_FALSE(users.DeleteAsync(managerId));
  EXPECT_TRUE(permissions.GetPermissionsAsync(managerId).empty());  // cascade
  EXPECT_EQ(users.GetAllAsync().size(), 2u);
}

TEST_F(WebDatabase, GamePlayerSearchOrdersAndUpserts) {
  GamePlayerRepository players(*unit_);
  // RegisterSeenAsync creates the row without counting a join, while each UpsertAsync counts one.
  // That gives guid-1 a count of 0, guid-2 a count of 2 and the others 1.
  players.RegisterSeenAsync("guid-1", std::string("50% off"), std::nullopt);
  players.UpsertAsync("guid-2", std::string("a_b"), std::string("pic"));
  players.UpsertAsync("guid-3", std::string("axb"), std::nullopt);
  players.UpsertAsync("guid-4", std::nullopt, std::nullopt);
  players.UpsertAsync("guid-5", std::string("back\\slash"), std::nullopt);
  players.UpsertAsync("guid-2", std::nullopt, std::nullopt);  // keeps nickname and avatar, counts the join
  EXPECT_EQ(players.GetByUserGuidAsync("guid-1")->JoinCount, 0);
  EXPECT_EQ(players.GetByUserGuidAsync("guid-2")->JoinCount, 2);
  EXPECT_EQ(players.GetByUserGuidAsync("guid-2")->Nickname, "a_b");
  EXPECT_EQ(players.GetByUserGuidAsync("guid-2")->AvatarUrl, "pic");
  EXPECT_EQ(players.GetCountAsync(), 5);

  // Returns the guids in query order, so the callers can check sorting as well as filtering.
  auto guids = [&](GamePlayerFilter filter, int offset = 0, int limit = 100) {
    std::vector<std::string> out;
    for (const auto& p : players.GetFilteredAsync(filter, offset, limit)) out.push_back(p.UserGuid);
    return out;
  };
  struct Search {
    std::string text;
    std::vector<std::string> expected;
  };
  // Each text must match literally. If the underscore acted as a wildcard, "a_b" would also find
  // "axb". guid-4 has no nickname, so finding it shows that the search covers the guid too.
  for (const auto& s : std::vector<Search>{{"50%", {"guid-1"}},
                                           {"a_b", {"guid-2"}},
                                           {"\\", {"guid-5"}},
                                           {"guid-4", {"guid-4"}},
                                           {kTricky, {}}}) {
    GamePlayerFilter f;
    f.Search = s.text;
    EXPECT_EQ(guids(f), s.expected) << s.text;
  }
  GamePlayerFilter byName;
  byName.Sort = GamePlayerSort::Nickname;
  byName.Direction = SortDirection::Ascending;
  EXPECT_EQ(guids(byName).front(), "guid-4");  // a null nickname first
  byName.Direction = SortDirection::Descending;
  EXPECT_EQ(guids(byName).back(), "guid-4");
  // Direction is left at its default here, which puts the highest join count first.
  GamePlayerFilter byJoins;
  byJoins.Sort = GamePlayerSort::JoinCount;
  EXPECT_EQ(guids(byJoins).front(), "guid-2");
  byJoins.Direction = SortDirection::Ascending;
  EXPECT_EQ(guids(byJoins).front(), "guid-1");
  // The casts walk all ten pairs of five sorts and two directions. No sort may drop a row, and
  // skipping one with a limit of two must give two. A new sort value needs a higher bound here.
  for (int sort = 0; sort < 5; ++sort) {
    for (int direction = 0; direction < 2; ++direction) {
      GamePlayerFilter f;
      f.Sort = static_cast<GamePlayerSort>(sort);
      f.Direction = static_cast<SortDirection>(direction);
      EXPECT_EQ(guids(f).size(), 5u);
      EXPECT_EQ(guids(f, 1, 2).size(), 2u);
    }
  }
  GamePlayerFilter only;
  // The double quote and backslash in kTricky must be escaped for the list to remain valid JSON. A
  // guid with no row adds nothing to the result.
  only.UserGuidsJson = toJsonStringArray({"guid-3", kTricky});
  EXPECT_EQ(guids(only), std::vector<std::string>{"guid-3"});
  GamePlayerFilter future;
  future.ActiveSince = DateTime::Parse("2999-01-01 00:00:00");
  EXPECT_TRUE(guids(future).empty());
}

TEST_F(WebDatabase, BansWhitelistAndSettings) {
  BannedPlayerRepository bans(*unit_);
  WhitelistedPlayerRepository whitelist(*unit_);
  SettingsRepository settings(*unit_);
  // The three bans cover no expiry, an expiry in the past and one in the future. The first and
  // last are active, hence the count of 2.
  EXPECT_TRUE(bans.BanAsync("g1", std::nullopt, kTricky, std::nullopt));
  EXPECT_TRUE(bans.BanAsync("g2", std::nullopt, std::nullopt, DateTime::Parse("2000-01-01 00:00:00")));
  EXPECT_TRUE(bans.BanAsync("g3", std::nullopt, std::nullopt, DateTime::Parse("2999-01-01 00:00:00")));
  EXPECT_TRUE(bans.IsBannedAsync("g1"));
  EXPECT_FALSE(bans.IsBannedAsync("g2"));
  EXPECT_TRUE(bans.IsBannedAsync("g3"));
  EXPECT_EQ(bans.GetActiveCountAsync(), 2);
  EXPECT_EQ(bans.GetAllActiveGuidsAsync(), (std::set<std::string>{"g1", "g3"}));
  EXPECT_EQ(bans.GetActiveGuidsAsync({"g2", "g3", kTricky}), (std::set<std::string>{"g3"}));
  EXPECT_TRUE(bans.GetActiveGuidsAsync({}).empty());
  EXPECT_TRUE(bans.BanAsync("g2", std::nullopt, std::string("again"), std::nullopt));  // replaces the expired ban
  EXPECT_TRUE(bans.IsBannedAsync("g2"));
  EXPECT_TRUE(bans.UnbanAsync("g2"));
  EXPECT_FALSE(bans.UnbanAsync("g2"));

  EXPECT_TRUE(whitelist.AddAsync(kTricky, std::nullopt, kTricky));
  // A duplicate is reported as false, unlike UserRepository::InsertAsync, which throws.
  EXPECT_FALSE(whitelist.AddAsync(kTricky, std::nullopt, std::nullopt));
  EXPECT_TRUE(whitelist.IsWhitelistedAsync(kTricky));
  EXPECT_FALSE(whitelist.IsWhitelistedAsync("x"));
  EXPECT_EQ(whitelist.GetCountAsync(), 1);
  EXPECT_EQ(whitelist.GetGuidsAsync({kTricky, "x"}), std::set<std::string>{kTricky});
  EXPECT_TRUE(whitelist.RemoveAsync(kTricky));
  EXPECT_FALSE(whitelist.RemoveAsync(kTricky));

  const auto& key = SettingKeys::WhitelistEnforced();
  // A setting that was never stored reads as no value, which callers can tell apart from a stored
  // false.
  EXPECT_FALSE(SettingsRepositoryExtensions::GetAsync(settings, key));
  // Case and outer spaces are ignored when matching "true". SetAsync stores text that the
  // validator refuses, and such text reads back as false.
  for (const auto& [text, value] : std::vector<std::pair<std::string, bool>>{
           {"TRUE", true}, {" true ", true}, {"1", false}, {"yes", false}, {"", false}, {kTricky, false}}) {
    settings.SetAsync(key.Name, text);
    EXPECT_EQ(SettingsRepositoryExtensions::GetAsync(settings, key), value) << text;
    EXPECT_EQ(key.Validator(text), text == "TRUE" || text == " true ") << text;
  }
  EXPECT_TRUE(SettingKeys::Find("whitelist.enforced"));
  // Setting names are case-sensitive, unlike connection string keywords.
  EXPECT_FALSE(SettingKeys::Find("Whitelist.Enforced"));
  settings.SetAsync(kTricky, kTricky);
  EXPECT_EQ(settings.GetAsync(kTricky), kTricky);
}
