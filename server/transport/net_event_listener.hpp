// What the transport tells its owner. Every call happens synchronously on the endpoint's network
// thread at the moment the event happens; the transport keeps no event queue. Byte spans are valid
// only during the call: handlers copy what they keep.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "server/transport/net_address.hpp"
#include "server/transport/net_constants.hpp"

namespace Halyard::Relay::Transport {

class NetPeer;
class ConnectionRequest;
using NetPeerPtr = std::shared_ptr<NetPeer>;

struct DisconnectInfo {
  DisconnectReason Reason = DisconnectReason::ConnectionFailed;
  int SocketErrorCode = 0;
  std::span<const std::uint8_t> AdditionalData;  // the remote's disconnect or refusal data
};

class INetEventListener {
 public:
  virtual ~INetEventListener() = default;
  virtual void OnPeerConnected(const NetPeerPtr& peer) = 0;
  virtual void OnPeerDisconnected(const NetPeerPtr& peer, const DisconnectInfo& info) = 0;
  virtual void OnNetworkError(const NetAddress& /*endPoint*/, int /*socketError*/) {}
  virtual void OnNetworkReceive(const NetPeerPtr& peer, std::span<const std::uint8_t> data,
                                std::uint8_t channelNumber, DeliveryMethod deliveryMethod) = 0;
  virtual void OnNetworkLatencyUpdate(const NetPeerPtr& /*peer*/, int /*latency*/) {}
  // The first part of a fragmented message, before any of it is held for reassembly; false drops
  // the whole message (its parts are still acknowledged). `totalParts` is what the sender declared.
  virtual bool OnFragmentedMessageStart(const NetPeerPtr& /*peer*/, std::span<const std::uint8_t> /*firstPart*/,
                                        std::uint16_t /*totalParts*/) {
    return true;
  }
  // A peer sent more packets than NetManager::MaxPacketsPerPeerPerSecond: `dropped` of them were
  // dropped unread since the last call (at most one call a second per peer while it lasts).
  // `persistent` is set once, when the peer kept sending far past the budget (ten seconds' worth
  // dropped beyond what time has drained); the default logs a warning and then disconnects it.
  virtual void OnReceiveBudgetExceeded(const NetPeerPtr& peer, std::uint64_t dropped, bool persistent);
  // Answer with request.Accept(), Reject(data) or RejectForce(data) before returning; an
  // unanswered request is forgotten and raised again when the client repeats it.
  virtual void OnConnectionRequest(ConnectionRequest& request) = 0;
};

// A listener made of callbacks, for tests, tools and small owners.
class EventBasedNetListener final : public INetEventListener {
 public:
  std::function<void(const NetPeerPtr&)> PeerConnected;
  std::function<void(const NetPeerPtr&, const DisconnectInfo&)> PeerDisconnected;
  std::function<void(const NetAddress&, int)> NetworkError;
  std::function<void(const NetPeerPtr&, std::span<const std::uint8_t>, std::uint8_t, DeliveryMethod)> NetworkReceive;
  std::function<void(const NetPeerPtr&, int)> NetworkLatencyUpdate;
  std::function<bool(const NetPeerPtr&, std::span<const std::uint8_t>, std::uint16_t)> FragmentedMessageStart;
  std::function<void(ConnectionRequest&)> ConnectionRequestEvent;
  // Unset: the listener's default.
  std::function<void(const NetPeerPtr&, std::uint64_t, bool)> ReceiveBudgetExceeded;

  void OnPeerConnected(const NetPeerPtr& peer) override {
    if (PeerConnected) PeerConnected(peer);
  }
  void OnPeerDisconnected(const NetPeerPtr& peer, const DisconnectInfo& info) override {
    if (PeerDisconnected) PeerDisconnected(peer, info);
  }
  void OnNetworkError(const NetAddress& endPoint, int socketError) override {
    if (NetworkError) NetworkError(endPoint, socketError);
  }
  void OnNetworkReceive(const NetPeerPtr& peer, std::span<const std::uint8_t> data, std::uint8_t channel,
                        DeliveryMethod method) override {
    if (NetworkReceive) NetworkReceive(peer, data, channel, method);
  }
  void OnNetworkLatencyUpdate(const NetPeerPtr& peer, int latency) override {
    if (NetworkLatencyUpdate) NetworkLatencyUpdate(peer, latency);
  }
  bool OnFragmentedMessageStart(const NetPeerPtr& peer, std::span<const std::uint8_t> firstPart,
                                std::uint16_t totalParts) override {
    return !FragmentedMessageStart || FragmentedMessageStart(peer, firstPart, totalParts);
  }
  void OnConnectionRequest(ConnectionRequest& request) override;
  void OnReceiveBudgetExceeded(const NetPeerPtr& peer, std::uint64_t dropped, bool persistent) override {
    if (ReceiveBudgetExceeded) ReceiveBudgetExceeded(peer, dropped, persistent);
    else INetEventListener::OnReceiveBudgetExceeded(peer, dropped, persistent);
  }
};

}  // namespace Halyard::Relay::Transport
