// Sequenced delivery: late packets are dropped. The reliable variant keeps resending the last packet
// until the remote acknowledges its sequence.
#pragma once

#include "server/transport/base_channel.hpp"

#include <array>
#include <deque>

namespace Halyard::Relay::Transport {

class SequencedChannel final : public BaseChannel {
 public:
  SequencedChannel(NetPeer& peer, bool reliable, std::uint8_t id);

  void addToQueue(PacketBuffer&& packet, std::uint16_t origin) override;
  bool sendNextPackets(std::int64_t nowUs) override;
  void processPacket(std::span<const std::uint8_t> packet) override;

 private:
  std::uint8_t id_;
  bool reliable_;
  std::deque<PacketBuffer> outgoing_;
  int localSequence_ = 0;
  std::uint16_t remoteSequence_ = 0;
  PacketBuffer lastPacket_;
  std::int64_t lastPacketSentUs_ = 0;
  std::array<std::uint8_t, 4> ack_{};
  bool mustSendAck_ = false;
};

}  // namespace Halyard::Relay::Transport
