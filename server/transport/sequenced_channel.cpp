/*
 * Numbers outgoing packets and passes on only those that arrive ahead of the newest one seen.
 * processPacket never answers directly: it sets a flag and asks the peer for a send turn, and
 * sendNextPackets writes the ack. In reliable mode lastPacket_ links the two directions, filled by
 * a send and emptied by the matching ack.
 */
#include "server/transport/sequenced_channel.hpp"

#include "server/transport/net_packet.hpp"
#include "server/transport/net_peer.hpp"

namespace Halyard::Relay::Transport {

SequencedChannel::SequencedChannel(NetPeer& peer, bool reliable, std::uint8_t id)
    : BaseChannel(peer), id_(id), reliable_(reliable) {
  Packet::setProperty(ack_.data(), PacketProperty::Ack);
  Packet::setChannelId(ack_.data(), id);
}

void SequencedChannel::addToQueue(PacketBuffer&& packet, std::uint16_t) {
  outgoing_.push_back(std::move(packet));
  peer_.addToChannelSendQueue(*this);
}

bool SequencedChannel::sendNextPackets(std::int64_t nowUs) {
  // The old packet is resent only when nothing newer is queued, since a newer one replaces it
  // anyway.
  if (reliable_ && outgoing_.empty()) {
    if (!lastPacket_.empty() && nowUs - lastPacketSentUs_ >= peer_.resendDelayUs()) {
      lastPacketSentUs_ = nowUs;
      peer_.sendUserData(lastPacket_);
    }
  } else {
    while (!outgoing_.empty()) {
      PacketBuffer packet = std::move(outgoing_.front());
      outgoing_.pop_front();
      // The step comes before use, so the first packet carries 1. The receiver starts at 0 and
      // accepts only what is ahead of that.
      localSequence_ = (localSequence_ + 1) % NetConstants::MaxSequence;
      Packet::setSequence(packet.data(), static_cast<std::uint16_t>(localSequence_));
      Packet::setChannelId(packet.data(), id_);
      peer_.sendUserData(packet);
      // Of three queued packets the first two are sent once and released; only the third is kept
      // for resending.
      if (reliable_ && outgoing_.empty()) {
        lastPacketSentUs_ = nowUs;
        if (!lastPacket_.empty()) peer_.releaseBuffer(std::move(lastPacket_));
        lastPacket_ = std::move(packet);
      } else {
        peer_.releaseBuffer(std::move(packet));
      }
    }
  }
  if (reliable_ && mustSendAck_) {
    mustSendAck_ = false;
    Packet::setSequence(ack_.data(), remoteSequence_);
    peer_.sendUserData(ack_);
  }
  // Without reliable_ nothing is ever stored in lastPacket_, so the result is then false.
  return !lastPacket_.empty();
}

void SequencedChannel::processPacket(std::span<const std::uint8_t> packet) {
  if (Packet::isFragmented(packet.data())) return;
  if (Packet::property(packet.data()) == PacketProperty::Ack) {
    // An ack for an earlier sequence leaves the current packet waiting.
    if (reliable_ && !lastPacket_.empty() && Packet::sequence(packet.data()) == Packet::sequence(lastPacket_.data())) {
      peer_.releaseBuffer(std::move(lastPacket_));
      lastPacket_ = PacketBuffer{};
    }
    return;
  }
  const std::uint16_t seq = Packet::sequence(packet.data());
  const int relative = relativeSequenceNumber(seq, remoteSequence_);
  if (seq < NetConstants::MaxSequence && relative > 0) {
    // Skipped sequences count as lost: after 7, the arrival of 10 adds 2, while 8 adds 0.
    peer_.addLoss(static_cast<std::uint64_t>(relative - 1));
    remoteSequence_ = seq;
    peer_.deliver(packet.subspan(NetConstants::ChanneledHeaderSize),
                  static_cast<std::uint8_t>(Packet::channelId(packet.data()) / NetConstants::ChannelTypeCount),
                  reliable_ ? DeliveryMethod::ReliableSequenced : DeliveryMethod::Sequenced);
  }
  // Late and repeated packets are acknowledged too, with the newest sequence accepted, in case the
  // previous ack was lost.
  if (reliable_) {
    mustSendAck_ = true;
    peer_.addToChannelSendQueue(*this);
  }
}

}  // namespace Halyard::Relay::Transport
