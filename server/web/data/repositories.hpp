// The web database's repositories. Each is made per request over the request's unit of work and
// runs fixed statements with named parameters on its connection, inside its open transaction when
// there is one. Database errors propagate unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/web/data/unit_of_work.hpp"
#include "server/web/date_time.hpp"
#include "server/web/web_records.hpp"

namespace Halyard::Web::Data {

// A user as UserRepository returns it, with two keys: Id, the number that most methods and the
// permission calls take, and SubjectId, the text that login updates go by. An entity that was
// never filled has Id 0, is active and is no superuser.
struct UserEntity {
  std::int64_t Id = 0;
  std::string SubjectId;
  std::string Username;
  // None and an empty string are different values: the optional overload of Param binds none as
  // NULL, and GetOptionalText reads NULL back as none.
  std::optional<std::string> AvatarUrl;
  bool IsActive = true;
  bool IsSuperuser = false;
  std::string SecurityStamp;
  DateTime CreatedAt;
  DateTime LastLoginAt;
};

class UserRepository {
 public:
  explicit UserRepository(UnitOfWork& unit) : unit_(unit) {}
  std::vector<UserEntity> GetAllAsync();
  std::optional<UserEntity> GetByIdAsync(std::int64_t id);
  std::optional<UserEntity> GetBySubjectIdAsync(const std::string& subjectId);
  // The caller must decide the superuser flag here, while InsertPlaceholderAsync has no argument
  // for it. Both return an integer and not the entity, so the full user needs a second read.
  std::int64_t InsertAsync(const std::string& subjectId, const std::string& username,
                           const std::optional<std::string>& avatarUrl, bool isSuperuser);
  std::int64_t InsertPlaceholderAsync(const std::string& subjectId, const std::string& username,
                                      const std::optional<std::string>& avatarUrl);
  // Goes by subject id, so the numeric Id need not be looked up first. Nothing is returned, so the
  // caller isn't told whether a user matched.
  void UpdateLoginAsync(const std::string& subjectId, const std::string& username,
                        const std::optional<std::string>& avatarUrl);
  std::optional<std::string> GetSecurityStampAsync(std::int64_t id);
  // Only the id is passed, so the caller has no say in the new stamp.
  void UpdateSecurityStampAsync(std::int64_t id);
  void UpdateSuperuserAsync(std::int64_t id, bool isSuperuser);
  bool DeleteAsync(std::int64_t id);
  // The result is a set: an id given twice appears at most once, and the order is that of the
  // strings, not of the input.
  std::set<std::string> GetAdminSubjectIdsAsync(const std::vector<std::string>& subjectIds);

 private:
  // A reference, not a copy: the unit of work must outlive the repository, and repositories made
  // over the same unit share it.
  UnitOfWork& unit_;
};

class PermissionRepository {
 public:
  explicit PermissionRepository(UnitOfWork& unit) : unit_(unit) {}
  std::vector<std::string> GetPermissionsAsync(std::int64_t userId);
  // Takes no user id, so a listing of many users needs one call instead of one GetPermissionsAsync
  // call per user.
  std::map<std::int64_t, std::vector<std::string>> GetAllPermissionsGroupedAsync();
  bool HasAnyAdminAsync();
  void SetPermissionsAsync(std::int64_t userId, const std::vector<std::string>& permissions);
  void AddPermissionAsync(std::int64_t userId, const std::string& permission);

 private:
  UnitOfWork& unit_;
};

struct GamePlayerEntity {
  std::int64_t Id = 0;
  std::string UserGuid;
  std::optional<std::string> Nickname;
  std::optional<std::string> AvatarUrl;
  DateTime FirstSeenAt;
  DateTime LastJoinedAt;
  std::int32_t JoinCount = 0;
};

// Left as constructed, it holds no search text, guids or date and asks for LastJoinedAt in
// descending order.
struct GamePlayerFilter {
  std::optional<std::string> Search;
  std::optional<std::string> UserGuidsJson;
  GamePlayerSort Sort = GamePlayerSort::LastJoinedAt;
  SortDirection Direction = SortDirection::Descending;
  std::optional<DateTime> ActiveSince;
};

class GamePlayerRepository {
 public:
  explicit GamePlayerRepository(UnitOfWork& unit) : unit_(unit) {}
  std::int32_t GetCountAsync();
  // GetCountAsync takes no filter, so its number can't stand for the length of a filtered list.
  std::vector<GamePlayerEntity> GetFilteredAsync(const GamePlayerFilter& filter, std::int32_t offset, std::int32_t limit);
  std::optional<GamePlayerEntity> GetByUserGuidAsync(const std::string& userGuid);
  void UpsertAsync(const std::string& userGuid, const std::optional<std::string>& nickname,
                   const std::optional<std::string>& avatarUrl);
  // Has the same parameter list as UpsertAsync, so the compiler won't notice when one is called in
  // place of the other.
  void RegisterSeenAsync(const std::string& userGuid, const std::optional<std::string>& nickname,
                         const std::optional<std::string>& avatarUrl);
  // LIKE pattern with "\" as escape: "\" -> "\\", "%" -> "\%", "_" -> "\_", wrapped in "%".
  static std::optional<std::string> BuildSearchPattern(const std::optional<std::string>& search);

 private:
  UnitOfWork& unit_;
};

class BannedPlayerRepository {
 public:
  explicit BannedPlayerRepository(UnitOfWork& unit) : unit_(unit) {}
  bool IsBannedAsync(const std::string& userGuid);
  std::int32_t GetActiveCountAsync();
  std::set<std::string> GetActiveGuidsAsync(const std::vector<std::string>& guids);
  std::set<std::string> GetAllActiveGuidsAsync();
  // The player is named by guid but the banning user by numeric id, and that id, the reason and
  // the expiry may each be none.
  bool BanAsync(const std::string& userGuid, std::optional<std::int64_t> bannedByUserId,
                const std::optional<std::string>& reason, const std::optional<DateTime>& expiresAt);
  bool UnbanAsync(const std::string& userGuid);

 private:
  UnitOfWork& unit_;
};

// Shaped like BannedPlayerRepository but without expiry: AddAsync takes no end date.
class WhitelistedPlayerRepository {
 public:
  explicit WhitelistedPlayerRepository(UnitOfWork& unit) : unit_(unit) {}
  bool IsWhitelistedAsync(const std::string& userGuid);
  std::int32_t GetCountAsync();
  std::set<std::string> GetGuidsAsync(const std::vector<std::string>& guids);
  std::set<std::string> GetAllGuidsAsync();
  bool AddAsync(const std::string& userGuid, std::optional<std::int64_t> addedByUserId,
                const std::optional<std::string>& notes);
  bool RemoveAsync(const std::string& userGuid);

 private:
  UnitOfWork& unit_;
};

// A typed setting key: its stored text, default and parse/format/validate rules.
template <typename T>
struct SettingKey {
  std::string Name;
  T Default;
  // Must be set, as the typed GetAsync calls it without a null test. It is a plain function
  // pointer, so a lambda with captures won't fit.
  T (*Parse)(std::string_view text, const T& fallback);
  std::string (*Format)(const T& value);
  // Judges the raw text, so input can be checked before it is parsed or stored.
  bool (*Validator)(std::string_view text);
};

namespace SettingKeys {
const SettingKey<bool>& WhitelistEnforced();
// The key of that name (exact, case-sensitive), or none.
const SettingKey<bool>* Find(std::string_view name);
}  // namespace SettingKeys

// Deals in text only. A typed value has to pass through its key's Format before SetAsync can take
// it.
class SettingsRepository {
 public:
  explicit SettingsRepository(UnitOfWork& unit) : unit_(unit) {}
  std::optional<std::string> GetAsync(const std::string& key);
  void SetAsync(const std::string& key, const std::string& value);

 private:
  UnitOfWork& unit_;
};

namespace SettingsRepositoryExtensions {
// With no stored text the default is returned and Parse isn't called. Stored text, even an empty
// string, goes to Parse with the default as its fallback.
template <typename T>
T GetAsync(SettingsRepository& settings, const SettingKey<T>& key) {
  const auto text = settings.GetAsync(key.Name);
  return text ? key.Parse(*text, key.Default) : key.Default;
}
}  // namespace SettingsRepositoryExtensions

// Texts as one JSON array of strings (the json_each parameters).
std::string toJsonStringArray(const std::vector<std::string>& values);

}  // namespace Halyard::Web::Data
