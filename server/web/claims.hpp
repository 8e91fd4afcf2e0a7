// Who is calling: identities of the schemes that authenticated the request, each a list of typed
// claims, and the readers the routes use (user id, permissions, superuser, game user GUID, name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/guid.hpp"

namespace Halyard::Web {

namespace ClaimTypes {
inline constexpr std::string_view NameIdentifier = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/nameidentifier";
inline constexpr std::string_view Name = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/name";
inline constexpr std::string_view Subject = "sub";
inline constexpr std::string_view SecurityStamp = "halyard:security_stamp";
inline constexpr std::string_view Superuser = "halyard:superuser";
inline constexpr std::string_view Permission = "halyard:permission";
inline constexpr std::string_view Picture = "picture";
inline constexpr std::string_view Scope = "scope";
}  // namespace ClaimTypes

struct Claim {
  std::string Type;
  std::string Value;
  friend bool operator==(const Claim&, const Claim&) = default;
};

struct ClaimsIdentity {
  std::string AuthenticationType;  // empty: not authenticated
  std::vector<Claim> Claims;
  bool IsAuthenticated() const noexcept { return !AuthenticationType.empty(); }
};

class ClaimsPrincipal {
 public:
  std::vector<ClaimsIdentity> Identities;

  bool IsAuthenticated() const noexcept;
  // The first claim of the type (exact comparison) over all identities.
  std::optional<std::string_view> FindFirst(std::string_view type) const;
  bool HasClaim(std::string_view type, std::string_view value, bool typeIgnoreCase = false) const;
  std::vector<std::string> FindAll(std::string_view type) const;
};

namespace ClaimsPrincipalExtensions {
// The first name-identifier claim read as a decimal 64-bit integer (blanks around and a sign allowed).
std::optional<std::int64_t> GetUserId(const ClaimsPrincipal& user);
std::vector<std::string> GetPermissions(const ClaimsPrincipal& user);
bool IsSuperuser(const ClaimsPrincipal& user);
}  // namespace ClaimsPrincipalExtensions

namespace HelperExtensions {
// The first "sub" claim parsed as a GUID in any of the usual forms; none otherwise.
std::optional<Core::Guid> GetUserGuid(const ClaimsPrincipal& user);
std::optional<std::string> GetUserName(const ClaimsPrincipal& user);
}  // namespace HelperExtensions

}  // namespace Halyard::Web
