// The panel's session scheme ("Cookies": the sealed cookie "halyard_session" with sliding renewal and
// the security-stamp check), the operator's key scheme ("ApiKey"), the permission names and the
// claims of an administrator session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/web/claims.hpp"
#include "server/web/crypto.hpp"
#include "server/web/data/repositories.hpp"
#include "server/web/web_application.hpp"

namespace Halyard::Web {

namespace Permission {
inline constexpr std::string_view UsersManage = "users.manage";
inline constexpr std::string_view TerminalAccess = "terminal.access";
inline constexpr std::string_view DashboardAccess = "dashboard.access";
inline constexpr std::string_view PlayersManage = "players.manage";
inline constexpr std::string_view SettingsManage = "settings.manage";
const std::vector<std::string>& All();
// All five for a superuser, else the given names unchanged.
std::vector<std::string> EffectiveFor(const Data::UserEntity& user, const std::vector<std::string>& permissions);
}  // namespace Permission

namespace ClaimsPrincipalExtensions {
ClaimsIdentity BuildClaimsIdentity(const Data::UserEntity& user, const std::vector<std::string>& permissions);
}

// The session ticket inside the cookie.
struct SessionTicket {
  ClaimsIdentity Identity;
  std::chrono::system_clock::time_point IssuedUtc;
  std::chrono::system_clock::time_point ExpiresUtc;
};

// Seals tickets under a key drawn once per process: sessions end with a restart.
class SessionTicketProtector {
 public:
  SessionTicketProtector() : sealer_(Crypto::AesGcmSealer::WithRandomKey()) {}
  std::string Protect(const SessionTicket& ticket) const;
  // None for a value that was altered, sealed by another process or does not read.
  std::optional<SessionTicket> Unprotect(std::string_view cookieValue) const;

 private:
  Crypto::AesGcmSealer sealer_;
};

inline constexpr std::string_view kSessionCookieName = "halyard_session";
inline constexpr std::string_view kSetupCookieName = "halyard_setup";
inline constexpr std::chrono::hours kSessionLifetime{24 * 7};
inline constexpr std::chrono::minutes kSecurityStampInterval{10};

class CookieAuthenticationScheme final : public IAuthenticationScheme {
 public:
  CookieAuthenticationScheme(std::shared_ptr<const SessionTicketProtector> protector,
                             std::shared_ptr<const IWebClock> clock);

  // Where a browser without a session is sent: the panel's login page.
  static constexpr std::string_view LoginPath = "/Account/Login";

  std::string_view Name() const override { return "Cookies"; }
  AuthenticateResult Authenticate(RequestContext& context) override;
  void Challenge(RequestContext& context, const AuthenticateResult& result) override;
  void Forbid(RequestContext& context) override;
  void Finish(RequestContext& context) override;

  // Writes a new session for the identity on the answer.
  void SignIn(RequestContext& context, ClaimsIdentity identity);
  void SignOut(RequestContext& context);

 private:
  std::string cookieHeader(const RequestContext& context, std::string_view value) const;
  void redirect(RequestContext& context, std::string_view page);

  std::shared_ptr<const SessionTicketProtector> protector_;
  std::shared_ptr<const IWebClock> clock_;
};

// The expected key: SERVER_API_KEY as the process sees it, read once on first use.
class ApiKeyProvider {
 public:
  ApiKeyProvider() = default;
  explicit ApiKeyProvider(std::optional<std::string> fixed) : value_(std::move(fixed)), read_(true) {}
  std::optional<std::string> ExpectedKey();

 private:
  std::mutex mutex_;
  std::optional<std::string> value_;
  bool read_ = false;
};

class ApiKeyAuthenticationScheme final : public IAuthenticationScheme {
 public:
  explicit ApiKeyAuthenticationScheme(std::shared_ptr<ApiKeyProvider> provider) : provider_(std::move(provider)) {}
  std::string_view Name() const override { return "ApiKey"; }
  AuthenticateResult Authenticate(RequestContext& context) override;
  void Challenge(RequestContext& context, const AuthenticateResult& result) override;
  void Forbid(RequestContext& context) override;

 private:
  std::shared_ptr<ApiKeyProvider> provider_;
};

// The first-run set-up: the PIN, and the token a correct PIN earns. Wrong PINs from all sources
// together have a budget per hour: when it is spent the PIN is drawn anew (and announced again) and
// no PIN is taken until the hour is over, so a guesser with however many addresses has a hundred
// tries an hour, each hundred against another PIN.
class SetupPinStore {
 public:
  static constexpr std::size_t kWrongPinsPerHour = 100;
  // Called with the new PIN after the budget was spent.
  using Redrawn = std::function<void(const std::string& pin)>;

  explicit SetupPinStore(std::shared_ptr<const IWebClock> clock = nullptr, std::size_t wrongPinsPerHour = kWrongPinsPerHour);
  std::string Pin() const;
  void OnRedrawn(Redrawn redrawn);
  // Draws a new token (64 upper-case hex digits), replacing any earlier one.
  std::string IssueToken();
  // True exactly once per issued token: when `presented` equals the current token (compared in
  // fixed time), the token is cleared in the same step, so two logins with one cookie cannot both
  // pass.
  bool TryConsumeToken(std::string_view presented);
  bool HasToken() const;
  // Puts a consumed token back after the login it served failed, unless a newer one was issued.
  void RestoreToken(std::string token);
  // The PIN compared in fixed time; a missing PIN never matches. Counts nothing.
  bool PinMatches(const std::optional<std::string>& presented) const;
  // A set-up attempt: the PIN compared, and a wrong one counted against the budget. While the
  // budget is spent nothing is compared until its hour is over (`retryAfter` says when).
  enum class PinCheck { Match, Wrong, BudgetSpent };
  PinCheck TryPin(const std::optional<std::string>& presented, std::chrono::seconds* retryAfter = nullptr);

 private:
  static std::string draw();

  std::shared_ptr<const IWebClock> clock_;
  std::size_t wrongPinsPerHour_;
  mutable std::mutex mutex_;
  std::string pin_;
  std::optional<std::string> token_;
  std::optional<std::chrono::steady_clock::time_point> budgetStart_;
  std::size_t wrong_ = 0;
  Redrawn redrawn_;
};

}  // namespace Halyard::Web
