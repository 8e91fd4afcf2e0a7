// Tokens of a fake authority on loopback: game tickets checked against its keys fetched over HTTPS
// (an `openssl s_server` serving the discovery document and key set), and the administrator login
// played by the test as the browser against a fake provider.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "server/core/guid.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/web/admin_login.hpp"
#include "server/web/authentication.hpp"
#include "server/web/crypto.hpp"
#include "server/web/data/migration_runner.hpp"
#include "server/web/game_tickets.hpp"
#include "server/web/https_client.hpp"
#include "server/web/oidc_client.hpp"
#include "server/web/http_server.hpp"
#include "server/web/web_endpoints.hpp"
#include "tests/web/app_call.hpp"
#include "tests/support/signing_key.hpp"
#include "tests/web/http_client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Halyard;
using namespace Halyard::Web;

namespace {

using TestSupport::SigningKey;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

int freeTcpPort() {
  HttpServerOptions o;
  o.listenAddress = "127.0.0.1";
  struct Nothing : IHttpHandler {
    void handle(HttpRequest&, HttpResponse&) override {}
  };
  HttpServer s(o, std::make_shared<Nothing>(), Core::Logger());
  s.start();
  const int port = s.port();
  s.stop();
  return port;
}

// An HTTPS server for static files: `openssl s_server -WWW` in a folder of its own.
class FakeHttpsIssuer {
 public:
  explicit FakeHttpsIssuer(const std::string& jwks) {
    dir_ = fs::temp_directory_path() / ("hly-issuer-" + Core::Guid::newGuid().toString());
    fs::create_directories(dir_);
    const auto cert = (dir_ / "cert.pem").string();
    const auto key = (dir_ / "key.pem").string();
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                             " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    EXPECT_EQ(std::system(make.c_str()), 0);
    writeFile(dir_ / "jwks.json", jwks);
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    // A port found free can be taken by another test before the server binds it: the server then
    // exits, and it starts again on another port.
    for (int attempt = 0; attempt < 20 && !Serve(cert, key); ++attempt) {
    }
  }
  ~FakeHttpsIssuer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Authority() const { return authority_; }

 private:
  // Starts the server on a fresh port; true once it answers, false when it exited first.
  bool Serve(const std::string& cert, const std::string& key) {
    port_ = freeTcpPort();
    authority_ = "https://127.0.0.1:" + std::to_string(port_);
    writeFile(dir_ / ".well-known" / "openid-configuration",
              R"({"issuer":")" + authority_ + R"(","jwks_uri":")" + authority_ + R"(/jwks.json"})");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(120);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execlp("openssl", "openssl", "s_server", "-accept", std::to_string(port_).c_str(), "-cert", cert.c_str(), "-key",
               key.c_str(), "-WWW", "-quiet", nullptr);
      ::_exit(122);
    }
    for (int i = 0; i < 600; ++i) {
      if (HttpsGet(authority_ + "/jwks.json", 2s)) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string authority_;
};

// The fake login provider over plain HTTP on loopback: discovery, keys and the token endpoint.
class FakeProvider final : public IHttpHandler {
 public:
  std::string authority;
  std::string jwks;
  std::mutex mutex;
  std::string tokenAnswer;
  std::string tokenAnswerForCodeB;  // when set, the answer to the code "b"
  std::string lastForm;
  std::string database;  // set: the exchange checks that nobody holds its write lock
  bool writableDuringExchange = false;

  void handle(HttpRequest& request, HttpResponse& response) override {
    if (request.path == "/.well-known/openid-configuration") {
      response.setText(200, R"({"issuer":")" + authority + R"(","jwks_uri":")" + authority + R"(/jwks"})", "application/json");
    } else if (request.path == "/jwks") {
      response.setText(200, jwks, "application/json");
    } else if (request.path == "/connect/token" && request.method == "POST") {
      std::lock_guard lock(mutex);
      lastForm = request.body;
      if (!database.empty()) {
        // While the server waits for this answer, another writer must get the web database at once.
        sqlite3* handle = nullptr;
        sqlite3_open(database.c_str(), &handle);
        sqlite3_busy_timeout(handle, 0);
        writableDuringExchange = sqlite3_exec(handle, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(handle);
      }
      const auto& answer =
          !tokenAnswerForCodeB.empty() && request.body.find("&code=b&") != std::string::npos ? tokenAnswerForCodeB : tokenAnswer;
      response.setText(answer.find("\"error\"") != std::string::npos ? 400 : 200, answer, "application/json");
    } else {
      response.status = 404;
    }
  }
};

using Halyard::Web::Testing::Answer;
using Halyard::Web::Testing::call;

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<Core::TestLogSink>();
    logger_ = Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Verbose).writeTo(sink_).createLogger();
    clock_ = std::make_shared<SystemWebClock>();
    dir_ = fs::temp_directory_path() / ("hly-tokens-" + Core::Guid::newGuid().toString());
    fs::create_directories(dir_);
    settings_ = Data::ConnectionSettings::Parse("Data Source=" + (dir_ / "web.db").string() + ";Foreign Keys=True");
    Data::MigrationRunner(settings_, Core::Logger()).Run(Data::EmbeddedMigrations());
  }
  void TearDown() override {
    app_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  WebApplication& build(const std::string& authority) {
    app_ = std::make_shared<WebApplication>(WebApplicationSettings{}, logger_, clock_);
    auto settings = settings_;
    app_->SetUnitOfWorkFactory(
        [settings] { return std::make_unique<Data::UnitOfWork>(std::make_shared<Data::SqliteConnection>(settings)); });
    services_ = std::make_shared<WebEndpointServices>();
    services_->SetupPins = std::make_shared<SetupPinStore>();
    services_->Cookies = std::make_shared<CookieAuthenticationScheme>(std::make_shared<SessionTicketProtector>(), clock_);
    services_->Uptime = std::make_shared<UptimeTracker>(clock_);
    services_->Forwarded.SsoAuthority = authority;
    auto keys = std::make_shared<AuthorityKeys>(authority, logger_, clock_);
    services_->Login = std::make_shared<AdminLogin>(CreateOidcClient(keys, logger_, clock_),
                                                    std::make_shared<PkceStateStore>(clock_), services_->SetupPins,
                                                    services_->Cookies);
    ConfigureAuthentication(*app_, *services_, CreateGameTicketScheme(keys, logger_, refusalClock_));
    EndpointExtensions::MapAllEndpoints(*app_, services_);
    app_->Map({"POST"}, "/api/game/probe", [](RequestContext& c) { c.Status(204); }, nullptr)
        .RequireAuthorization("GameTicketPolicy");
    return *app_;
  }

  std::string payload(const std::string& iss, const std::string& aud, std::int64_t exp, const std::string& extra) {
    return R"({"iss":")" + iss + R"(","aud":")" + aud + R"(","exp":)" + std::to_string(exp) +
           R"(,"sub":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Player")" + extra + "}";
  }

  std::shared_ptr<Core::TestLogSink> sink_;
  Core::Logger logger_;
  std::shared_ptr<SystemWebClock> clock_;
  // The game-ticket scheme's: refused tokens are summarised per interval of it.
  std::shared_ptr<ManualWebClock> refusalClock_ = std::make_shared<ManualWebClock>();
  fs::path dir_;
  Data::ConnectionSettings settings_;
  std::shared_ptr<WebApplication> app_;
  std::shared_ptr<WebEndpointServices> services_;
  // The forger claims the same key id.
  SigningKey key_{"k1"};
  SigningKey forger_{"k1"};
};

}  // namespace

TEST_F(Tokens, GameTicketsOfAFakeIssuerOverHttps) {
  FakeHttpsIssuer issuer(key_.Jwks());
  const auto& iss = issuer.Authority();
  auto& app = build(iss);
  const auto later = unixNow() + 3600;
  const std::string scope = R"(,"scope":["openid","gameserver:connect"])";
  struct Case {
    std::string name;
    std::string token;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"valid", key_.Sign(payload(iss, "gameserver-api", later, scope)), 204, ""},
      {"expired", key_.Sign(payload(iss, "gameserver-api", unixNow() - 600, scope)), 401, "the player's login has expired"},
      {"foreign issuer", key_.Sign(payload("https://other.example", "gameserver-api", later, scope)), 401,
       "the player is logged in to a different Halyard environment"},
      {"wrong audience", key_.Sign(payload(iss, "admin-panel", later, scope)), 401,
       "the player's login is not meant for game servers"},
      {"bad signature", forger_.Sign(payload(iss, "gameserver-api", later, scope)), 401,
       "the player is logged in to a different Halyard environment"},
      {"alg none", key_.Sign(payload(iss, "gameserver-api", later, scope), "none"), 401,
       "the player is logged in to a different Halyard environment"},
      {"no scope", key_.Sign(payload(iss, "gameserver-api", later, "")), 403, ""},
      {"scopes in one text", key_.Sign(payload(iss, "gameserver-api", later, R"(,"scope":"openid gameserver:connect")")), 403, ""},
      {"not a token", "abc", 401, "the player's login is not valid (SecurityTokenMalformedException)"},
  };
  // The key set comes first: the caller that sends for it waits at most the connect time-out, and a
  // busy machine may take longer to answer than that (a failed fetch is tried again a minute later).
  for (int i = 0; i < 900; ++i) {
    if (call(app, "POST", "/api/game/probe", {{"Authorization", "Bearer " + cases[0].token}}).status == 204) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& c : cases) {
    sink_->clear();
    refusalClock_->Advance(1min);  // each refusal the first of its interval, told in full
    const auto r = call(app, "POST", "/api/game/probe", {{"Authorization", "Bearer " + c.token}});
    EXPECT_EQ(r.status, c.status) << c.name;
    // A count of refusals while the key set was still coming may go first; the case's line follows.
    std::vector<std::string> messages;
    for (auto& m : sink_->messages()) {
      if (!m.starts_with("Rejected ")) messages.push_back(std::move(m));
    }
    if (c.reason.empty()) {
      EXPECT_TRUE(messages.empty()) << c.name << ": " << (messages.empty() ? "" : messages[0]);
    } else {
      ASSERT_EQ(messages.size(), 1u) << c.name;
      EXPECT_EQ(messages[0], "Player request from [\"127.0.0.1\"] to \"/api/game/probe\" rejected: \"" + c.reason + "\".")
          << c.name;
    }
  }
  EXPECT_EQ(call(app, "POST", "/api/game/probe").status, 401);
  // An authority that is not https: every request under the game-ticket policy ends with 500.
  // Told once a minute as one line with its reason, not as an unhandled error per request.
  auto& plain = build("http://127.0.0.1:1");
  sink_->clear();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(call(plain, "POST", "/api/game/probe", {{"Authorization", "Bearer " + cases[0].token}}).status, 500);
  }
  auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) {
      if (e.level >= Core::LogLevel::Error) out.push_back(e.messageTemplate + (e.exception ? " (with an exception)" : ""));
    }
    return out;
  };
  EXPECT_EQ(errors(), std::vector<std::string>{"{Reason} Requests under it are answered 500."});
  plain.FlushWarnings();
  EXPECT_EQ(errors().back(), "{Count} more requests under a policy that could not be set up were answered 500 in {Seconds} s");
  EXPECT_NE(sink_->messages(Core::LogRenderStyle::LiteralJson)[0].find("'http://127.0.0.1:1' is not an HTTPS address"),
            std::string::npos);
}

TEST_F(Tokens, AdministratorLoginWithPkceAgainstAFakeProvider) {
  auto provider = std::make_shared<FakeProvider>();
  HttpServerOptions o;
  o.listenAddress = "127.0.0.1";
  HttpServer server(o, provider, Core::Logger());
  server.start();
  provider->authority = "http://127.0.0.1:" + std::to_string(server.port());
  provider->jwks = key_.Jwks();
  auto& app = build(provider->authority);
  const std::string subject = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  auto idToken = [&](const SigningKey& key, const std::string& sub) {
    return key.Sign(R"({"iss":")" + provider->authority + R"(","aud":"admin-panel","exp":)" + std::to_string(unixNow() + 300) +
                    R"(,"sub":")" + sub + R"(","name":"Admin","picture":"https://pic.example/a.png"})");
  };
  // The browser's login cookie: set by its first login, sent with its later requests.
  std::string browser;
  auto login = [&](const std::string& setup = {}) {
    std::string cookies = browser;
    if (!setup.empty()) cookies = cookies.empty() ? setup : setup + "; " + cookies;
    const auto r = call(app, "GET", "/api/auth/login", cookies.empty() ? std::vector<HttpHeader>{} : std::vector<HttpHeader>{{"Cookie", cookies}});
    EXPECT_EQ(r.status, 302);
    const auto set = r.header("Set-Cookie");
    // Each login has a cookie of its own, named after its state: the browser keeps them all.
    EXPECT_TRUE(set.starts_with("halyard_login-")) << set;
    EXPECT_NE(set.find("path=/api/auth; samesite=lax; httponly"), std::string::npos) << set;
    EXPECT_EQ(browser.find(set.substr(0, set.find('='))), std::string::npos) << "a new name for each login";
    browser += (browser.empty() ? "" : "; ") + set.substr(0, set.find(';'));
    std::smatch m;
    const auto location = r.header("Location");
    const std::regex exact(std::regex_replace(provider->authority, std::regex("\\."), "\\.") +
                           "/connect/authorize\\?client_id=admin-panel&redirect_uri=http%3A%2F%2Flocalhost%3A5000%2Fapi%2Fauth%2F"
                           "callback&response_type=code&scope=openid%20profile&state=([A-Za-z0-9_-]{43})&code_challenge=([A-Za-z0-9_-]{43})"
                           "&code_challenge_method=S256");
    EXPECT_TRUE(std::regex_match(location, m, exact)) << location;
    return std::make_pair(m[1].str(), m[2].str());
  };

  // Set-up: the PIN earns the cookie, the callback with it makes the first superuser.
  const auto pin = call(app, "POST", "/api/setup/verify-pin", {{"Content-Type", "application/json"}},
                        R"({"pin":")" + services_->SetupPins->Pin() + R"("})");
  ASSERT_EQ(pin.status, 200);
  const auto setupCookie = pin.header("Set-Cookie").substr(0, pin.header("Set-Cookie").find(';'));
  auto [state, challenge] = login(setupCookie);
  provider->tokenAnswer = R"({"id_token":")" + idToken(key_, subject) + R"(","token_type":"Bearer"})";
  provider->database = (dir_ / "web.db").string();
  auto callback = call(app, "GET", "/api/auth/callback?code=c0de&state=" + state, {{"Cookie", setupCookie + "; " + browser}});
  ASSERT_EQ(callback.status, 302);
  EXPECT_EQ(callback.header("Location"), "/");
  EXPECT_TRUE(provider->writableDuringExchange);
  provider->database.clear();
  // The verifier sent with the code hashes to the challenge of the authorize address.
  const auto verifier = queryValue(provider->lastForm, "code_verifier");
  ASSERT_TRUE(verifier);
  EXPECT_EQ(PkceStateStore::ComputeCodeChallenge(*verifier), challenge);
  EXPECT_EQ(provider->lastForm.substr(0, provider->lastForm.find("&code_verifier")),
            "grant_type=authorization_code&code=c0de&redirect_uri=http%3A%2F%2Flocalhost%3A5000%2Fapi%2Fauth%2Fcallback&"
            "client_id=admin-panel");
  std::string session;
  for (const auto& [n, v] : callback.response.headers.items()) {
    if (n == "Set-Cookie" && v.starts_with("halyard_session=")) session = v.substr(0, v.find(';'));
  }
  ASSERT_FALSE(session.empty());
  const auto me = call(app, "GET", "/api/auth/me", {{"Cookie", session}});
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.response.body.find(R"("subjectId":"0f8fad5b-d9cb-469f-a165-70867728950e","username":"Admin")"), std::string::npos)
      << me.response.body;
  EXPECT_NE(me.response.body.find(R"("isSuperuser":true,"permissions":["users.manage","terminal.access","dashboard.access","players.manage","settings.manage"])"),
            std::string::npos);
  EXPECT_EQ(call(app, "GET", "/api/setup/status").response.body, R"({"initialized":true})");
  const auto closed = call(app, "POST", "/api/setup/verify-pin", {{"Content-Type", "application/json"}},
                           R"({"pin":")" + services_->SetupPins->Pin() + R"("})");
  EXPECT_EQ(closed.status, 409);
  EXPECT_EQ(closed.response.body, R"({"code":"Setup.AlreadyInitialized"})");

  // Refusals.
  struct Case {
    std::string name;
    std::string query;  // empty: a fresh login's state
    std::string tokenAnswer;
    std::string location;
  };
  const auto [usedState, unused] = std::make_pair(state, challenge);
  for (const auto& c : std::vector<Case>{
           {"cancelled", "error=access_denied&error_description=User%20cancelled", "", "/login?error=User%20cancelled"},
           {"denied", "error=access_denied", "", "/login?error=access_denied"},
           {"missing", "code=x", "", "/login?error=Auth.MissingParams"},
           {"state reused", "code=x&state=" + usedState, "", "/login?error=Auth.InvalidState"},
           {"forged token", "", R"({"id_token":")" + idToken(forger_, subject) + R"("})", "/login?error=Auth.InvalidIdToken"},
           {"sub no guid", "", R"({"id_token":")" + idToken(key_, "nope") + R"("})", "/login?error=Auth.InvalidIdToken"},
           {"unknown user", "", R"({"id_token":")" + idToken(key_, "1f8fad5b-d9cb-469f-a165-70867728950e") + R"("})",
            "/login?error=Auth.UserNotFound"},
           {"grant refused", "", R"({"error":"invalid_grant"})", "/login?error=invalid_grant"},
           // A callback link from another browser's login (an attacker's, say) is not this browser's.
           {"another browser's state", "other", R"({"id_token":")" + idToken(key_, subject) + R"("})",
            "/login?error=Auth.InvalidState"},
       }) {
    std::string query = c.query;
    if (query.empty()) query = "code=c&state=" + login().first;
    std::string cookie = browser;
    if (query == "other") {
      const auto theirs = call(app, "GET", "/api/auth/login", {}, {}, "192.0.2.7");
      const auto location = theirs.header("Location");
      const auto at = location.find("state=") + 6;
      query = "code=c&state=" + location.substr(at, location.find('&', at) - at);
    }
    provider->tokenAnswer = c.tokenAnswer;
    const auto r = call(app, "GET", "/api/auth/callback?" + query, {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 302) << c.name;
    EXPECT_EQ(r.header("Location"), c.location) << c.name;
  }
  server.stop();
}

TEST_F(Tokens, TwoCallbacksWithOneSetupCookieMakeOneSuperuser) {
  auto provider = std::make_shared<FakeProvider>();
  HttpServerOptions o;
  o.listenAddress = "127.0.0.1";
  HttpServer server(o, provider, Core::Logger());
  server.start();
  provider->authority = "http://127.0.0.1:" + std::to_string(server.port());
  provider->jwks = key_.Jwks();
  auto& app = build(provider->authority);
  const auto pin = call(app, "POST", "/api/setup/verify-pin", {{"Content-Type", "application/json"}},
                        R"({"pin":")" + services_->SetupPins->Pin() + R"("})");
  const auto setupCookie = pin.header("Set-Cookie").substr(0, pin.header("Set-Cookie").find(';'));
  std::vector<std::string> states;
  std::vector<std::string> browsers;
  for (int i = 0; i < 2; ++i) {
    const auto answer = call(app, "GET", "/api/auth/login", {{"Cookie", setupCookie}});
    const auto location = answer.header("Location");
    const auto at = location.find("state=") + 6;
    states.push_back(location.substr(at, location.find('&', at) - at));
    browsers.push_back(answer.header("Set-Cookie").substr(0, answer.header("Set-Cookie").find(';')));
  }
  auto token = [&](const std::string& sub) {
    return key_.Sign(R"({"iss":")" + provider->authority + R"(","aud":"admin-panel","exp":)" + std::to_string(unixNow() + 300) +
                     R"(,"sub":")" + sub + R"("})");
  };
  // Each callback's exchange answers with its own subject, so both could become superusers.
  provider->tokenAnswer = R"({"id_token":")" + token("0f8fad5b-d9cb-469f-a165-70867728950e") + R"("})";
  provider->tokenAnswerForCodeB = R"({"id_token":")" + token("1f8fad5b-d9cb-469f-a165-70867728950e") + R"("})";
  std::vector<Answer> answers(2);
  std::thread first([&] {
    answers[0] = call(app, "GET", "/api/auth/callback?code=a&state=" + states[0], {{"Cookie", setupCookie + "; " + browsers[0]}});
  });
  std::thread second([&] {
    answers[1] = call(app, "GET", "/api/auth/callback?code=b&state=" + states[1], {{"Cookie", setupCookie + "; " + browsers[1]}});
  });
  first.join();
  second.join();
  Data::UnitOfWork unit(std::make_shared<Data::SqliteConnection>(settings_));
  EXPECT_EQ(unit.Connection().QueryInt64("SELECT COUNT(*) FROM Users WHERE IsSuperuser = 1"), 1);
  EXPECT_FALSE(services_->SetupPins->HasToken());
  server.stop();
}

// A login cookie someone else planted is not kept, and the set-up grant serves only the login that
// began with the set-up cookie: a callback link of a login an attacker began makes no superuser of
// them in the operator's browser.
TEST_F(Tokens, OnlyIssuedLoginBindingsAndTheSetupLoginsOwnCallbackCount) {
  auto provider = std::make_shared<FakeProvider>();
  HttpServerOptions o;
  o.listenAddress = "127.0.0.1";
  HttpServer server(o, provider, Core::Logger());
  server.start();
  provider->authority = "http://127.0.0.1:" + std::to_string(server.port());
  provider->jwks = key_.Jwks();
  auto& app = build(provider->authority);
  auto begin = [&](const std::string& cookies, const std::string& from) {
    const auto r = call(app, "GET", "/api/auth/login", cookies.empty() ? std::vector<HttpHeader>{} : std::vector<HttpHeader>{{"Cookie", cookies}},
                        {}, from);
    EXPECT_EQ(r.status, 302);
    const auto location = r.header("Location");
    const auto at = location.find("state=") + 6;
    const auto set = r.header("Set-Cookie");
    return std::make_pair(location.substr(at, location.find('&', at) - at), set.substr(0, set.find(';')));
  };
  // A binding is made for its own state: one this server issued for another login, put under this
  // login's name, does not pass, nor does a made-up one.
  const auto [mine, myCookie] = begin("", "192.0.2.1");
  const auto [other, otherCookie] = begin("", "192.0.2.2");
  EXPECT_TRUE(myCookie.starts_with(PkceStateStore::BindingName(mine) + "="));
  for (const auto& planted : {PkceStateStore::BindingName(mine) + otherCookie.substr(otherCookie.find('=')),
                              PkceStateStore::BindingName(mine) + "=" + std::string(43, 'A')}) {
    const auto [state, fresh] = begin("", "192.0.2.1");
    const auto swapped = PkceStateStore::BindingName(state) + planted.substr(planted.find('='));
    EXPECT_EQ(call(app, "GET", "/api/auth/callback?code=c&state=" + state, {{"Cookie", swapped}}).header("Location"),
              "/login?error=Auth.InvalidState");
  }

  // The attacker begins a login in their own browser and signs in at the authority as themselves.
  const auto [attackerState, attackerCookie] = begin("", "203.0.113.5");
  provider->tokenAnswer = R"({"id_token":")" +
                          key_.Sign(R"({"iss":")" + provider->authority + R"(","aud":"admin-panel","exp":)" +
                                    std::to_string(unixNow() + 300) + R"(,"sub":"2f8fad5b-d9cb-469f-a165-70867728950e"})") +
                          R"("})";
  // The operator has entered the PIN; their browser carries the attacker's planted login cookie and
  // is sent to the attacker's callback link.
  const auto pin = call(app, "POST", "/api/setup/verify-pin", {{"Content-Type", "application/json"}},
                        R"({"pin":")" + services_->SetupPins->Pin() + R"("})");
  const auto setupCookie = pin.header("Set-Cookie").substr(0, pin.header("Set-Cookie").find(';'));
  const auto hijack = call(app, "GET", "/api/auth/callback?code=c&state=" + attackerState,
                           {{"Cookie", setupCookie + "; " + attackerCookie}});
  EXPECT_EQ(hijack.header("Location"), "/login?error=Auth.UserNotFound");
  EXPECT_TRUE(services_->SetupPins->HasToken());
  EXPECT_EQ(call(app, "GET", "/api/setup/status").response.body, R"({"initialized":false})");
  // The operator's own login, begun with the set-up cookie, still makes the first superuser.
  const auto [state, browser] = begin(setupCookie, "192.0.2.1");
  const auto own = call(app, "GET", "/api/auth/callback?code=c&state=" + state, {{"Cookie", setupCookie + "; " + browser}});
  EXPECT_EQ(own.header("Location"), "/");
  EXPECT_EQ(call(app, "GET", "/api/setup/status").response.body, R"({"initialized":true})");
  server.stop();
}

// Refused tokens are one line per interval, then their count; the path in the line is cut and
// escaped.
TEST_F(Tokens, RefusedTokensAreSummarisedWithTheirPathsCut) {
  auto& app = build("https://127.0.0.1:1");
  const std::string path = "/api/save/" + std::string(5000, 'p') + "%0A\r\n[15:00:00 INF] forged";
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(call(app, "GET", path + "\n", {{"Authorization", "Bearer abc"}}).status, 401);
  }
  auto messages = sink_->messages(Core::LogRenderStyle::LiteralJson);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_LT(messages[0].size(), 300u) << messages[0];
  EXPECT_NE(messages[0].find("/api/save/ppp"), std::string::npos);
  EXPECT_NE(messages[0].find("pp... rejected: the player's login is not valid"), std::string::npos) << messages[0];
  refusalClock_->Advance(61s);
  call(app, "GET", "/api/save/x\x01y", {{"Authorization", "Bearer abc"}});
  messages = sink_->messages(Core::LogRenderStyle::LiteralJson);
  ASSERT_EQ(messages.size(), 3u);
  // The 999 came in the minute after the first line.
  EXPECT_EQ(messages[1], "Rejected 999 more player requests in 60 s");
  EXPECT_NE(messages[2].find("to /api/save/x\\x01y rejected"), std::string::npos) << messages[2];
  // The last burst is reported when the program stops, with the 5 s it lasted.
  for (int i = 0; i < 3; ++i) call(app, "GET", "/api/save/z", {{"Authorization", "Bearer abc"}});
  refusalClock_->Advance(5s);
  app.FlushWarnings();
  messages = sink_->messages(Core::LogRenderStyle::LiteralJson);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[3], "Rejected 3 more player requests in 5 s");
}

// Logins from one address are held to a rate, and the states they leave are bounded and expire
// from the oldest on.
TEST_F(Tokens, LoginsAreRateLimitedAndTheirStatesBounded) {
  auto& app = build("http://127.0.0.1:9");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call(app, "GET", "/api/auth/login").status, 302) << i;
  const auto refused = call(app, "GET", "/api/auth/login");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "60");
  EXPECT_EQ(call(app, "GET", "/api/auth/login", {}, {}, "192.0.2.8").status, 302);

  auto clock = std::make_shared<ManualWebClock>();
  PkceStateStore states(clock);
  // An administrator's login is pending when a flood from many addresses fills every place.
  const auto admin = states.Generate("198.51.100.1");
  ASSERT_TRUE(admin);
  auto floodSource = [](std::size_t i) { return "10.0." + std::to_string(i / PkceStateStore::kMaxStatesPerSource) + ".1"; };
  std::vector<PkceStateStore::Generated> made;
  for (std::size_t i = 0; i + 1 < PkceStateStore::kMaxStates; ++i) made.push_back(*states.Generate(floodSource(i)));
  EXPECT_EQ(states.Count(), PkceStateStore::kMaxStates);
  // A newcomer is let in: the oldest state of a source holding the most goes (the flood's own),
  // never the administrator's one.
  const auto newcomer = states.Generate("10.200.0.1");
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(states.Count(), PkceStateStore::kMaxStates);
  // The flood goes on, from its own sources and from thousands of new ones: it drops its own states.
  for (std::size_t i = 0; i < 3 * PkceStateStore::kMaxStates; ++i) ASSERT_TRUE(states.Generate(floodSource(i % 6000)));
  for (std::size_t i = 0; i < PkceStateStore::kMaxStates / 2; ++i) ASSERT_TRUE(states.Generate("10.201." + std::to_string(i) + ".1"));
  EXPECT_EQ(states.Count(), PkceStateStore::kMaxStates);
  EXPECT_TRUE(states.Retrieve(admin->State, admin->Binding));
  EXPECT_TRUE(states.Retrieve(newcomer->State, newcomer->Binding));
  // Each state has its own binding.
  EXPECT_FALSE(states.Retrieve(made[101].State, made[100].Binding));
  EXPECT_FALSE(states.Retrieve(made[102].State, "other browser"));
  // Past its share a source drops its own oldest, however much room is left.
  PkceStateStore fresh(clock);
  std::vector<PkceStateStore::Generated> mine;
  for (std::size_t i = 0; i < PkceStateStore::kMaxStatesPerSource + 2; ++i) mine.push_back(*fresh.Generate("10.9.9.9"));
  EXPECT_EQ(fresh.Count(), PkceStateStore::kMaxStatesPerSource);
  EXPECT_FALSE(fresh.Retrieve(mine[0].State, mine[0].Binding));
  EXPECT_TRUE(fresh.Retrieve(mine.back().State, mine.back().Binding));
  clock->Advance(10min + 1s);
  ASSERT_TRUE(states.Generate("10.1.1.1"));
  EXPECT_EQ(states.Count(), 1u);
}

// The return address: the configured public address, or the request's Host only when it names this
// server; a login or callback for another Host is refused.
TEST_F(Tokens, TheReturnAddressNamesThisServerOnly) {
  struct Case {
    std::optional<std::string> publicAddress;
    std::string host;
    std::optional<std::string> uri;
  };
  const Case cases[] = {
      {std::nullopt, "localhost:7777", "http://localhost:7777/api/auth/callback"},
      {std::nullopt, "LOCALHOST", "http://LOCALHOST/api/auth/callback"},
      {std::nullopt, "[::1]:7777", "http://[::1]:7777/api/auth/callback"},
      {std::nullopt, "play.example:7777", "http://play.example:7777/api/auth/callback"},
      {std::nullopt, "attacker.example", std::nullopt},
      {std::nullopt, "attacker.example:7777", std::nullopt},
      {std::string("https://panel.example"), "attacker.example", "https://panel.example/api/auth/callback"},
  };
  for (const auto& c : cases) {
    AdminLogin login(nullptr, nullptr, nullptr, nullptr, LoginRedirect{c.publicAddress, {"localhost", "[::1]", "play.example"}});
    HttpRequest request;
    request.headers.add("Host", c.host);
    EXPECT_EQ(login.RedirectUriFor(request), c.uri) << c.host;
  }
  const auto names = AdminLogin::LocalHostNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "127.0.0.1"), names.end());
}
