/*
 * Answers questions about a caller by scanning the principal's identities, and the claims inside
 * them, in stored order, so the earliest match wins. The helpers turn particular claim types into
 * typed values through FindFirst, FindAll and HasClaim. Those scans do not look at
 * IsAuthenticated, which is a separate question.
 */
#include "server/web/claims.hpp"

#include <charconv>

#include "server/web/http_message.hpp"

namespace Halyard::Web {

bool ClaimsPrincipal::IsAuthenticated() const noexcept {
  for (const auto& identity : Identities) {
    if (identity.IsAuthenticated()) return true;
  }
  return false;
}

// The view points into the claim's own string, so it holds only while the principal lives and its
// claims stay unchanged.
std::optional<std::string_view> ClaimsPrincipal::FindFirst(std::string_view type) const {
  for (const auto& identity : Identities) {
    for (const auto& claim : identity.Claims) {
      if (claim.Type == type) return std::string_view(claim.Value);
    }
  }
  return std::nullopt;
}

bool ClaimsPrincipal::HasClaim(std::string_view type, std::string_view value, bool typeIgnoreCase) const {
  for (const auto& identity : Identities) {
    for (const auto& claim : identity.Claims) {
      const bool typeMatches = typeIgnoreCase ? equalsIgnoreCase(claim.Type, type) : claim.Type == type;
      if (typeMatches && claim.Value == value) return true;
    }
  }
  return false;
}

std::vector<std::string> ClaimsPrincipal::FindAll(std::string_view type) const {
  std::vector<std::string> out;
  for (const auto& identity : Identities) {
    for (const auto& claim : identity.Claims) {
      if (claim.Type == type) out.push_back(claim.Value);
    }
  }
  return out;
}

namespace ClaimsPrincipalExtensions {

std::optional<std::int64_t> GetUserId(const ClaimsPrincipal& user) {
  const auto value = user.FindFirst(ClaimTypes::NameIdentifier);
  if (!value) return std::nullopt;
  std::string_view text = *value;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  // from_chars accepts a leading minus but no plus, so " +42 " is trimmed to "+42" and then to
  // "42".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The number must use up the whole text: "12a" gives none, as do blank text and a value beyond
  // 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

std::vector<std::string> GetPermissions(const ClaimsPrincipal& user) { return user.FindAll(ClaimTypes::Permission); }

// Both comparisons are exact, so a value of "True" does not count.
bool IsSuperuser(const ClaimsPrincipal& user) { return user.HasClaim(ClaimTypes::Superuser, "true"); }

}  // namespace ClaimsPrincipalExtensions

namespace HelperExtensions {

std::optional<Core::Guid> GetUserGuid(const ClaimsPrincipal& user) {
  const auto value = user.FindFirst(ClaimTypes::Subject);
  if (!value) return std::nullopt;
  // Only the first subject claim is tried; if it does not parse, later ones are not consulted.
  return Core::Guid::tryParse(*value);
}

std::optional<std::string> GetUserName(const ClaimsPrincipal& user) {
  const auto value = user.FindFirst("name");
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace HelperExtensions

}  // namespace Halyard::Web
