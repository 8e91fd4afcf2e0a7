/*
 * Holds the SQL behind users, permissions, players, bans, the whitelist and settings. The
 * repository methods work on the connection of unit_, bind their values as named parameters and
 * turn rows into entities or simple collections; despite the Async names they finish their work
 * before returning. None of them begins or commits a transaction, so grouping several calls is up
 * to the caller. Lists of ids travel as one JSON array that json_each unpacks. Times written by
 * datetime('now') are UTC text, and the expiry checks compare against that text.
 */
#include "server/web/data/repositories.hpp"

#include <array>

#include "server/core/host/configuration.hpp"
#include "server/core/json/json_writer.hpp"

namespace Halyard::Web::Data {

namespace {

constexpr std::string_view kUserSelect =
    "SELECT Id, SubjectId, Username, AvatarUrl, IsActive, IsSuperuser, SecurityStamp, CreatedAt, LastLoginAt\n";

// A column that is absent or NULL gives a default DateTime, while text that does not parse raises
// instead of passing for no date.
DateTime readDateTime(const SqliteRow& row, int column) {
  if (column < 0 || row.IsNull(column)) return {};
  const auto value = DateTime::Parse(row.GetText(column));
  if (!value) throw FormatException("The stored text '" + row.GetText(column) + "' is not a date-time.");
  return *value;
}

// Reads by column name, so the order of the columns does not matter, and a column the query leaves
// out keeps the entity's default. A new field needs a line here and a place in kUserSelect.
UserEntity readUser(const SqliteRow& row) {
  UserEntity u;
  if (const int c = row.Find("Id"); c >= 0) u.Id = row.GetInt64(c);
  if (const int c = row.Find("SubjectId"); c >= 0) u.SubjectId = row.GetText(c);
  if (const int c = row.Find("Username"); c >= 0) u.Username = row.GetText(c);
  if (const int c = row.Find("AvatarUrl"); c >= 0) u.AvatarUrl = row.GetOptionalText(c);
  if (const int c = row.Find("IsActive"); c >= 0) u.IsActive = row.GetBoolean(c);
  if (const int c = row.Find("IsSuperuser"); c >= 0) u.IsSuperuser = row.GetBoolean(c);
  if (const int c = row.Find("SecurityStamp"); c >= 0) u.SecurityStamp = row.GetText(c);
  u.CreatedAt = readDateTime(row, row.Find("CreatedAt"));
  u.LastLoginAt = readDateTime(row, row.Find("LastLoginAt"));
  return u;
}

GamePlayerEntity readGamePlayer(const SqliteRow& row) {
  GamePlayerEntity p;
  if (const int c = row.Find("Id"); c >= 0) p.Id = row.GetInt64(c);
  if (const int c = row.Find("UserGuid"); c >= 0) p.UserGuid = row.GetText(c);
  if (const int c = row.Find("Nickname"); c >= 0) p.Nickname = row.GetOptionalText(c);
  if (const int c = row.Find("AvatarUrl"); c >= 0) p.AvatarUrl = row.GetOptionalText(c);
  p.FirstSeenAt = readDateTime(row, row.Find("FirstSeenAt"));
  p.LastJoinedAt = readDateTime(row, row.Find("LastJoinedAt"));
  if (const int c = row.Find("JoinCount"); c >= 0) p.JoinCount = static_cast<std::int32_t>(row.GetInt64(c));
  return p;
}

// Takes the first column only. The set drops duplicates and sorts the texts, so the order of the
// query is lost.
std::set<std::string> textSet(SqliteConnection& c, std::string_view sql, std::initializer_list<SqlParameter> params) {
  std::set<std::string> out;
  c.Query(sql, params, [&](const SqliteRow& row) { out.insert(row.GetText(0)); });
  return out;
}

std::int32_t count(SqliteConnection& c, std::string_view sql) {
  return static_cast<std::int32_t>(c.QueryInt64(sql).value_or(0));
}

}  // namespace

// Builds the parameter for the json_each lookups, so that a list stays one bound value whatever
// its length and the SQL text stays fixed.
std::string toJsonStringArray(const std::vector<std::string>& values) {
  Core::JsonWriter writer(Core::JsonWriterOptions{false, Core::JsonEscaping::Relaxed, 8});
  writer.writeStartArray();
  for (const auto& v : values) writer.writeStringValue(v);
  writer.writeEndArray();
  return writer.take();
}

// ---- users ----

std::vector<UserEntity> UserRepository::GetAllAsync() {
  std::vector<UserEntity> users;
  unit_.Connection().Query(std::string(kUserSelect) + "FROM Users ORDER BY Id", {},
                           [&](const SqliteRow& row) { users.push_back(readUser(row)); });
  return users;
}

std::optional<UserEntity> UserRepository::GetByIdAsync(std::int64_t id) {
  std::optional<UserEntity> user;
  unit_.Connection().Query(std::string(kUserSelect) + "FROM Users WHERE Id = @Id", {Param("@Id", id)},
                           [&](const SqliteRow& row) {
                             if (!user) user = readUser(row);
                           });
  return user;
}

std::optional<UserEntity> UserRepository::GetBySubjectIdAsync(const std::string& subjectId) {
  std::optional<UserEntity> user;
  unit_.Connection().Query(std::string(kUserSelect) + "FROM Users WHERE SubjectId = @SubjectId",
                           {Param("@SubjectId", std::string_view(subjectId))}, [&](const SqliteRow& row) {
                             if (!user) user = readUser(row);
                           });
  return user;
}

// IsActive, SecurityStamp and CreatedAt are not named, so they come from the table's defaults.
// RETURNING hands back the new Id in the same statement; value() raises if no row comes.
std::int64_t UserRepository::InsertAsync(const std::string& subjectId, const std::string& username,
                                         const std::optional<std::string>& avatarUrl, bool isSuperuser) {
  return unit_.Connection()
      .QueryInt64(
          "INSERT INTO Users (SubjectId, Username, AvatarUrl, IsSuperuser, LastLoginAt)\n"
          "VALUES (@SubjectId, @Username, @AvatarUrl, @IsSuperuser, datetime('now'))\n"
          "RETURNING Id",
          {Param("@SubjectId", std::string_view(subjectId)), Param("@Username", std::string_view(username)),
           Param("@AvatarUrl", avatarUrl), Param("@IsSuperuser", isSuperuser)})
      .value();
}

// Unlike InsertAsync, records no login: LastLoginAt gets the minimum date instead of the current
// time, and IsSuperuser is left to the table's default. UpdateLoginAsync later puts in a real
// login time.
std::int64_t UserRepository::InsertPlaceholderAsync(const std::string& subjectId, const std::string& username,
                                                    const std::optional<std::string>& avatarUrl) {
  return unit_.Connection()
      .QueryInt64(
          "INSERT INTO Users (SubjectId, Username, AvatarUrl, LastLoginAt)\n"
          "VALUES (@SubjectId, @Username, @AvatarUrl, @LastLoginAt)\n"
          "RETURNING Id",
          {Param("@SubjectId", std::string_view(subjectId)), Param("@Username", std::string_view(username)),
           Param("@AvatarUrl", avatarUrl), Param("@LastLoginAt", std::string_view(DateTime::MinValue().ToDatabaseText()))})
      .value();
}

// Overwrites the avatar even when none is given, unlike the player upserts, which keep the old
// one. An unknown subject simply changes no row.
void UserRepository::UpdateLoginAsync(const std::string& subjectId, const std::string& username,
                                      const std::optional<std::string>& avatarUrl) {
  unit_.Connection().Execute(
      "UPDATE Users SET Username = @Username, AvatarUrl = @AvatarUrl, LastLoginAt = datetime('now') WHERE SubjectId = "
      "@SubjectId",
      {Param("@Username", std::string_view(username)), Param("@AvatarUrl", avatarUrl),
       Param("@SubjectId", std::string_view(subjectId))});
}

std::optional<std::string> UserRepository::GetSecurityStampAsync(std::int64_t id) {
  return unit_.Connection().QueryText("SELECT SecurityStamp FROM Users WHERE Id = @Id", {Param("@Id", id)});
}

// SQLite makes the new stamp itself: 16 random bytes as 32 uppercase hex digits. It is not
// returned, so a caller reads it with GetSecurityStampAsync.
void UserRepository::UpdateSecurityStampAsync(std::int64_t id) {
  unit_.Connection().Execute("UPDATE Users SET SecurityStamp = hex(randomblob(16)) WHERE Id = @Id", {Param("@Id", id)});
}

void UserRepository::UpdateSuperuserAsync(std::int64_t id, bool isSuperuser) {
  unit_.Connection().Execute("UPDATE Users SET IsSuperuser = @IsSuperuser WHERE Id = @Id",
                             {Param("@IsSuperuser", isSuperuser), Param("@Id", id)});
}

// The superuser test sits in the statement itself, so it cannot be outdated by the time of the
// delete. False means either an unknown id or a superuser, who must first lose the flag through
// UpdateSuperuserAsync.
bool UserRepository::DeleteAsync(std::int64_t id) {
  return unit_.Connection().Execute("DELETE FROM Users WHERE Id = @Id AND IsSuperuser = 0", {Param("@Id", id)}) > 0;
}

// The permission is tested in the join condition, not in WHERE, so a superuser without a
// users.manage row survives the join with p.Permission NULL and is still picked by the last
// condition. Subject ids not in Users are missing from the result.
std::set<std::string> UserRepository::GetAdminSubjectIdsAsync(const std::vector<std::string>& subjectIds) {
  if (subjectIds.empty()) return {};
  return textSet(unit_.Connection(),
                 "SELECT u.SubjectId FROM Users u\n"
                 "LEFT JOIN UserPermissions p ON p.UserId = u.Id AND p.Permission = @Permission\n"
                 "WHERE u.SubjectId IN (SELECT value FROM json_each(@Guids))\n"
                 "  AND (u.IsSuperuser = 1 OR p.Permission IS NOT NULL)",
                 {Param("@Guids", std::string_view(toJsonStringArray(subjectIds))),
                  Param("@Permission", std::string_view("users.manage"))});
}

// ---- permissions ----

std::vector<std::string> PermissionRepository::GetPermissionsAsync(std::int64_t userId) {
  std::vector<std::string> names;
  unit_.Connection().Query("SELECT Permission FROM UserPermissions WHERE UserId = @UserId", {Param("@UserId", userId)},
                           [&](const SqliteRow& row) { names.push_back(row.GetText(0)); });
  return names;
}

// One query fetches the permissions of all users: each group arrives as one text such as "a|b" and
// is split again below. A permission name must therefore not contain '|'. Users without
// permissions have no entry in the map.
std::map<std::int64_t, std::vector<std::string>> PermissionRepository::GetAllPermissionsGroupedAsync() {
  std::map<std::int64_t, std::vector<std::string>> grouped;
  unit_.Connection().Query(
      "SELECT UserId, GROUP_CONCAT(Permission, '|') AS Permission FROM UserPermissions GROUP BY UserId", {},
      [&](const SqliteRow& row) {
        const auto joined = row.GetText(1);
        std::vector<std::string> names;
        std::size_t start = 0;
        while (true) {
          const auto bar = joined.find('|', start);
          // For "a|b" the first pass takes "a" and moves start to 2. The next finds no bar; npos -
          // start is then larger than the rest, and substr stops at the end, giving "b".
          names.push_back(joined.substr(start, bar - start));
          if (bar == std::string::npos) break;
          start = bar + 1;
        }
        grouped[row.GetInt64(0)] = std::move(names);
      });
  return grouped;
}

bool PermissionRepository::HasAnyAdminAsync() {
  return unit_.Connection()
             .QueryInt64(
                 "SELECT EXISTS(SELECT 1 FROM Users WHERE IsSuperuser = 1 UNION ALL SELECT 1 FROM UserPermissions WHERE "
                 "Permission = @Permission)",
                 {Param("@Permission", std::string_view("users.manage"))})
             .value_or(0) != 0;
}

// Replaces the whole list: names not passed are lost, and an empty list removes them all. The
// delete and the inserts are separate statements, so a caller who needs all or nothing must have a
// transaction open on this connection.
void PermissionRepository::SetPermissionsAsync(std::int64_t userId, const std::vector<std::string>& permissions) {
  auto& c = unit_.Connection();
  c.Execute("DELETE FROM UserPermissions WHERE UserId = @UserId", {Param("@UserId", userId)});
  for (const auto& p : permissions) {
    c.Execute("INSERT INTO UserPermissions (UserId, Permission) VALUES (@UserId, @Permission)",
              {Param("@UserId", userId), Param("@Permission", std::string_view(p))});
  }
}

// OR IGNORE turns a repeated grant that meets a uniqueness constraint into no change, where the
// plain INSERT in SetPermissionsAsync would raise.
void PermissionRepository::AddPermissionAsync(std::int64_t userId, const std::string& permission) {
  unit_.Connection().Execute("INSERT OR IGNORE INTO UserPermissions (UserId, Permission) VALUES (@UserId, @Permission)",
                             {Param("@UserId", userId), Param("@Permission", std::string_view(permission))});
}

// ---- game players ----

std::int32_t GamePlayerRepository::GetCountAsync() { return count(unit_.Connection(), "SELECT COUNT(*) FROM GamePlayers"); }

// Makes a "contains" pattern in which wildcards in the search text are literal: 50%_a becomes
// %50\%\_a%. The backslash is doubled because it is the escape character itself. No search gives
// no pattern, which turns the filter off; an empty search gives %%, which matches any text.
std::optional<std::string> GamePlayerRepository::BuildSearchPattern(const std::optional<std::string>& search) {
  if (!search) return std::nullopt;
  std::string out = "%";
  for (const char c : *search) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "\\%";
    } else if (c == '_') {
      out += "\\_";
    } else {
      out += c;
    }
  }
  out += '%';
  return out;
}

std::vector<GamePlayerEntity> GamePlayerRepository::GetFilteredAsync(const GamePlayerFilter& filter, std::int32_t offset,
                                                                     std::int32_t limit) {
// ORDER BY cannot take its column or direction from a bound parameter, so the macro pastes each
// fixed order into a full statement at compile time and no caller text enters the SQL. A NULL
// parameter makes its condition true and so switches that filter off. The doubled backslash in
// ESCAPE is a single one in the SQL.
#define HLY_GAME_PLAYERS_PAGE(order)                                                                        \
  "SELECT Id, UserGuid, Nickname, AvatarUrl, FirstSeenAt, LastJoinedAt, JoinCount FROM GamePlayers\n"       \
  "WHERE (@Search IS NULL OR Nickname LIKE @Search ESCAPE '\\' OR UserGuid LIKE @Search ESCAPE '\\')\n"     \
  "  AND (@ActiveSince IS NULL OR LastJoinedAt >= @ActiveSince)\n"                                          \
  "  AND (@UserGuidsJson IS NULL OR UserGuid IN (SELECT value FROM json_each(@UserGuidsJson)))\n" order     \
  "\nLIMIT @Limit OFFSET @Offset"
  // The row is chosen by the numeric value of filter.Sort, and in each row descending comes first.
  // A new sort value needs its row at the matching position.
  static constexpr std::array<std::array<const char*, 2>, 4> kPages{{
      {HLY_GAME_PLAYERS_PAGE("ORDER BY LastJoinedAt DESC"), HLY_GAME_PLAYERS_PAGE("ORDER BY LastJoinedAt ASC")},
      {HLY_GAME_PLAYERS_PAGE("ORDER BY FirstSeenAt DESC"), HLY_GAME_PLAYERS_PAGE("ORDER BY FirstSeenAt ASC")},
      {HLY_GAME_PLAYERS_PAGE("ORDER BY JoinCount DESC"), HLY_GAME_PLAYERS_PAGE("ORDER BY JoinCount ASC")},
      {HLY_GAME_PLAYERS_PAGE("ORDER BY Nickname COLLATE NOCASE DESC"),
       HLY_GAME_PLAYERS_PAGE("ORDER BY Nickname COLLATE NOCASE ASC")},
  }};
#undef HLY_GAME_PLAYERS_PAGE
  const auto sort = static_cast<std::size_t>(filter.Sort);
  // A sort value outside the table falls back to the first row, LastJoinedAt.
  const std::size_t row = sort < kPages.size() ? sort : 0;
  const std::size_t column = filter.Direction == SortDirection::Descending ? 0 : 1;
  std::vector<GamePlayerEntity> players;
  std::optional<std::string> activeSince;
  // Passed as text and compared with the stored text of LastJoinedAt, so the test holds only while
  // both use the same year-first form.
  if (filter.ActiveSince) activeSince = filter.ActiveSince->ToDatabaseText();
  unit_.Connection().Query(kPages[row][column],
                           {Param("@Search", BuildSearchPattern(filter.Search)), Param("@ActiveSince", activeSince),
                            Param("@UserGuidsJson", filter.UserGuidsJson), Param("@Limit", std::int64_t{limit}),
                            Param("@Offset", std::int64_t{offset})},
                           [&](const SqliteRow& r) { players.push_back(readGamePlayer(r)); });
  return players;
}

std::optional<GamePlayerEntity> GamePlayerRepository::GetByUserGuidAsync(const std::string& userGuid) {
  std::optional<GamePlayerEntity> player;
  unit_.Connection().Query(
      "SELECT Id, UserGuid, Nickname, AvatarUrl, FirstSeenAt, LastJoinedAt, JoinCount FROM GamePlayers WHERE UserGuid = "
      "@UserGuid",
      {Param("@UserGuid", std::string_view(userGuid))}, [&](const SqliteRow& row) {
        if (!player) player = readGamePlayer(row);
      });
  return player;
}

// Counts a join. A first insert takes JoinCount and the dates from the table's defaults; a later
// call adds 1 and moves LastJoinedAt. In DO UPDATE a bare column name means the stored row, so
// COALESCE keeps the known nickname or avatar when the new one is NULL.
void GamePlayerRepository::UpsertAsync(const std::string& userGuid, const std::optional<std::string>& nickname,
                                       const std::optional<std::string>& avatarUrl) {
  unit_.Connection().Execute(
      "INSERT INTO GamePlayers (UserGuid, Nickname, AvatarUrl) VALUES (@UserGuid, @Nickname, @AvatarUrl)\n"
      "ON CONFLICT(UserGuid) DO UPDATE SET Nickname = COALESCE(@Nickname, Nickname), AvatarUrl = COALESCE(@AvatarUrl, "
      "AvatarUrl), LastJoinedAt = datetime('now'), JoinCount = JoinCount + 1",
      {Param("@UserGuid", std::string_view(userGuid)), Param("@Nickname", nickname), Param("@AvatarUrl", avatarUrl)});
}

// Records a player without counting a join: a new row starts at 0, and an existing row keeps its
// JoinCount and LastJoinedAt. A player first registered here and then passed once to UpsertAsync
// stands at 1.
void GamePlayerRepository::RegisterSeenAsync(const std::string& userGuid, const std::optional<std::string>& nickname,
                                             const std::optional<std::string>& avatarUrl) {
  unit_.Connection().Execute(
      "INSERT INTO GamePlayers (UserGuid, Nickname, AvatarUrl, JoinCount) VALUES (@UserGuid, @Nickname, @AvatarUrl, 0)\n"
      "ON CONFLICT(UserGuid) DO UPDATE SET Nickname = COALESCE(@Nickname, Nickname), AvatarUrl = COALESCE(@AvatarUrl, "
      "AvatarUrl)",
      {Param("@UserGuid", std::string_view(userGuid)), Param("@Nickname", nickname), Param("@AvatarUrl", avatarUrl)});
}

// ---- bans ----

bool BannedPlayerRepository::IsBannedAsync(const std::string& userGuid) {
  // A ban without ExpiresAt does not end. The comparison is strict, so a ban expiring at 12:00:00
  // is over at 12:00:00, though its row stays in the table.
  return unit_.Connection()
             .QueryInt64(
                 "SELECT EXISTS(SELECT 1 FROM BannedPlayers WHERE UserGuid = @UserGuid AND (ExpiresAt IS NULL OR "
                 "ExpiresAt > datetime('now')))",
                 {Param("@UserGuid", std::string_view(userGuid))})
             .value_or(0) != 0;
}

std::int32_t BannedPlayerRepository::GetActiveCountAsync() {
  return count(unit_.Connection(),
               "SELECT COUNT(*) FROM BannedPlayers WHERE ExpiresAt IS NULL OR ExpiresAt > datetime('now')");
}

std::set<std::string> BannedPlayerRepository::GetActiveGuidsAsync(const std::vector<std::string>& guids) {
  if (guids.empty()) return {};
  return textSet(unit_.Connection(),
                 "SELECT UserGuid FROM BannedPlayers WHERE UserGuid IN (SELECT value FROM json_each(@Guids)) AND "
                 "(ExpiresAt IS NULL OR ExpiresAt > datetime('now'))",
                 {Param("@Guids", std::string_view(toJsonStringArray(guids)))});
}

// Uses the same expiry test as IsBannedAsync, GetActiveCountAsync and GetActiveGuidsAsync; a
// change to one must reach all four.
std::set<std::string> BannedPlayerRepository::GetAllActiveGuidsAsync() {
  return textSet(unit_.Connection(),
                 "SELECT UserGuid FROM BannedPlayers WHERE ExpiresAt IS NULL OR ExpiresAt > datetime('now')", {});
}

// Bans anew or replaces the earlier ban: a second call without expiresAt turns a timed ban into an
// open-ended one, and the old reason is not kept. expiresAt must be UTC, as the checks compare it
// with datetime('now'). Insert and update both touch a row, so the result is true in either case.
bool BannedPlayerRepository::BanAsync(const std::string& userGuid, std::optional<std::int64_t> bannedByUserId,
                                      const std::optional<std::string>& reason, const std::optional<DateTime>& expiresAt) {
  std::optional<std::string> expires;
  if (expiresAt) expires = expiresAt->ToDatabaseText();
  return unit_.Connection().Execute(
             "INSERT INTO BannedPlayers (UserGuid, BannedByUserId, Reason, ExpiresAt)\n"
             "VALUES (@UserGuid, @BannedByUserId, @Reason, @ExpiresAt)\n"
             "ON CONFLICT(UserGuid) DO UPDATE SET BannedAt = datetime('now'), BannedByUserId = @BannedByUserId, Reason = "
             "@Reason, ExpiresAt = @ExpiresAt",
             {Param("@UserGuid", std::string_view(userGuid)), Param("@BannedByUserId", bannedByUserId),
              Param("@Reason", reason), Param("@ExpiresAt", expires)}) > 0;
}

// Removes an expired ban as well, so true means a row existed, not that the player was still
// banned.
bool BannedPlayerRepository::UnbanAsync(const std::string& userGuid) {
  return unit_.Connection().Execute("DELETE FROM BannedPlayers WHERE UserGuid = @UserGuid",
                                    {Param("@UserGuid", std::string_view(userGuid))}) > 0;
}

// ---- whitelist ----

bool WhitelistedPlayerRepository::IsWhitelistedAsync(const std::string& userGuid) {
  return unit_.Connection()
             .QueryInt64("SELECT EXISTS(SELECT 1 FROM WhitelistedPlayers WHERE UserGuid = @UserGuid)",
                         {Param("@UserGuid", std::string_view(userGuid))})
             .value_or(0) != 0;
}

std::int32_t WhitelistedPlayerRepository::GetCountAsync() {
  return count(unit_.Connection(), "SELECT COUNT(*) FROM WhitelistedPlayers");
}

std::set<std::string> WhitelistedPlayerRepository::GetGuidsAsync(const std::vector<std::string>& guids) {
  if (guids.empty()) return {};
  return textSet(unit_.Connection(),
                 "SELECT UserGuid FROM WhitelistedPlayers WHERE UserGuid IN (SELECT value FROM json_each(@Guids))",
                 {Param("@Guids", std::string_view(toJsonStringArray(guids)))});
}

std::set<std::string> WhitelistedPlayerRepository::GetAllGuidsAsync() {
  return textSet(unit_.Connection(), "SELECT UserGuid FROM WhitelistedPlayers", {});
}

// An existing entry wins: its notes and AddedByUserId stay as they were, and the result is false
// because no row changed. BanAsync, by contrast, overwrites.
bool WhitelistedPlayerRepository::AddAsync(const std::string& userGuid, std::optional<std::int64_t> addedByUserId,
                                           const std::optional<std::string>& notes) {
  return unit_.Connection().Execute(
             "INSERT INTO WhitelistedPlayers (UserGuid, AddedByUserId, Notes) VALUES (@UserGuid, @AddedByUserId, "
             "@Notes)\nON CONFLICT(UserGuid) DO NOTHING",
             {Param("@UserGuid", std::string_view(userGuid)), Param("@AddedByUserId", addedByUserId),
              Param("@Notes", notes)}) > 0;
}

bool WhitelistedPlayerRepository::RemoveAsync(const std::string& userGuid) {
  return unit_.Connection().Execute("DELETE FROM WhitelistedPlayers WHERE UserGuid = @UserGuid",
                                    {Param("@UserGuid", std::string_view(userGuid))}) > 0;
}

// ---- settings ----

namespace {

// Text that parseConfigBool does not accept gives the fallback; validBoolSetting tells beforehand
// whether that would happen.
bool parseBoolSetting(std::string_view text, const bool& fallback) {
  const auto value = Core::Hosting::parseConfigBool(text);
  return value.value_or(fallback);
}
std::string formatBoolSetting(const bool& value) { return value ? "true" : "false"; }
bool validBoolSetting(std::string_view text) { return Core::Hosting::parseConfigBool(text).has_value(); }

}  // namespace

namespace SettingKeys {

// The static is built once, on the first call, and lives until the program ends, so Find can hand
// out its address.
const SettingKey<bool>& WhitelistEnforced() {
  static const SettingKey<bool> key{"whitelist.enforced", false, &parseBoolSetting, &formatBoolSetting,
                                    &validBoolSetting};
  return key;
}

// Names match exactly, letter case included, and an unknown one gives nullptr. A new key must be
// added here to be found.
const SettingKey<bool>* Find(std::string_view name) {
  if (name == WhitelistEnforced().Name) return &WhitelistEnforced();
  return nullptr;
}

}  // namespace SettingKeys

// None means the key has no row; the default held in SettingKeys is not applied here.
std::optional<std::string> SettingsRepository::GetAsync(const std::string& key) {
  return unit_.Connection().QueryText("SELECT Value FROM Settings WHERE Key = @Key", {Param("@Key", std::string_view(key))});
}

// Stores the text as given, without looking at SettingKeys, so a check of name and value belongs
// before the call. On an existing key UpdatedAt moves even when the value is the same.
void SettingsRepository::SetAsync(const std::string& key, const std::string& value) {
  unit_.Connection().Execute(
      "INSERT INTO Settings (Key, Value) VALUES (@Key, @Value)\n"
      "ON CONFLICT(Key) DO UPDATE SET Value = @Value, UpdatedAt = datetime('now')",
      {Param("@Key", std::string_view(key)), Param("@Value", std::string_view(value))});
}

}  // namespace Halyard::Web::Data
