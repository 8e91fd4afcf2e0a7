// POST /api/game/connect: the access gate, then the join recorded before the ticket exists.
#include "server/relay/connection_ticket_store.hpp"
#include "server/web/data/repositories.hpp"
#include "server/web/endpoints/endpoints.hpp"
#include "server/web/endpoints/player_access_service.hpp"
#include "server/web/outside_text.hpp"
#include "server/web/web_endpoints.hpp"

namespace Halyard::Web::GameEndpoints {

void MapGameEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services) {
  group
      .MapPost("/connect",
               [services](RequestContext& context) {
                 const auto logger = context.App.RootLogger().forContext("GameEndpoints");
                 const auto userGuid = HelperExtensions::GetUserGuid(context.User);
                 if (!userGuid) return context.Status(401);
                 const auto name = HelperExtensions::GetUserName(context.User);
                 // The token's name goes into log lines: escaped, so that it cannot forge one.
                 const std::string playerName = LogText(name.value_or("<unknown>"));
                 std::optional<std::string> avatar;
                 if (const auto picture = context.User.FindFirst(ClaimTypes::Picture)) avatar = std::string(*picture);
                 avatar = HttpsAvatar(avatar);
                 const std::string password = context.Request.headers.joined("X-Server-Password").value_or("");

                 auto& unit = context.UnitOfWork();
                 Data::BannedPlayerRepository bans(unit);
                 Data::WhitelistedPlayerRepository whitelist(unit);
                 Data::UserRepository users(unit);
                 Data::SettingsRepository settings(unit);
                 Data::GamePlayerRepository players(unit);
                 const auto& f = services->Forwarded;
                 PlayerAccessService access(bans, whitelist, users, settings, f.Peers, f.Server, f.ServerList, f.BanState,
                                            context.App.RootLogger().forContext("PlayerAccessService"));
                 const auto result = access.CheckAsync(*userGuid, password);
                 const auto text = UserGuidText(*userGuid);
                 if (result.IsAllowed) {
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
                       players.RegisterSeenAsync(text, name, avatar);
                       logger.warning(
                           "Connection rejected: player [{Guid}] ({PlayerName}) is not whitelisted. You can whitelist them "
                           "in the admin panel.",
                           *userGuid, playerName);
                       break;
                     case PlayerAccessDenialReason::Banned:
                       logger.warning("Connection rejected: player [{Guid}] ({PlayerName}) is banned", *userGuid, playerName);
                       break;
                     case PlayerAccessDenialReason::ServerFull:
                       break;
                     case PlayerAccessDenialReason::PasswordRequired:
                       logger.warning("Connection rejected: player [{Guid}] ({PlayerName}) did not provide the server password",
                                      *userGuid, playerName);
                       break;
                     case PlayerAccessDenialReason::WrongPassword:
                       logger.warning("Connection rejected: player [{Guid}] ({PlayerName}) provided a wrong server password",
                                      *userGuid, playerName);
                       break;
                     case PlayerAccessDenialReason::ServerBanned:
                       logger.information(
                           "Connection rejected: player [{Guid}] ({PlayerName}) cannot join because this server is banned "
                           "by Halyard",
                           *userGuid, playerName);
                       break;
                   }
                 }
                 WriteJson(context, 403, GameConnectForbiddenResponse{result.DenialReason}, WebJsonOptions::Context());
               })
      .RequireRateLimiting("game-connect");
}

}  // namespace Halyard::Web::GameEndpoints
