// Tokens of the authority (the master server): its discovery document and signing keys, fetched over
// HTTPS and cached, and the checks of a JSON Web Token against them (signature by the key's type,
// issuer, audience, expiry with 5 minutes of skew). Game clients present such tokens to the
// "GameTicket" scheme; the administrator login checks its ID token the same way.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "server/core/logging/logger.hpp"
#include "server/web/claims.hpp"
#include "server/web/web_clock.hpp"

namespace Halyard::Web {

class JsonWebKeySet;

// Why a token was refused, in the order the reasons are told apart.
enum class TokenError {
  None,
  Expired,
  InvalidIssuer,
  SigningKeyNotFound,
  InvalidSignature,
  InvalidAudience,
  OperationFailed,
  Malformed,
  NotYetValid,
  NoExpiration,
};
std::string_view shortName(TokenError error) noexcept;

struct TokenValidationResult {
  TokenError Error = TokenError::None;
  ClaimsIdentity Identity;  // the token's claims, types as the token has them
  std::string Payload;      // the decoded payload JSON
};

// The authority's discovery document and key set: fetched on first need, kept, and fetched again for
// an unknown key id at most once a minute. One fetch serves every caller: while it runs, callers get
// the keys already held at once, and only callers with none wait for it. No lock is held while the
// authority is asked, and Cancel ends a fetch and every wait for it.
class AuthorityKeys {
 public:
  AuthorityKeys(std::string authority, Core::Logger logger, std::shared_ptr<const IWebClock> clock);
  ~AuthorityKeys();

  const std::string& Authority() const noexcept { return authority_; }
  bool IsHttps() const noexcept;

  // Checks a token's signature, expiry, issuer (= the authority) and audience.
  TokenValidationResult Validate(std::string_view token, std::string_view audience);

  // Ends a fetch under way and every wait for it; no fetch starts afterwards (the host is stopping).
  void Cancel();
  // Fires at Cancel: the other calls to the authority (the login's token exchange) end with it.
  std::stop_token StopToken() const;

  // Tests and benchmarks: a key set given directly (no fetching).
  void SetKeySetForTesting(std::string_view jwksJson);

 private:
  std::shared_ptr<const JsonWebKeySet> keys(bool refresh);
  // The discovery document and key set, on the fetcher thread.
  void fetch(std::stop_token stop);

  struct State;
  std::string authority_;
  Core::Logger logger_;
  std::shared_ptr<const IWebClock> clock_;
  std::unique_ptr<State> state_;
};

}  // namespace Halyard::Web
