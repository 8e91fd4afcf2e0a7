/*
 * Runs the server's RPC registrations against one relay server at construction and disposes them
 * once, in list order.
 */
#include "server/relay/rpc_relay_server.hpp"

#include "native/errors.hpp"

namespace Halyard::Relay {

RpcRelayServer::RpcRelayServer(IRelayServer& relayServer, std::shared_ptr<const RelaySerializer> serializer,
                               std::vector<std::shared_ptr<IServerRpcRegistration>> registrations)
    : relay_(&relayServer), serializer_(std::move(serializer)), registrations_(std::move(registrations)) {
  if (!serializer_) throw ArgumentNullException("serializer");
  for (const auto& registration : registrations_) {
    if (!registration) throw ArgumentNullException("registrations");
  }
  // A separate pass after the null checks, so a null entry throws before the first registration
  // runs.
  for (const auto& registration : registrations_) registration->Register(*this);
}

void RpcRelayServer::Dispose() {
  if (disposed_) return;
  // Set before the loop, so a nested call returns at once.
  disposed_ = true;
  for (const auto& registration : registrations_) registration->Dispose();
}

}  // namespace Halyard::Relay
