// Our UDP clients against the composed server: connect with a ticket the server issued and learn
// the player id from the handshake.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/relay_messages.hpp"
#include "server/replication/relay_message_code.hpp"
#include "tests/mods/mod_server_fixture.hpp"
#include "tests/relay/relay_server_fixture.hpp"

namespace Halyard::Relay::Server::Mods::Testing {

// Logs one test user in to the server over loopback. A ticket issued for the user goes out in the
// connection request, and the player id is read from the handshake that comes back. The caller's
// vector owns the client, and the returned reference survives the vector's growth because its
// elements are pointers.
inline Relay::Testing::Client& ConnectClient(ModServer& server,
                                             std::vector<std::unique_ptr<Relay::Testing::Client>>& clients,
                                             std::uint8_t user) {
  using namespace std::chrono_literals;
  const auto ticket = server.provider->getRequired<ConnectionTicketStore>()->Issue(Relay::Testing::userGuid(user));
  Core::ByteWriter request;
  RelayMessages::WriteConnectionRequest(request, {ticket, PlayerIdMode::Auto, PlayerId(0)});
  auto& client = *clients.emplace_back(std::make_unique<Relay::Testing::Client>());
  EXPECT_TRUE(client.endpoint->manager.Start("127.0.0.1", "::1", 0));
  client.peer = client.endpoint->manager.Connect("127.0.0.1", server.port, request.release());
  const auto connected = static_cast<std::uint8_t>(RelayMessageCode::HandshakeConnected);
  EXPECT_TRUE(client.waitForCount(connected, 1, 10s));
  const auto handshakes = client.withCode(connected);
  // The expectations above record a failure without leaving the function, so after a timeout the
  // list can be empty and the client's id is left as it was.
  if (!handshakes.empty()) {
    Core::ByteReader r(handshakes[0]);
    // Skips 1 + 2 + 16 = 19 bytes to reach the player id.
    r.getBytes(1 + 2 + 16);
    client.id = GetPlayerId(r);
  }
  return client;
}

}  // namespace Halyard::Relay::Server::Mods::Testing
