// The web application in process with the relay objects the routes reach (peer map, ticket store,
// ban state, options) and a relay stand-in that records kicks. Game tokens are stood in for by a
// "GameTicket" scheme that reads its claims from a test header.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "server/core/guid.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/server_ban_state.hpp"
#include "server/relay/server_logging.hpp"
#include "server/relay/server_options.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/web/authentication.hpp"
#include "server/web/data/migration_runner.hpp"
#include "server/web/web_endpoints.hpp"
#include "tests/web/app_call.hpp"

namespace Halyard::Web::Testing {

namespace fs = std::filesystem;


// Only KickPlayer() has an effect; the other overrides drop their arguments or return an empty
// value, so a route that sends through the relay leaves no trace here.
class RecordingRelay final : public Relay::IRelayServer {
 public:
  void SendToOne(Relay::PlayerId, std::span<const std::uint8_t>, Relay::DeliveryMethod) override {}
  void SendToAll(std::span<const Relay::PlayerId>, std::span<const std::uint8_t>, Relay::DeliveryMethod) override {}
  void SendToAllExcept(std::span<const Relay::PlayerId>, Relay::PlayerId, std::span<const std::uint8_t>,
                       Relay::DeliveryMethod) override {}
  void RecordEgress(std::span<const std::uint8_t>, std::int32_t) override {}
  std::optional<std::int32_t> GetMaxPacketSize(Relay::DeliveryMethod) const override { return std::nullopt; }
  Relay::WireCounters ReadWireCounters() const override { return {}; }
  void KickPlayer(const Core::Guid& userGuid, Relay::DisconnectedReason reason) override {
    std::lock_guard lock(mutex);
    kicks.emplace_back(userGuid, reason);
  }
  void AddServerRpcMessageHandler(Relay::RelayMessageCode, Relay::ServerRpcHandlerRef) override {}
  void RemoveServerRpcMessageHandler(Relay::RelayMessageCode, const Relay::ServerRpcHandlerRef&) override {}
  std::uint64_t AddMessageHandler(Relay::RelayMessageCode, Relay::RelayMessageHandler) override { return 0; }
  bool RemoveMessageHandler(Relay::RelayMessageCode, std::uint64_t) override { return false; }

  // Guards kicks. A test that reads the list while a request may still be running must hold it,
  // since an append can move the elements.
  std::mutex mutex;
  // In call order, with repeated kicks of the same user kept.
  std::vector<std::pair<Core::Guid, Relay::DisconnectedReason>> kicks;
};

// Claims from "X-Test-Claims: type=value;type=value".
class HeaderTicketScheme final : public IAuthenticationScheme {
 public:
  std::string_view Name() const override { return "GameTicket"; }
  // Without the header the result is None, meaning no attempt to authenticate. With it the result
  // is Success, even if the header is empty and the identity ends up with no claims.
  AuthenticateResult Authenticate(RequestContext& context) override {
    const auto header = context.Request.headers.get("X-Test-Claims");
    if (!header) return AuthenticateResult::None();
    ClaimsIdentity identity;
    identity.AuthenticationType = "GameTicket";
    std::string_view rest = *header;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      // When no semicolon is left, semi is npos and substr takes all that remains; rest then
      // becomes empty and ends the loop.
      const auto part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Only the first equals sign splits, so "a=b=c" gives type "a" and value "b=c". A part
      // without one is skipped.
      const auto eq = part.find('=');
      if (eq != std::string_view::npos) identity.Claims.push_back({std::string(part.substr(0, eq)), std::string(part.substr(eq + 1))});
    }
    return AuthenticateResult::Success(std::move(identity));
  }
  void Challenge(RequestContext& context, const AuthenticateResult&) override { context.Status(401); }
  void Forbid(RequestContext& context) override { context.Status(403); }
};

// SetUp() makes the database and the relay objects, and build() then wires them into an
// application. A test must call build() before call() or signIn(), which use app_ and services_;
// addUser(), sql() and scalar() need only the database. Those helpers open their own connection to
// the same file the application uses.
class EndpointFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<Core::TestLogSink>();
    logger_ = Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Verbose).writeTo(sink_).createLogger();
    clock_ = std::make_shared<ManualWebClock>();
    // A fresh GUID gives each test its own directory and database, so tests running side by side
    // don't see each other's rows.
    dir_ = fs::temp_directory_path() / ("hly-endpoints-" + Core::Guid::newGuid().toString());
    fs::create_directories(dir_);
    settings_ = Data::ConnectionSettings::Parse("Data Source=" + (dir_ / "web.db").string() + ";Foreign Keys=True");
    // The tables are created here rather than in build(), so a test can add users before the
    // application exists.
    Data::MigrationRunner(settings_, Core::Logger()).Run(Data::EmbeddedMigrations());
    peers_ = std::make_shared<Relay::PeerManager>(Core::Logger());
    tickets_ = std::make_shared<Relay::ConnectionTicketStore>(Core::Logger());
    banState_ = std::make_shared<Relay::ServerBanState>();
    serverOptions_ = std::make_shared<Relay::ServerOptions>();
    serverList_ = std::make_shared<Relay::ServerListOptions>();
    relay_ = std::make_shared<RecordingRelay>();
    logBuffer_ = std::make_shared<Relay::AdminPanelLogBuffer>(1000, 1024);
    metrics_ = std::make_shared<Relay::NetworkMetricsCollector>();
  }
  void TearDown() override {
    // The fixture lets go of the application before deleting the directory that holds its
    // database.
    app_.reset();
    std::error_code ec;
    // The error_code overload keeps a file that can't be removed from throwing out of the
    // teardown.
    fs::remove_all(dir_, ec);
  }

  // `gameTickets`: the scheme game clients authenticate with (a header-only stand-in when none).
  WebApplication& build(std::shared_ptr<IAuthenticationScheme> gameTickets = nullptr,
                        WebApplicationSettings appSettings = {}) {
    // A second build() replaces the application, cookie scheme, setup pins and uptime tracker, but
    // keeps the database, peers, tickets and bans.
    app_ = std::make_shared<WebApplication>(std::move(appSettings), logger_, clock_);
    // A local copy lets the factory capture the settings by value instead of holding a pointer to
    // the fixture.
    auto settings = settings_;
    app_->SetUnitOfWorkFactory(
        [settings] { return std::make_unique<Data::UnitOfWork>(std::make_shared<Data::SqliteConnection>(settings)); });
    services_ = std::make_shared<WebEndpointServices>();
    services_->HostLogger = logger_;
    services_->SetupPins = std::make_shared<SetupPinStore>(clock_);
    services_->Cookies = std::make_shared<CookieAuthenticationScheme>(std::make_shared<SessionTicketProtector>(), clock_);
    services_->Uptime = std::make_shared<UptimeTracker>(clock_);
    // The routes get the very objects the fixture holds, so a test can change them after build()
    // and can read back what a route did.
    auto& f = services_->Forwarded;
    f.Peers = peers_;
    f.Relay = relay_;
    f.Tickets = tickets_;
    f.BanState = banState_;
    f.Server = serverOptions_;
    f.ServerList = serverList_;
    f.LogBuffer = logBuffer_;
    f.Metrics = metrics_;
    // The .invalid domain is reserved and never resolves, so no test can reach a real authority by
    // accident.
    f.SsoAuthority = "https://authority.invalid";
    services_->ProgramDirectory = dir_;
    ConfigureAuthentication(*app_, *services_, gameTickets ? gameTickets : std::make_shared<HeaderTicketScheme>());
    EndpointExtensions::MapAllEndpoints(*app_, services_);
    return *app_;
  }

  Answer call(std::string method, std::string target, std::vector<HttpHeader> headers = {}, std::string body = {},
              std::string remote = "127.0.0.1") {
    // The qualification is needed: inside the class, plain call would find this member and not the
    // free function.
    return Testing::call(*app_, std::move(method), std::move(target), std::move(headers), std::move(body),
                         std::move(remote));
  }

  // A game client's token claims for the header scheme.
  static HttpHeader gameToken(const std::string& sub, const std::string& name = "Wren") {
    // An empty sub or name leaves that claim out, which lets a test send an incomplete token.
    // gameToken("42") gives "scope=gameserver:connect;sub=42;name=Wren".
    std::string claims = "scope=gameserver:connect";
    if (!sub.empty()) claims += ";sub=" + sub;
    if (!name.empty()) claims += ";name=" + name;
    return {"X-Test-Claims", claims};
  }

  Data::UserEntity addUser(const std::string& subject, bool superuser, std::vector<std::string> permissions = {}) {
    Data::UnitOfWork unit(std::make_shared<Data::SqliteConnection>(settings_));
    Data::UserRepository users(unit);
    const auto id = users.InsertAsync(subject, "name-" + subject, std::nullopt, superuser);
    Data::PermissionRepository(unit).SetPermissionsAsync(id, permissions);
    // Read back from the database so the caller gets the stored row, including its id.
    return *users.GetByIdAsync(id);
  }

  // A panel session cookie for the user.
  std::string signIn(const Data::UserEntity& user) {
    Data::UnitOfWork unit(std::make_shared<Data::SqliteConnection>(settings_));
    // The claims are built from the permissions stored at this moment, so grant them before
    // signing in.
    const auto permissions = Data::PermissionRepository(unit).GetPermissionsAsync(user.Id);
    HttpRequest request;
    HttpResponse response;
    // This request is never dispatched; the context only gives SignIn() a response to write its
    // cookie to.
    RequestContext context(*app_, request, response);
    services_->Cookies->SignIn(context, ClaimsPrincipalExtensions::BuildClaimsIdentity(user, permissions));
    const auto header = std::string(*response.headers.get("Set-Cookie"));
    // Drops the cookie attributes: "n=v; Path=/" becomes "n=v", the form a Cookie request header
    // takes.
    return header.substr(0, header.find(';'));
  }

  void sql(const std::string& text) {
    Data::SqliteConnection c(settings_);
    c.ExecuteScript(text);
  }

  // Returns the first column of the last row, or an empty string when there are no rows. SQL NULL
  // comes back as "null", the same as that text would.
  std::string scalar(const std::string& query) {
    Data::SqliteConnection c(settings_);
    std::string out;
    c.Query(query, {}, [&](const Data::SqliteRow& r) { out = r.IsNull(0) ? "null" : r.GetText(0); });
    return out;
  }

  // Marks the user connected under a fresh peer id.
  void connect(const Core::Guid& user) {
    Relay::PlayerId player;
    Relay::RelayConnectionOptions options;
    // A failed ASSERT only returns from this helper: the peer isn't mapped, the test is marked
    // failed, and its body carries on.
    ASSERT_TRUE(peers_->TryAssignPlayerId(user, player, options));
    peers_->MapPeer(nextPeer_++, player);
  }

  bool resolves(const Relay::ConnectionTicket& ticket) {
    Core::Guid user;
    return tickets_->TryResolve(ticket, user);
  }

  // Compares the message template, not the rendered text, so templ must spell the placeholders
  // exactly as the logging call does.
  bool logged(Core::LogLevel level, std::string_view templ) const {
    for (const auto& e : sink_->events()) {
      if (e.level == level && e.messageTemplate == templ) return true;
    }
    return false;
  }

  std::shared_ptr<Core::TestLogSink> sink_;
  Core::Logger logger_;
  // Shared by the application, cookies, setup pins and uptime tracker, so moving it moves time for
  // all of them together.
  std::shared_ptr<ManualWebClock> clock_;
  fs::path dir_;
  Data::ConnectionSettings settings_;
  std::shared_ptr<Relay::PeerManager> peers_;
  std::shared_ptr<Relay::ConnectionTicketStore> tickets_;
  std::shared_ptr<Relay::ServerBanState> banState_;
  std::shared_ptr<Relay::ServerOptions> serverOptions_;
  std::shared_ptr<Relay::ServerListOptions> serverList_;
  std::shared_ptr<RecordingRelay> relay_;
  std::shared_ptr<Relay::AdminPanelLogBuffer> logBuffer_;
  std::shared_ptr<Relay::NetworkMetricsCollector> metrics_;
  std::shared_ptr<WebApplication> app_;
  std::shared_ptr<WebEndpointServices> services_;
  // Grows with each connect(), so no two users in a test get the same peer id.
  std::int32_t nextPeer_ = 1;
};

}  // namespace Halyard::Web::Testing
