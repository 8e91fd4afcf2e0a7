/*
 * Sets up the web host's login schemes, authorization policies and rate limits, and binds its URLs
 * to handlers. Routes refer to policies and limiters by name, so a string such as
 * "GameTicketPolicy" has to match between its registration and the routes that require it.
 * Requirements shared by a URL prefix are put on its route group, and the groups are then handed
 * to the functions that add the routes. Handlers capture the shared services pointer, which keeps
 * the services alive as long as the routes.
 */
#include "server/web/web_endpoints.hpp"

#include "server/relay/peer_manager.hpp"
#include "server/relay/server_ban_state.hpp"
#include "server/web/admin_login.hpp"
#include "server/web/authentication.hpp"
#include "server/web/data/repositories.hpp"
#include "server/web/outside_text.hpp"
#include "server/web/content/content_endpoints.hpp"
#include "server/web/endpoints/endpoints.hpp"
#include "server/web/web_records.hpp"

namespace Halyard::Web {

namespace {

constexpr std::string_view kPanelNotInstalled =
    "The administration panel is not installed on this server: there is no wwwroot folder beside the server "
    "program.\n"
    "The HTTP API answers under /api/ (for example GET /api/setup/status).\n"
    "To install the panel, put its files in a folder named wwwroot beside the server program and restart the "
    "server; the README says how to complete set-up and log in.\n";

// Set-up runs before any administrator exists, so these routes rely on the PIN, its budget and the
// rate limit rather than on a login. A right PIN is exchanged for a short-lived token in a cookie.
void MapSetupEndpoints(WebApplication& app, RouteGroup group, std::shared_ptr<WebEndpointServices> services) {
  // Anyone may send wrong PINs: the first of a minute is written, then their count.
  const auto logger = services->HostLogger;
  // Both refusals below count into this one summary, so a spent budget soon after a wrong PIN may
  // add to the count without a line of its own. The application holds the summary too, so that
  // FlushWarnings can write a count still pending at shutdown.
  auto wrongPins = std::make_shared<WarningSummary>(app.ClockPtr(), [logger](std::size_t count, std::int64_t seconds) {
    logger.warning("{Count} more wrong or refused set-up PINs in {Seconds} s", count, seconds);
  });
  app.AddWarningSummary(wrongPins);
  group.MapGet("/status", [](RequestContext& context) {
    Data::PermissionRepository permissions(context.UnitOfWork());
    WriteJson(context, 200, SetupStatusResponse{permissions.HasAnyAdminAsync()}, WebJsonOptions::Http());
  });
  group
      .MapPost("/verify-pin",
               [services, wrongPins](RequestContext& context) {
                 const auto request = BindJsonBody<VerifyPinRequest>(context);
                 if (!request) return;
                 Data::PermissionRepository permissions(context.UnitOfWork());
                 // Tested before the PIN: once an administrator exists the answer is 409 whatever
                 // was sent, and TryPin is not reached.
                 if (permissions.HasAnyAdminAsync()) {
                   WriteJson(context, 409, Error{"Setup.AlreadyInitialized"}, WebJsonOptions::Http());
                   return;
                 }
                 // The wait starts at one hour, so Retry-After says 3600 unless TryPin puts
                 // another value in its place.
                 std::chrono::seconds retry{3600};
                 const auto check = services->SetupPins->TryPin(request->Pin, &retry);
                 if (check == SetupPinStore::PinCheck::BudgetSpent) {
                   if (wrongPins->Count()) {
                     services->HostLogger.warning("Set-up PIN from [{Ip}] refused: the wrong PINs of this hour are spent",
                                                  WebApplication::GetIpAddress(context.Request));
                   }
                   context.Response.headers.set("Retry-After", std::to_string(retry.count()));
                   context.Json(429, R"({"Code":"RateLimit.Exceeded"})");
                   return;
                 }
                 // Only BudgetSpent and Wrong are turned away. Whatever else TryPin returns goes
                 // on to the token, so a new refusing result needs a branch of its own before this
                 // point ends.
                 if (check == SetupPinStore::PinCheck::Wrong) {
                   if (wrongPins->Count()) {
                     services->HostLogger.warning("Wrong set-up PIN from [{Ip}]", WebApplication::GetIpAddress(context.Request));
                   }
                   WriteJson(context, 403, Error{"Setup.InvalidPin"}, WebJsonOptions::Context());
                   return;
                 }
                 const auto token = services->SetupPins->IssueToken();
                 // Browsers accept a "__Host-" name, which CookieName gives on an https address,
                 // only with Secure, path=/ and no Domain, so these attributes must stay together.
                 // The cookie lasts 600 seconds, ten minutes.
                 std::string cookie = context.CookieName(kSetupCookieName) + "=" + token + "; max-age=600; path=/";
                 if (context.SecureCookies()) cookie += "; secure";
                 cookie += "; samesite=lax; httponly";
                 context.Response.headers.add("Set-Cookie", std::move(cookie));
                 context.Status(200);
               })
      .RequireRateLimiting("verify-pin")
      .AcceptsBody();
}

// Login, callback and logout are anonymous because their callers may have no valid session.
// Without a configured login the first two throw, which the pipeline logs and answers with 500.
void MapAuthEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services) {
  group
      .MapGet("/login",
              [services](RequestContext& context) {
                if (!services->Login) throw InvalidOperationException("The login has no authority.");
                services->Login->Login(context);
              })
      .AllowAnonymous()
      .RequireRateLimiting("login");
  group
      .MapGet("/callback",
              [services](RequestContext& context) {
                if (!services->Login) throw InvalidOperationException("The login has no authority.");
                services->Login->Callback(context);
              })
      .AllowAnonymous()
      .CallsOutside();
  group
      .MapPost("/logout",
               [services](RequestContext& context) {
                 services->Cookies->SignOut(context);
                 context.Status(200);
               })
      .AllowAnonymous();
  // The claims give only the user's id and permissions; the rest is read from the database on each
  // call. An account removed since the login therefore gets 401, while an inactive one is still
  // reported, with its IsActive flag.
  group.MapGet("/me", [](RequestContext& context) {
    const auto id = ClaimsPrincipalExtensions::GetUserId(context.User);
    if (!id) return context.Status(401);
    Data::UserRepository users(context.UnitOfWork());
    const auto user = users.GetByIdAsync(*id);
    if (!user) return context.Status(401);
    AuthMeResponse me{user->Id,
                      user->SubjectId,
                      user->Username,
                      user->AvatarUrl,
                      user->IsActive,
                      user->IsSuperuser,
                      Permission::EffectiveFor(*user, ClaimsPrincipalExtensions::GetPermissions(context.User))};
    WriteJson(context, 200, me, WebJsonOptions::Http());
  });
}

}  // namespace

// A null gameTicketScheme is allowed: the policies that name it are still registered, but marked
// as broken.
void ConfigureAuthentication(WebApplication& app, const WebEndpointServices& services,
                             std::shared_ptr<IAuthenticationScheme> gameTicketScheme) {
  app.AddScheme(services.Cookies);
  if (gameTicketScheme) app.AddScheme(gameTicketScheme);
  app.AddScheme(std::make_shared<ApiKeyAuthenticationScheme>(std::make_shared<ApiKeyProvider>()));

  AuthorizationPolicy gameTicket{{"GameTicket"}, std::string("gameserver:connect"), std::nullopt, std::nullopt};
  AuthorizationPolicy anyAuthenticated{{"ApiKey", "GameTicket", "Cookies"}, std::nullopt, std::nullopt, std::nullopt};
  // Broken applies to the whole policy, not just to one of its schemes. Under
  // "AnyAuthenticatedPolicy" even a request with an API key or a panel cookie then ends with 500.
  if (!gameTicketScheme) {
    const std::string reason = "The game-ticket scheme could not be set up: the authority '" +
                               services.Forwarded.SsoAuthority + "' is not an HTTPS address.";
    gameTicket.Broken = reason;
    anyAuthenticated.Broken = reason;
  }
  app.AddPolicy("GameTicketPolicy", gameTicket);
  app.AddPolicy("AnyAuthenticatedPolicy", anyAuthenticated);
  // Each permission becomes a policy of the same name, so a route can require it directly. The
  // empty scheme list means the user as the default scheme authenticated it.
  for (const auto& permission : Permission::All()) {
    app.AddPolicy(permission, AuthorizationPolicy{{}, std::nullopt, permission, std::nullopt});
  }
  // Limits count per fixed window: with 8 in 60 seconds, the ninth request of one caller within
  // the same window is refused.
  app.AddRateLimiter({"verify-pin", 8, std::chrono::seconds(60)});
  // Each login keeps a state for ten minutes: held to a rate like the set-up PIN's.
  app.AddRateLimiter({"login", 10, std::chrono::seconds(60)});
  app.AddRateLimiter({"game-connect", 10, std::chrono::seconds(60)});
  app.AddRateLimiter({"card", 120, std::chrono::seconds(60)});
}

namespace EndpointExtensions {

// Groups are passed on by value, but the copies share one metadata object, so conventions set here
// also hold for the copy that a mapping function receives.
void MapAllEndpoints(WebApplication& app, std::shared_ptr<WebEndpointServices> services) {
  // Runs inline, possibly on the I/O thread, so this handler must stay free of blocking work.
  app.Map({"GET"}, "/ping",
          [](RequestContext& context) {
            context.Response.setText(200, "pong", "text/plain; charset=utf-8");
          })
      .AllowAnonymous()
      .RunInline();

  auto setup = app.MapGroup("/api/setup");
  setup.Conventions().AllowAnonymous();
  MapSetupEndpoints(app, setup, services);

  auto mods = app.MapGroup("/api/mods");
  mods.Conventions().RequireAuthorization("AnyAuthenticatedPolicy");
  auto content = app.MapGroup("/api/content");
  content.Conventions().RequireAuthorization("AnyAuthenticatedPolicy");
  auto card = app.MapGroup("/api/card");
  card.Conventions().AllowAnonymous().RequireRateLimiting("card");
  auto save = app.MapGroup("/api/save");
  save.Conventions().RequireAuthorization("GameTicketPolicy");
  auto game = app.MapGroup("/api/game");
  game.Conventions().RequireAuthorization("GameTicketPolicy");

  // Mods and Card are optional. Without them their groups stay empty and no handler is left
  // holding a null service.
  if (services->Mods) {
    ContentEndpoints::MapContentEndpoints(content, services->Mods, services->HostLogger.forContext("Halyard.Relay.Web.ContentEndpoints"));
    ModsEndpoints::MapModsEndpoints(mods, services->Mods);
  }
  if (services->Card) CardEndpoints::MapCardEndpoints(card, services->Card);
  MapAuthEndpoints(app.MapGroup("/api/auth"), services);
  // Neither this group nor the one for users gets a policy here, so the permission a route needs
  // has to be named by the function that maps it.
  auto admin = app.MapGroup("/api/admin");
  PlayersEndpoints::MapPlayersEndpoints(admin, services);
  GamePlayersEndpoints::MapGamePlayersEndpoints(admin, services);
  TerminalEndpoints::MapTerminalEndpoints(admin, services);
  MetricsEndpoints::MapMetricsEndpoints(admin, services);
  SettingsEndpoints::MapSettingsEndpoints(admin, services);
  UsersEndpoints::MapUsersEndpoints(app.MapGroup("/api/users"));
  GameEndpoints::MapGameEndpoints(game, services);
  SaveEndpoints::MapSaveEndpoints(save, services);
}

// With a web root, the fallback answers paths that no other route takes. Without one, only the
// login path is mapped, and it explains in plain text how to install the panel.
void MapPanelPages(WebApplication& app) {
  if (app.HasWebRoot()) {
    app.MapPageFallback();
    return;
  }
  app.Map({"GET"}, CookieAuthenticationScheme::LoginPath, [](RequestContext& context) {
       context.Response.setText(200, std::string(kPanelNotInstalled), "text/plain; charset=utf-8");
     })
      .AllowAnonymous()
      .RunInline();
}

}  // namespace EndpointExtensions

}  // namespace Halyard::Web
