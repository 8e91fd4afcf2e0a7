// One pending connection request, handed to the listener. Answer it once, during the callback.
#pragma once

#include <cstdint>
#include <span>

#include "server/transport/net_address.hpp"
#include "server/transport/net_event_listener.hpp"
#include "server/transport/net_packet.hpp"

namespace Halyard::Relay::Transport {

class NetManager;

class ConnectionRequest {
 public:
  enum class Result { None, Accept, Reject, RejectForce };

  ConnectionRequest(NetManager& manager, const NetAddress& remote, const ConnectRequestPacket& packet)
      : manager_(manager), remote_(remote), packet_(packet) {}

  // The data the client attached to its request.
  std::span<const std::uint8_t> Data() const noexcept { return packet_.data; }
  const NetAddress& RemoteEndPoint() const noexcept { return remote_; }
  Result result() const noexcept { return result_; }

  // Registers the peer, answers with ConnectAccept and raises OnPeerConnected before returning.
  // Returns null when the request was already answered.
  NetPeerPtr Accept();
  // Refuses with `data`, which reaches the client's disconnect event; the refusal is repeated
  // until the client acknowledges it.
  void Reject(std::span<const std::uint8_t> data = {});
  // Refuses with one datagram and keeps no state.
  void RejectForce(std::span<const std::uint8_t> data = {});

  const ConnectRequestPacket& packet() const noexcept { return packet_; }

 private:
  NetManager& manager_;
  NetAddress remote_;
  ConnectRequestPacket packet_;
  Result result_ = Result::None;
};

}  // namespace Halyard::Relay::Transport
