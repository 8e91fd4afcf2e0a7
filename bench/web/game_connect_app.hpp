// The web host's application in process for the load programs: a migrated web database in `dir`,
// every endpoint over stand-in relay services, and game tickets checked against `keys` (and, with
// `withLogin`, the administrator login against the same authority).
#pragma once

#include <filesystem>
#include <memory>

#include "server/core/logging/logger.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/server_ban_state.hpp"
#include "server/relay/server_options.hpp"
#include "server/web/admin_login.hpp"
#include "server/web/authentication.hpp"
#include "server/web/oidc_client.hpp"
#include "server/web/data/migration_runner.hpp"
#include "server/web/game_tickets.hpp"
#include "server/web/web_endpoints.hpp"

namespace Halyard::Web::Load {

// App and Services are shared with the caller, and Settings names the database file, so a load
// program can open it too.
struct GameConnectApp {
  Data::ConnectionSettings Settings;
  std::shared_ptr<WebApplication> App;
  std::shared_ptr<WebEndpointServices> Services;
};

// The order matters: the database is migrated, the application gets its unit-of-work factory, the
// services are filled in, and only then are authentication and endpoints set up from them. The one
// clock is handed to each part that takes one.
inline GameConnectApp MakeGameConnectApp(const std::filesystem::path& dir, std::shared_ptr<AuthorityKeys> keys,
                                         std::shared_ptr<const IWebClock> clock, WebApplicationSettings appSettings = {},
                                         bool withLogin = false, Core::Logger logger = Core::Logger()) {
  GameConnectApp out;
  out.Settings = Data::ConnectionSettings::Parse("Data Source=" + (dir / "web.db").string() + ";Foreign Keys=True");
  // Run before the application exists, so the first unit of work already finds the tables.
  Data::MigrationRunner(out.Settings, Core::Logger()).Run(Data::EmbeddedMigrations());
  out.App = std::make_shared<WebApplication>(std::move(appSettings), logger, clock);
  // Captures a copy of the settings because the factory outlives this function's locals. Each unit
  // of work opens on a connection object of its own.
  out.App->SetUnitOfWorkFactory([settings = out.Settings] {
    return std::make_unique<Data::UnitOfWork>(std::make_shared<Data::SqliteConnection>(settings));
  });
  auto services = std::make_shared<WebEndpointServices>();
  services->HostLogger = logger;
  services->SetupPins = std::make_shared<SetupPinStore>(clock);
  services->Cookies = std::make_shared<CookieAuthenticationScheme>(std::make_shared<SessionTicketProtector>(), clock);
  services->Uptime = std::make_shared<UptimeTracker>(clock);
  services->Forwarded.Peers = std::make_shared<Relay::PeerManager>(Core::Logger());
  services->Forwarded.Tickets = std::make_shared<Relay::ConnectionTicketStore>(Core::Logger());
  services->Forwarded.BanState = std::make_shared<Relay::ServerBanState>();
  services->Forwarded.Server = std::make_shared<Relay::ServerOptions>();
  services->Forwarded.ServerList = std::make_shared<Relay::ServerListOptions>();
  // Taken from the same keys that the ticket scheme below checks against.
  services->Forwarded.SsoAuthority = keys->Authority();
  // Filled in before the services are passed on. The login shares the PIN store and cookie scheme
  // with the endpoints, so both sides work on the same state.
  if (withLogin) {
    services->Login = std::make_shared<AdminLogin>(CreateOidcClient(keys, Core::Logger(), clock),
                                                   std::make_shared<PkceStateStore>(clock), services->SetupPins,
                                                   services->Cookies);
  }
  ConfigureAuthentication(*out.App, *services, CreateGameTicketScheme(keys, logger, clock));
  EndpointExtensions::MapAllEndpoints(*out.App, services);
  EndpointExtensions::MapPanelPages(*out.App);
  out.Services = services;
  return out;
}

}  // namespace Halyard::Web::Load
