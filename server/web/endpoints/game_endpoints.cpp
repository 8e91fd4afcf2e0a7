// POST /api/game/connect: the access gate, then the join recorded before the ticket exists.
#include "server/relay/connection_ticket_store.hpp"
#include "server/web/data/repositories.hpp"
#include "server/web/endpoints/endpoints.hpp"
#include "server/web/endpoints/player_access_service.hpp"
#include "server/web/outside_text.hpp"
#include "server/web/web_endpoints.hpp"

namespace Halyard::Web::GameEndpoints {

// No window is opened here. Both kinds start with a count of 0, which TryTake treats as not yet
// open, so time before the first connect does not use up a window.
PasswordGuessBudget::PasswordGuessBudget(std::shared_ptr<const IWebClock> clock, Limits limits)
    : clock_(std::move(clock)), limits_(limits) {}

// Counts in fixed windows that begin with their first take. Both limits are tested before either
// count is raised, so a refusal costs nothing. With the default limits, a subject whose ten places
// went in a window begun at 0 s is refused at 200 s with retryAfter 400, and starts afresh at 600
// s. On success retryAfter is left untouched.
bool PasswordGuessBudget::TryTake(const std::string& subject, std::chrono::seconds& retryAfter) {
  // Monotonic time, so setting the system clock neither reopens a window nor prolongs one.
  const auto now = clock_->MonotonicNow();
  std::lock_guard lock(mutex_);
  // Walks the map at most once per subject window instead of on each connect. An entry can outlive
  // its window until the next sweep, which does no harm because an ended window is reopened below
  // before its count is used.
  if (now - lastSweep_ >= limits_.SubjectWindow) {
    std::erase_if(subjects_, [&](const auto& entry) { return now - entry.second.start >= limits_.SubjectWindow; });
    lastSweep_ = now;
  }
  auto open = [&](Window& w, std::chrono::seconds length) {
    // A count of 0 also restarts the window, so places that were all given back do not leave an
    // old start time behind.
    if (w.used == 0 || now - w.start >= length) w = Window{now, 0};
  };
  open(all_, limits_.AllWindow);
  // Creates the entry for a new subject. The reference stays valid to the end because nothing is
  // inserted or erased after this line.
  auto& mine = subjects_[subject];
  open(mine, limits_.SubjectWindow);
  auto left = [&](const Window& w, std::chrono::seconds length) {
    // Rounded up, so that a client waiting exactly this long does not return too early: 399.2 s
    // left becomes 400. The lower bound of 1 keeps the answer from ever being zero.
    return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(w.start + length - now).count());
  };
  // The subject's own limit is tested first, so a player past both limits is told the wait of
  // their own window.
  if (mine.used >= limits_.PerSubject) {
    retryAfter = std::chrono::seconds(left(mine, limits_.SubjectWindow));
    return false;
  }
  if (all_.used >= limits_.InAll) {
    retryAfter = std::chrono::seconds(left(all_, limits_.AllWindow));
    return false;
  }
  // Both places are taken under the same lock as the tests, so connects running at once cannot
  // share the last place.
  ++mine.used;
  ++all_.used;
  return true;
}

// Must follow a successful TryTake for the same subject. The window may have been reopened, or the
// entry swept, between the two calls, so a missing entry is accepted and no count drops below 0.
void PasswordGuessBudget::GiveBack(const std::string& subject) {
  std::lock_guard lock(mutex_);
  if (all_.used > 0) --all_.used;
  const auto it = subjects_.find(subject);
  if (it == subjects_.end()) return;
  if (it->second.used > 0) --it->second.used;
  // Removing the entry at 0 keeps players with the right password from filling the map.
  if (it->second.used == 0) subjects_.erase(it);
}

std::size_t PasswordGuessBudget::TrackedSubjects() const {
  std::lock_guard lock(mutex_);
  return subjects_.size();
}

namespace {

// A refusal anyone with a token may cause as often as they like: the first of a minute in full,
// then the count.
std::shared_ptr<WarningSummary> summary(WebApplication& app, const Core::Logger& logger, std::string countTemplate) {
  // The logger and the template are captured by value because the callback outlives this call.
  auto made = std::make_shared<WarningSummary>(app.ClockPtr(), [logger, countTemplate](std::size_t count, std::int64_t seconds) {
    logger.warning(countTemplate, count, seconds);
  });
  app.AddWarningSummary(made);
  return made;
}

}  // namespace

// The summaries and the budget are made once, at mapping time, and shared by all requests through
// the captured pointers. Made inside the handler, they would start empty on each connect and limit
// nothing.
void MapGameEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services) {
  auto& app = group.App();
  const auto logger = app.RootLogger().forContext("GameEndpoints");
  // One summary for each kind of refusal, so that a flood of one kind does not hide the first full
  // line of another.
  struct Refusals {
    std::shared_ptr<WarningSummary> banned, noPassword, wrongPassword, budget;
  };
  const auto refusals = std::make_shared<Refusals>(
      Refusals{summary(app, logger, "Rejected {Count} more connections of banned players in {Seconds} s"),
               summary(app, logger, "Rejected {Count} more connections without the server password in {Seconds} s"),
               summary(app, logger, "Rejected {Count} more connections with a wrong server password in {Seconds} s"),
               summary(app, logger, "Rejected {Count} more connections past the budget of wrong passwords in {Seconds} s")});
  const auto guesses = std::make_shared<PasswordGuessBudget>(app.ClockPtr());
  group
      .MapPost("/connect",
               [services, logger, refusals, guesses](RequestContext& context) {
                 const auto userGuid = HelperExtensions::GetUserGuid(context.User);
                 if (!userGuid) return context.Status(401);
                 const auto name = HelperExtensions::GetUserName(context.User);
                 // The token's name goes into log lines: escaped, so that it cannot forge one.
                 const std::string playerName = LogText(name.value_or("<unknown>"));
                 std::optional<std::string> avatar;
                 if (const auto picture = context.User.FindFirst(ClaimTypes::Picture)) avatar = std::string(*picture);
                 avatar = HttpsAvatar(avatar);
                 // A missing header becomes empty text, which the password check reports as
                 // PasswordRequired rather than WrongPassword, so it uses up no guess.
                 const std::string password = context.Request.headers.joined("X-Server-Password").value_or("");

                 // The repositories share the request's one unit of work. The access service keeps
                 // references to them, so they are declared before it and live as long.
                 auto& unit = context.UnitOfWork();
                 Data::BannedPlayerRepository bans(unit);
                 Data::WhitelistedPlayerRepository whitelist(unit);
                 Data::UserRepository users(unit);
                 Data::SettingsRepository settings(unit);
                 Data::GamePlayerRepository players(unit);
                 const auto& f = services->Forwarded;
                 PlayerAccessService access(bans, whitelist, users, settings, f.Peers, f.Server, f.ServerList, f.BanState,
                                            context.App.RootLogger().forContext("PlayerAccessService"));
                 const auto text = UserGuidText(*userGuid);
                 // Each connect may try a password: one player token (from however many addresses)
                 // and all of them together have a budget of wrong ones. A connect past it is refused
                 // before anything is compared.
                 std::chrono::seconds retry{60};
                 if (!guesses->TryTake(text, retry)) {
                   if (refusals->budget->Count()) {
                     logger.warning("Connection rejected: player [{Guid}] ({PlayerName}) is past the budget of wrong server "
                                    "passwords",
                                    *userGuid, playerName);
                   }
                   context.Response.headers.set("Retry-After", std::to_string(retry.count()));
                   context.Json(429, R"({"Code":"RateLimit.Exceeded"})");
                   return;
                 }
                 const auto result = access.CheckAsync(*userGuid, password);
                 // Every other outcome returns the place, including a ban or a full server. A
                 // player with 9 wrong guesses who now sends the right password goes to 10 and
                 // back to 9. This comes before the database writes below, so a failure there does
                 // not cost a guess.
                 if (result.DenialReason != PlayerAccessDenialReason::WrongPassword) guesses->GiveBack(text);
                 if (result.IsAllowed) {
                   // If storing the join throws, no ticket has been issued that could admit an
                   // unrecorded player.
                   players.UpsertAsync(text, name, avatar);
                   if (!f.Tickets) throw InvalidOperationException("No connection ticket store.");
                   const auto ticket = f.Tickets->Issue(*userGuid);
                   logger.information("Connection ticket issued: player [{Guid}] ({PlayerName})", *userGuid, playerName);
                   WriteJson(context, 200, GameConnectResponse{ticket.Value}, WebJsonOptions::Http());
                   return;
                 }
                 if (result.DenialReason) {
                   switch (*result.DenialReason) {
                     case PlayerAccessDenialReason::NotWhitelisted:
                       // The one refusal that writes to the player table, so that the player the
                       // log line speaks of is already on record.
                       players.RegisterSeenAsync(text, name, avatar);
                       logger.warning(
                           "Connection rejected: player [{Guid}] ({PlayerName}) is not whitelisted. You can whitelist them "
                           "in the admin panel.",
                           *userGuid, playerName);
                       break;
                     case PlayerAccessDenialReason::Banned:
                       if (refusals->banned->Count()) {
                         logger.warning("Connection rejected: player [{Guid}] ({PlayerName}) is banned", *userGuid, playerName);
                       }
                       break;
                     // Nothing is logged here, but the client still gets the reason in the 403
                     // below.
                     case PlayerAccessDenialReason::ServerFull:
                       break;
                     case PlayerAccessDenialReason::PasswordRequired:
                       if (refusals->noPassword->Count()) {
                         logger.warning(
                             "Connection rejected: player [{Guid}] ({PlayerName}) did not provide the server password",
                             *userGuid, playerName);
                       }
                       break;
                     case PlayerAccessDenialReason::WrongPassword:
                       if (refusals->wrongPassword->Count()) {
                         logger.warning(
                             "Connection rejected: player [{Guid}] ({PlayerName}) provided a wrong server password",
                             *userGuid, playerName);
                       }
                       break;
                     case PlayerAccessDenialReason::ServerBanned:
                       logger.information(
                           "Connection rejected: player [{Guid}] ({PlayerName}) cannot join because this server is banned "
                           "by Halyard",
                           *userGuid, playerName);
                       break;
                   }
                 }
                 // All denials from the access check end here and differ only in the body: a
                 // banned player gets the reason "Banned".
                 WriteJson(context, 403, GameConnectForbiddenResponse{result.DenialReason}, WebJsonOptions::Context());
               })
      .RequireRateLimiting("game-connect");
}

}  // namespace Halyard::Web::GameEndpoints
