// The route layout of the web host and the routes this module owns: liveness, first-run set-up,
// the session's own routes and the administration status routes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "server/core/logging/logger.hpp"
#include "server/web/web_application.hpp"
#include "server/web/web_hosted_service.hpp"
#include "server/web/web_json.hpp"

namespace Halyard::Web {

class CookieAuthenticationScheme;
class SetupPinStore;
class AdminLogin;
class ModManager;
class ServerCard;

struct WebEndpointServices {
  Core::Logger HostLogger;  // category Halyard.Relay.Web.WebHostedService
  std::shared_ptr<SetupPinStore> SetupPins;
  std::shared_ptr<CookieAuthenticationScheme> Cookies;
  std::shared_ptr<UptimeTracker> Uptime;
  std::shared_ptr<AdminLogin> Login;  // none: the login routes answer 500 (no authority)
  WebForwardedServices Forwarded;
  std::filesystem::path ProgramDirectory;  // saves/ lives here
  std::shared_ptr<ModManager> Mods;        // none: no content routes
  std::shared_ptr<ServerCard> Card;        // none: no card routes
};

namespace EndpointExtensions {
void MapAllEndpoints(WebApplication& app, std::shared_ptr<WebEndpointServices> services);
// The panel's pages: with a web root the page fallback; without one the login path answers a short
// plain page (the panel is not installed, the API is under /api/) instead of sending the browser
// to itself again and again.
void MapPanelPages(WebApplication& app);
}

// Registers the schemes, policies and rate limits of the web host on the application.
void ConfigureAuthentication(WebApplication& app, const WebEndpointServices& services,
                             std::shared_ptr<IAuthenticationScheme> gameTicketScheme);

// Reads a JSON body as T through the HTTP options' rules; none after answering 415 (not JSON) or
// 400 (missing or unreadable).
template <typename T>
std::optional<T> BindJsonBody(RequestContext& context) {
  const auto type = context.Request.headers.get("Content-Type");
  std::string_view media = type ? type->substr(0, type->find(';')) : std::string_view();
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  const bool json = equalsIgnoreCase(media, "application/json") ||
                    (media.size() > 5 && equalsIgnoreCase(media.substr(media.size() - 5), "+json"));
  if (!json) {
    context.Status(415);
    return std::nullopt;
  }
  try {
    return WebJson::Deserialize<T>(context.Request.body);
  } catch (const std::exception&) {
    context.Status(400);
    return std::nullopt;
  }
}

template <typename T>
void WriteJson(RequestContext& context, int status, const T& value, const WebJsonOptions& options) {
  context.Json(status, WebJson::Serialize(value, options));
}

}  // namespace Halyard::Web
