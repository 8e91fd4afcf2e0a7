// How the HTTP server frames a request (RFC 9112): a transfer coding whose last coding is not
// chunked, a length beside a coding, a folded header line or a missing or doubled Host is refused
// with the connection closed, so that no bytes of a body ever run as a request of their own; an
// absolute-form target is read as the path it names.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "server/web/http_server.hpp"
#include "tests/web/http_client.hpp"

using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Testing;

namespace {

// Answers each request with its method, path, Host and body size; every request is recorded.
class EchoHandler final : public IHttpHandler {
 public:
  std::uint64_t bodyLimit(const HttpRequest&) const override { return 1 << 20; }
  void handle(HttpRequest& request, HttpResponse& response) override {
    std::lock_guard lock(mutex);
    paths.push_back(request.path);
    response.setText(200,
                     request.method + " " + request.path + "?" + request.query + " host=" +
                         std::string(request.headers.get("Host").value_or("")) + " body=" + std::to_string(request.body.size()),
                     "text/plain");
  }
  std::mutex mutex;
  std::vector<std::string> paths;
};

class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerOptions options;
    options.listenAddress = "127.0.0.1";
    server_ = std::make_unique<HttpServer>(options, handler_, Core::Logger());
    server_->start();
  }
  void TearDown() override { server_->stop(); }

  std::shared_ptr<EchoHandler> handler_ = std::make_shared<EchoHandler>();
  std::unique_ptr<HttpServer> server_;
};

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(Framing, AmbiguousFramingIsRefusedAndTheConnectionCloses) {
  // Each request carries bytes that would read as a second request if its body were framed as none.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunk = "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // the header fields after the request line
    std::string status;
  };
  const std::vector<Case> cases = {
      {"identity", "Host: x\r\nTransfer-Encoding: identity\r\n", "400"},
      {"xchunked", "Host: x\r\nTransfer-Encoding: xchunked\r\n", "400"},
      {"gzip alone", "Host: x\r\nTransfer-Encoding: gzip\r\n", "400"},
      {"chunked, identity", "Host: x\r\nTransfer-Encoding: chunked, identity\r\n", "400"},
      {"chunked then identity in two fields", "Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "400"},
      {"chunked twice", "Host: x\r\nTransfer-Encoding: chunked, chunked\r\n", "400"},
      {"a coding under the chunks", "Host: x\r\nTransfer-Encoding: gzip, chunked\r\n", "501"},
      {"xchunked with a length", "Host: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: " +
                                     std::to_string(smuggled.size()) + "\r\n", "400"},
      {"chunked with a length", "Host: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"folded length", "Host: x\r\nContent-Length:\r\n " + std::to_string(chunk.size()) + "\r\n", "400"},
      {"fold before the coding", "Host: x\r\nX-Note: a\r\n b\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"fold of the first field", " Transfer-Encoding: chunked\r\nHost: x\r\n", "400"},
      {"no Host", "Content-Length: " + std::to_string(smuggled.size()) + "\r\n", "400"},
      {"two Hosts", "Host: x\r\nHost: y\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n", "400"},
      {"empty Host", "Host: \r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(handler_->mutex);
      handler_->paths.clear();
    }
    RawConnection raw(server_->port());
    ASSERT_TRUE(raw.send("POST /upload HTTP/1.1\r\n" + c.head + "\r\n" + chunk + smuggled));
    const auto answer = raw.readToEnd();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
    EXPECT_EQ(count(answer, "HTTP/1.1 "), 1u) << answer;  // one answer, and the connection ends
    std::lock_guard lock(handler_->mutex);
    EXPECT_TRUE(handler_->paths.empty());
  }
  // HTTP/1.0 has no transfer codings: one there is faulty framing too; without Host it is fine.
  RawConnection old(server_->port());
  ASSERT_TRUE(old.send("POST /upload HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk));
  EXPECT_TRUE(old.readToEnd().starts_with("HTTP/1.0 400"));
  // The header limit holds for the header as a whole, however many reads it arrives in.
  for (const auto& [fields, status] : std::vector<std::pair<int, std::string>>{{5000, "431"}, {2500, "200"}}) {
    SCOPED_TRACE(fields);
    std::string head = "GET /many HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < fields; ++i) head += "a: b\r\n";  // 6 bytes a field: 30,000 and 15,000 in all
    RawConnection many(server_->port());
    ASSERT_TRUE(many.send(head + "Connection: close\r\n\r\n"));
    EXPECT_TRUE(many.readToEnd().starts_with("HTTP/1.1 " + status));
  }
  // An absolute-form target without a host names no host either.
  for (const std::string target : {"http:///ping", "http://:7777/ping", "https://?x"}) {
    SCOPED_TRACE(target);
    RawConnection empty(server_->port());
    ASSERT_TRUE(empty.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(empty.readToEnd().starts_with("HTTP/1.1 400"));
  }
  RawConnection plain(server_->port());
  ASSERT_TRUE(plain.send("GET /old HTTP/1.0\r\n\r\n"));
  EXPECT_NE(plain.readToEnd().find("GET /old? host= body=0"), std::string::npos);
}

TEST_F(Framing, SoundFramingAndAbsoluteFormTargetsAreServed) {
  RawConnection raw(server_->port());
  // A chunked body (its coding named in any case), a length, and an absolute-form target whose
  // authority stands for Host, one after another on one connection.
  ASSERT_TRUE(raw.send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
                       "GET http://Example.test:7777/c/d?e=f HTTP/1.1\r\nHost: other\r\n\r\n"
                       "GET https://example.test HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n"));
  const auto answers = raw.readToEnd();
  EXPECT_NE(answers.find("POST /a? host=x body=3"), std::string::npos) << answers;
  EXPECT_NE(answers.find("POST /b? host=x body=2"), std::string::npos) << answers;
  EXPECT_NE(answers.find("GET /c/d?e=f host=Example.test:7777 body=0"), std::string::npos) << answers;
  EXPECT_NE(answers.find("GET /? host=example.test body=0"), std::string::npos) << answers;
  EXPECT_EQ(count(answers, "HTTP/1.1 200"), 4u) << answers;
}
