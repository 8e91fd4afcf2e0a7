#include "server/web/admin_login.hpp"

#include "server/core/guid.hpp"
#include "server/web/authentication.hpp"
#include "server/web/crypto.hpp"
#include "server/web/data/repositories.hpp"

namespace Halyard::Web {

namespace {

constexpr auto kStateLifetime = std::chrono::minutes(10);

void redirectTo(RequestContext& context, std::string location) {
  context.Response.status = 302;
  context.Response.headers.set("Location", std::move(location));
}

void refuse(RequestContext& context, std::string_view reason) {
  redirectTo(context, "/login?error=" + std::string(reason));
}

}  // namespace

PkceStateStore::Generated PkceStateStore::Generate() {
  CleanupExpired();
  Generated g{GenerateRandomString(), GenerateRandomString(), {}};
  g.CodeChallenge = ComputeCodeChallenge(g.CodeVerifier);
  std::lock_guard lock(mutex_);
  entries_[g.State] = PkceEntry{g.CodeVerifier, clock_->UtcNow()};
  return g;
}

std::optional<std::string> PkceStateStore::Retrieve(const std::string& state) {
  PkceEntry entry;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(state);
    if (it == entries_.end()) return std::nullopt;
    entry = std::move(it->second);
    entries_.erase(it);
  }
  if (clock_->UtcNow() - entry.CreatedAt > kStateLifetime) return std::nullopt;
  return entry.CodeVerifier;
}

void PkceStateStore::CleanupExpired() {
  const auto now = clock_->UtcNow();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.CreatedAt > kStateLifetime; });
}

std::string PkceStateStore::GenerateRandomString() {
  const auto bytes = Crypto::RandomBytes(32);
  return Crypto::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string PkceStateStore::ComputeCodeChallenge(const std::string& verifier) {
  return Crypto::Base64UrlEncode(Crypto::Sha256(verifier));
}

std::string AdminLogin::BuildRedirectUri(const HttpRequest& request) {
  return std::string(request.scheme()) + "://" + std::string(request.headers.get("Host").value_or("")) +
         "/api/auth/callback";
}

void AdminLogin::Login(RequestContext& context) {
  const auto g = states_->Generate();
  redirectTo(context, client_->BuildAuthorizeUrl(BuildRedirectUri(context.Request), g.State, g.CodeChallenge));
}

void AdminLogin::Callback(RequestContext& context) {
  const auto& query = context.Request.query;
  const auto error = queryValue(query, "error").value_or("");
  if (!error.empty()) {
    const auto description = queryValue(query, "error_description").value_or("");
    refuse(context, escapeDataString(description.empty() ? error : description));
    return;
  }
  const auto code = queryValue(query, "code").value_or("");
  const auto state = queryValue(query, "state").value_or("");
  if (code.empty() || state.empty()) return refuse(context, "Auth.MissingParams");
  const auto verifier = states_->Retrieve(state);
  if (!verifier) return refuse(context, "Auth.InvalidState");

  const auto answer = client_->ExchangeCodeAsync(code, BuildRedirectUri(context.Request), *verifier);
  if (!answer || !answer->IdToken) {
    if (answer && answer->ErrorDescription) return refuse(context, escapeDataString(*answer->ErrorDescription));
    if (answer && answer->Error) return refuse(context, escapeDataString(*answer->Error));
    return refuse(context, "Auth.TokenExchangeFailed");
  }
  // The token is checked against the authority's keys: over a plain-HTTP authority anyone on the
  // path could otherwise hand us an administrator's identity.
  const auto claims = client_->ValidateIdToken(*answer->IdToken);
  if (!claims || !claims->Sub) return refuse(context, "Auth.InvalidIdToken");
  const auto subject = Core::Guid::tryParse(*claims->Sub);
  if (!subject) return refuse(context, "Auth.InvalidIdToken");
  const std::string subjectId = subject->toString('D');
  const std::string userName = claims->Name.value_or("Unknown");
  const auto& avatar = claims->Picture;

  Data::UserRepository users(context.UnitOfWork());
  Data::PermissionRepository permissions(context.UnitOfWork());
  const auto setupCookie = cookieValue(context.Request.headers, kSetupCookieName);
  if (setupCookie && setupPins_->TryConsumeToken(*setupCookie)) {
    try {
      const auto id = users.InsertAsync(subjectId, userName, avatar, true);
      permissions.SetPermissionsAsync(id, Permission::All());
    } catch (...) {
      setupPins_->RestoreToken(*setupCookie);
      throw;
    }
    context.Response.headers.add("Set-Cookie", std::string(kSetupCookieName) +
                                                   "=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/; samesite=lax; "
                                                   "httponly");
  } else {
    users.UpdateLoginAsync(subjectId, userName, avatar);
  }
  const auto user = users.GetBySubjectIdAsync(subjectId);
  if (!user) return refuse(context, "Auth.UserNotFound");
  if (!user->IsActive) return refuse(context, "Auth.AccountDisabled");
  Data::GamePlayerRepository(context.UnitOfWork()).RegisterSeenAsync(subjectId, claims->Name, avatar);
  const auto names = permissions.GetPermissionsAsync(user->Id);
  cookies_->SignIn(context, ClaimsPrincipalExtensions::BuildClaimsIdentity(*user, names));
  redirectTo(context, "/");
}

}  // namespace Halyard::Web
