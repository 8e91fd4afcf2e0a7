// The attachment point of the server's own RPC registrations: each registers its handlers with the
// relay server (codes 150 to 242) and decodes payloads with the relay serializer.
#pragma once

#include <memory>
#include <vector>

namespace Halyard::Relay {

class IRelayServer;
class RelaySerializer;
class RpcRelayServer;

class IServerRpcRegistration {
 public:
  virtual ~IServerRpcRegistration() = default;
  virtual void Register(RpcRelayServer& server) = 0;
  // Called by RpcRelayServer::Dispose; registrations with nothing to release keep the default.
  virtual void Dispose() {}
};

class RpcRelayServer {
 public:
  // Calls Register of each registration with this server, in list order.
  RpcRelayServer(IRelayServer& relayServer, std::shared_ptr<const RelaySerializer> serializer,
                 std::vector<std::shared_ptr<IServerRpcRegistration>> registrations);
  RpcRelayServer(const RpcRelayServer&) = delete;
  RpcRelayServer& operator=(const RpcRelayServer&) = delete;
  ~RpcRelayServer() { Dispose(); }

  IRelayServer& Relay() const noexcept { return *relay_; }
  const RelaySerializer& Serializer() const noexcept { return *serializer_; }
  // Disposes every registration in list order, once.
  void Dispose();

 private:
  IRelayServer* relay_;
  std::shared_ptr<const RelaySerializer> serializer_;
  std::vector<std::shared_ptr<IServerRpcRegistration>> registrations_;
  bool disposed_ = false;
};

}  // namespace Halyard::Relay
