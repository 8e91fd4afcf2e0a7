// Route mappers of the content and mods routes.
#pragma once

#include <memory>

#include "server/core/logging/logger.hpp"
#include "server/web/web_application.hpp"

namespace Halyard::Web {

// Forward declarations suffice here, as the mappers take both types only through shared_ptr.
class ModManager;
class ServerCard;

namespace ContentEndpoints {
// The handlers keep shared ownership of `mods`, so the caller may drop its own pointer after
// mapping.
void MapContentEndpoints(RouteGroup group, std::shared_ptr<ModManager> mods, Core::Logger logger);
}
namespace ModsEndpoints {
void MapModsEndpoints(RouteGroup group, std::shared_ptr<ModManager> mods);
}
namespace CardEndpoints {
void MapCardEndpoints(RouteGroup group, std::shared_ptr<ServerCard> card);
void NoStore(RequestContext& context);
}

}  // namespace Halyard::Web
