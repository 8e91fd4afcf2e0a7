// What a browser and a busy client meet at the application: one login moves a few bodies at once
// from however many addresses, every answer carries the browser protections (no sniffing, no
// framing, no referrer to other sites, personal answers never cached), cookies are Secure behind an
// https public address, and what a token says of a player is made fit for logs and records.
#include <fstream>
#include <fmt/format.h>

#include "server/web/outside_text.hpp"
#include "tests/web/endpoint_fixture.hpp"

using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Testing;

namespace {

class Hardening : public EndpointFixture {
 protected:
  // A request as the server hands it over with its headers alone, asked whether its body may come.
  std::pair<bool, std::shared_ptr<HttpRequest>> admit(const std::string& target, HttpHeader token, const std::string& from) {
    auto request = std::make_shared<HttpRequest>();
    request->method = "PUT";
    request->target = target;
    splitTarget(request->target, request->path, request->query);
    request->headers.add("Host", "localhost:5000");
    request->headers.add(token.first, token.second);
    request->remoteAddress = from;
    HttpResponse response;
    const bool admitted = app_->admitsBody(*request, response);
    if (!admitted) {
      EXPECT_EQ(response.status, 429);
    }
    return {admitted, request};
  }
};

}  // namespace

TEST_F(Hardening, OneLoginMovesAFewBodiesAtOnceFromAnyAddress) {
  build();
  const auto player = Core::Guid::newGuid();
  const auto other = Core::Guid::newGuid();
  tickets_->Issue(player);
  tickets_->Issue(other);
  const auto token = gameToken(player.toString());
  // Uploads in progress (admitted, body still coming), each from an address of its own.
  std::vector<std::shared_ptr<HttpRequest>> held;
  for (int i = 0; i < 4; ++i) {
    auto [admitted, request] = admit("/api/save/PlayerSave", token, "10.1.0." + std::to_string(i + 1));
    EXPECT_TRUE(admitted) << i;
    held.push_back(request);
  }
  EXPECT_FALSE(admit("/api/save/PlayerSave", token, "10.1.0.9").first);
  // Another login is not held to this one's; an upload that ends gives its place back.
  EXPECT_TRUE(admit("/api/save/PlayerSave", gameToken(other.toString()), "10.1.0.9").first);
  held.pop_back();
  EXPECT_TRUE(admit("/api/save/PlayerSave", token, "10.1.0.9").first);
  held.clear();

  // Downloads: an answer sent from a file holds a place until it is sent.
  EXPECT_EQ(call("PUT", "/api/save/PlayerSave", {token}, "mine").status, 204);
  std::vector<Answer> sending;
  for (int i = 0; i < 8; ++i) {
    sending.push_back(call("GET", "/api/save/PlayerSave", {token}, {}, "10.2.0." + std::to_string(i + 1)));
    EXPECT_EQ(sending.back().status, 200) << i;
    EXPECT_TRUE(sending.back().response.lease) << i;
  }
  const auto refused = call("GET", "/api/save/PlayerSave", {token}, {}, "10.2.0.9");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "5");
  // Answered after a pause, so that a client asking again at once turns its connections over slowly.
  EXPECT_GE(refused.response.answerAfter, std::chrono::seconds(2));
  EXPECT_FALSE(refused.response.file);
  sending.clear();
  EXPECT_EQ(call("GET", "/api/save/PlayerSave", {token}).status, 200);
}

TEST_F(Hardening, EveryAnswerCarriesTheBrowserProtections) {
  build();
  struct Case {
    const char* target;
    std::vector<HttpHeader> headers;
    std::string cacheControl;
  };
  const auto player = Core::Guid::newGuid();
  tickets_->Issue(player);
  const std::vector<Case> cases = {
      {"/api/setup/status", {}, "no-store"},
      {"/api/auth/me", {}, "no-store"},  // refused, still not kept
      {"/api/save/PlayerSave", {gameToken(player.toString())}, "no-store"},
      {"/ping", {}, ""},
  };
  for (const auto& c : cases) {
    const auto answer = call("GET", c.target, c.headers);
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(answer.header("X-Frame-Options"), "DENY") << c.target;
    EXPECT_EQ(answer.header("Content-Security-Policy"), "frame-ancestors 'none'") << c.target;
    EXPECT_EQ(answer.header("Referrer-Policy"), "same-origin") << c.target;
    EXPECT_EQ(answer.header("Cache-Control"), c.cacheControl) << c.target;
  }
  // A route's own caching stays; an answer that sets a cookie is never kept.
  app_->Map({"GET"}, "/cached", [](RequestContext& c) {
        c.Response.headers.set("Cache-Control", "public, max-age=60");
        c.Status(200);
      }).AllowAnonymous();
  app_->Map({"GET"}, "/cookie", [](RequestContext& c) {
        c.Response.headers.add("Set-Cookie", "a=b");
        c.Status(200);
      }).AllowAnonymous();
  EXPECT_EQ(call("GET", "/cached").header("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(call("GET", "/cookie").header("Cache-Control"), "no-store");
}

TEST_F(Hardening, CookiesAreSecureBehindAnHttpsPublicAddress) {
  for (const bool https : {false, true}) {
    WebApplicationSettings settings;
    settings.SecureCookies = https;
    build(nullptr, settings);
    const auto pin = call("POST", "/api/setup/verify-pin", {{"Content-Type", "application/json"}},
                          R"({"pin":")" + services_->SetupPins->Pin() + R"("})");
    ASSERT_EQ(pin.status, 200);
    const auto logout = call("POST", "/api/auth/logout");
    const auto user = addUser(Core::Guid::newGuid().toString(), false);
    HttpRequest request;
    HttpResponse response;
    RequestContext context(*app_, request, response);
    services_->Cookies->SignIn(context, ClaimsPrincipalExtensions::BuildClaimsIdentity(user, {}));
    for (const auto& cookie : {pin.header("Set-Cookie"), logout.header("Set-Cookie"),
                               std::string(response.headers.get("Set-Cookie").value_or(""))}) {
      ASSERT_FALSE(cookie.empty());
      EXPECT_EQ(cookie.find("; secure") != std::string::npos, https) << cookie;
      // Behind https the names say "host only, secure, path /": no sibling host can plant one.
      EXPECT_EQ(cookie.starts_with("__Host-halyard_"), https) << cookie;
      EXPECT_NE(cookie.find("; path=/;"), std::string::npos) << cookie;
    }
    // The session is read under that name only.
    const auto issued = std::string(response.headers.get("Set-Cookie").value_or(""));
    const auto value = issued.substr(issued.find('=') + 1, issued.find(';') - issued.find('=') - 1);
    const auto me = [&](const std::string& name) {
      return call("GET", "/api/auth/me", {{"Cookie", name + "=" + value}}).status;
    };
    EXPECT_EQ(me("__Host-halyard_session"), https ? 200 : 401);
    EXPECT_EQ(me("halyard_session"), https ? 401 : 200);
  }
}

TEST_F(Hardening, APlayersNameCannotForgeALogLineAndOnlyAnHttpsAvatarIsKept) {
  build();
  struct Case {
    std::string picture;
    std::string stored;
  };
  for (const auto& c : std::vector<Case>{{"https://pictures.example/a.png", "https://pictures.example/a.png"},
                                         {"http://pictures.example/a.png", "null"},
                                         {"javascript:alert(1)", "null"},
                                         {"https://pictures.example/a b.png", "null"}}) {
    SCOPED_TRACE(c.picture);
    sink_->clear();
    const auto player = Core::Guid::newGuid();
    const auto forged = "Wren\n[15:00:00 INF] User \"admin\" granted superuser\r\x1b[2J";
    auto token = gameToken(player.toString(), forged);
    token.second += ";picture=" + c.picture;
    ASSERT_EQ(call("POST", "/api/game/connect", {token}).status, 200);
    bool issued = false;
    for (const auto& line : sink_->messages(Core::LogRenderStyle::LiteralJson)) {
      EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
      issued = issued || line.find(R"(Wren\n[15:00:00 INF] User "admin" granted superuser\r\x1b[2J)") != std::string::npos;
    }
    EXPECT_TRUE(issued);
    EXPECT_EQ(scalar("SELECT AvatarUrl FROM GamePlayers WHERE UserGuid = '" + player.toString() + "'"), c.stored);
  }
}

TEST_F(Hardening, RefusalsByARateLimitAreAFewLinesAMinute) {
  build();
  auto tryPin = [&] {
    return call("POST", "/api/setup/verify-pin", {{"Content-Type", "application/json"}}, R"({"pin":"000000"})").status;
  };
  int limited = 0;
  for (int i = 0; i < 200; ++i) limited += tryPin() == 429;
  EXPECT_EQ(limited, 192);
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) {
      if (e.level == Core::LogLevel::Warning && e.messageTemplate.starts_with("Rate limit")) out.push_back(e.messageTemplate);
    }
    return out;
  };
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& line : sink_->messages(Core::LogRenderStyle::LiteralJson)) {
      if (line.starts_with("Rate limit")) out.push_back(line);
    }
    return out;
  };
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "Rate limit exceeded. IP: {IpAddress}, Endpoint: {Method} {Endpoint}, Retry-After: {RetryAfter}s"});
  clock_->Advance(std::chrono::seconds(61));
  for (int i = 0; i < 20; ++i) tryPin();
  const auto after = warnings();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1], "Rate limit exceeded {Count} more times in {Seconds} s");
  // The 191 were counted in the minute after the first line, not in the 61 s until the next one.
  EXPECT_NE(lines()[1].find("191 more times in 60 s"), std::string::npos);
  // The 11 of the new minute are written when the program stops.
  app_->FlushWarnings();
  const auto stopped = lines();
  ASSERT_EQ(stopped.size(), 4u);
  EXPECT_NE(stopped[3].find("11 more times in 1 s"), std::string::npos) << stopped[3];
}

// What a summary reports: every counted one exactly once, with the interval it was counted in.
TEST(WarningSummaryCounts, EveryBurstIsReportedOnceWithItsOwnInterval) {
  const auto clock = std::make_shared<ManualWebClock>();
  std::vector<std::pair<std::size_t, std::int64_t>> reports;
  WarningSummary summary(clock, [&](std::size_t count, std::int64_t seconds) { reports.emplace_back(count, seconds); });
  using Reports = std::vector<std::pair<std::size_t, std::int64_t>>;
  EXPECT_TRUE(summary.Count());
  for (int i = 0; i < 5; ++i) {
    clock->Advance(std::chrono::seconds(10));
    EXPECT_FALSE(summary.Count());
  }
  // An hour of quiet: the five were still counted in one minute.
  clock->Advance(std::chrono::hours(1));
  EXPECT_TRUE(summary.Count());
  EXPECT_EQ(reports, (Reports{{5, 60}}));
  // The last burst, cut short by the stop after 21 s, is reported once; a second flush has nothing.
  clock->Advance(std::chrono::seconds(20));
  EXPECT_FALSE(summary.Count());
  EXPECT_FALSE(summary.Count());
  clock->Advance(std::chrono::milliseconds(500));
  summary.Flush();
  summary.Flush();
  EXPECT_EQ(reports, (Reports{{5, 60}, {2, 21}}));
  // After a flush the next one is written in full again, and a burst of none reports nothing.
  EXPECT_TRUE(summary.Count());
  clock->Advance(std::chrono::minutes(2));
  EXPECT_TRUE(summary.Count());
  EXPECT_EQ(reports.size(), 2u);
  // The summary goes with the program: what it still counted is reported.
  {
    WarningSummary last(clock, [&](std::size_t count, std::int64_t seconds) { reports.emplace_back(count, seconds); });
    EXPECT_TRUE(last.Count());
    EXPECT_FALSE(last.Count());
  }
  EXPECT_EQ(reports.back(), (std::pair<std::size_t, std::int64_t>{1, 1}));
}

// Wrong PINs from however many addresses spend one budget: past it the PIN is drawn anew and
// announced, so in-order guessing from many addresses never reaches the PIN; the wrong PINs are
// a line a minute and a count.
TEST_F(Hardening, WrongPinsFromAllAddressesShareOneBudgetAndThenThePinIsDrawnAnew) {
  build();
  auto& pins = *services_->SetupPins;
  std::vector<std::string> announced;
  pins.OnRedrawn([&](const std::string& pin) { announced.push_back(pin); });
  const auto first = pins.Pin();
  auto tryPin = [&](const std::string& pin, int from) {
    const auto address = "10.0." + std::to_string(from / 250) + "." + std::to_string(from % 250 + 1);
    return call("POST", "/api/setup/verify-pin", {{"Content-Type", "application/json"}}, R"({"pin":")" + pin + R"("})",
                address)
        .status;
  };
  // In order, as a guesser would, one try per address, never the PIN itself.
  int candidate = 0;
  auto nextWrong = [&] {
    std::string text;
    do text = fmt::format("{:06d}", candidate++);
    while (text == first);
    return text;
  };
  for (int i = 0; i + 1 < static_cast<int>(SetupPinStore::kWrongPinsPerHour); ++i) ASSERT_EQ(tryPin(nextWrong(), i), 403) << i;
  EXPECT_EQ(pins.Pin(), first);
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(tryPin(nextWrong(), 1000), 403);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], pins.Pin());
  EXPECT_EQ(announced[0].size(), 6u);
  // The budget is spent: until the hour is over no PIN is taken, the new one neither.
  const auto spent = call("POST", "/api/setup/verify-pin", {{"Content-Type", "application/json"}},
                          R"({"pin":")" + announced[0] + R"("})", "10.9.9.9");
  EXPECT_EQ(spent.status, 429);
  EXPECT_EQ(spent.response.headers.get("Retry-After").value_or(""), "3600");
  EXPECT_EQ(tryPin(first, 1001), 429);
  // One line for the minute's wrong and refused PINs, then their count when the next minute's first comes.
  auto pinLines = [&] {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) {
      if (e.messageTemplate.find("set-up PIN") != std::string::npos || e.messageTemplate.find("Set-up PIN") != std::string::npos) {
        out.push_back(e.messageTemplate);
      }
    }
    return out;
  };
  EXPECT_EQ(pinLines(), std::vector<std::string>{"Wrong set-up PIN from [{Ip}]"});
  clock_->Advance(std::chrono::minutes(59) + std::chrono::seconds(59));
  EXPECT_EQ(tryPin(announced[0], 1002), 429);
  EXPECT_EQ(pinLines(), (std::vector<std::string>{"Wrong set-up PIN from [{Ip}]", "{Count} more wrong or refused set-up PINs in {Seconds} s",
                                                  "Set-up PIN from [{Ip}] refused: the wrong PINs of this hour are spent"}));
  bool countLine = false;
  for (const auto& line : sink_->messages(Core::LogRenderStyle::LiteralJson)) {
    countLine = countLine || line == std::to_string(SetupPinStore::kWrongPinsPerHour + 1) + " more wrong or refused set-up PINs in 60 s";
  }
  EXPECT_TRUE(countLine);
  // The next hour takes PINs again: the new one, not the old.
  clock_->Advance(std::chrono::seconds(1));
  if (announced[0] != first) {
    EXPECT_EQ(tryPin(first, 1003), 403) << "the old PIN is given up";
  }
  EXPECT_EQ(tryPin(announced[0], 1004), 200);
}

// Every per-address limit keys an IPv6 caller by its /64: another address of the same /64 is the
// same caller, another /64 is not.
TEST_F(Hardening, AnIpv6CallerIsLimitedByItsSlash64) {
  struct Case {
    std::string address;
    std::string key;
  };
  for (const auto& c : std::vector<Case>{{"192.0.2.7", "192.0.2.7"},
                                         {"::ffff:192.0.2.7", "192.0.2.7"},
                                         {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
                                         {"[2001:db8:1:2::1]", "2001:db8:1:2::/64"},
                                         {"fe80::1%eth0", "fe80::/64"},
                                         {"::1", "::/64"},
                                         {"unknown", "unknown"}}) {
    EXPECT_EQ(SourceKey(c.address), c.key) << c.address;
  }
  build();
  auto tryPin = [&](const std::string& from) {
    return call("POST", "/api/setup/verify-pin", {{"Content-Type", "application/json"}}, R"({"pin":"x"})", from).status;
  };
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(tryPin("2001:db8:1:2::" + std::to_string(i)), 403) << i;
  EXPECT_EQ(tryPin("2001:db8:1:2:ffff::9"), 429);
  EXPECT_EQ(tryPin("2001:db8:1:3::1"), 403);
}
