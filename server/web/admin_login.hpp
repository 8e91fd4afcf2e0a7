// The administrator login: authorization-code flow with PKCE (S256) against the authority as the
// public client "admin-panel"; the callback exchanges the code, checks the ID token, finds (or, with
// the set-up cookie, creates) the user and signs the browser in.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/core/logging/logger.hpp"
#include "server/web/web_application.hpp"
#include "server/web/web_records.hpp"

namespace Halyard::Web {

class CookieAuthenticationScheme;
class SetupPinStore;

// Login attempts by state: the code verifier and when the attempt began; one use each, 10 minutes.
class PkceStateStore {
 public:
  struct PkceEntry {
    std::string CodeVerifier;
    std::chrono::system_clock::time_point CreatedAt;
  };
  struct Generated {
    std::string State;
    std::string CodeVerifier;
    std::string CodeChallenge;
  };
  explicit PkceStateStore(std::shared_ptr<const IWebClock> clock) : clock_(std::move(clock)) {}

  Generated Generate();
  // Removes the entry first, so a state serves one callback only.
  std::optional<std::string> Retrieve(const std::string& state);
  void CleanupExpired();
  static std::string GenerateRandomString();
  static std::string ComputeCodeChallenge(const std::string& verifier);

 private:
  std::shared_ptr<const IWebClock> clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, PkceEntry> entries_;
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

class AdminLogin {
 public:
  AdminLogin(std::shared_ptr<IOidcClient> client, std::shared_ptr<PkceStateStore> states,
             std::shared_ptr<SetupPinStore> setupPins, std::shared_ptr<CookieAuthenticationScheme> cookies)
      : client_(std::move(client)),
        states_(std::move(states)),
        setupPins_(std::move(setupPins)),
        cookies_(std::move(cookies)) {}

  void Login(RequestContext& context);
  void Callback(RequestContext& context);
  static std::string BuildRedirectUri(const HttpRequest& request);

 private:
  std::shared_ptr<IOidcClient> client_;
  std::shared_ptr<PkceStateStore> states_;
  std::shared_ptr<SetupPinStore> setupPins_;
  std::shared_ptr<CookieAuthenticationScheme> cookies_;
};

}  // namespace Halyard::Web
