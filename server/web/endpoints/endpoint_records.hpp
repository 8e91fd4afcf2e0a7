// The records the game, save and administration routes exchange, with their JSON member tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/core/guid.hpp"
#include "server/web/date_time.hpp"
#include "server/web/web_json.hpp"
#include "server/web/web_records.hpp"

namespace Halyard::Web {

// Why a player may not join; written as the member's name.
enum class PlayerAccessDenialReason : std::int32_t {
  // The values run from 0 without gaps because PlayerAccessResult::ToString uses the number as an
  // index into the Names table below. A reason added here needs its name at the same position
  // there.
  NotWhitelisted = 0,
  Banned = 1,
  ServerFull = 2,
  PasswordRequired = 3,
  WrongPassword = 4,
  ServerBanned = 5,
};
template <>
struct JsonEnum<PlayerAccessDenialReason> {
  // Kept in the order of the enum values: WrongPassword is 4, so Names[4] has to be its name.
  // Swapping two entries would still compile and report the wrong reason.
  static constexpr std::string_view Names[] = {"NotWhitelisted",   "Banned",        "ServerFull",
                                               "PasswordRequired", "WrongPassword", "ServerBanned"};
};

// The verdict of the access gate. Built through the two factories, the pair stays consistent: an
// allowed result has no reason and a denied one has exactly one. A default-constructed result
// means allowed, so a denial has to be made explicitly.
struct PlayerAccessResult {
  bool IsAllowed = true;
  std::optional<PlayerAccessDenialReason> DenialReason;

  static PlayerAccessResult Allowed() { return {true, std::nullopt}; }
  static PlayerAccessResult Deny(PlayerAccessDenialReason reason) { return {false, reason}; }
  friend bool operator==(const PlayerAccessResult&, const PlayerAccessResult&) = default;
  std::string ToString() const;
};

// The body of a successful game connect. The handler fills it from the ticket it has just issued,
// after the player's join is stored.
struct GameConnectResponse {
  Core::Guid Ticket;
  friend bool operator==(const GameConnectResponse&, const GameConnectResponse&) = default;
};
template <>
struct JsonRecord<GameConnectResponse> {
  // Each entry pairs the two spellings of a member with a pointer to it. A field added to a record
  // stays out of its JSON until it has an entry in such a table.
  static constexpr auto Members = std::make_tuple(member("Ticket", "ticket", &GameConnectResponse::Ticket));
};

// The member is declared in lower case, so both namings write "reason".
struct GameConnectForbiddenResponse {
  // Takes the DenialReason of the access result as it is, so the type stays optional although the
  // Deny factory always sets a reason.
  std::optional<PlayerAccessDenialReason> reason;
  friend bool operator==(const GameConnectForbiddenResponse&, const GameConnectForbiddenResponse&) = default;
};
template <>
struct JsonRecord<GameConnectForbiddenResponse> {
  static constexpr auto Members = std::make_tuple(member("reason", "reason", &GameConnectForbiddenResponse::reason));
};

struct UserResponse {
  std::int64_t Id = 0;
  std::string SubjectId;
  std::string Username;
  // Nullopt stands for no avatar, which keeps it apart from an empty address.
  std::optional<std::string> AvatarUrl;
  bool IsActive = false;
  bool IsSuperuser = false;
  std::vector<std::string> Permissions;
  DateTime CreatedAt;
  DateTime LastLoginAt;
};
template <>
struct JsonRecord<UserResponse> {
  static constexpr auto Members = std::make_tuple(
      member("Id", "id", &UserResponse::Id), member("SubjectId", "subjectId", &UserResponse::SubjectId),
      member("Username", "username", &UserResponse::Username), member("AvatarUrl", "avatarUrl", &UserResponse::AvatarUrl),
      member("IsActive", "isActive", &UserResponse::IsActive),
      member("IsSuperuser", "isSuperuser", &UserResponse::IsSuperuser),
      member("Permissions", "permissions", &UserResponse::Permissions),
      member("CreatedAt", "createdAt", &UserResponse::CreatedAt),
      member("LastLoginAt", "lastLoginAt", &UserResponse::LastLoginAt));
};

// The optional around the list keeps two cases apart: nullopt means no list was set, while an
// empty list is a set value with no permissions in it.
struct UpdatePermissionsRequest {
  std::optional<std::vector<std::string>> Permissions;
};
template <>
struct JsonRecord<UpdatePermissionsRequest> {
  static constexpr auto Members =
      std::make_tuple(member("Permissions", "permissions", &UpdatePermissionsRequest::Permissions));
};

// Unlike the optional list above, this flag has no unset state: a record nobody filled reads as
// false, the same as an explicit false.
struct UpdateSuperuserRequest {
  bool IsSuperuser = false;
};
template <>
struct JsonRecord<UpdateSuperuserRequest> {
  static constexpr auto Members = std::make_tuple(member("IsSuperuser", "isSuperuser", &UpdateSuperuserRequest::IsSuperuser));
};

struct GamePlayerResponse {
  std::int64_t Id = 0;
  std::string UserGuid;
  // Optional because game connect may record a player whose token has no name; the avatar below
  // can be missing in the same way.
  std::optional<std::string> Nickname;
  std::optional<std::string> AvatarUrl;
  DateTime FirstSeenAt;
  DateTime LastJoinedAt;
  std::int32_t JoinCount = 0;
  // The four flags are independent. Nothing in the record stops a player from being banned and
  // whitelisted at once, so a reader must not infer one from another.
  bool IsOnline = false;
  bool IsWhitelisted = false;
  bool IsBanned = false;
  bool IsAdmin = false;
};
template <>
struct JsonRecord<GamePlayerResponse> {
  static constexpr auto Members = std::make_tuple(
      member("Id", "id", &GamePlayerResponse::Id), member("UserGuid", "userGuid", &GamePlayerResponse::UserGuid),
      member("Nickname", "nickname", &GamePlayerResponse::Nickname),
      member("AvatarUrl", "avatarUrl", &GamePlayerResponse::AvatarUrl),
      member("FirstSeenAt", "firstSeenAt", &GamePlayerResponse::FirstSeenAt),
      member("LastJoinedAt", "lastJoinedAt", &GamePlayerResponse::LastJoinedAt),
      member("JoinCount", "joinCount", &GamePlayerResponse::JoinCount),
      member("IsOnline", "isOnline", &GamePlayerResponse::IsOnline),
      member("IsWhitelisted", "isWhitelisted", &GamePlayerResponse::IsWhitelisted),
      member("IsBanned", "isBanned", &GamePlayerResponse::IsBanned), member("IsAdmin", "isAdmin", &GamePlayerResponse::IsAdmin));
};

// Nothing here ties the counts to Items: a default record has an empty list and zeros, and whoever
// fills it has to set each count as well as the list.
struct GamePlayersPagedResponse {
  std::vector<GamePlayerResponse> Items;
  std::int32_t TotalCount = 0;
  std::int32_t OnlineCount = 0;
  std::int32_t WhitelistedCount = 0;
  std::int32_t BannedCount = 0;
};
template <>
struct JsonRecord<GamePlayersPagedResponse> {
  static constexpr auto Members = std::make_tuple(
      member("Items", "items", &GamePlayersPagedResponse::Items),
      member("TotalCount", "totalCount", &GamePlayersPagedResponse::TotalCount),
      member("OnlineCount", "onlineCount", &GamePlayersPagedResponse::OnlineCount),
      member("WhitelistedCount", "whitelistedCount", &GamePlayersPagedResponse::WhitelistedCount),
      member("BannedCount", "bannedCount", &GamePlayersPagedResponse::BannedCount));
};

struct BanPlayerRequest {
  std::optional<std::string> Reason;
  // Nullopt is distinct from every date, so a ban request without an expiry needs no special date
  // to say so.
  std::optional<DateTime> ExpiresAt;
};
template <>
struct JsonRecord<BanPlayerRequest> {
  static constexpr auto Members = std::make_tuple(member("Reason", "reason", &BanPlayerRequest::Reason),
                                                  member("ExpiresAt", "expiresAt", &BanPlayerRequest::ExpiresAt));
};

struct WhitelistPlayerRequest {
  std::optional<std::string> Notes;
};
template <>
struct JsonRecord<WhitelistPlayerRequest> {
  static constexpr auto Members = std::make_tuple(member("Notes", "notes", &WhitelistPlayerRequest::Notes));
};

struct AdminSettingsResponse {
  bool WhitelistEnforced = false;
};
template <>
struct JsonRecord<AdminSettingsResponse> {
  static constexpr auto Members =
      std::make_tuple(member("WhitelistEnforced", "whitelistEnforced", &AdminSettingsResponse::WhitelistEnforced));
};

// The value travels as text whatever the setting means, and both members can be absent, so a
// handler has to check them before it dereferences either.
struct UpdateSettingRequest {
  std::optional<std::string> Key;
  std::optional<std::string> Value;
};
template <>
struct JsonRecord<UpdateSettingRequest> {
  static constexpr auto Members = std::make_tuple(member("Key", "key", &UpdateSettingRequest::Key),
                                                  member("Value", "value", &UpdateSettingRequest::Value));
};

}  // namespace Halyard::Web
