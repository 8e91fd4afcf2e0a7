// The administrator login: authorization-code flow with PKCE (S256) against the authority as the
// public client "admin-panel"; the callback exchanges the code, checks the ID token, finds (or, with
// the set-up cookie, creates) the user and signs the browser in.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/web/crypto.hpp"
#include "server/web/web_application.hpp"
#include "server/web/web_records.hpp"

namespace Halyard::Web {

class CookieAuthenticationScheme;
class SetupPinStore;

// Login attempts by state: the code verifier and when the attempt began; one use each, 10 minutes.
// The browser that began a login carries a binding made for that state alone (sealed over it, in a
// cookie named after it), so a binding issued to someone else never passes for another login.
class PkceStateStore {
 public:
  struct PkceEntry {
    std::string CodeVerifier;
    std::chrono::system_clock::time_point CreatedAt;
    std::string Source;      // the caller's address
    std::string SetupToken;  // the set-up cookie the login began with, if any
  };
  struct Generated {
    std::string State;
    std::string CodeVerifier;
    std::string CodeChallenge;
    std::string Binding;      // the value of the browser's cookie for this state
    std::string BindingName;  // that cookie's name (without any prefix)
  };
  struct Retrieved {
    std::string CodeVerifier;
    std::string SetupToken;
  };
  // Live states at most, in all and from one source. A source past its share drops its own oldest;
  // when all are taken, the oldest state of the source holding the most goes, so a flood drops its
  // own and a source with one login keeps it.
  static constexpr std::size_t kMaxStates = 10'000;
  static constexpr std::size_t kMaxStatesPerSource = 16;

  explicit PkceStateStore(std::shared_ptr<const IWebClock> clock)
      : clock_(std::move(clock)), bindings_(Crypto::AesGcmSealer::WithRandomKey()), byLive_(kMaxStatesPerSource + 1) {}

  std::optional<Generated> Generate(std::string source = {}, std::string setupToken = {});
  // Removes the entry first, so a state serves one callback only; none as well when `binding` was
  // not made for this state.
  std::optional<Retrieved> Retrieve(const std::string& state, std::string_view binding);
  // Drops expired entries from the oldest on: a call costs what it removes, not the whole map.
  void CleanupExpired();
  std::size_t Count();
  static std::string GenerateRandomString();
  static std::string ComputeCodeChallenge(const std::string& verifier);
  // The binding cookie's name for a state: the login cookie's name and a tag of the state.
  static std::string BindingName(std::string_view state);

 private:
  void dropOldest();  // the mutex held
  void erase(std::unordered_map<std::string, PkceEntry>::iterator it);  // the mutex held
  // The oldest live state of a source goes; false when it has none.
  bool dropOldestOf(const std::string& source);  // the mutex held
  struct SourceStates;
  void setLive(const std::string& source, SourceStates& states, std::size_t live);  // the mutex held

  std::shared_ptr<const IWebClock> clock_;
  Crypto::AesGcmSealer bindings_;
  std::mutex mutex_;
  std::unordered_map<std::string, PkceEntry> entries_;
  // States in the order they were made; a state already retrieved is skipped when it comes up.
  std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> order_;
  // Per source: its live count and its states in the order they were made (retrieved ones skipped).
  struct SourceStates {
    std::size_t live = 0;
    std::deque<std::string> order;
  };
  std::unordered_map<std::string, SourceStates> sources_;
  // The sources by how many live states they hold (index: the count).
  std::vector<std::unordered_set<std::string>> byLive_;
};

// The token endpoint and the ID token's check, behind an interface so the flow can be tested.
class IOidcClient {
 public:
  virtual ~IOidcClient() = default;
  virtual std::string BuildAuthorizeUrl(const std::string& redirectUri, const std::string& state,
                                        const std::string& codeChallenge) const = 0;
  // None when the exchange failed (logged).
  virtual std::optional<OidcTokenResponse> ExchangeCodeAsync(const std::string& code, const std::string& redirectUri,
                                                             const std::string& codeVerifier) = 0;
  // The ID token's claims when its signature, issuer, audience and expiry hold; none otherwise.
  virtual std::optional<IdTokenClaims> ValidateIdToken(const std::string& idToken) = 0;
};

// Where the authority sends the browser back: under the configured public address, or under the
// request's Host only when it names this server (so a forged Host cannot redirect a login elsewhere).
struct LoginRedirect {
  std::optional<std::string> PublicAddress;  // "scheme://host[:port]", no trailing "/"
  std::vector<std::string> HostNames;        // lower case; empty: the request's Host is taken as it is
};

class AdminLogin {
 public:
  AdminLogin(std::shared_ptr<IOidcClient> client, std::shared_ptr<PkceStateStore> states,
             std::shared_ptr<SetupPinStore> setupPins, std::shared_ptr<CookieAuthenticationScheme> cookies,
             LoginRedirect redirect = {})
      : client_(std::move(client)),
        states_(std::move(states)),
        setupPins_(std::move(setupPins)),
        cookies_(std::move(cookies)),
        redirect_(std::move(redirect)) {}

  void Login(RequestContext& context);
  // Runs its own transaction, after the token exchange: no write lock is held while it waits on the
  // authority.
  void Callback(RequestContext& context);
  // The request's own scheme, Host and "/api/auth/callback".
  static std::string BuildRedirectUri(const HttpRequest& request);
  // Under the public address, or the request's own when its Host names this server; none otherwise.
  std::optional<std::string> RedirectUriFor(const HttpRequest& request) const;
  // The names and addresses of this machine, with "localhost" and the loopback addresses.
  static std::vector<std::string> LocalHostNames();

 private:
  std::shared_ptr<IOidcClient> client_;
  std::shared_ptr<PkceStateStore> states_;
  std::shared_ptr<SetupPinStore> setupPins_;
  std::shared_ptr<CookieAuthenticationScheme> cookies_;
  LoginRedirect redirect_;
};

// The cookie that binds a login's state to the browser that began it.
inline constexpr std::string_view kLoginCookieName = "halyard_login";

}  // namespace Halyard::Web
