/*
 * Authenticates player requests by the bearer token in their Authorization header. Authenticate
 * reports None when there is no token to check, Failure when the keys reject it and Success with
 * the identity otherwise, and Challenge words its 401 by that result. Rejections are logged
 * through a summary that limits the number of lines.
 */
#include "server/web/game_tickets.hpp"

#include "server/web/outside_text.hpp"

namespace Halyard::Web {

// Puts a token error into words for the log. A wrong issuer, an unknown signing key and a bad
// signature share one text, as each points to a login from another environment.
std::string DescribeLoginFailure(TokenError error) {
  switch (error) {
    case TokenError::Expired: return "the player's login has expired";
    case TokenError::InvalidIssuer:
    case TokenError::SigningKeyNotFound:
    case TokenError::InvalidSignature: return "the player is logged in to a different Halyard environment";
    case TokenError::InvalidAudience: return "the player's login is not meant for game servers";
    case TokenError::OperationFailed: return "the server could not reach Halyard to check the player's login";
    default: return "the player's login is not valid (" + std::string(shortName(error)) + ")";
  }
}

namespace {

class GameTicketScheme final : public IAuthenticationScheme {
 public:
  // The summary's callback holds this object's address and uses logger_, so the object must stay
  // where it was built.
  GameTicketScheme(std::shared_ptr<AuthorityKeys> keys, Core::Logger logger, std::shared_ptr<const IWebClock> clock)
      : keys_(std::move(keys)), logger_(std::move(logger)), refusals_(std::move(clock), [this](std::size_t count, std::int64_t seconds) {
          logger_.warning("Rejected {Count} more player requests in {Seconds} s", count, seconds);
        }) {}

  std::string_view Name() const override { return "GameTicket"; }

  AuthenticateResult Authenticate(RequestContext& context) override {
    const auto header = context.Request.headers.get("Authorization");
    // The prefix is 7 characters long, so 8 is the shortest header that can hold a token. Another
    // scheme gives None, not a failure.
    if (!header || header->size() < 8 || !startsWithIgnoreCase(*header, "Bearer ")) return AuthenticateResult::None();
    // A view into the header, trimmed without copying: "Bearer   abc " leaves "abc".
    auto token = header->substr(7);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (token.empty()) return AuthenticateResult::None();
    auto result = keys_->Validate(token, "gameserver-api");
    if (result.Error != TokenError::None) {
      refused(context.Request, result.Error);
      // The client is told only the short name, and the full sentence goes to the log.
      return AuthenticateResult::Fail(std::string(shortName(result.Error)));
    }
    return AuthenticateResult::Success(std::move(result.Identity));
  }

  void Challenge(RequestContext& context, const AuthenticateResult& result) override {
    context.Response.status = 401;
    // Only a token that was checked and rejected is called invalid. A request without one gets the
    // bare scheme name.
    if (result.Outcome == AuthenticateResult::Kind::Failure) {
      context.Response.headers.set("WWW-Authenticate",
                                   "Bearer error=\"invalid_token\", error_description=\"" + result.FailureMessage + "\"");
    } else {
      context.Response.headers.set("WWW-Authenticate", "Bearer");
    }
  }

  void Forbid(RequestContext& context) override { context.Response.status = 403; }
  void FlushWarnings() override { refusals_.Flush(); }

 private:
  // A flood of bad tokens is a few lines a minute: the first in full, then their count.
  void refused(const HttpRequest& request, TokenError error) {
    // False means this refusal is only counted, and the callback reports the number later.
    if (!refusals_.Count()) return;
    logger_.warning("Player request from [{Ip}] to {Path} rejected: {Reason}.", WebApplication::GetIpAddress(request),
                    LogPath(request.path), DescribeLoginFailure(error));
  }

  std::shared_ptr<AuthorityKeys> keys_;
  Core::Logger logger_;
  // Declared after logger_, so it is destroyed first, while the logger its callback uses still
  // exists.
  WarningSummary refusals_;
};

}  // namespace

std::shared_ptr<IAuthenticationScheme> CreateGameTicketScheme(std::shared_ptr<AuthorityKeys> keys, Core::Logger rootLogger,
                                                              std::shared_ptr<const IWebClock> clock) {
  // Without HTTPS keys no scheme is created, so the caller must be ready for a null pointer.
  if (!keys->IsHttps()) return nullptr;
  return std::make_shared<GameTicketScheme>(std::move(keys), rootLogger.forContext("GameEndpoints"), std::move(clock));
}

}  // namespace Halyard::Web
