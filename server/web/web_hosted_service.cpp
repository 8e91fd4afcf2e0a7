/*
 * Brings the web side of the server up and down inside the main host. ConfigureWeb registers the
 * service with a closure that fetches the relay's instances, and start calls that closure before
 * anything else. It then migrates the database, settles the set-up PIN, builds the application
 * with its services and routes, and opens the listener. What needs ending later is kept in
 * members, and stop and the destructor test each for null, so both also work when start never ran
 * or threw part way.
 */
#include "server/web/web_hosted_service.hpp"

#include <exception>

#include "native/errors.hpp"
#include "server/core/host/process_hooks.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/server_ban_state.hpp"
#include "server/relay/server_logging.hpp"
#include "server/relay/server_options.hpp"
#include "server/web/admin_login.hpp"
#include "server/web/authentication.hpp"
#include "server/web/content/mod_manager.hpp"
#include "server/web/content/remote_file_checker.hpp"
#include "server/web/content/server_card.hpp"
#include "server/web/data/migration_runner.hpp"
#include "server/web/data/repositories.hpp"
#include "server/web/game_tickets.hpp"
#include "server/web/oidc_client.hpp"
#include "server/web/outside_text.hpp"
#include "server/web/http_server.hpp"
#include "server/web/web_endpoints.hpp"

namespace Halyard::Web {

namespace fs = std::filesystem;

// Members are initialised in the order the header declares them, so rootLogger_ must stay declared
// above logger_, which is derived from it.
WebHostedService::WebHostedService(WebOptions options, std::function<WebForwardedServices()> forwarded,
                                   Core::Logger rootLogger, WebHostSettings settings)
    : options_(std::move(options)),
      forwarded_(std::move(forwarded)),
      rootLogger_(std::move(rootLogger)),
      logger_(rootLogger_.forContext("Halyard.Relay.Web.WebHostedService")),
      settings_(std::move(settings)) {
  if (settings_.ProgramDirectory.empty()) settings_.ProgramDirectory = Core::Hosting::programDirectory();
  // A caller can pass a null clock despite the default in WebHostSettings. UptimeTracker reads the
  // clock in its constructor, so the replacement has to come first.
  if (!settings_.Clock) settings_.Clock = std::make_shared<SystemWebClock>();
  // Uptime counts from the web host's making, not from the first status request.
  uptime_ = std::make_shared<UptimeTracker>(settings_.Clock);
}

// Covers a host that is destroyed without stop. stop leaves these pointers set, so after an
// orderly stop each call here runs a second time and has to tolerate that.
WebHostedService::~WebHostedService() {
  if (authorityKeys_) authorityKeys_->Cancel();
  if (remoteFiles_) remoteFiles_->Stop();
  if (server_) server_->stop();
}

void WebHostedService::RunMigrations(const std::string& connectionString) {
  std::error_code ec;
  // A failure goes into ec instead of being thrown, and a directory that already exists is no
  // error.
  fs::create_directories(settings_.ProgramDirectory / "data", ec);
  try {
    Data::MigrationRunner runner(Data::ConnectionSettings::Parse(connectionString), logger_);
    runner.Run(Data::EmbeddedMigrations());
  } catch (const std::exception& e) {
    logger_.error(e, "Database migration failed");
    // Must be called inside the handler: it attaches the exception being handled, so the cause
    // stays reachable behind the general message. The exception then ends start before app_
    // exists.
    std::throw_with_nested(InvalidOperationException("Database migration failed"));
  }
  logger_.information("Database migrations completed");
}

// Returns null when an admin already exists, otherwise a store whose PIN has been written to the
// log. port_ must be set before the call, because the notice prints it.
std::shared_ptr<SetupPinStore> WebHostedService::CreateSetupPinIfNeeded(const std::string& connectionString) {
  auto connection = std::make_shared<Data::SqliteConnection>(Data::ConnectionSettings::Parse(connectionString));
  bool hasAdmin = false;
  {
    // The inner block ends the unit of work before Close is called on the connection it was given.
    Data::UnitOfWork unit(connection);
    hasAdmin = Data::PermissionRepository(unit).HasAnyAdminAsync();
  }
  connection->Close();
  if (hasAdmin) return nullptr;
  auto store = std::make_shared<SetupPinStore>(settings_.Clock);
  // Logger and port are captured by value because the store keeps a copy of this lambda for later
  // redraws, long after this method has returned.
  const auto announce = [logger = logger_, port = port_](const std::string& pin) {
    logger.warning(
        "\n==============================================================\n"
        "  No admin account yet. Admin setup PIN: {Pin}\n"
        "  Open http://localhost:{Port} on this machine and enter the PIN.\n"
        "==============================================================",
        pin, port);
  };
  announce(store->Pin());
  // Past the budget of wrong PINs the old one is given up: the operator reads the new one here.
  store->OnRedrawn([logger = logger_, announce](const std::string& pin) {
    logger.warning("{Count} wrong set-up PINs within an hour: the PIN was drawn anew, and no PIN is taken until the hour is over",
                   SetupPinStore::kWrongPinsPerHour);
    announce(pin);
  });
  return store;
}

// Exceptions from any step pass to the caller. If the migrations or the PIN step throw, app_ is
// still null and a later stop returns at once.
void WebHostedService::start(std::stop_token) {
  const auto forwarded = forwarded_();
  // Set ahead of CreateSetupPinIfNeeded, whose notice would otherwise name port 0.
  port_ = forwarded.Port;
  logger_.information("Starting web server on {ListenAddress}:{Port}", options_.ListenAddress, forwarded.Port);
  const std::string connectionString = options_.ConnectionString;
  // Comes before the PIN step, which queries the same database for an admin and needs its tables
  // in place.
  RunMigrations(connectionString);
  auto setupPins = CreateSetupPinIfNeeded(connectionString);
  // With an admin present a default store stands in, unannounced, so that neither the endpoint
  // services nor AdminLogin receives a null pointer.
  if (!setupPins) setupPins = std::make_shared<SetupPinStore>();

  WebApplicationSettings appSettings;
  const auto webRoot = settings_.ProgramDirectory / "wwwroot";
  std::error_code ec;
  // With the error code overload a missing or unreadable folder simply counts as no directory.
  // WebRoot then stays unset and MapPanelPages serves its short plain page.
  if (fs::is_directory(webRoot, ec)) {
    appSettings.WebRoot = webRoot;
    logger_.information("Serving static files from {WebRootPath}", webRoot.string());
  }
  if (!options_.CorsOrigins.empty()) appSettings.Cors = options_.ConfigureCors();
  // Behind an https address (a proxy ending TLS in front) the browser must never send a cookie in the clear.
  appSettings.SecureCookies = startsWithIgnoreCase(options_.PublicAddress, "https://");
  // From here on stop has work to do, since it takes a null app_ as the sign that nothing was
  // built.
  app_ = std::make_shared<WebApplication>(appSettings, rootLogger_, settings_.Clock);
  // The connection string is parsed once and the result shared with the factory. Each call of the
  // factory opens a connection object of its own, so two units of work never share one.
  const auto settings = std::make_shared<Data::ConnectionSettings>(Data::ConnectionSettings::Parse(connectionString));
  app_->SetUnitOfWorkFactory([settings] {
    return std::make_unique<Data::UnitOfWork>(std::make_shared<Data::SqliteConnection>(*settings));
  });

  auto services = std::make_shared<WebEndpointServices>();
  services->HostLogger = logger_;
  services->SetupPins = setupPins;
  // This one instance, with its one protector, serves both the endpoint services and AdminLogin
  // below. A second instance would bring a separate protector.
  services->Cookies = std::make_shared<CookieAuthenticationScheme>(std::make_shared<SessionTicketProtector>(), settings_.Clock);
  services->Uptime = uptime_;
  services->Forwarded = forwarded;
  services->ProgramDirectory = settings_.ProgramDirectory;
  services->Mods = std::make_shared<ModManager>(rootLogger_.forContext("Halyard.Relay.Web.ModManager"), settings_.ProgramDirectory);
  services->Mods->RebuildModDownloadCacheAsync();
  services->Card = std::make_shared<ServerCard>(rootLogger_.forContext("Halyard.Relay.Web.ServerCard"), settings_.ProgramDirectory);
  services->Card->CheckLimits();
  // Shared by the game ticket scheme and the login client, and kept as a member so that stop can
  // cancel requests waiting on it.
  authorityKeys_ = std::make_shared<AuthorityKeys>(forwarded.SsoAuthority, rootLogger_, settings_.Clock);
  std::shared_ptr<IAuthenticationScheme> gameTickets = CreateGameTicketScheme(authorityKeys_, rootLogger_, settings_.Clock);
  // A null scheme does not end the start: the error is logged, the null is passed on to
  // ConfigureAuthentication, and the rest of the web host still comes up.
  if (!gameTickets) {
    logger_.error("The setting MasterServerUrl ('{Authority}') is not an https address: game tokens cannot be checked, so "
                  "game connects, saves and content downloads are answered 500 until it is",
                  LogText(forwarded.SsoAuthority));
  }
  // Without a client, Login stays null and the login routes answer 500.
  if (auto client = CreateOidcClient(authorityKeys_, rootLogger_, settings_.Clock)) {
    LoginRedirect redirect;
    if (!options_.PublicAddress.empty()) {
      // Works on a copy so options_ keeps the configured text. All trailing slashes go, so an
      // address ending in "//" loses both.
      auto address = options_.PublicAddress;
      while (!address.empty() && address.back() == '/') address.pop_back();
      redirect.PublicAddress = address;
    }
    redirect.HostNames = AdminLogin::LocalHostNames();
    if (forwarded.ServerList && forwarded.ServerList->PublicHost && !forwarded.ServerList->PublicHost->empty()) {
      auto host = *forwarded.ServerList->PublicHost;
      // Lowers ASCII letters only, whatever the locale: 'R' (82) becomes 82 - 65 + 97 = 114, 'r',
      // while digits, dots and bytes outside A to Z stay as they are.
      for (auto& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      redirect.HostNames.push_back(std::move(host));
    }
    // Takes the same PIN store and cookie scheme as the endpoint services, so both sides see one
    // PIN and one kind of session.
    services->Login = std::make_shared<AdminLogin>(std::move(client), std::make_shared<PkceStateStore>(settings_.Clock),
                                                   setupPins, services->Cookies, std::move(redirect));
  }
  // Runs only once services is filled in, since a null Login, Mods or Card changes which routes
  // exist or what they answer.
  ConfigureAuthentication(*app_, *services, gameTickets);
  EndpointExtensions::MapAllEndpoints(*app_, services);
  EndpointExtensions::MapPanelPages(*app_);

  HttpServerOptions serverOptions;
  serverOptions.listenAddress = options_.ListenAddress;
  serverOptions.port = static_cast<std::uint16_t>(forwarded.Port);
  serverOptions.ioThreads = settings_.IoThreads;
  serverOptions.workerThreads = settings_.WorkerThreads;
  serverOptions.maxConnections = static_cast<std::size_t>(options_.MaxConnections);
  serverOptions.maxConnectionsPerAddress = static_cast<std::size_t>(options_.MaxConnectionsPerAddress);
  serverOptions.keepAliveTimeout = std::chrono::seconds(options_.KeepAliveTimeoutSeconds);
  serverOptions.outsideThreads = settings_.OutsideThreads;
  // Uploads are spooled beside the saves they become, on a disk rather than a memory-backed /tmp.
  serverOptions.spoolDirectory = settings_.ProgramDirectory.string();
  server_ = std::make_unique<HttpServer>(serverOptions, app_, rootLogger_.forContext("Halyard.Http.Server"));
  try {
    server_->start();
  } catch (const std::exception& e) {
    logger_.fatal("Failed to start web server: {Message}", std::string(e.what()));
    // Dropping the server that did not start makes BoundPort answer 0 and keeps stop and the
    // destructor from stopping it.
    server_.reset();
    // The host stops the services already running (their threads among them) and the program then
    // ends with code 1; leaving at once from here would leave those threads running into the exit.
    throw;
  }
  // The server's own category shows warnings only: the operator hears of a lowered cap here.
  if (server_->connectionCap() < serverOptions.maxConnections) {
    logger_.information("Connections are limited to {Connections} by the open-file limit of {Limit}", server_->connectionCap(),
                        server_->descriptorLimit());
  }
  logger_.information("Web server started on {ListenAddress}:{Port}", options_.ListenAddress, forwarded.Port);
  // Reached only with the listener open, so a failed start leaves no checker behind. Without an
  // index none is made.
  if (services->Mods->Index()) {
    remoteFiles_ = std::make_unique<RemoteFileChecker>(rootLogger_.forContext("Halyard.Relay.Web.RemoteFileChecker"));
    remoteFiles_->Start(*services->Mods->Index());
  }
}

void WebHostedService::stop(std::stop_token) {
  // The authority keys, server and file checker are all created after app_, so a null app_ means
  // none of them exists.
  if (!app_) return;
  logger_.information("Stopping web server");
  // Requests waiting on the authority end first, so the pools can be joined at once.
  if (authorityKeys_) authorityKeys_->Cancel();
  if (remoteFiles_) remoteFiles_->Stop();
  if (server_) server_->stop();
  // Refusals only counted so far are written before the log closes.
  app_->FlushWarnings();
  logger_.information("Stopped web server");
}

// Answers 0 before the listener is made and after it failed to start. With port 0 configured, the
// log lines show 0 and this tells the real port.
std::uint16_t WebHostedService::BoundPort() const { return server_ ? server_->port() : 0; }


namespace WebConfigurationExtensions {

void ConfigureWeb(Core::Hosting::ServiceCollection& services, const Core::Hosting::Configuration& configuration,
                  WebHostSettings settings) {
  if (settings.ProgramDirectory.empty()) settings.ProgramDirectory = Core::Hosting::programDirectory();
  auto options = WebOptions::Bind(configuration, settings.ProgramDirectory);
  // When disabled, nothing is registered, not even WebOptions.
  if (!options.Enabled) return;
  services.addSingleton<WebOptions>(std::make_shared<WebOptions>(options));
  if (services.isRegistered<WebHostedService>()) return;
  // Options and settings are copied into the factory, which runs after this function has returned.
  services.addSingleton<WebHostedService>([options, settings](Core::Hosting::ServiceProvider& sp) {
    // The closure holds a plain pointer and is called only in start, so the provider must live at
    // least until then.
    auto* provider = &sp;
    auto forwarded = [provider] {
      WebForwardedServices f;
      f.Peers = provider->getRequired<Relay::PeerManager>();
      f.Relay = provider->getRequired<Relay::IRelayServer>();
      f.Tickets = provider->getRequired<Relay::IConnectionTicketStore>();
      f.BanState = provider->getRequired<Relay::ServerBanState>();
      f.Server = provider->getRequired<Relay::ServerOptions>();
      f.ServerList = provider->getRequired<Relay::ServerListOptions>();
      f.LogBuffer = provider->getRequired<Relay::AdminPanelLogBuffer>();
      f.Metrics = provider->getRequired<Relay::NetworkMetricsCollector>();
      f.SsoAuthority = provider->getRequired<Relay::AppSettings>()->SsoAuthority();
      // The web host takes its TCP port from the relay's own ServerOptions, so there is no
      // separate web port setting.
      f.Port = provider->getRequired<Relay::ServerOptions>()->Port;
      return f;
    };
    return std::make_shared<WebHostedService>(options, forwarded, sp.getRequired<Relay::ServerLogging>()->Root, settings);
  });
  // Lets the host start and stop the singleton registered above.
  services.addHostedSingleton<WebHostedService>();
}

}  // namespace WebConfigurationExtensions

}  // namespace Halyard::Web
