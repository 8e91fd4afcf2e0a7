/*
 * Logs administrators in through an outside authority, using the authorization code flow with
 * PKCE. Login stores a fresh state and verifier, gives the browser a cookie bound to that state
 * and redirects it to the authority. Callback takes the state back out, trades the code for an
 * identity token, checks the token and only then touches the database and signs the user in.
 * PkceStateStore connects the two requests; its maps are shared between them and guarded by
 * mutex_, with limits per source and overall.
 */
#include "server/web/admin_login.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include "server/core/guid.hpp"
#include "server/web/authentication.hpp"
#include "server/web/crypto.hpp"
#include "server/web/data/repositories.hpp"
#include "server/web/data/unit_of_work.hpp"
#include "server/web/outside_text.hpp"

namespace Halyard::Web {

namespace {

// Equals the max-age=600 of the cookie set in Login; change them together, or one will outlive the
// other.
constexpr auto kStateLifetime = std::chrono::minutes(10);

void redirectTo(RequestContext& context, std::string location) {
  context.Response.status = 302;
  context.Response.headers.set("Location", std::move(location));
}

// The reason goes into the URL as it is, so callers pass either a fixed code or text already run
// through escapeDataString.
void refuse(RequestContext& context, std::string_view reason) {
  redirectTo(context, "/login?error=" + std::string(reason));
}

}  // namespace

std::optional<PkceStateStore::Generated> PkceStateStore::Generate(std::string source, std::string setupToken) {
  // CleanupExpired takes mutex_ itself, so it has to run before the lock below.
  CleanupExpired();
  Generated g{GenerateRandomString(), GenerateRandomString(), {}, {}, {}};
  // Only the challenge goes to the authority now; the verifier stays in entries_ until the code is
  // exchanged.
  g.CodeChallenge = ComputeCodeChallenge(g.CodeVerifier);
  g.Binding = Crypto::Base64UrlEncode(bindings_.Seal(g.State));
  g.BindingName = BindingName(g.State);
  const auto now = clock_->UtcNow();
  std::lock_guard lock(mutex_);
  // A source past its share makes room from its own states; when every place is taken, the source
  // holding the most makes room from its own.
  for (auto it = sources_.find(source); it != sources_.end() && it->second.live >= kMaxStatesPerSource;
       it = sources_.find(source)) {
    // False means that the source has nothing left to drop; without the break the loop would spin
    // forever.
    if (!dropOldestOf(source)) break;
  }
  while (entries_.size() >= kMaxStates) {
    // byLive_ groups sources by their number of live states, so looking down from the top bucket
    // finds a largest holder without visiting every source.
    std::size_t most = byLive_.size() - 1;
    while (most > 0 && byLive_[most].empty()) --most;
    if (most == 0) break;
    // A copy, because dropping a state edits the very set this string lives in.
    const std::string richest = *byLive_[most].begin();
    if (!dropOldestOf(richest)) break;
  }
  // Looked up only after the evictions, which may erase this source's record and would leave an
  // earlier reference dangling.
  auto& mine = sources_[source];
  entries_[g.State] = PkceEntry{g.CodeVerifier, now, source, std::move(setupToken)};
  setLive(source, mine, mine.live + 1);
  mine.order.push_back(g.State);
  order_.emplace_back(now, g.State);
  // States retrieved or dropped early leave their places behind in the order: once it holds twice
  // what may live, it keeps only the live ones (never dropping a live state for its length).
  if (order_.size() > 2 * kMaxStates) {
    // A place counts as live only if its state still exists with the same creation time.
    std::erase_if(order_, [&](const auto& made) {
      const auto it = entries_.find(made.second);
      return it == entries_.end() || it->second.CreatedAt != made.first;
    });
  }
  while (mine.order.size() > 2 * kMaxStatesPerSource && !entries_.contains(mine.order.front())) mine.order.pop_front();
  return g;
}

// Changes a source's count and its bucket together, so live must not be written anywhere else.
// Counts beyond the last index share the last bucket, and a source at 0 is in none.
void PkceStateStore::setLive(const std::string& source, SourceStates& states, std::size_t live) {
  const auto bucket = [&](std::size_t n) -> std::unordered_set<std::string>& { return byLive_[std::min(n, byLive_.size() - 1)]; };
  if (states.live > 0) bucket(states.live).erase(source);
  states.live = live;
  if (live > 0) bucket(live).insert(source);
}

// The caller holds mutex_. The state's places in order_ and in its source's own order stay behind;
// the code that walks those lists recognises them by looking in entries_.
void PkceStateStore::erase(std::unordered_map<std::string, PkceEntry>::iterator it) {
  const auto source = sources_.find(it->second.Source);
  if (source != sources_.end()) {
    if (source->second.live > 0) setLive(source->first, source->second, source->second.live - 1);
    if (source->second.live == 0) sources_.erase(source);
  }
  entries_.erase(it);
}

bool PkceStateStore::dropOldestOf(const std::string& source) {
  const auto found = sources_.find(source);
  if (found == sources_.end()) return false;
  auto& order = found->second.order;
  while (!order.empty()) {
    // Moved out of the list because the erase below can destroy the record that owns the list.
    const auto state = std::move(order.front());
    order.pop_front();
    const auto it = entries_.find(state);
    // Places of states that are already gone are discarded on the way to the oldest live one.
    if (it == entries_.end() || it->second.Source != source) continue;
    erase(it);  // may erase the source's record when it was its last
    return true;
  }
  return false;
}

// Needs mutex_ held and order_ not empty. The names bound here refer into the front element, so it
// is popped last.
void PkceStateStore::dropOldest() {
  const auto& [created, state] = order_.front();
  const auto it = entries_.find(state);
  if (it != entries_.end() && it->second.CreatedAt == created) erase(it);
  order_.pop_front();
}

// The state is removed before its age and binding are checked, so it can be presented once,
// whatever the outcome.
std::optional<PkceStateStore::Retrieved> PkceStateStore::Retrieve(const std::string& state, std::string_view binding) {
  PkceEntry entry;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(state);
    if (it == entries_.end()) return std::nullopt;
    entry = std::move(it->second);
    erase(it);
  }
  // Retrieve does no clean-up of its own, so an expired state may still have been in the map.
  if (clock_->UtcNow() - entry.CreatedAt > kStateLifetime) return std::nullopt;
  // The binding must have been made for this very state.
  const auto sealed = Crypto::Base64UrlDecode(binding);
  // A binding that cannot be decoded or opened ends like an unknown state, and the caller cannot
  // tell these cases apart.
  const auto opened = sealed ? bindings_.Open(*sealed) : std::nullopt;
  if (!opened || !Crypto::FixedTimeEquals(*opened, state)) return std::nullopt;
  return Retrieved{std::move(entry.CodeVerifier), std::move(entry.SetupToken)};
}

// order_ is filled as states are made, so the sweep stops at the first one still young enough.
void PkceStateStore::CleanupExpired() {
  const auto now = clock_->UtcNow();
  std::lock_guard lock(mutex_);
  while (!order_.empty() && now - order_.front().first > kStateLifetime) dropOldest();
}

// Derived from the state alone, so Callback can find the right cookie from the query it receives.
// Twelve Base64 characters keep 72 bits of the hash, enough to hold parallel logins apart.
std::string PkceStateStore::BindingName(std::string_view state) {
  return std::string(kLoginCookieName) + "-" + Crypto::Base64UrlEncode(Crypto::Sha256(state)).substr(0, 12);
}

std::size_t PkceStateStore::Count() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string PkceStateStore::GenerateRandomString() {
  // 32 bytes become 43 Base64 characters before any padding, the shortest verifier that PKCE
  // accepts.
  const auto bytes = Crypto::RandomBytes(32);
  return Crypto::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string PkceStateStore::ComputeCodeChallenge(const std::string& verifier) {
  // This is the S256 method of PKCE: the authority hashes the verifier it gets at the exchange and
  // compares the result with this value.
  return Crypto::Base64UrlEncode(Crypto::Sha256(verifier));
}

std::string AdminLogin::BuildRedirectUri(const HttpRequest& request) {
  return std::string(request.scheme()) + "://" + std::string(request.headers.get("Host").value_or("")) +
         "/api/auth/callback";
}

// A configured public address wins over everything. Without one, an empty HostNames accepts the
// Host header as sent, and a filled one accepts only the names it lists.
std::optional<std::string> AdminLogin::RedirectUriFor(const HttpRequest& request) const {
  if (redirect_.PublicAddress) return *redirect_.PublicAddress + "/api/auth/callback";
  if (redirect_.HostNames.empty()) return BuildRedirectUri(request);
  const auto host = request.headers.get("Host");
  if (!host) return std::nullopt;
  // The name without its port: "[::1]:7777" → "[::1]", "example:7777" → "example".
  std::string_view name = *host;
  // A colon starts a port only when it follows the bracket. In "[::1]" the last colon is at 2 and
  // the bracket at 4, so nothing is cut; in "[::1]:7777" the colon at 5 is past it.
  const auto bracket = name.rfind(']');
  const auto colon = name.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) name = name.substr(0, colon);
  // Only the request's name is lowered here, so entries in HostNames must already be lower case,
  // as LocalHostNames makes them.
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& known : redirect_.HostNames) {
    if (lower == known) return BuildRedirectUri(request);
  }
  return std::nullopt;
}

std::vector<std::string> AdminLogin::LocalHostNames() {
  std::vector<std::string> names{"localhost", "127.0.0.1", "[::1]"};
  // One byte is held back from gethostname so that a name filling the buffer still ends in a zero.
  char hostName[256] = {};
  if (::gethostname(hostName, sizeof hostName - 1) == 0 && hostName[0] != '\0') names.emplace_back(hostName);
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) == 0) {
    for (auto* i = interfaces; i; i = i->ifa_next) {
      // An interface can be listed without an address.
      if (!i->ifa_addr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        names.emplace_back(text);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
        // Brackets match the way an IPv6 address is written in a Host header.
        names.push_back("[" + std::string(text) + "]");
      }
    }
    ::freeifaddrs(interfaces);
  }
  for (auto& n : names) {
    for (auto& c : n) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return names;
}

void AdminLogin::Login(RequestContext& context) {
  const auto redirectUri = RedirectUriFor(context.Request);
  if (!redirectUri) return context.Status(400);
  // A login begun with the set-up cookie is the one login that may use it at its callback.
  auto setupToken = cookieValue(context.Request.headers, context.CookieName(kSetupCookieName)).value_or("");
  // The client's address decides whose share of states this login uses, so a flood from one source
  // first pushes out its own.
  const auto g = states_->Generate(SourceKey(WebApplication::GetIpAddress(context.Request)), std::move(setupToken));
  if (!g) {
    context.Response.headers.set("Retry-After", "60");
    return context.Status(503);
  }
  // Each login has a cookie of its own (two tabs may log in at once), made for its state alone.
  const bool hostOnly = context.App.Settings().SecureCookies;
  // Both paths cover /api/auth/callback, where the cookie has to come back.
  std::string cookie = context.CookieName(g->BindingName) + "=" + g->Binding + "; max-age=600; path=" +
                       (hostOnly ? "/" : "/api/auth");
  if (context.SecureCookies()) cookie += "; secure";
  // Lax still sends the cookie when the authority redirects the browser here; strict would hold it
  // back and the callback would fail.
  cookie += "; samesite=lax; httponly";
  context.Response.headers.add("Set-Cookie", std::move(cookie));
  redirectTo(context, client_->BuildAuthorizeUrl(*redirectUri, g->State, g->CodeChallenge));
}

void AdminLogin::Callback(RequestContext& context) {
  const auto& query = context.Request.query;
  // The authority reports a refused or failed login this way. The stored state is not touched and
  // simply expires.
  const auto error = queryValue(query, "error").value_or("");
  if (!error.empty()) {
    const auto description = queryValue(query, "error_description").value_or("");
    refuse(context, escapeDataString(description.empty() ? error : description));
    return;
  }
  const auto code = queryValue(query, "code").value_or("");
  const auto state = queryValue(query, "state").value_or("");
  if (code.empty() || state.empty()) return refuse(context, "Auth.MissingParams");
  // The exchange must name the same redirect URI that Login sent, so it is worked out again by the
  // same rules.
  const auto redirectUri = RedirectUriFor(context.Request);
  if (!redirectUri) return context.Status(400);
  // Only the browser that began the login may finish it: a callback link sent by someone else
  // carries their state, not this browser's binding.
  const auto binding = cookieValue(context.Request.headers, context.CookieName(PkceStateStore::BindingName(state))).value_or("");
  const auto retrieved = states_->Retrieve(state, binding);
  if (!retrieved) return refuse(context, "Auth.InvalidState");
  const auto* verifier = &retrieved->CodeVerifier;

  // The exchange and the token's check come before the transaction: while the authority answers,
  // nothing of the database is locked.
  const auto answer = client_->ExchangeCodeAsync(code, *redirectUri, *verifier);
  // The most specific reason available is shown: the authority's description, then its error code,
  // then a fixed one.
  if (!answer || !answer->IdToken) {
    if (answer && answer->ErrorDescription) return refuse(context, escapeDataString(*answer->ErrorDescription));
    if (answer && answer->Error) return refuse(context, escapeDataString(*answer->Error));
    return refuse(context, "Auth.TokenExchangeFailed");
  }
  // The token is checked against the authority's keys: over a plain-HTTP authority anyone on the
  // path could otherwise hand us an administrator's identity.
  const auto claims = client_->ValidateIdToken(*answer->IdToken);
  if (!claims || !claims->Sub) return refuse(context, "Auth.InvalidIdToken");
  // Parsing and printing the subject again gives each account one spelling, whatever case or form
  // the token used.
  const auto subject = Core::Guid::tryParse(*claims->Sub);
  if (!subject) return refuse(context, "Auth.InvalidIdToken");
  const std::string subjectId = subject->toString('D');
  // The fallback is for the user record only; RegisterSeenAsync below gets the claim as it came,
  // possibly without a name.
  const std::string userName = claims->Name.value_or("Unknown");
  const auto avatar = HttpsAvatar(claims->Picture);

  // A refusal inside the lambda leaves only the lambda, so RunCommitted below is still reached.
  Data::InTransaction(context.UnitOfWork(), [&] {
    Data::UserRepository users(context.UnitOfWork());
    Data::PermissionRepository permissions(context.UnitOfWork());
    // The set-up grant serves only the login that was begun with it: a callback link of a login
    // someone else began cannot turn this browser's set-up cookie into their superuser.
    const auto setupCookie = cookieValue(context.Request.headers, context.CookieName(kSetupCookieName));
    // The order matters: the token is used up only after the cookie has matched the one stored
    // when this login began.
    if (setupCookie && !retrieved->SetupToken.empty() && Crypto::FixedTimeEquals(retrieved->SetupToken, *setupCookie) &&
        setupPins_->TryConsumeToken(*setupCookie)) {
      try {
        const auto id = users.InsertAsync(subjectId, userName, avatar, true);
        permissions.SetPermissionsAsync(id, Permission::All());
      } catch (...) {
        // The token is not part of the database transaction, so a failed insert has to give it
        // back by hand for set-up to be tried again.
        setupPins_->RestoreToken(*setupCookie);
        throw;
      }
      // A date in the past makes the browser delete the cookie, now that its token is spent.
      context.Response.headers.add("Set-Cookie", context.CookieName(kSetupCookieName) +
                                                     "=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/" +
                                                     (context.SecureCookies() ? "; secure" : "") + "; samesite=lax; httponly");
    } else {
      users.UpdateLoginAsync(subjectId, userName, avatar);
    }
    // Read back after either branch, so a first administrator and a returning user pass the same
    // checks. A subject with no record is turned away here.
    const auto user = users.GetBySubjectIdAsync(subjectId);
    if (!user) return refuse(context, "Auth.UserNotFound");
    if (!user->IsActive) return refuse(context, "Auth.AccountDisabled");
    Data::GamePlayerRepository(context.UnitOfWork()).RegisterSeenAsync(subjectId, claims->Name, avatar);
    // Read after the set-up branch has written them, so a new superuser's first cookie already
    // carries the full set.
    const auto names = permissions.GetPermissionsAsync(user->Id);
    cookies_->SignIn(context, ClaimsPrincipalExtensions::BuildClaimsIdentity(*user, names));
    redirectTo(context, "/");
  });
  // Comes after the transaction has returned; an exception thrown inside it skips this call.
  context.RunCommitted();
}

}  // namespace Halyard::Web
