/*
 * Runs a small HTTPS server on a loopback port, with a throwaway certificate chain and one signing
 * key. The constructor makes the certificates, binds the port and starts a thread that handles one
 * connection at a time in serve(), where answer() picks the reply by path. Tokens are signed
 * either directly in GameToken() or in reply to a token request, and both verify against the key
 * set served at /jwks. The login identity is the state that the test and the server thread share
 * under the mutex.
 */
#include "tests/web/fake_authority.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
// Asio is compiled separately (hly_asio); its TLS part only this test program needs, so it is here.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/signing_key.hpp"

namespace Halyard::Web::Testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// Whole seconds since 1970, the unit a JWT "exp" claim uses.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void run(const std::string& command) {
  // The tool's output is discarded, so the exception names the command as the only clue to what
  // failed.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

struct FakeAuthority::Impl {
  fs::path dir;
  std::string authority;
  TestSupport::SigningKey key{"fake-1"};
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  // Set by the destructor and read by the server thread, hence atomic.
  std::atomic<bool> stopping{false};
  // Guards loginSubject and loginName. The authority string needs no lock because it is set before
  // the thread starts and not changed afterwards.
  std::mutex mutex;
  std::string loginSubject;
  std::string loginName;

  http::response<http::string_body> answer(const http::request<http::string_body>& request) {
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    const std::string target(request.target());
    if (target == "/.well-known/openid-configuration") {
      response.body() = R"({"issuer":")" + authority + R"(","jwks_uri":")" + authority +
                        R"(/jwks","authorization_endpoint":")" + authority + R"(/connect/authorize","token_endpoint":")" +
                        authority + R"(/connect/token"})";
    } else if (target == "/jwks") {
      response.body() = key.Jwks();
    } else if (target == "/connect/token") {
      // SetLoginSubject() may run on the test's thread meanwhile; the lock keeps subject and name
      // from the same login together.
      std::lock_guard lock(mutex);
      const auto idToken = key.Sign(R"({"iss":")" + authority + R"(","aud":"admin-panel","exp":)" + std::to_string(unixNow() + 300) +
                                R"(,"sub":")" + loginSubject + R"(","name":")" + loginName + R"("})");
      response.body() = R"({"id_token":")" + idToken + R"(","token_type":"Bearer"})";
    } else {
      response.body() = "{}";
    }
    // Sets Content-Length from the body, so it must come after the body is filled in.
    response.prepare_payload();
    // serve() reads one request per connection, so the client must be told not to reuse it.
    response.keep_alive(false);
    return response;
  }

  void serve() {
    while (!stopping) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      if (ec || stopping) break;
      try {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
        stream.handshake(asio::ssl::stream_base::server);
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream, buffer, request);
        auto response = answer(request);
        http::write(stream, response);
        // Passing ec keeps a client that closes without a TLS goodbye from raising an exception
        // after its answer was sent.
        stream.shutdown(ec);
      } catch (const std::exception&) {
        // A client that went away: next connection.
      }
    }
  }
};

FakeAuthority::FakeAuthority() : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  i.dir = fs::temp_directory_path() / ("hly-authority-" + Core::Guid::newGuid().toString());
  fs::create_directories(i.dir);
  const auto d = i.dir.string();
  run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 1 -subj /CN=HalyardTestCA");
  run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1");
  std::ofstream(i.dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " + d +
      "/server.pem -days 1 -extfile " + d + "/ext.cnf");
  i.tls.use_certificate_chain_file(d + "/server.pem");
  i.tls.use_private_key_file(d + "/server.key", asio::ssl::context::pem);
  // Port 0 lets the system pick a free port; the real one can be read only after bind.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  i.acceptor.open(endpoint.protocol());
  i.acceptor.set_option(asio::socket_base::reuse_address(true));
  i.acceptor.bind(endpoint);
  i.acceptor.listen();
  i.authority = "https://127.0.0.1:" + std::to_string(i.acceptor.local_endpoint().port());
  // Started last, because the thread uses the certificate, acceptor and authority string. The port
  // is already listening, so a client may connect as soon as the constructor returns.
  i.thread = std::thread([this] { impl_->serve(); });
}

FakeAuthority::~FakeAuthority() {
  auto& i = *impl_;
  // Must be set before the wake-up connection, or serve() could take that connection for a client
  // and go back to waiting.
  i.stopping = true;
  beast::error_code ec;
  // Wake the blocking accept with one connection of our own.
  tcp::socket poke(i.ioc);
  poke.connect(i.acceptor.local_endpoint(), ec);
  // The thread uses the acceptor and the rest of Impl, so it must end before any of it is closed
  // or destroyed.
  i.thread.join();
  i.acceptor.close(ec);
  fs::remove_all(i.dir, ec);
}

const std::string& FakeAuthority::Authority() const { return impl_->authority; }
std::string FakeAuthority::CaFile() const { return (impl_->dir / "ca.pem").string(); }

std::string FakeAuthority::GameToken(const Core::Guid& subject, const std::string& name, std::chrono::seconds lifetime) const {
  return impl_->key.Sign(R"({"iss":")" + impl_->authority + R"(","aud":"gameserver-api","scope":"gameserver:connect","exp":)" +
                     std::to_string(unixNow() + lifetime.count()) + R"(,"sub":")" + subject.toString() + R"(","name":")" +
                     name + R"("})");
}

// Stays in force for every later token request until it is called again.
void FakeAuthority::SetLoginSubject(const Core::Guid& subject, const std::string& name) {
  std::lock_guard lock(impl_->mutex);
  impl_->loginSubject = subject.toString();
  impl_->loginName = name;
}

}  // namespace Halyard::Web::Testing
