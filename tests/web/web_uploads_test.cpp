// Request bodies through the HTTP server: routes that stream their body get it spooled to a nameless
// file, the others in memory; a streamed body is read only once the handler admitted its headers;
// the body limit holds while reading, for declared and chunked lengths,
// and the client hears of it; a body cut off or malformed never reaches a handler.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "server/core/guid.hpp"
#include "server/web/http_server.hpp"
#include "tests/web/http_client.hpp"

namespace fs = std::filesystem;
using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Testing;
using namespace std::chrono_literals;

namespace {

// "/spool" streams its body, any other path holds it; every call is recorded.
class RecordingHandler final : public IHttpHandler {
 public:
  bool streamsBody(const HttpRequest& request) const override { return request.path == "/spool"; }
  // Paths with a limit of their own; the others take what the server takes.
  std::uint64_t bodyLimit(const HttpRequest& request) const override {
    const auto found = limits.find(request.path);
    return found == limits.end() ? UINT64_MAX : found->second;
  }
  // A request carrying "X-Refuse" is refused on its headers.
  bool admitsBody(HttpRequest& request, HttpResponse& response) override {
    ++gateCalls;
    if (!request.headers.contains("X-Refuse")) return true;
    response.setText(403, "refused", "text/plain");
    return false;
  }
  void handle(HttpRequest& request, HttpResponse& response) override {
    std::lock_guard lock(mutex);
    Call call{request.bodyFile != nullptr, request.body.size(),
              request.bodyFile ? request.bodyFile->ReadAll() : request.body};
    response.setText(200, std::to_string(call.bytes.size()), "text/plain");
    calls.push_back(std::move(call));
  }

  struct Call {
    bool spooled;
    std::size_t held;
    std::string bytes;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  std::atomic<int> gateCalls{0};
  std::map<std::string, std::uint64_t> limits;
};

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 % 251);
  return out;
}

std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    spool_ = fs::temp_directory_path() / ("hly-uploads-" + Core::Guid::newGuid().toString());
    fs::create_directories(spool_);
  }
  void TearDown() override {
    if (server_) server_->stop();
    std::error_code ec;
    fs::remove_all(spool_, ec);
  }
  void start(std::uint64_t bodyLimit) {
    HttpServerOptions options;
    options.listenAddress = "127.0.0.1";
    options.bodyLimit = bodyLimit;
    options.spoolDirectory = spool_.string();
    server_ = std::make_unique<HttpServer>(options, handler_, Core::Logger());
    server_->start();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  std::size_t calls() {
    std::lock_guard lock(handler_->mutex);
    return handler_->calls.size();
  }

  fs::path spool_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::unique_ptr<HttpServer> server_;
};

}  // namespace

TEST_F(Uploads, StreamedRoutesGetASpoolFileAndOthersTheBodyInMemory) {
  start(30'000'000);
  const auto large = pattern(3'000'000);
  auto answer = httpRequest("PUT", url("/spool"), {}, &large);
  ASSERT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body, "3000000");
  const std::string small = "held bytes";
  EXPECT_EQ(httpRequest("POST", url("/held"), {}, &small).status, 200);

  // Chunked, and a client that waits for "100 Continue" before it sends anything of the body.
  RawConnection raw(server_->port());
  ASSERT_TRUE(raw.connected());
  const auto medium = pattern(100'000);
  ASSERT_TRUE(raw.send("PUT /spool HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(medium, 4096)));
  EXPECT_NE(raw.readUntil("100000").find("HTTP/1.1 200"), std::string::npos);
  ASSERT_TRUE(raw.send("PUT /spool HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(raw.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(raw.send("fives"));
  EXPECT_NE(raw.readUntil("\r\n\r\n5").find("HTTP/1.1 200"), std::string::npos);

  std::lock_guard lock(handler_->mutex);
  ASSERT_EQ(handler_->calls.size(), 4u);
  const auto& calls = handler_->calls;
  EXPECT_TRUE(calls[0].spooled);
  EXPECT_EQ(calls[0].held, 0u);
  EXPECT_TRUE(calls[0].bytes == large);
  EXPECT_FALSE(calls[1].spooled);
  EXPECT_EQ(calls[1].bytes, small);
  EXPECT_TRUE(calls[2].spooled);
  EXPECT_TRUE(calls[2].bytes == medium);
  EXPECT_EQ(calls[3].bytes, "fives");
  // The spool files never had a name there.
  EXPECT_TRUE(fs::is_empty(spool_));
}

TEST_F(Uploads, TheLimitHoldsWhileReadingAndTheClientGets413) {
  constexpr std::size_t kLimit = 64 * 1024;
  start(kLimit);
  const auto atLimit = pattern(kLimit);
  const auto over = pattern(kLimit + 1);
  const auto far = pattern(4 * kLimit);
  struct Case {
    const char* name;
    std::string head;     // after the request line
    std::string body;     // sent before the answer is read (as far as the server takes it)
    std::string_view status;
  };
  const std::string length = "Content-Length: " + std::to_string(kLimit + 1) + "\r\n";
  const std::vector<Case> cases = {
      {"declared length at the limit", "Content-Length: " + std::to_string(kLimit) + "\r\n", atLimit, "200"},
      {"declared length over the limit", length, over, "413"},
      {"over the limit, waiting to send", length + "Expect: 100-continue\r\n", "", "413"},
      {"chunked past the limit", "Transfer-Encoding: chunked\r\n", chunked(far, 4096), "413"},
      {"chunked to the limit", "Transfer-Encoding: chunked\r\n", chunked(atLimit, 1000), "200"},
  };
  std::size_t handled = 0;
  for (const char* path : {"/spool", "/held"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      RawConnection raw(server_->port());
      ASSERT_TRUE(raw.connected());
      ASSERT_TRUE(raw.send("PUT " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n"));
      (void)raw.send(c.body);
      const auto answer = raw.readUntil("\r\n\r\n");
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::string(c.status)) << answer;
      handled += c.status == "200";
    }
  }
  EXPECT_EQ(calls(), handled);
  // Through curl too: it must read the answer, not a reset connection.
  auto answer = httpRequest("PUT", url("/spool"), {}, &far);
  EXPECT_EQ(answer.status, 413) << answer.error;
  EXPECT_EQ(calls(), handled);
  EXPECT_TRUE(fs::is_empty(spool_));
}

TEST_F(Uploads, BodiesCutOffOrMalformedNeverReachAHandler) {
  start(1'000'000);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Content-Length: 100000\r\n", std::string(5000, 'n')},
      {"Transfer-Encoding: chunked\r\n", "1000\r\n" + std::string(4096, 'c') + "\r\n1000\r\nshort"},
  };
  for (const char* path : {"/spool", "/held"}) {
    for (const auto& [head, body] : cases) {
      RawConnection raw(server_->port());
      ASSERT_TRUE(raw.send("PUT " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + head + "\r\n" + body));
      std::this_thread::sleep_for(50ms);
    }
    RawConnection bad(server_->port());
    ASSERT_TRUE(bad.send("PUT " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    EXPECT_EQ(bad.readToEnd().substr(0, 12), "HTTP/1.1 400");
  }
  // The server still answers, and nothing of the broken requests was handled or left behind.
  const std::string whole = "whole";
  EXPECT_EQ(httpRequest("PUT", url("/spool"), {}, &whole).status, 200);
  server_->stop();
  ASSERT_EQ(calls(), 1u);
  EXPECT_EQ(handler_->calls[0].bytes, "whole");
  EXPECT_TRUE(fs::is_empty(spool_));
}

TEST_F(Uploads, AStreamedUploadRefusedOnItsHeadersIsAnsweredWithoutItsBodyBeingRead) {
  // No spool folder: a body the server began to spool would be answered 500.
  fs::remove(spool_);
  start(30'000'000);
  const std::string head = "PUT /spool HTTP/1.1\r\nHost: x\r\nContent-Length: 30000000\r\n";
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    RawConnection raw(server_->port());
    ASSERT_TRUE(raw.send(head + "X-Refuse: 1\r\n" + expect + "\r\n"));
    // The answer and the end of the connection come while the client has sent nothing of the body.
    const auto answer = raw.readToEnd();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403") << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nrefused")) << answer;
  }
  // An admitted one goes on to its body (which here cannot be spooled).
  RawConnection raw(server_->port());
  ASSERT_TRUE(raw.send("PUT /spool HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(raw.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(raw.send("fives"));
  EXPECT_EQ(raw.readToEnd().substr(0, 12), "HTTP/1.1 500");
  // A body that would be held in memory is asked about the same way, and never read when refused.
  RawConnection held(server_->port());
  ASSERT_TRUE(held.send("POST /held HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 30000000\r\n\r\n"));
  EXPECT_EQ(held.readToEnd().substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(handler_->gateCalls.load(), 4);
  EXPECT_EQ(calls(), 0u);
}

// A route's own body limit holds before anything is asked or read: none for a route that takes no
// body, a small one for JSON routes; the server's limit still caps a larger route limit.
TEST_F(Uploads, ARouteLimitRefusesALargerBodyOnItsHeaders) {
  start(1'000'000);
  handler_->limits = {{"/none", 0}, {"/json", 64 * 1024}, {"/spool", 50'000'000}};
  struct Case {
    const char* path;
    std::size_t size;
    bool chunked;
    int status;
  };
  const Case cases[] = {{"/none", 1, false, 413},       {"/none", 1, true, 413},      {"/json", 64 * 1024, false, 200},
                        {"/json", 64 * 1024 + 1, false, 413}, {"/json", 200'000, true, 413}, {"/spool", 1'000'001, false, 413},
                        {"/other", 500'000, false, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    const auto body = pattern(c.size);
    RawConnection raw(server_->port());
    const std::string head = std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    raw.send(c.chunked ? head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, 4096)
                       : head + "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body);
    EXPECT_EQ(raw.readToEnd().substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
  }
  // Declared lengths past a limit were refused before the gate was asked.
  EXPECT_EQ(handler_->gateCalls.load(), 4);
}
