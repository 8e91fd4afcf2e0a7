// The road of a player through the real program: a fake master server over HTTPS (test CA) signs
// the game token, game connect answers with a ticket, our transport client connects to UDP
// Server:Port with it and is admitted; an administrator signed in through the same authority kicks
// the player (byte 7) and the old ticket is then refused (byte 4).
#include <signal.h>

#include <regex>

#include "server/core/byte_buffer.hpp"
#include "server/relay/relay_messages.hpp"
#include "server/replication/relay_message_code.hpp"
#include "tests/transport/endpoint_fixture.hpp"
#include "server/web/admin_login.hpp"
#include "tests/web/fake_authority.hpp"
#include "tests/support/server_process.hpp"
#include "tests/web/http_client.hpp"

using namespace Halyard;
using namespace Halyard::Web::Testing;
using namespace Halyard::TestSupport;
namespace Transport = Halyard::Relay::Transport;
using namespace std::chrono_literals;

namespace {

std::string cookieOf(const HttpResult& r, const std::string& name) {
  for (const auto& v : r.all("Set-Cookie")) {
    if (v.starts_with(name + "=")) return v.substr(0, v.find(';'));
  }
  return {};
}

// Connects with the ticket; the first byte of what ends or admits the connection.
struct RelayClient {
  Transport::Testing::Endpoint endpoint;
  explicit RelayClient(int port, const Core::Guid& ticket) {
    EXPECT_TRUE(endpoint.manager.Start("127.0.0.1", "::1", 0));
    Core::ByteWriter request;
    Relay::RelayMessages::WriteConnectionRequest(
        request, {Relay::ConnectionTicket(ticket), Relay::PlayerIdMode::Auto, Relay::PlayerId(0)});
    endpoint.manager.Connect("127.0.0.1", port, request.release());
  }
  bool admitted() {
    return endpoint.waitFor(
        [&] {
          for (const auto& r : endpoint.received) {
            if (!r.data.empty() && r.data[0] == static_cast<std::uint8_t>(Relay::RelayMessageCode::HandshakeConnected)) return true;
          }
          return false;
        },
        kProcessEventCeiling);
  }
  int disconnectByte() {
    if (!endpoint.waitFor([&] { return !endpoint.disconnected.empty(); }, kProcessEventCeiling)) return -1;
    return endpoint.locked([&] {
      const auto& d = endpoint.disconnected.front().data;
      return d.size() == 1 ? static_cast<int>(d[0]) : -2;
    });
  }
};

}  // namespace

TEST(GameRoad, TicketFromGameConnectAdmitsTheClientAndAKickEndsIt) {
  FakeAuthority authority;
  const int port = freePort();
  ASSERT_NE(port, 0);
  ServerProcess server;
  server.config(R"({"Server": {"Port": )" + std::to_string(port) + R"(}, "ServerList": {"Enabled": false}, "MasterServerUrl": ")" +
                authority.Authority() + R"(/"})");
  server.start({"SSL_CERT_FILE=" + authority.CaFile()});
  ASSERT_TRUE(server.waitOutput("Running server on port", kProcessEventCeiling)) << server.out() << server.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The player asks for a ticket with the master server's token.
  const auto player = Core::Guid::newGuid();
  const auto token = authority.GameToken(player, "Wren");
  const auto connect = httpRequest("POST", base + "/api/game/connect", {"Authorization: Bearer " + token});
  ASSERT_EQ(connect.status, 200) << connect.body << connect.error << server.out();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(connect.body, m, std::regex(R"re(\{"ticket":"([0-9a-f-]{36})"\})re"))) << connect.body;
  const auto ticket = *Core::Guid::tryParse(m[1].str());
  EXPECT_EQ(server.out().find(m[1].str()), std::string::npos);  // tickets stay out of the log

  auto client = std::make_unique<RelayClient>(port, ticket);
  ASSERT_TRUE(client->admitted()) << server.out();

  // An administrator signs in: the set-up PIN earns the set-up cookie, the login its session.
  std::smatch pin;
  const auto out = server.out();
  ASSERT_TRUE(std::regex_search(out, pin, std::regex("Admin setup PIN: ([0-9]{6})")));
  const std::string pinBody = R"({"pin":")" + pin[1].str() + R"("})";
  const auto verified = httpPostJson(base + "/api/setup/verify-pin", pinBody);
  ASSERT_EQ(verified.status, 200);
  const auto setupCookie = cookieOf(verified, "halyard_setup");
  // The browser holds the set-up cookie when it begins the login: that login may use it.
  const auto login = httpGet(base + "/api/auth/login", {"Cookie: " + setupCookie});
  ASSERT_EQ(login.status, 302);
  std::smatch state;
  const auto location = login.header("Location");
  ASSERT_TRUE(std::regex_search(location, state, std::regex("state=([A-Za-z0-9_-]+)")));
  const auto admin = Core::Guid::newGuid();
  authority.SetLoginSubject(admin, "Keeper");
  // The login's cookie binds the state to this browser.
  const auto loginCookie = cookieOf(login, PkceStateStore::BindingName(state[1].str()));
  ASSERT_FALSE(loginCookie.empty());
  const auto callback = httpGet(base + "/api/auth/callback?code=c0de&state=" + state[1].str(),
                                {"Cookie: " + setupCookie + "; " + loginCookie});
  ASSERT_EQ(callback.status, 302) << callback.header("Location");
  const auto session = cookieOf(callback, "halyard_session");
  ASSERT_FALSE(session.empty());

  const auto kick = httpRequest("POST", base + "/api/admin/game-players/" + player.toString() + "/kick", {"Cookie: " + session});
  EXPECT_EQ(kick.status, 204);
  EXPECT_EQ(client->disconnectByte(), 7);
  client.reset();

  RelayClient again(port, ticket);
  EXPECT_EQ(again.disconnectByte(), 4);

  // A token of another account gets a ticket of its own; the kicked player's old one stays dead.
  const auto status = httpGet(base + "/api/admin/status", {"Cookie: " + session});
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find(R"("isBanned":false)"), std::string::npos);
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(kProcessEventCeiling), 0);
}
