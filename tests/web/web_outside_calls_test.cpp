// Outside services that hang or are slow: a silent authority holds neither the workers nor a lock
// (the other routes answer while game connects wait on the one key fetch, and cancelling ends every
// wait), every outgoing call trusts SSL_CERT_FILE's bundle and ends when cancelled.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "native/errors.hpp"
#include "server/master/master_http_client.hpp"
#include "server/net/outgoing_https.hpp"
#include "server/web/crypto.hpp"
#include "server/web/game_tickets.hpp"
#include "server/web/http_server.hpp"
#include "server/web/https_client.hpp"
#include "tests/support/signing_key.hpp"
#include "tests/support/silent_peer.hpp"
#include "tests/web/endpoint_fixture.hpp"
#include "tests/web/fake_authority.hpp"
#include "tests/web/http_client.hpp"

using namespace std::chrono_literals;
using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Testing;
using TestSupport::SilentPeer;

namespace {

class OutsideCalls : public EndpointFixture {};

// Well formed, so its check asks for the authority's keys; never valid.
std::string unsignedToken() {
  return Crypto::Base64UrlEncode(R"({"alg":"RS256","kid":"silent"})") + "." + Crypto::Base64UrlEncode(R"({"sub":"x"})") +
         "." + Crypto::Base64UrlEncode("signature");
}

// An authority over plain HTTP whose key set can be held back while a test looks on.
class HeldKeysAuthority final : public IHttpHandler {
 public:
  std::string authority;
  std::string jwks;
  std::mutex mutex;
  std::condition_variable changed;
  bool holdKeys = false;
  int keyRequests = 0;

  void handle(HttpRequest& request, HttpResponse& response) override {
    if (request.path == "/.well-known/openid-configuration") {
      response.setText(200, R"({"issuer":")" + authority + R"(","jwks_uri":")" + authority + R"(/jwks"})", "application/json");
      return;
    }
    std::unique_lock lock(mutex);
    ++keyRequests;
    changed.notify_all();
    changed.wait(lock, [&] { return !holdKeys; });
    response.setText(200, jwks, "application/json");
  }
};

}  // namespace

TEST(AuthorityKeysRefresh, HeldKeysAnswerWhileARefreshIsUnderWay) {
  const TestSupport::SigningKey known("known");
  const TestSupport::SigningKey unknown("unknown");
  auto provider = std::make_shared<HeldKeysAuthority>();
  provider->jwks = known.Jwks();
  HttpServerOptions options;
  options.listenAddress = "127.0.0.1";
  HttpServer server(options, provider, Core::Logger());
  server.start();
  provider->authority = "http://127.0.0.1:" + std::to_string(server.port());
  auto clock = std::make_shared<ManualWebClock>();
  AuthorityKeys keys(provider->authority, Core::Logger(), clock);
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(clock->UtcNow().time_since_epoch()).count() + 600;
  const std::string payload = R"({"iss":")" + provider->authority + R"(","aud":"gameserver-api","exp":)" + std::to_string(exp) + "}";
  EXPECT_EQ(keys.Validate(known.Sign(payload), "gameserver-api").Error, TokenError::None);

  // A token of an unknown key sends for the key set again (allowed once a minute); it is held back.
  clock->Advance(std::chrono::minutes(2));
  {
    std::lock_guard lock(provider->mutex);
    provider->holdKeys = true;
  }
  std::atomic<bool> refreshed{false};
  TokenError refreshResult = TokenError::None;
  std::thread refresher([&] {
    refreshResult = keys.Validate(unknown.Sign(payload), "gameserver-api").Error;
    refreshed = true;
  });
  {
    std::unique_lock lock(provider->mutex);
    ASSERT_TRUE(provider->changed.wait_for(lock, 30s, [&] { return provider->keyRequests == 2; }));
  }
  // Meanwhile tokens are checked at once against the keys held, while the refresh still waits: one
  // of a held key passes, another of the unknown key waits for no second fetch.
  EXPECT_EQ(keys.Validate(known.Sign(payload), "gameserver-api").Error, TokenError::None);
  EXPECT_EQ(keys.Validate(unknown.Sign(payload), "gameserver-api").Error, TokenError::SigningKeyNotFound);
  EXPECT_FALSE(refreshed.load());
  {
    std::lock_guard lock(provider->mutex);
    provider->holdKeys = false;
  }
  provider->changed.notify_all();
  refresher.join();
  EXPECT_EQ(refreshResult, TokenError::SigningKeyNotFound);
  EXPECT_EQ(provider->keyRequests, 2);
  server.stop();
}

// After a cold start, a key set that never comes holds nobody for long: the caller that sent for it
// waits at most the connect time-out, and callers that come meanwhile no longer than it.
TEST(AuthorityKeysRefresh, WithNoKeysHeldNobodyWaitsLongOnAFetchThatHangs) {
  const TestSupport::SigningKey known("known");
  auto provider = std::make_shared<HeldKeysAuthority>();
  provider->jwks = known.Jwks();
  provider->holdKeys = true;
  HttpServerOptions options;
  options.listenAddress = "127.0.0.1";
  HttpServer server(options, provider, Core::Logger());
  server.start();
  provider->authority = "http://127.0.0.1:" + std::to_string(server.port());
  auto clock = std::make_shared<ManualWebClock>();
  AuthorityKeys keys(provider->authority, Core::Logger(), clock);
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(clock->UtcNow().time_since_epoch()).count() + 600;
  const std::string token =
      known.Sign(R"({"iss":")" + provider->authority + R"(","aud":"gameserver-api","exp":)" + std::to_string(exp) + "}");

  auto first = std::async(std::launch::async, [&] { return keys.Validate(token, "gameserver-api").Error; });
  {
    std::unique_lock lock(provider->mutex);
    ASSERT_TRUE(provider->changed.wait_for(lock, 30s, [&] { return provider->keyRequests == 1; }));
  }
  // The key set is still held back: a second caller waits with the first, no longer than it.
  auto second = std::async(std::launch::async, [&] { return keys.Validate(token, "gameserver-api").Error; });
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second.get(), TokenError::OperationFailed);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get(), TokenError::OperationFailed);
  {
    std::lock_guard lock(provider->mutex);
    EXPECT_EQ(provider->keyRequests, 1);
    provider->holdKeys = false;
  }
  provider->changed.notify_all();
  // The fetch ends on its own thread and serves the next caller.
  for (int i = 0; i < 3000 && keys.Validate(token, "gameserver-api").Error != TokenError::None; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(keys.Validate(token, "gameserver-api").Error, TokenError::None);
  server.stop();
}

// After a cold start, callers that come while the first fetch is under way wait for it and are
// answered with its keys, rather than refused as if the authority could not be reached.
TEST(AuthorityKeysRefresh, CallersDuringTheFirstFetchAreAnsweredWithItsKeys) {
  const TestSupport::SigningKey known("known");
  auto provider = std::make_shared<HeldKeysAuthority>();
  provider->jwks = known.Jwks();
  provider->holdKeys = true;
  HttpServerOptions options;
  options.listenAddress = "127.0.0.1";
  HttpServer server(options, provider, Core::Logger());
  server.start();
  provider->authority = "http://127.0.0.1:" + std::to_string(server.port());
  auto clock = std::make_shared<ManualWebClock>();
  AuthorityKeys keys(provider->authority, Core::Logger(), clock);
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(clock->UtcNow().time_since_epoch()).count() + 600;
  const std::string token =
      known.Sign(R"({"iss":")" + provider->authority + R"(","aud":"gameserver-api","exp":)" + std::to_string(exp) + "}");
  auto first = std::async(std::launch::async, [&] { return keys.Validate(token, "gameserver-api").Error; });
  {
    std::unique_lock lock(provider->mutex);
    ASSERT_TRUE(provider->changed.wait_for(lock, 30s, [&] { return provider->keyRequests == 1; }));
  }
  std::vector<std::future<TokenError>> meanwhile;
  for (int i = 0; i < 4; ++i) {
    meanwhile.push_back(std::async(std::launch::async, [&] { return keys.Validate(token, "gameserver-api").Error; }));
  }
  // The first answer comes a moment later (well inside the connect time-out).
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(provider->mutex);
    provider->holdKeys = false;
  }
  provider->changed.notify_all();
  EXPECT_EQ(first.get(), TokenError::None);
  for (auto& m : meanwhile) EXPECT_EQ(m.get(), TokenError::None);
  EXPECT_EQ(provider->keyRequests, 1);
  server.stop();
}

TEST_F(OutsideCalls, OtherRoutesAnswerWhileGameConnectsWaitOnASilentAuthority) {
  SilentPeer authority;
  auto keys = std::make_shared<AuthorityKeys>(authority.HttpsUrl(), logger_, clock_);
  WebApplicationSettings appSettings;
  appSettings.WebRoot = dir_ / "wwwroot";
  fs::create_directories(*appSettings.WebRoot);
  std::ofstream(*appSettings.WebRoot / "app.js") << "console.log(1)";
  build(CreateGameTicketScheme(keys, logger_, clock_), appSettings);
  HttpServerOptions options;
  options.listenAddress = "127.0.0.1";
  HttpServer server(options, app_, Core::Logger());
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  // The first game client's token sends for the keys; the authority never answers.
  int firstStatus = 0;
  std::thread first([&] {
    firstStatus = TestSupport::RequestFrom(server.port(), "127.0.3.1", TestSupport::GameConnectRequest(unsignedToken()));
  });
  ASSERT_TRUE(authority.WaitAccepted(1, 30s));  // the key fetch is under way
  // Nineteen more, each from an address of its own (the connect rate limit is per address): with no
  // keys held they are refused at once, not queued behind the fetch.
  constexpr int kConnects = 19;
  std::vector<int> statuses(kConnects);
  std::vector<std::thread> connects;
  for (int i = 0; i < kConnects; ++i) {
    connects.emplace_back([&, i] {
      statuses[static_cast<std::size_t>(i)] = TestSupport::RequestFrom(
          server.port(), "127.0.3." + std::to_string(i + 2), TestSupport::GameConnectRequest(unsignedToken()));
    });
  }
  for (auto& t : connects) t.join();
  for (const int status : statuses) EXPECT_EQ(status, 401);
  for (const std::string path : {"/api/setup/status", "/app.js", "/api/setup/status"}) {
    const auto answer = httpGet(base + path);
    EXPECT_EQ(answer.status, 200) << path << " " << answer.error;
  }

  // Cancelling (the host stopping) ends the fetch and the wait for it: the first is refused too.
  keys->Cancel();
  first.join();
  EXPECT_EQ(firstStatus, 401);
  EXPECT_EQ(authority.Accepted(), 1);  // one fetch for all twenty
  // With no key set ever obtained, the refusal blames the unreachable authority, not the player;
  // the twenty refusals are one line, the rest counted.
  std::size_t unreachable = 0;
  for (const auto& line : sink_->messages(Core::LogRenderStyle::LiteralJson)) {
    unreachable += line.find("rejected: the server could not reach Halyard to check the player's login.") != std::string::npos;
  }
  EXPECT_EQ(unreachable, 1u);
  server.stop();
}

TEST(OutgoingHttps, EveryCallerTrustsTheBundleOfSslCertFile) {
  FakeAuthority authority;
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> previous = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("SSL_CERT_FILE", authority.CaFile().c_str(), 1);
  // The telemetry and icon client of the master server.
  Master::CurlHttpClient master(authority.Authority(), 10s);
  Master::HttpRequest report;
  report.Url = authority.Authority() + "/api/telemetry/events";
  report.Body = "{}";
  EXPECT_EQ(master.Send(report, {}).StatusCode, 200);
  // The web host's calls for keys and logins.
  std::string error;
  const auto discovery = HttpsGet(authority.Authority() + "/.well-known/openid-configuration", 10s, &error);
  EXPECT_TRUE(discovery && discovery->Status == 200) << error;
  if (previous) {
    ::setenv("SSL_CERT_FILE", previous->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

TEST(OutgoingHttps, ACallToASilentServiceEndsWhenCancelledAndOnItsTimeOut) {
  SilentPeer service;
  {
    std::stop_source stop;
    std::thread canceller([&] {
      service.WaitAccepted(1, 30s);
      stop.request_stop();
    });
    Net::OutgoingRequest request;
    request.Url = service.HttpsUrl() + "/";
    request.Timeout = 120s;
    EXPECT_THROW(Net::Send(request, stop.get_token()), OperationCanceledException);
    canceller.join();
  }
  Net::OutgoingRequest request;
  request.Url = service.HttpsUrl() + "/";
  request.Timeout = 300ms;
  try {
    Net::Send(request);
    ADD_FAILURE() << "a silent service answered";
  } catch (const TimeoutException& e) {
    EXPECT_EQ(std::string(e.what()), "The request was canceled due to the configured HttpClient.Timeout of 0.3 seconds elapsing.");
  }
}
