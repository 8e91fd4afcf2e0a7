/*
 * Carries an administrator's login through the authority in three steps: the browser is sent to
 * the authorize address, the returned code is traded for tokens, and the ID token is checked
 * before its claims are read. The authority's address, the token check and the stop signal all
 * come from one shared key holder. Failures in the last two steps come back as none rather than as
 * exceptions.
 */
#include "server/web/oidc_client.hpp"

#include "server/web/admin_login.hpp"
#include "server/web/https_client.hpp"
#include "server/web/web_json.hpp"

namespace Halyard::Web {

namespace {

class OidcClient final : public IOidcClient {
 public:
  OidcClient(std::shared_ptr<AuthorityKeys> keys, Core::Logger logger) : keys_(std::move(keys)), logger_(std::move(logger)) {}

  std::string BuildAuthorizeUrl(const std::string& redirectUri, const std::string& state,
                                const std::string& codeChallenge) const override {
    // Each variable part is escaped, since the redirect address itself holds characters such as
    // ':' and '/'. The challenge is declared as S256, so it must be the hash of the verifier later
    // passed to the exchange.
    return keys_->Authority() + "/connect/authorize?client_id=admin-panel&redirect_uri=" + escapeDataString(redirectUri) +
           "&response_type=code&scope=" + escapeDataString("openid profile") + "&state=" + escapeDataString(state) +
           "&code_challenge=" + escapeDataString(codeChallenge) + "&code_challenge_method=S256";
  }

  std::optional<OidcTokenResponse> ExchangeCodeAsync(const std::string& code, const std::string& redirectUri,
                                                     const std::string& codeVerifier) override {
    std::string error;
    // `redirectUri` must equal the one in the authorize address, or the authority refuses the
    // code. The wait is limited to five seconds, and the holder's stop token can end it sooner.
    const auto answer = HttpsPostForm(keys_->Authority() + "/connect/token",
                                      {{"grant_type", "authorization_code"},
                                       {"code", code},
                                       {"redirect_uri", redirectUri},
                                       {"client_id", "admin-panel"},
                                       {"code_verifier", codeVerifier}},
                                      std::chrono::seconds(5), &error, keys_->StopToken());
    try {
      // Throwing here sends a failed call down the same path as an unreadable body: one log entry,
      // then none.
      if (!answer) throw IOException(error);
      return WebJson::Deserialize<OidcTokenResponse>(answer->Body);
    } catch (const std::exception& e) {
      logger_.error(e, "Token exchange failed for authority {Authority}", keys_->Authority());
      return std::nullopt;
    }
  }

  std::optional<IdTokenClaims> ValidateIdToken(const std::string& idToken) override {
    // The client id is passed as the expected audience. The payload is parsed only after the check
    // reports no error.
    const auto result = keys_->Validate(idToken, "admin-panel");
    if (result.Error != TokenError::None) return std::nullopt;
    try {
      return WebJson::Deserialize<IdTokenClaims>(result.Payload);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  std::shared_ptr<AuthorityKeys> keys_;
  Core::Logger logger_;
};

}  // namespace

std::shared_ptr<IOidcClient> CreateOidcClient(std::shared_ptr<AuthorityKeys> keys, Core::Logger rootLogger,
                                              std::shared_ptr<const IWebClock>) {
  // Must come before `keys` is moved from in the next statement.
  if (keys->Authority().empty()) return nullptr;
  return std::make_shared<OidcClient>(std::move(keys), rootLogger.forContext("Halyard.Relay.Web.OidcClient"));
}

}  // namespace Halyard::Web
