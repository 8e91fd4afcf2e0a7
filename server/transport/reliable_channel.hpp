// Reliable delivery, ordered or unordered, with the protocol's window of 64 sequences. The receiver
// acknowledges with a fixed-size bitfield indexed by sequence modulo the window; the sender resends
// an unacknowledged packet after the peer's resend delay.
#pragma once

#include <array>
#include <deque>

#include "server/transport/base_channel.hpp"
#include "server/transport/net_constants.hpp"

namespace Halyard::Relay::Transport {

class ReliableChannel final : public BaseChannel {
 public:
  ReliableChannel(NetPeer& peer, bool ordered, std::uint8_t id);

  void addToQueue(PacketBuffer&& packet, std::uint16_t origin) override;
  bool sendNextPackets(std::int64_t nowUs) override;
  void processPacket(std::span<const std::uint8_t> packet) override;

  std::size_t packetsInQueue() const noexcept { return outgoing_.size(); }

 private:
  static constexpr int Window = NetConstants::DefaultWindowSize;
  struct Pending {
    PacketBuffer packet;
    std::int64_t sentAtUs = 0;
    bool used = false;
    bool sent = false;
  };
  void processAck(std::span<const std::uint8_t> packet);

  std::uint8_t id_;
  bool ordered_;
  DeliveryMethod method_;
  std::deque<PacketBuffer> outgoing_;
  std::deque<std::uint16_t> origins_;  // of outgoing_, one each
  std::array<Pending, Window> pending_{};
  std::array<PacketBuffer, Window> received_{};  // ordered: held until the gap fills
  std::array<bool, Window> earlyReceived_{};     // unordered: delivered ahead of the sequence
  std::array<std::uint8_t, NetConstants::AckPacketSize> acks_{};
  int localSequence_ = 0;
  int localWindowStart_ = 0;
  int remoteSequence_ = 0;
  int remoteWindowStart_ = 0;
  bool mustSendAcks_ = false;
};

}  // namespace Halyard::Relay::Transport
