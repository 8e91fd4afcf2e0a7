// The request pipeline in process: routes and constraints, escaped errors, CORS, compression, fixed
// windows, and the session and API-key schemes with a clock moved by hand.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/core/guid.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/web/authentication.hpp"
#include "server/web/compression.hpp"
#include "server/web/data/migration_runner.hpp"
#include "server/web/web_endpoints.hpp"
#include "tests/web/app_call.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Halyard;
using namespace Halyard::Web;

namespace {

using Halyard::Web::Testing::Answer;
using Halyard::Web::Testing::call;

// Gives a test its own directory, migrated SQLite file, log sink and hand-moved clock. addUser()
// and sql() need only SetUp(), but signIn() uses app_ and services_, so build() has to run before
// it.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<Core::TestLogSink>();
    // Verbose lets messages of every level reach the sink, which a test later searches for logged
    // exceptions.
    logger_ = Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Verbose).writeTo(sink_).createLogger();
    clock_ = std::make_shared<ManualWebClock>();
    // The fresh GUID in the name keeps tests that run at the same time out of each other's
    // database.
    dir_ = fs::temp_directory_path() / ("hly-pipe-" + Core::Guid::newGuid().toString());
    fs::create_directories(dir_);
    settings_ = Data::ConnectionSettings::Parse("Data Source=" + (dir_ / "web.db").string() + ";Foreign Keys=True");
    // The tables are made here and not in build(), so users can be added before an application
    // exists.
    Data::MigrationRunner(settings_, Core::Logger()).Run(Data::EmbeddedMigrations());
  }
  void TearDown() override {
    app_.reset();
    std::error_code ec;
    // The error_code overload does not throw, so a directory that cannot be removed does not end
    // the test run.
    fs::remove_all(dir_, ec);
  }

  // Each call replaces app_ and services_. The returned reference points into app_, so one taken
  // from an earlier build() must not be used after the next; a test that builds in a loop takes it
  // anew each time.
  WebApplication& build(WebApplicationSettings s = {}) {
    app_ = std::make_shared<WebApplication>(s, logger_, clock_);
    // The lambda captures this local copy, not the fixture, so it holds its own settings. Each
    // unit of work it makes gets a connection of its own.
    auto settings = settings_;
    app_->SetUnitOfWorkFactory(
        [settings] { return std::make_unique<Data::UnitOfWork>(std::make_shared<Data::SqliteConnection>(settings)); });
    services_ = std::make_shared<WebEndpointServices>();
    services_->SetupPins = std::make_shared<SetupPinStore>();
    // signIn() issues its cookies through this same scheme object, and the scheme runs on clock_,
    // so advancing the clock ages the sessions.
    services_->Cookies = std::make_shared<CookieAuthenticationScheme>(std::make_shared<SessionTicketProtector>(), clock_);
    services_->Uptime = std::make_shared<UptimeTracker>(clock_);
    // The authority is plain http, which leaves the game-ticket scheme out; the policy test below
    // relies on that. Names under .invalid never resolve, so no test can reach a real authority.
    services_->Forwarded.SsoAuthority = "http://authority.invalid";
    ConfigureAuthentication(*app_, *services_, nullptr);
    EndpointExtensions::MapAllEndpoints(*app_, services_);
    return *app_;
  }

  // Inserts the user and its permissions, then reads the row back, so that the returned entity
  // carries the stored values, such as the Id that the tests put into their SQL.
  Data::UserEntity addUser(const std::string& subject, bool superuser, std::vector<std::string> permissions = {}) {
    Data::UnitOfWork unit(std::make_shared<Data::SqliteConnection>(settings_));
    Data::UserRepository users(unit);
    const auto id = users.InsertAsync(subject, "name-" + subject, std::nullopt, superuser);
    Data::PermissionRepository(unit).SetPermissionsAsync(id, permissions);
    return *users.GetByIdAsync(id);
  }

  // Changes rows over a separate connection, behind the application's back. The session tests use
  // it to see when a change in the database is noticed.
  void sql(const std::string& text) {
    Data::SqliteConnection c(settings_);
    c.ExecuteScript(text);
  }

  // Signs a user in through a route and gives the session cookie.
  std::string signIn(const Data::UserEntity& user) {
    Data::UnitOfWork unit(std::make_shared<Data::SqliteConnection>(settings_));
    const auto permissions = Data::PermissionRepository(unit).GetPermissionsAsync(user.Id);
    HttpRequest request;
    HttpResponse response;
    // No request is sent: the scheme signs in on this hand-built context, and the cookie is read
    // from the response it wrote to.
    RequestContext context(*app_, request, response);
    services_->Cookies->SignIn(context, ClaimsPrincipalExtensions::BuildClaimsIdentity(user, permissions));
    const auto header = std::string(*response.headers.get("Set-Cookie"));
    // Only the name=value part before the first ';' is kept, because a Cookie request header
    // carries no attributes such as path or samesite.
    return header.substr(0, header.find(';'));
  }

  std::shared_ptr<Core::TestLogSink> sink_;
  Core::Logger logger_;
  // Shared by the application, the cookie scheme and the uptime tracker, so one Advance() moves
  // them all together.
  std::shared_ptr<ManualWebClock> clock_;
  fs::path dir_;
  Data::ConnectionSettings settings_;
  std::shared_ptr<WebApplication> app_;
  std::shared_ptr<WebEndpointServices> services_;
};

}  // namespace

// The templates overlap on purpose: a GUID fits both {id:guid} and {name}, and "fixed" fits both
// its literal and {name}. The expected bodies show that the constraint and the literal win over
// the plain parameter.
TEST_F(Pipeline, RoutesConstraintsAndEscapedErrors) {
  auto& app = build();
  auto group = app.MapGroup("/api/probe");
  // Lets calls without a session reach these routes, so a 401 in the table below comes from a
  // request that matched none of them.
  group.Conventions().AllowAnonymous();
  group.MapGet("/{id:guid}", [](RequestContext& c) { c.Response.setText(200, "guid " + c.RouteValues["id"], "text/plain"); });
  group.MapGet("/fixed", [](RequestContext& c) { c.Response.setText(200, "fixed", "text/plain"); });
  group.MapGet("/{name}", [](RequestContext& c) { c.Response.setText(200, "name " + c.RouteValues["name"], "text/plain"); });
  group.MapGet("/files/{**path}", [](RequestContext& c) { c.Response.setText(200, c.RouteValues["path"], "text/plain"); });
  // Writes a 200 with a body before it throws. The case expects 500 and an empty body, so what the
  // handler had already set must be thrown away.
  group.MapGet("/boom", [](RequestContext& c) {
    c.Response.setText(200, "partial", "text/plain");
    throw InvalidOperationException("database gone");
  });
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Paths match in either letter case, and values arrive decoded: "some%20one" as "some one", and
  // "a/b%2Fc.txt" in the catch-all as "a/b/c.txt". "/api/probe/a/b" has one segment too many for
  // {name}, so it falls to the fallback policy and gets 401, not 404.
  for (const auto& c : std::vector<Case>{
           {"/api/probe/0f8fad5b-d9cb-469f-a165-70867728950e", 200, "guid 0f8fad5b-d9cb-469f-a165-70867728950e"},
           {"/API/PROBE/fixed", 200, "fixed"},
           {"/api/probe/some%20one", 200, "name some one"},
           {"/api/probe/files/a/b%2Fc.txt", 200, "a/b/c.txt"},
           {"/api/probe/boom", 500, ""},
           {"/api/probe/a/b", 401, ""},
       }) {
    const auto r = call(app, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.response.body, c.body) << c.target;
  }
  EXPECT_EQ(call(app, "DELETE", "/api/probe/fixed").status, 401);  // another method: the fallback policy first
  const auto messages = sink_->messages();
  // Exactly one entry: the throwing route logs once, and the refused requests log no exception.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.find("An unhandled exception") != std::string::npos; }),
            1);
}

TEST_F(Pipeline, CorsByOriginList) {
  struct Case {
    std::vector<std::string> origins;
    std::string origin;
    std::string allowOrigin;
    std::string credentials;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "https://panel.example", "", ""},
           {{"*"}, "https://panel.example", "*", ""},
           {{"https://Panel.example"}, "https://panel.example", "https://panel.example", "true"},
           {{"https://panel.example"}, "https://other.example", "", ""},
           {{"*", "https://panel.example"}, "https://other.example", "", ""},
           {{"*", "https://panel.example"}, "https://panel.example", "https://panel.example", "true"},
           // An international host matches the ASCII form a browser sends, whatever its case or port.
           {{"http://Bücher.example"}, "http://xn--bcher-kva.example", "http://xn--bcher-kva.example", "true"},
           {{"https://BÜCHER.Example:8443"}, "https://xn--bcher-kva.example:8443", "https://xn--bcher-kva.example:8443",
            "true"},
           {{"http://Bücher.example"}, "http://bücher.example", "", ""},
       }) {
    WebApplicationSettings s;
    // With an empty list s.Cors stays unset, which is not the same as a policy that refuses the
    // origin: the preflight below tells the two apart.
    if (!c.origins.empty()) {
      WebOptions o;
      o.CorsOrigins = c.origins;
      s.Cors = o.ConfigureCors();
    }
    auto& app = build(s);
    const auto r = call(app, "GET", "/ping", {{"Origin", c.origin}});
    EXPECT_EQ(r.status, 200);
    // value_or("") turns a missing header into an empty string, so an empty expectation in the
    // table means that the header is absent.
    EXPECT_EQ(std::string(r.response.headers.get("Access-Control-Allow-Origin").value_or("")), c.allowOrigin);
    EXPECT_EQ(std::string(r.response.headers.get("Access-Control-Allow-Credentials").value_or("")), c.credentials);
    // This route needs a session and the preflight carries none. A 204 therefore shows that CORS
    // answers before authorization does.
    const auto pre = call(app, "OPTIONS", "/api/auth/me", {{"Origin", c.origin}, {"Access-Control-Request-Method", "GET"}});
    if (c.origins.empty()) {
      EXPECT_EQ(pre.status, 401);  // no CORS answer at all
    } else {
      // Also 204 for an origin that is not on the list: the status does not tell the verdict, and
      // a browser goes by the allow headers.
      EXPECT_EQ(pre.status, 204);
    }
  }
}

// A configured origin whose host is no valid international name is refused by name, not kept as
// an entry no browser could ever match. A host IDNA2008 refuses but browsers send (a symbol in a
// label) is refused too, and the refusal says that its ASCII form is accepted, as it is.
TEST(WebOptionsCors, AnOriginWhoseHostIsNoInternationalNameIsRefusedByName) {
  const struct {
    const char* origin;
    const char* reason;
  } cases[] = {
      {"http://\xCC\x81stall.example", "string contains a forbidden leading combining character."},  // a combining mark first
      {"https://\xE2\x98\x83.example", "string contains a disallowed character."},                  // a snowman
  };
  for (const auto& c : cases) {
    WebOptions o;
    // The first origin is valid, so the message has to pick out the second one and not just
    // complain about the list.
    o.CorsOrigins = {"https://panel.example", c.origin};
    try {
      (void)o.ConfigureCors();
      // ADD_FAILURE records the failure and goes on, so the other case is still tried.
      ADD_FAILURE() << "accepted " << c.origin;
    } catch (const InvalidOperationException& e) {
      EXPECT_EQ(std::string(e.what()),
                "The CORS origin '" + std::string(c.origin) +
                    "' at 'Web:CorsOrigins' has a host name that is no valid international domain name: " + c.reason +
                    " If browsers send this host, write the origin in the ASCII form they send ('xn--' labels): an "
                    "origin in ASCII is accepted as written.");
    }
  }
  // The snowman's host as a browser sends it.
  WebOptions ascii;
  // The ASCII form passes without the check that refused the snowman, and its host is lowered to
  // match what browsers send: "XN--N3H" is kept as "xn--n3h".
  ascii.CorsOrigins = {"https://XN--N3H.example"};
  EXPECT_EQ(ascii.ConfigureCors().Origins, std::vector<std::string>{"https://xn--n3h.example"});
}

TEST_F(Pipeline, CompressionOnlyOnContentAndCardPaths) {
  auto& app = build();
  // 2012 characters, nearly all spaces, so that a compressed body is sure to be shorter.
  const std::string json = "{\"items\":[" + std::string(2000, ' ') + "]}";
  for (const std::string prefix : {"/api/content", "/api/card", "/api/other"}) {
    auto g = app.MapGroup(prefix);
    g.Conventions().AllowAnonymous();
    g.MapGet("/doc", [json](RequestContext& c) { c.Response.setText(200, json, "application/json"); });
    // The same text under an image type: only the content type can keep it from being compressed.
    g.MapGet("/png", [json](RequestContext& c) { c.Response.setText(200, json, "image/png"); });
  }
  // The client names gzip first and still gets br, so the choice follows the server's preference
  // and not the order in the header.
  auto r = call(app, "GET", "/api/content/doc", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(std::string(*r.response.headers.get("Content-Encoding")), "br");
  EXPECT_EQ(std::string(*r.response.headers.get("Vary")), "Accept-Encoding");
  EXPECT_LT(r.response.body.size(), json.size());
  r = call(app, "GET", "/api/card/doc", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(std::string(*r.response.headers.get("Content-Encoding")), "gzip");
  // A gzip stream begins with the byte 0x1f, so this checks the body itself and not just what the
  // header claims.
  EXPECT_EQ(static_cast<unsigned char>(r.response.body[0]), 0x1f);
  r = call(app, "GET", "/api/card/png", {{"Accept-Encoding", "gzip"}});
  EXPECT_FALSE(r.response.headers.contains("Content-Encoding"));
  // Type, text and accepted encoding are those of the compressed card document; only the path
  // prefix differs, and the body must come back unchanged.
  r = call(app, "GET", "/api/other/doc", {{"Accept-Encoding", "gzip"}});
  EXPECT_FALSE(r.response.headers.contains("Content-Encoding"));
  EXPECT_EQ(r.response.body, json);
}

TEST_F(Pipeline, CredentialedCorsAndCompressionBothVary) {
  WebApplicationSettings s;
  WebOptions o;
  o.CorsOrigins = {"https://panel.example"};
  s.Cors = o.ConfigureCors();
  auto& app = build(s);
  auto g = app.MapGroup("/api/content");
  g.Conventions().AllowAnonymous();
  g.MapGet("/doc", [](RequestContext& c) { c.Response.setText(200, std::string(500, ' '), "application/json"); });
  const auto r = call(app, "GET", "/api/content/doc", {{"Origin", "https://panel.example"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(std::string(*r.response.headers.get("Content-Encoding")), "gzip");
  // Both steps add to Vary, and the second must append to the first. If either name were lost, a
  // shared cache could hand one origin's or one encoding's answer to a client that needs another.
  EXPECT_EQ(std::string(*r.response.headers.get("Vary")), "Origin, Accept-Encoding");
}

TEST(RateLimiter, FixedWindowsPerKeyAndEndedWindowsDropped) {
  auto clock = std::make_shared<ManualWebClock>();
  // Eight permits for each key in a window of 60 seconds.
  FixedWindowRateLimiter limiter({"verify-pin", 8, 60s}, clock);
  std::chrono::seconds retry{};
  // Uses up all eight permits while the clock stands still, so the ninth call is refused and told
  // to wait the full 60 seconds. Another key, "ip:b", has a count of its own.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(limiter.TryAcquire("ip:a", retry));
  EXPECT_FALSE(limiter.TryAcquire("ip:a", retry));
  EXPECT_EQ(retry, 60s);
  EXPECT_TRUE(limiter.TryAcquire("ip:b", retry));
  // The boundary is exact: at 59 seconds the key is still refused, and at 60 a new window opens.
  clock->Advance(59s);
  EXPECT_FALSE(limiter.TryAcquire("ip:a", retry));
  clock->Advance(1s);
  EXPECT_TRUE(limiter.TryAcquire("ip:a", retry));
  // A thousand keys seen once would each leave an entry. After 61 seconds their windows have
  // ended, and only that of "ip:c" is still tracked, so one-off callers do not pile up in memory.
  for (int i = 0; i < 1000; ++i) limiter.TryAcquire("ip:once-" + std::to_string(i), retry);
  clock->Advance(61s);
  limiter.TryAcquire("ip:c", retry);
  EXPECT_EQ(limiter.TrackedKeys(), 1u);
}

// One timeline on the manual clock: the steps build on each other, so moving or adding an
// Advance() shifts whether the next request is due for a check.
TEST_F(Pipeline, SessionsRenewAndRecheckTheStampEveryTenMinutes) {
  auto& app = build();
  const auto admin = addUser("0f8fad5b-d9cb-469f-a165-70867728950e", true);
  auto cookie = signIn(admin);
  // The user was added without any stored permission, so the five in the answer come from the
  // superuser flag alone.
  auto me = call(app, "GET", "/api/auth/me", {{"Cookie", cookie}});
  ASSERT_EQ(me.status, 200);
  EXPECT_NE(me.response.body.find(R"("permissions":["users.manage","terminal.access","dashboard.access","players.manage","settings.manage"])"),
            std::string::npos)
      << me.response.body;

  // 9 minutes: no database read (a changed stamp goes unnoticed), no renewal.
  sql("UPDATE Users SET SecurityStamp = 'changed', IsSuperuser = 0 WHERE Id = " + std::to_string(admin.Id));
  clock_->Advance(9min);
  auto r = call(app, "GET", "/api/auth/me", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.response.headers.contains("Set-Cookie"));
  // 10 minutes: the stamp changed, claims are rebuilt (no longer superuser) and the cookie renewed.
  clock_->Advance(1min);
  r = call(app, "GET", "/api/auth/me", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.response.body.find(R"("isSuperuser":false,"permissions":[])"), std::string::npos) << r.response.body;
  // Read with value_or so that a missing cookie fails the next check with a message instead of
  // dereferencing an empty optional.
  const auto renewed = std::string(r.response.headers.get("Set-Cookie").value_or(""));
  EXPECT_TRUE(renewed.starts_with("halyard_session=")) << renewed;
  EXPECT_TRUE(renewed.ends_with("; path=/; samesite=lax; httponly")) << renewed;

  // A user disabled with an unchanged stamp loses the session at the next check.
  const auto other = addUser("1f8fad5b-d9cb-469f-a165-70867728950e", false, {"players.manage"});
  cookie = signIn(other);
  sql("UPDATE Users SET IsActive = 0 WHERE Id = " + std::to_string(other.Id));
  // Exactly ten minutes after the sign-in, so the check is due on this request.
  clock_->Advance(10min);
  EXPECT_EQ(call(app, "GET", "/api/auth/me", {{"Cookie", cookie}}).status, 401);
  sql("UPDATE Users SET IsActive = 1 WHERE Id = " + std::to_string(other.Id));
  // The same cookie works again once the user is active: a refused check does not end the ticket.
  // Its issue time has not moved either, so the check stays due, and the deletion below is noticed
  // without advancing the clock.
  EXPECT_EQ(call(app, "GET", "/api/auth/me", {{"Cookie", cookie}}).status, 200);

  // A deleted user, a tampered cookie, and the seven-day end.
  sql("DELETE FROM Users WHERE Id = " + std::to_string(other.Id));
  EXPECT_EQ(call(app, "GET", "/api/auth/me", {{"Cookie", cookie}}).status, 401);
  auto tampered = signIn(admin);
  // Swaps one character near the end for one that is sure to differ: 'A' becomes 'B', and anything
  // else becomes 'A'.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(call(app, "GET", "/api/auth/me", {{"Cookie", tampered}}).status, 401);
  // Used once a day with an unchanged stamp: each check moves the issue time and keeps the expiry.
  cookie = signIn(addUser("3f8fad5b-d9cb-469f-a165-70867728950e", false));
  // Each step is far beyond ten minutes, so a check is due every day. The loop carries the newest
  // cookie on, as a browser would.
  for (int day = 1; day <= 6; ++day) {
    clock_->Advance(24h);
    r = call(app, "GET", "/api/auth/me", {{"Cookie", cookie}});
    ASSERT_EQ(r.status, 200) << day;
    const auto header = std::string(r.response.headers.get("Set-Cookie").value_or(""));
    if (!header.empty()) cookie = header.substr(0, header.find(';'));
  }
  // Day seven, 168 hours after the sign-in. The cookie is refused although it was accepted a day
  // earlier, so use does not extend a session.
  clock_->Advance(24h);
  EXPECT_EQ(call(app, "GET", "/api/auth/me", {{"Cookie", cookie}}).status, 401);
  // The same dead cookie on a page path gives a redirect, where the API path gives a bare 401.
  EXPECT_EQ(call(app, "GET", "/players", {{"Cookie", cookie}}).status, 302);
}

// A session cookie ends at its expiry instant, not only after it.
TEST_F(Pipeline, ASessionCookieIsRefusedFromItsExpiryInstantOn) {
  auto& app = build();
  const auto user = addUser("4f8fad5b-d9cb-469f-a165-70867728950e", false);
  const auto protector = std::make_shared<SessionTicketProtector>();
  // The test makes its own scheme so that it holds the protector too and can write a ticket with
  // chosen times, which SignIn() would take from the clock.
  CookieAuthenticationScheme scheme(protector, clock_);
  // In whole milliseconds, as the cookie stores its times; issued less than a stamp check ago.
  const auto expires = std::chrono::floor<std::chrono::milliseconds>(clock_->UtcNow()) + 5min;
  const std::string cookie = std::string(kSessionCookieName) + "=" +
                             protector->Protect({ClaimsPrincipalExtensions::BuildClaimsIdentity(user, {}),
                                                 expires - 5min, expires});
  // beforeExpiry is subtracted from the expiry, so -1ms stands for one millisecond after it.
  const struct {
    std::chrono::milliseconds beforeExpiry;
    AuthenticateResult::Kind outcome;
    const char* failure;
  } cases[] = {{1ms, AuthenticateResult::Kind::Success, ""},
               {0ms, AuthenticateResult::Kind::Failure, "Ticket expired"},
               {-1ms, AuthenticateResult::Kind::Failure, "Ticket expired"}};
  for (const auto& c : cases) {
    // Sets an absolute time, so no case depends on the one before. All three lie about five
    // minutes after the issue time, below the ten-minute stamp check, which leaves the expiry
    // alone to decide.
    clock_->SetUtc(expires - c.beforeExpiry);
    HttpRequest request;
    request.headers.add("Cookie", cookie);
    HttpResponse response;
    RequestContext context(app, request, response);
    const AuthenticateResult result = scheme.Authenticate(context);
    EXPECT_EQ(result.Outcome, c.outcome) << c.beforeExpiry.count() << " ms before its expiry";
    EXPECT_EQ(result.FailureMessage, c.failure) << c.beforeExpiry.count() << " ms before its expiry";
  }
}

TEST_F(Pipeline, PermissionPoliciesAndTheApiKey) {
  auto& app = build();
  for (const auto& p : Permission::All()) {
    // The policy carries the same name as the permission, so every permission gets one route that
    // asks for it alone.
    app.Map({"GET"}, "/api/admin/need/" + p, [](RequestContext& c) { c.Status(204); }).RequireAuthorization(p);
  }
  auto anyGroup = app.MapGroup("/api/mods");
  anyGroup.Conventions().RequireAuthorization("AnyAuthenticatedPolicy");
  anyGroup.MapGet("/", [](RequestContext& c) { c.Status(204); });
  const auto player = addUser("2f8fad5b-d9cb-469f-a165-70867728950e", false, {"players.manage"});
  const auto cookie = signIn(player);
  for (const auto& p : Permission::All()) {
    // The user holds only players.manage: that route gives 204 and the others 403, because the
    // caller is known but lacks the right. Without a cookie the same routes give 401.
    EXPECT_EQ(call(app, "GET", "/api/admin/need/" + p, {{"Cookie", cookie}}).status, p == "players.manage" ? 204 : 403) << p;
    EXPECT_EQ(call(app, "GET", "/api/admin/need/" + p).status, 401) << p;
  }
  // Without a game-ticket scheme (no https authority) its policies end in 500 whatever the caller has.
  EXPECT_EQ(call(app, "GET", "/api/mods/", {{"Cookie", cookie}}).status, 500);

  ApiKeyProvider provider(std::string("s3cret"));
  auto scheme = std::make_shared<ApiKeyAuthenticationScheme>(std::make_shared<ApiKeyProvider>(std::string("s3cret")));
  struct Case {
    std::string header;
    AuthenticateResult::Kind outcome;
  };
  // NoResult leaves the header to other schemes, while Failure means that it was meant for this
  // one and the key is wrong. The scheme name is case-sensitive, spaces around the key are
  // ignored, and "s3cret2" fails although it begins with the right key.
  for (const auto& c : std::vector<Case>{{"ApiKey s3cret", AuthenticateResult::Kind::Success},
                                         {"ApiKey   s3cret  ", AuthenticateResult::Kind::Success},
                                         {"apikey s3cret", AuthenticateResult::Kind::NoResult},
                                         {"ApiKey s3cret2", AuthenticateResult::Kind::Failure},
                                         {"ApiKey", AuthenticateResult::Kind::NoResult},
                                         {"Bearer s3cret", AuthenticateResult::Kind::NoResult}}) {
    HttpRequest request;
    request.headers.add("Authorization", c.header);
    HttpResponse response;
    RequestContext context(app, request, response);
    EXPECT_EQ(scheme->Authenticate(context).Outcome, c.outcome) << c.header;
  }
  ApiKeyAuthenticationScheme off(std::make_shared<ApiKeyProvider>(std::string()));
  HttpRequest request;
  request.headers.add("Authorization", "ApiKey ");
  HttpResponse response;
  RequestContext context(app, request, response);
  // Even with its own scheme name in the header, a scheme that is switched off stands aside with
  // NoResult and does not report a failure.
  EXPECT_EQ(off.Authenticate(context).Outcome, AuthenticateResult::Kind::NoResult);
}

TEST(SetupPins, PinAndTokenComparisons) {
  SetupPinStore store;
  ASSERT_EQ(store.Pin().size(), 6u);
  EXPECT_TRUE(store.PinMatches(store.Pin()));
  // The PIN is compared as it stands: a leading space is not trimmed away.
  EXPECT_FALSE(store.PinMatches(" " + store.Pin()));
  EXPECT_FALSE(store.PinMatches(std::nullopt));
  // No token has been issued yet, so there is nothing that any text could match.
  EXPECT_FALSE(store.TryConsumeToken("anything"));
  // Only the newest token counts: issuing the second ends the first. The failed try with the first
  // does not use up the second, which then works exactly once.
  const auto first = store.IssueToken();
  const auto second = store.IssueToken();
  EXPECT_EQ(second.size(), 64u);
  EXPECT_FALSE(store.TryConsumeToken(first));
  EXPECT_TRUE(store.TryConsumeToken(second));
  EXPECT_FALSE(store.TryConsumeToken(second));
}
