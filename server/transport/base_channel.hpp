// A delivery channel of one peer. Channels live on the network thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Halyard::Relay::Transport {

class NetPeer;
using PacketBuffer = std::vector<std::uint8_t>;

class BaseChannel {
 public:
  explicit BaseChannel(NetPeer& peer) : peer_(peer) {}
  virtual ~BaseChannel() = default;
  BaseChannel(const BaseChannel&) = delete;
  BaseChannel& operator=(const BaseChannel&) = delete;

  // Takes a complete packet (header room included) to send.
  // `origin`: whose relayed message the packet carries (0: the endpoint's own), for the peer's counts.
  virtual void addToQueue(PacketBuffer&& packet, std::uint16_t origin) = 0;
  // Sends what is due; returns true while the channel still has work (unacked, queued or acks).
  virtual bool sendNextPackets(std::int64_t nowUs) = 0;
  // Handles a verified Channeled or Ack packet addressed to this channel.
  virtual void processPacket(std::span<const std::uint8_t> packet) = 0;

  // Whether the channel sits in its peer's send list.
  bool queued = false;

 protected:
  NetPeer& peer_;
};

}  // namespace Halyard::Relay::Transport
