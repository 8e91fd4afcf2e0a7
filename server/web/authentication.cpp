/*
 * Turns an administrator into a sealed session cookie and back, checks the operator's API key, and
 * keeps the PIN and one-time token of the first set-up. SignIn wraps an identity in a ticket and
 * Protect seals it into the cookie; on later requests Authenticate unseals it, checks its expiry
 * and, once it is ten minutes old, compares it with the database. Cookies written here go through
 * setCookie, so one response carries a single value per cookie name. The key provider and the PIN
 * store each guard their state with a mutex of their own.
 */
#include "server/web/authentication.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"

namespace Halyard::Web {

namespace Permission {

// Kept by hand beside the constants in the header: a permission missing from this list is not
// granted to superusers, who get their names from here. The static is built once, on first call,
// so the returned reference stays valid.
const std::vector<std::string>& All() {
  static const std::vector<std::string> all{std::string(UsersManage), std::string(TerminalAccess),
                                            std::string(DashboardAccess), std::string(PlayersManage),
                                            std::string(SettingsManage)};
  return all;
}

std::vector<std::string> EffectiveFor(const Data::UserEntity& user, const std::vector<std::string>& permissions) {
  return user.IsSuperuser ? All() : permissions;
}

}  // namespace Permission

namespace ClaimsPrincipalExtensions {

// The stamp claim is what Authenticate later compares with the database. Each permission becomes a
// claim of its own under one shared type, while the superuser and picture claims are simply absent
// when they do not apply.
ClaimsIdentity BuildClaimsIdentity(const Data::UserEntity& user, const std::vector<std::string>& permissions) {
  ClaimsIdentity identity;
  identity.AuthenticationType = "oidc";
  identity.Claims.push_back({std::string(ClaimTypes::NameIdentifier), std::to_string(user.Id)});
  identity.Claims.push_back({std::string(ClaimTypes::Subject), user.SubjectId});
  identity.Claims.push_back({std::string(ClaimTypes::Name), user.Username});
  identity.Claims.push_back({std::string(ClaimTypes::SecurityStamp), user.SecurityStamp});
  if (user.IsSuperuser) identity.Claims.push_back({std::string(ClaimTypes::Superuser), "true"});
  for (const auto& p : Permission::EffectiveFor(user, permissions)) {
    identity.Claims.push_back({std::string(ClaimTypes::Permission), p});
  }
  if (user.AvatarUrl) identity.Claims.push_back({std::string(ClaimTypes::Picture), *user.AvatarUrl});
  return identity;
}

}  // namespace ClaimsPrincipalExtensions

// ---- session tickets ----

namespace {

// Anything finer than a millisecond is dropped, so a ticket read back may show times slightly
// earlier than those it was sealed with.
std::int64_t toMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::chrono::system_clock::time_point fromMs(std::int64_t ms) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms)));
}

// Replaces an earlier Set-Cookie of the same cookie on this answer.
void setCookie(HttpResponse& response, std::string_view name, std::string header) {
  auto items = response.headers.items();
  HttpHeaders kept;
  // The "=" belongs to the prefix, so replacing "a" leaves a cookie named "ab" alone.
  const std::string prefix = std::string(name) + "=";
  for (auto& [n, v] : items) {
    if (equalsIgnoreCase(n, "Set-Cookie") && v.starts_with(prefix)) continue;
    kept.add(n, v);
  }
  kept.add("Set-Cookie", std::move(header));
  response.headers = std::move(kept);
}

}  // namespace

// Claims are written as an array of [type, value] pairs rather than as an object, because one type
// can occur several times, as permissions do, and their order is kept. Unprotect reads the same
// four short names, so both methods must change together.
std::string SessionTicketProtector::Protect(const SessionTicket& ticket) const {
  Core::JsonWriter w(Core::JsonWriterOptions{false, Core::JsonEscaping::Relaxed, 8});
  w.writeStartObject();
  w.writeString("t", ticket.Identity.AuthenticationType);
  w.writeStartArray("c");
  for (const auto& c : ticket.Identity.Claims) {
    w.writeStartArray();
    w.writeStringValue(c.Type);
    w.writeStringValue(c.Value);
    w.writeEndArray();
  }
  w.writeEndArray();
  w.writeNumber("i", toMs(ticket.IssuedUtc));
  w.writeNumber("e", toMs(ticket.ExpiresUtc));
  w.writeEndObject();
  return Crypto::Base64UrlEncode(sealer_.Seal(w.written()));
}

// Checks only that the value opens and reads. An expired ticket is still returned, and the caller
// has to compare ExpiresUtc itself.
std::optional<SessionTicket> SessionTicketProtector::Unprotect(std::string_view cookieValue) const {
  const auto sealed = Crypto::Base64UrlDecode(cookieValue);
  if (!sealed) return std::nullopt;
  const auto plain = sealer_.Open(*sealed);
  if (!plain) return std::nullopt;
  // The getters and the parser may throw on an unexpected shape; that ends as "no ticket" instead
  // of failing the request.
  try {
    const auto doc = Core::JsonDocument::parse(*plain);
    const auto root = doc.root();
    SessionTicket ticket;
    ticket.Identity.AuthenticationType = std::string(root.getProperty("t").getString());
    for (const auto claim : root.getProperty("c").elements()) {
      ticket.Identity.Claims.push_back({std::string(claim[0].getString()), std::string(claim[1].getString())});
    }
    ticket.IssuedUtc = fromMs(root.getProperty("i").getInt64());
    ticket.ExpiresUtc = fromMs(root.getProperty("e").getInt64());
    return ticket;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- the session scheme ----

CookieAuthenticationScheme::CookieAuthenticationScheme(std::shared_ptr<const SessionTicketProtector> protector,
                                                       std::shared_ptr<const IWebClock> clock)
    : protector_(std::move(protector)), clock_(std::move(clock)) {}

// No expiry attribute is set, so the browser keeps the cookie for its own session only; the real
// time limit is the one sealed inside the ticket.
std::string CookieAuthenticationScheme::cookieHeader(const RequestContext& context, std::string_view value) const {
  std::string header = context.CookieName(kSessionCookieName) + "=" + std::string(value) + "; path=/";
  if (context.SecureCookies()) header += "; secure";
  header += "; samesite=lax; httponly";
  return header;
}

// A missing or empty cookie gives None, as nobody tried to sign in, while a cookie that does not
// open, has expired or belongs to a rejected user gives Fail. A successful call may also put a
// renewed cookie on the response.
AuthenticateResult CookieAuthenticationScheme::Authenticate(RequestContext& context) {
  const auto raw = cookieValue(context.Request.headers, context.CookieName(kSessionCookieName));
  if (!raw || raw->empty()) return AuthenticateResult::None();
  auto ticket = protector_->Unprotect(*raw);
  if (!ticket) return AuthenticateResult::Fail("Unprotect ticket failed");
  const auto now = clock_->UtcNow();
  if (now >= ticket->ExpiresUtc) return AuthenticateResult::Fail("Ticket expired");

  // A renewal keeps the ticket's length as it stood when asked for: issue = now, expiry = now + length.
  std::optional<std::chrono::system_clock::duration> renewLength;
  // True once more than half the ticket's time is gone: for one of 168 hours, at 85 hours, since
  // 85 > 83. The stamp check below, when it runs and passes, sets its own length instead.
  if (now - ticket->IssuedUtc > ticket->ExpiresUtc - now) renewLength = ticket->ExpiresUtc - ticket->IssuedUtc;

  // The age of the ticket decides when the database is asked, so changes to a user can go
  // unnoticed for up to ten minutes. Each renewal sets a new issue time and so starts this
  // interval again.
  if (now - ticket->IssuedUtc >= kSecurityStampInterval) {
    ClaimsPrincipal principal;
    principal.Identities.push_back(ticket->Identity);
    const auto id = ClaimsPrincipalExtensions::GetUserId(principal);
    if (!id) return AuthenticateResult::Fail("Session rejected");
    Data::UserRepository users(context.UnitOfWork());
    const auto stamp = users.GetSecurityStampAsync(*id);
    if (!stamp) return AuthenticateResult::Fail("Session rejected");
    const auto sessionStamp = principal.FindFirst(ClaimTypes::SecurityStamp);
    if (sessionStamp && *stamp == *sessionStamp) {
      // A disabled user loses the session here too, not only once its stamp changes.
      const auto user = users.GetByIdAsync(*id);
      if (!user || !user->IsActive) return AuthenticateResult::Fail("Session rejected");
      ticket->IssuedUtc = now;
      renewLength = ticket->ExpiresUtc - ticket->IssuedUtc;
    } else {
      // A different stamp does not end the session of an active user. The claims are rebuilt from
      // the database, with current permissions and the new stamp, so the next check matches again.
      const auto user = users.GetByIdAsync(*id);
      if (!user || !user->IsActive) return AuthenticateResult::Fail("Session rejected");
      Data::PermissionRepository permissions(context.UnitOfWork());
      ticket->Identity = ClaimsPrincipalExtensions::BuildClaimsIdentity(*user, permissions.GetPermissionsAsync(user->Id));
      renewLength = ticket->ExpiresUtc - ticket->IssuedUtc;
    }
  }
  if (renewLength) {
    // The identity is copied here, not moved, because the result below still needs it.
    SessionTicket renewed{ticket->Identity, now, now + *renewLength};
    setCookie(context.Response, context.CookieName(kSessionCookieName), cookieHeader(context, protector_->Protect(renewed)));
  }
  return AuthenticateResult::Success(std::move(ticket->Identity));
}

void CookieAuthenticationScheme::redirect(RequestContext& context, std::string_view page) {
  const auto host = context.Request.headers.get("Host").value_or("");
  // The whole target is escaped below, so that for "/users?page=2&sort=name" the "&" stays inside
  // ReturnUrl instead of starting another parameter.
  const std::string returnUrl = context.Request.target;
  context.Response.status = 302;
  context.Response.headers.set("Location", std::string(context.Request.scheme()) + "://" + std::string(host) +
                                               std::string(page) + "?ReturnUrl=" + escapeDataString(returnUrl));
}

// Callers under /api get a bare 401 they can act on; other paths are sent to the login page with a
// 302. Forbid splits the two the same way, with 403.
void CookieAuthenticationScheme::Challenge(RequestContext& context, const AuthenticateResult&) {
  if (pathIsUnder(context.Request.path, "/api")) {
    context.Response.status = 401;
    return;
  }
  redirect(context, LoginPath);
}

void CookieAuthenticationScheme::Forbid(RequestContext& context) {
  if (pathIsUnder(context.Request.path, "/api")) {
    context.Response.status = 403;
    return;
  }
  redirect(context, "/Account/AccessDenied");
}

// Nothing is left to do at the end: Authenticate has already written any renewal.
void CookieAuthenticationScheme::Finish(RequestContext&) {}

// Replaces a renewal that Authenticate may have put on the same response, so the browser receives
// only the new session.
void CookieAuthenticationScheme::SignIn(RequestContext& context, ClaimsIdentity identity) {
  const auto now = clock_->UtcNow();
  SessionTicket ticket{std::move(identity), now, now + kSessionLifetime};
  setCookie(context.Response, context.CookieName(kSessionCookieName), cookieHeader(context, protector_->Protect(ticket)));
}

// The removal must use the same name and path as cookieHeader, or the browser would keep the
// original. It also displaces a renewal written earlier in this request, which would otherwise
// bring the session back.
void CookieAuthenticationScheme::SignOut(RequestContext& context) {
  setCookie(context.Response, context.CookieName(kSessionCookieName),
            context.CookieName(kSessionCookieName) + "=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/" +
                (context.SecureCookies() ? "; secure" : "") + "; samesite=lax; httponly");
}

// ---- API key ----

std::optional<std::string> ApiKeyProvider::ExpectedKey() {
  std::lock_guard lock(mutex_);
  if (!read_) {
    // Set even when the variable is missing, so the environment is read once and a key added later
    // is not seen by this provider.
    read_ = true;
    if (const char* value = std::getenv("SERVER_API_KEY"); value && *value) value_ = value;
  }
  return value_ && !value_->empty() ? value_ : std::nullopt;
}

// With no key configured, or a header of another scheme, the result is None; only a presented key
// that differs gives Fail. The prefix is matched with its exact case, and the identity of a
// success carries no claims.
AuthenticateResult ApiKeyAuthenticationScheme::Authenticate(RequestContext& context) {
  const auto expected = provider_->ExpectedKey();
  if (!expected) return AuthenticateResult::None();
  const auto header = context.Request.headers.joined("Authorization");
  if (!header || header->size() < 7 || !header->starts_with("ApiKey ")) return AuthenticateResult::None();
  std::string_view presented(*header);
  // Seven is the length of "ApiKey " with its space; the loops then trim the rest, so "ApiKey  abc
  // " presents "abc".
  presented.remove_prefix(7);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!presented.empty() && space(presented.front())) presented.remove_prefix(1);
  while (!presented.empty() && space(presented.back())) presented.remove_suffix(1);
  if (!Crypto::FixedTimeEquals(presented, *expected)) return AuthenticateResult::Fail("Invalid API key.");
  ClaimsIdentity identity;
  identity.AuthenticationType = "ApiKey";
  return AuthenticateResult::Success(std::move(identity));
}

void ApiKeyAuthenticationScheme::Challenge(RequestContext& context, const AuthenticateResult&) {
  context.Response.status = 401;
}

void ApiKeyAuthenticationScheme::Forbid(RequestContext& context) { context.Response.status = 403; }

// ---- set-up PIN ----

SetupPinStore::SetupPinStore(std::shared_ptr<const IWebClock> clock, std::size_t wrongPinsPerHour)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemWebClock>()),
      wrongPinsPerHour_(std::max<std::size_t>(1, wrongPinsPerHour)),
      pin_(draw()) {}

// Leading zeros are kept, so 42 becomes "000042". Six digits and the terminator take seven of the
// eight bytes.
std::string SetupPinStore::draw() {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%06u", Crypto::RandomBelow(1'000'000));
  return buffer;
}

std::string SetupPinStore::Pin() const {
  std::lock_guard lock(mutex_);
  return pin_;
}

// The first PIN is drawn in the constructor, before a callback can be set, so it is not announced
// this way and has to be read through Pin.
void SetupPinStore::OnRedrawn(Redrawn redrawn) {
  std::lock_guard lock(mutex_);
  redrawn_ = std::move(redrawn);
}

// With a budget of 100, wrong attempts 1 to 99 return Wrong; the 100th also returns Wrong but
// draws a new PIN, and from then on the answer is BudgetSpent until the hour ends. A missing PIN
// counts as a wrong one.
SetupPinStore::PinCheck SetupPinStore::TryPin(const std::optional<std::string>& presented, std::chrono::seconds* retryAfter) {
  const auto now = clock_->MonotonicNow();
  std::string fresh;
  Redrawn announce;
  {
    std::lock_guard lock(mutex_);
    // The hour runs from the first attempt after the previous one ended, not from the clock's full
    // hour. A steady clock is used, so setting the system time does not shorten it.
    if (!budgetStart_ || now - *budgetStart_ >= std::chrono::hours(1)) {
      budgetStart_ = now;
      wrong_ = 0;
    }
    if (wrong_ >= wrongPinsPerHour_) {
      // Rounded up, so 12.3 seconds left are reported as 13 and a caller who waits that long is
      // not turned away a moment early.
      if (retryAfter) {
        *retryAfter = std::max(std::chrono::seconds(1),
                               std::chrono::ceil<std::chrono::seconds>(*budgetStart_ + std::chrono::hours(1) - now));
      }
      return PinCheck::BudgetSpent;
    }
    // A match leaves the count as it is: earlier wrong attempts still weigh on the rest of the
    // hour.
    if (presented && Crypto::FixedTimeEquals(*presented, pin_)) return PinCheck::Match;
    if (++wrong_ < wrongPinsPerHour_) return PinCheck::Wrong;
    pin_ = draw();
    fresh = pin_;
    announce = redrawn_;
  }
  // Called after the lock is released, with copies taken under it: the mutex is not recursive, so
  // a callback that calls Pin would otherwise deadlock.
  if (announce) announce(fresh);
  return PinCheck::Wrong;
}

std::string SetupPinStore::IssueToken() {
  auto token = Crypto::ToHexUpper(Crypto::RandomBytes(32));
  std::lock_guard lock(mutex_);
  token_ = token;
  return token;
}

// A wrong value leaves the token in place, so a failed attempt does not use it up for its holder.
bool SetupPinStore::TryConsumeToken(std::string_view presented) {
  std::lock_guard lock(mutex_);
  if (!token_ || !Crypto::FixedTimeEquals(*token_, presented)) return false;
  token_.reset();
  return true;
}

void SetupPinStore::RestoreToken(std::string token) {
  std::lock_guard lock(mutex_);
  // A token issued in the meantime wins; putting the old one back over it would make the newer
  // cookie useless.
  if (!token_) token_ = std::move(token);
}

bool SetupPinStore::HasToken() const {
  std::lock_guard lock(mutex_);
  return token_.has_value();
}

bool SetupPinStore::PinMatches(const std::optional<std::string>& presented) const {
  std::lock_guard lock(mutex_);
  return presented && Crypto::FixedTimeEquals(*presented, pin_);
}

}  // namespace Halyard::Web
