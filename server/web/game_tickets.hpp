// Tokens of the authority (the master server): its discovery document and signing keys, fetched over
// HTTPS and cached, and the checks of a JSON Web Token against them (signature by the key's type,
// issuer, audience, expiry with 5 minutes of skew). Game clients present such tokens to the
// "GameTicket" scheme; the administrator login checks its ID token the same way.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/web/claims.hpp"
#include "server/web/web_application.hpp"
#include "server/web/web_clock.hpp"

namespace Halyard::Web {

class IOidcClient;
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

// WebHostedService.DescribeLoginFailure: the text a refused game ticket is logged with.
std::string DescribeLoginFailure(TokenError error);

struct TokenValidationResult {
  TokenError Error = TokenError::None;
  ClaimsIdentity Identity;  // the token's claims, types as the token has them
  std::string Payload;      // the decoded payload JSON
};

// Outgoing HTTPS by libcurl; also trusts the certificates of the bundle SSL_CERT_FILE names.
struct HttpsAnswer {
  long Status = 0;
  std::string Body;
};
std::optional<HttpsAnswer> HttpsGet(const std::string& url, std::chrono::milliseconds timeout, std::string* error = nullptr);
std::optional<HttpsAnswer> HttpsPostForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::chrono::milliseconds timeout, std::string* error = nullptr);

// The authority's discovery document and key set: fetched on first need (10 s time-out), kept, and
// fetched again for an unknown key id at most once a minute.
class AuthorityKeys {
 public:
  AuthorityKeys(std::string authority, Core::Logger logger, std::shared_ptr<const IWebClock> clock);
  ~AuthorityKeys();

  const std::string& Authority() const noexcept { return authority_; }
  bool IsHttps() const noexcept;

  // Checks a token's signature, expiry, issuer (= the authority) and audience.
  TokenValidationResult Validate(std::string_view token, std::string_view audience);

  // Tests and benchmarks: a key set given directly (no fetching).
  void SetKeySetForTesting(std::string_view jwksJson);

 private:
  std::shared_ptr<const JsonWebKeySet> keys(bool refresh);

  struct State;
  std::string authority_;
  Core::Logger logger_;
  std::shared_ptr<const IWebClock> clock_;
  std::unique_ptr<State> state_;
};

// Null when the authority is not an https:// address: the scheme cannot be set up then.
std::shared_ptr<IAuthenticationScheme> CreateGameTicketScheme(std::shared_ptr<AuthorityKeys> keys, Core::Logger rootLogger,
                                                              std::shared_ptr<const IWebClock> clock);
std::shared_ptr<IOidcClient> CreateOidcClient(std::shared_ptr<AuthorityKeys> keys, Core::Logger rootLogger,
                                              std::shared_ptr<const IWebClock> clock);

}  // namespace Halyard::Web
