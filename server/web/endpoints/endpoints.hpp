// Route mappers of the game, save, user and administration endpoints. Each adds its routes to the
// group it is given; the services are the web host's (forwarded relay objects included).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "server/web/web_application.hpp"

namespace Halyard::Relay {
class AdminPanelLogBuffer;
}

namespace Halyard::Web {

struct WebEndpointServices;

namespace GameEndpoints {
void MapGameEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);
}
namespace UsersEndpoints {
void MapUsersEndpoints(RouteGroup group);
}
namespace GamePlayersEndpoints {
void MapGamePlayersEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);
// The "o" text of a date-time: seven fraction digits and the zone.
std::string RoundTripText(const struct DateTime& value);
}  // namespace GamePlayersEndpoints
namespace PlayersEndpoints {
void MapPlayersEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);
// The host name cut before its first dot.
std::string ServerName(std::string hostName);
}  // namespace PlayersEndpoints
namespace SettingsEndpoints {
void MapSettingsEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);
}
namespace SaveEndpoints {
void MapSaveEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);
std::string GetPlayerSaveFileName(const class Core::Guid& userGuid);
bool IsZipArchive(std::string_view content) noexcept;
}  // namespace SaveEndpoints
namespace MetricsEndpoints {
void MapMetricsEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);
}
namespace TerminalEndpoints {
void MapTerminalEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);
// The log stream's body: the kept history as one piece, then one piece per logged line.
std::shared_ptr<IStreamingBody> CreateLogStream(std::shared_ptr<Relay::AdminPanelLogBuffer> buffer);
}

}  // namespace Halyard::Web
