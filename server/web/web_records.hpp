// The web host's JSON records with their member tables (writing order = declaration order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/web/web_json.hpp"

namespace Halyard::Web {

// Error answers: "Area.Reason".
struct Error {
  std::string Code;
  // Compares the codes; declaring == also gives != in C++20.
  friend bool operator==(const Error&, const Error&) = default;
};
template <>
struct JsonRecord<Error> {
  // An entry holds two spellings of the name and the pointer to the field. Here the second is the
  // camel-case form of the first; the tables of the login records below give one spelling twice.
  static constexpr auto Members = std::make_tuple(member("Code", "code", &Error::Code));
};

struct SetupStatusResponse {
  bool Initialized = false;
};
template <>
struct JsonRecord<SetupStatusResponse> {
  static constexpr auto Members = std::make_tuple(member("Initialized", "initialized", &SetupStatusResponse::Initialized));
};

struct VerifyPinRequest {
  // Optional, so a request without a pin can be told from one with an empty pin.
  std::optional<std::string> Pin;
};
template <>
struct JsonRecord<VerifyPinRequest> {
  static constexpr auto Members = std::make_tuple(member("Pin", "pin", &VerifyPinRequest::Pin));
};

struct AuthMeResponse {
  std::int64_t Id = 0;
  std::string SubjectId;
  std::string Username;
  // The one field here that may be missing; the others always hold a value, if only their default.
  std::optional<std::string> AvatarUrl;
  bool IsActive = false;
  bool IsSuperuser = false;
  std::vector<std::string> Permissions;
};
template <>
struct JsonRecord<AuthMeResponse> {
  // A field added to the struct needs an entry here too, and its place in this list decides its
  // place in the written JSON.
  static constexpr auto Members = std::make_tuple(
      member("Id", "id", &AuthMeResponse::Id), member("SubjectId", "subjectId", &AuthMeResponse::SubjectId),
      member("Username", "username", &AuthMeResponse::Username),
      member("AvatarUrl", "avatarUrl", &AuthMeResponse::AvatarUrl),
      member("IsActive", "isActive", &AuthMeResponse::IsActive),
      member("IsSuperuser", "isSuperuser", &AuthMeResponse::IsSuperuser),
      member("Permissions", "permissions", &AuthMeResponse::Permissions));
};

// The ID token's payload claims used by the login (explicit JSON names).
struct IdTokenClaims {
  // Each claim is optional, so reading a token that lacks one leaves it unset, and the code that
  // uses the record must test before it reads. OpenID Connect requires sub but not name or
  // picture.
  std::optional<std::string> Sub;
  std::optional<std::string> Name;
  std::optional<std::string> Picture;
};
template <>
struct JsonRecord<IdTokenClaims> {
  // The standard fixes these claim names in lower case, so they are spelt out and must not follow
  // the camel case of the host's own records.
  static constexpr auto Members = std::make_tuple(member("sub", "sub", &IdTokenClaims::Sub),
                                                  member("name", "name", &IdTokenClaims::Name),
                                                  member("picture", "picture", &IdTokenClaims::Picture));
};

// The token endpoint's answer (explicit JSON names).
struct OidcTokenResponse {
  // One record takes both outcomes of the token request: a success carries the tokens, a failure
  // carries error and perhaps error_description. That is why no field is required by its type.
  std::optional<std::string> AccessToken;
  std::optional<std::string> IdToken;
  std::optional<std::string> TokenType;
  // Lifetime of the access token in seconds, counted from the answer; OAuth lets a provider leave
  // it out.
  std::optional<std::int32_t> ExpiresIn;
  // Inside this struct the name Error means this field and hides the Error record declared above.
  std::optional<std::string> Error;
  std::optional<std::string> ErrorDescription;
};
template <>
struct JsonRecord<OidcTokenResponse> {
  // OAuth's own snake-case names; a changed letter here would leave the field unset.
  static constexpr auto Members = std::make_tuple(
      member("access_token", "access_token", &OidcTokenResponse::AccessToken),
      member("id_token", "id_token", &OidcTokenResponse::IdToken),
      member("token_type", "token_type", &OidcTokenResponse::TokenType),
      member("expires_in", "expires_in", &OidcTokenResponse::ExpiresIn),
      member("error", "error", &OidcTokenResponse::Error),
      member("error_description", "error_description", &OidcTokenResponse::ErrorDescription));
};

struct ServerStatusResponse {
  std::int64_t UptimeSeconds = 0;
  std::string ServerName;
  bool IsBanned = false;
  // Nothing in the record ties AppealUrl and Reason to IsBanned; whoever fills it keeps them
  // consistent.
  std::optional<std::string> AppealUrl;
  std::optional<std::string> Reason;
};
template <>
struct JsonRecord<ServerStatusResponse> {
  static constexpr auto Members = std::make_tuple(
      member("UptimeSeconds", "uptimeSeconds", &ServerStatusResponse::UptimeSeconds),
      member("ServerName", "serverName", &ServerStatusResponse::ServerName),
      member("IsBanned", "isBanned", &ServerStatusResponse::IsBanned),
      member("AppealUrl", "appealUrl", &ServerStatusResponse::AppealUrl),
      member("Reason", "reason", &ServerStatusResponse::Reason));
};

struct PlayersOnlineResponse {
  std::int32_t Count = 0;
};
template <>
struct JsonRecord<PlayersOnlineResponse> {
  static constexpr auto Members = std::make_tuple(member("Count", "count", &PlayersOnlineResponse::Count));
};

// Sort key and direction of the game-player list.
enum class GamePlayerSort : std::int32_t { LastJoinedAt = 0, FirstSeenAt = 1, JoinCount = 2, Nickname = 3 };
// Descending is 0, so a value-initialized direction sorts from the highest or latest down.
enum class SortDirection : std::int32_t { Descending = 0, Ascending = 1 };
template <>
struct JsonEnum<GamePlayerSort> {
  // Each name stands at the index of its enum value: JoinCount is 2 and Names[2] is "JoinCount".
  // Values therefore run from 0 without gaps, and a new one goes at the same place in both lists.
  static constexpr std::string_view Names[] = {"LastJoinedAt", "FirstSeenAt", "JoinCount", "Nickname"};
};
template <>
struct JsonEnum<SortDirection> {
  // Same rule as above: index 0 is Descending, index 1 Ascending.
  static constexpr std::string_view Names[] = {"Descending", "Ascending"};
};

}  // namespace Halyard::Web
