// The metrics and log event streams over a real connection: exact headers, the retry line, history
// then live events in both namings, and a closed client removing its subscriber.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "server/web/endpoints/stream_json.hpp"
#include "server/web/http_server.hpp"
#include "tests/web/endpoint_fixture.hpp"

using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Testing;
using namespace std::chrono_literals;

namespace {

// Sends one request as raw text over loopback and keeps every byte that comes back, chunk sizes
// included, so a test can compare the exact wire form. Failures to connect or send are recorded by
// EXPECT and do not stop the constructor.
class RawClient {
 public:
  RawClient(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd_, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  ~RawClient() { close(); }
  void close() {
    // The reset to -1 lets a test hang up early and the destructor run later: a second ::close
    // could hit a descriptor number that the server, in this same process, has been given since.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until `text` has arrived (or the time runs out); everything read so far.
  const std::string& readUntil(const std::string& text, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The search covers everything received since the connection opened, so text that came with an
    // earlier read is found without waiting. The result may lack the text, so callers must search
    // it themselves.
    while (received_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of 50 ms so that the deadline is looked at even while the peer sends
      // nothing.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero means the server closed the connection; what arrived before that is still returned.
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

// Puts a real HttpServer in front of the fixture's application. A test calls start() first, as the
// port, the cookie and the application exist only after it.
class Streams : public EndpointFixture {
 protected:
  void start(HttpServerOptions options = {}) {
    // build() comes before the server, which is handed app_. The address is then overwritten, so a
    // caller's options matter only for the other settings.
    build();
    options.listenAddress = "127.0.0.1";
    server_ = std::make_unique<HttpServer>(options, app_, Core::Logger());
    server_->start();
    const auto user = addUser(Core::Guid::newGuid().toString(), true);
    cookie_ = signIn(user);
  }
  void TearDown() override {
    // The server stops before the base class takes down what it serves; the null check covers a
    // test that failed before creating it.
    if (server_) server_->stop();
    EndpointFixture::TearDown();
  }
  std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie_ + "\r\n\r\n";
  }
  // Polls for a state that server threads change in their own time. The condition is tested before
  // the clock, so it runs at least once, and once more after the last sleep.
  template <typename F>
  static bool eventually(F f, std::chrono::milliseconds limit = 1s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  void sample(std::int64_t inBytes) { metrics_->Sample(Relay::RelayWireCounters{inBytes, 0, inBytes / 1000, 0, 0, 0}); }

  std::unique_ptr<HttpServer> server_;
  std::string cookie_;
};

// Like get(), but for a login other than the fixture's own.
std::string getWith(const std::string& path, const std::string& cookie) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie + "\r\n\r\n";
}

// One HTTP chunk: the length in hexadecimal, CRLF, the data, CRLF. The 13 bytes of "retry:
// 2000\n\n" alone would start with "d\r\n". Sixteen hex digits, CRLF and the terminator need 19
// bytes, so 20 are enough.
std::string chunked(const std::string& event) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", event.size());
  return size + event + "\r\n";
}

}  // namespace

TEST_F(Streams, MetricsHistoryThenLiveAndTheSubscriberGoesWithTheClient) {
  start();
  sample(0);
  sample(1000);
  sample(3000);
  const auto history = metrics_->GetHistory();
  ASSERT_EQ(history.size(), 3u);

  RawClient client(server_->port(), get("/api/admin/metrics/network/stream"));
  std::string expected = "retry: 2000\n\n";
  for (const auto& s : history) expected += "data: " + StreamJson::Sample(*s, WebJsonNaming::Context) + "\n\n";
  // The retry line and the whole history are expected as a single chunk directly after the blank
  // line that ends the headers.
  const auto& head = client.readUntil("\r\n\r\n" + chunked(expected));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  for (const auto* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n", "Connection: keep-alive\r\n",
                        "X-Accel-Buffering: no\r\n", "Transfer-Encoding: chunked\r\n"}) {
    EXPECT_NE(head.find(h), std::string::npos) << h;
  }
  EXPECT_NE(head.find("\r\n\r\n" + chunked(expected)), std::string::npos) << head;
  // The expected text comes from the same serializer as the stream, so these two checks pin the
  // Pascal-case names independently of it.
  EXPECT_NE(expected.find(R"({"Timestamp":")"), std::string::npos);
  EXPECT_NE(expected.find(R"("DurationSeconds":)"), std::string::npos);
  // The next sample has to wait for the subscription, otherwise it could be taken before the
  // stream listens for live ones.
  ASSERT_TRUE(eventually([&] { return metrics_->SubscriberCount() == 1; }));

  sample(6000);
  const auto live = "data: " + StreamJson::Sample(*metrics_->GetHistory().back(), WebJsonNaming::Context) + "\n\n";
  EXPECT_NE(client.readUntil(chunked(live)).find(chunked(live)), std::string::npos);

  client.close();
  EXPECT_TRUE(eventually([&] { return metrics_->SubscriberCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return logged(Core::LogLevel::Debug, "Metrics stream {SubscriberId} cancelled by the client"); }));

  // The history answer: camel case.
  const auto answer = call("GET", "/api/admin/metrics/network", {{"Cookie", cookie_}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.response.body.starts_with(R"({"sampleIntervalMs":1000,"samples":[{"timestamp":")")) << answer.response.body;
  EXPECT_NE(answer.response.body.find(R"("estimatedLinkInBytes":2056)"), std::string::npos);
}

TEST_F(Streams, LogStreamSendsHistoryAfterClearingAndLiveLinesWithoutRetry) {
  start();
  // Writes straight into the log buffer. The texts have no placeholders, so each message equals
  // its template.
  auto emit = [&](const std::string& text) {
    Core::LogEvent e;
    e.timestamp = std::chrono::system_clock::now();
    e.level = Core::LogLevel::Information;
    e.messageTemplate = text;
    logBuffer_->emit(e);
  };
  emit("before clearing");
  EXPECT_EQ(call("DELETE", "/api/admin/logs", {{"Cookie", cookie_}}).status, 204);
  emit("kept line");
  RawClient client(server_->port(), get("/api/admin/logs/stream"));
  const auto& head = client.readUntil("kept line");
  // These absences mean something only because "kept line" has arrived: the headers, any retry
  // line and any older history would have come before it.
  EXPECT_EQ(head.find("X-Accel-Buffering"), std::string::npos);
  EXPECT_EQ(head.find("retry:"), std::string::npos);
  EXPECT_EQ(head.find("before clearing"), std::string::npos);
  // The match begins at the timestamp's closing quote, since the time varies; the empty line
  // inside the literal is the one that ends an event.
  EXPECT_NE(head.find(R"(","Level":"INF","Message":"kept line","Exception":null,"SourceContext":null}

)"),
            std::string::npos)
      << head;
  ASSERT_TRUE(eventually([&] { return logBuffer_->SubscriberCount() == 1; }));
  emit("live line");
  EXPECT_NE(client.readUntil("live line").find("live line"), std::string::npos);
  client.close();
  EXPECT_TRUE(eventually([&] { return logBuffer_->SubscriberCount() == 0; }));
}

// Streams have places of their own: a few per login, and a cap in all; past either the answer is a
// refusal, and every other route still answers.
TEST_F(Streams, AStreamTakesAPlaceOfItsLoginAndOfTheStreamsInAll) {
  HttpServerOptions options;
  // Six lets both limits show: the first login fills its four, the second takes two, and the total
  // is reached while the second is still under its own share.
  options.maxStreams = 6;
  start(options);
  EXPECT_EQ(server_->streamCap(), 6u);
  // Held by pointer because a RawClient owns its descriptor: a copy made when the vector grows
  // would have it closed twice.
  std::vector<std::unique_ptr<RawClient>> held;
  for (std::size_t i = 0; i < app_->Settings().StreamsPerSubject; ++i) {
    held.push_back(std::make_unique<RawClient>(server_->port(), get("/api/admin/logs/stream")));
    ASSERT_NE(held.back()->readUntil("\r\n\r\n").find("HTTP/1.1 200 OK"), std::string::npos) << i;
  }
  ASSERT_TRUE(eventually([&] { return server_->streamCount() == 4; }));
  // Four of six places are taken, so only the login's own limit can refuse this one, with 429.
  RawClient fifth(server_->port(), get("/api/admin/logs/stream"));
  EXPECT_NE(fifth.readUntil("\r\n\r\n", 30s).find("HTTP/1.1 429"), std::string::npos) << "a login holds four at most";
  // Another login has its own four, until the streams in all are full.
  const auto other = signIn(addUser(Core::Guid::newGuid().toString(), true));
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(server_->port(), getWith("/api/admin/metrics/network/stream", other)));
    ASSERT_NE(held.back()->readUntil("\r\n\r\n").find("HTTP/1.1 200 OK"), std::string::npos) << i;
  }
  // This login holds two of its four, so the refusal comes from the total and is 503.
  RawClient past(server_->port(), getWith("/api/admin/metrics/network/stream", other));
  EXPECT_NE(past.readUntil("\r\n\r\n").find("HTTP/1.1 503"), std::string::npos) << "six streams in all";
  RawClient ping(server_->port(), "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(ping.readUntil("pong").find("pong"), std::string::npos);
  // A stream that ends gives both places back.
  held.front()->close();
  ASSERT_TRUE(eventually([&] { return server_->streamCount() == 5; }));
  // Needs both places back: the first login is down to three streams and the total to five.
  RawClient again(server_->port(), get("/api/admin/logs/stream"));
  EXPECT_NE(again.readUntil("\r\n\r\n").find("HTTP/1.1 200 OK"), std::string::npos);
}

// A stream ends when its session no longer holds (the user's stamp changed, the user disabled or
// deleted), and after its lifetime in any case; its subscriber goes with it.
TEST_F(Streams, AStreamEndsWhenItsSessionNoLongerChecksOrItsLifetimeIsOver) {
  HttpServerOptions options;
  // Short enough that the 100 ms pause below spans several session checks.
  options.streamCheckInterval = 20ms;
  start(options);
  struct Case {
    const char* name;
    std::function<void(std::int64_t id)> revoke;
  };
  // Each case changes the Users table directly, so the stream can learn of it only by checking
  // again.
  const std::vector<Case> cases{
      {"stamp changed", [&](std::int64_t id) { sql("UPDATE Users SET SecurityStamp = 'other' WHERE Id = " + std::to_string(id)); }},
      {"disabled", [&](std::int64_t id) { sql("UPDATE Users SET IsActive = 0 WHERE Id = " + std::to_string(id)); }},
      {"deleted", [&](std::int64_t id) { sql("DELETE FROM Users WHERE Id = " + std::to_string(id)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user for each case, as the revocation leaves the previous one unusable.
    const auto user = addUser(Core::Guid::newGuid().toString(), true);
    RawClient client(server_->port(), getWith("/api/admin/logs/stream", signIn(user)));
    ASSERT_NE(client.readUntil("\r\n\r\n").find("HTTP/1.1 200 OK"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return logBuffer_->SubscriberCount() == 1; }, 10s));
    // Still valid: the checks let it run.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(logBuffer_->SubscriberCount(), 1u);
    c.revoke(user.Id);
    // The zero-length chunk ends a chunked body: the server finished the stream properly instead
    // of just dropping the connection.
    EXPECT_NE(client.readUntil("0\r\n\r\n", 30s).find("0\r\n\r\n"), std::string::npos);
    // Both counts must be back at zero before the next case, which waits for exactly one
    // subscriber.
    EXPECT_TRUE(eventually([&] { return logBuffer_->SubscriberCount() == 0 && server_->streamCount() == 0; }, 10s));
  }
}

TEST_F(Streams, AStreamEndsAfterItsLifetime) {
  HttpServerOptions options;
  // The session stays valid throughout, so the lifetime alone can end this stream.
  options.streamLifetime = 300ms;
  start(options);
  RawClient client(server_->port(), get("/api/admin/metrics/network/stream"));
  ASSERT_NE(client.readUntil("retry: 2000").find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(client.readUntil("0\r\n\r\n", 30s).find("0\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return metrics_->SubscriberCount() == 0 && server_->streamCount() == 0; }, 10s));
  // Reaching the lifetime is an ordinary end and must not be logged as a failed write.
  EXPECT_FALSE(logged(Core::LogLevel::Warning, "Metrics stream {SubscriberId} failed while writing"));
}
