/*
 * Carries packets in both directions of a reliable channel. On the way out, addToQueue stores a
 * packet and asks the peer for a send turn; sendNextPackets then numbers it, parks it in pending_
 * and transmits it until processAck clears its slot. On the way in, processPacket marks each
 * accepted sequence in acks_, hands the data to the peer and leaves the acknowledgement for the
 * next sendNextPackets. Both directions index their slots by sequence modulo Window, so the window
 * checks are what keep two live sequences out of one slot.
 */
#include "server/transport/reliable_channel.hpp"

#include <cstring>

#include "server/transport/net_packet.hpp"
#include "server/transport/net_peer.hpp"

namespace Halyard::Relay::Transport {

namespace {
// Sequences run from 0 to MaxSequence - 1 and then start again at 0, so they must be compared
// through relativeSequenceNumber, not with a plain less-than.
constexpr int seqNext(int s) { return (s + 1) % NetConstants::MaxSequence; }
}  // namespace

ReliableChannel::ReliableChannel(NetPeer& peer, bool ordered, std::uint8_t id)
    : BaseChannel(peer),
      id_(id),
      ordered_(ordered),
      method_(ordered ? DeliveryMethod::ReliableOrdered : DeliveryMethod::ReliableUnordered) {
  // acks_ is one packet kept ready for the channel's lifetime; afterwards only its sequence field
  // and its bits change.
  Packet::setProperty(acks_.data(), PacketProperty::Ack);
  Packet::setSequence(acks_.data(), 0);
  Packet::setChannelId(acks_.data(), id);
}

void ReliableChannel::addToQueue(PacketBuffer&& packet, std::uint16_t origin) {
  // The bytes are booked under their origin here and taken off again in sendNextPackets, so
  // outgoing_ and origins_ must be pushed and popped together.
  peer_.addQueuedBytes(static_cast<std::int64_t>(packet.size()), origin);
  outgoing_.push_back(std::move(packet));
  origins_.push_back(origin);
  peer_.addToChannelSendQueue(*this);
}

bool ReliableChannel::sendNextPackets(std::int64_t nowUs) {
  if (mustSendAcks_) {
    // However many packets arrived since the last turn, one bitfield answers them all.
    mustSendAcks_ = false;
    peer_.sendUserData(acks_);
  }
  // With the window start at 10, sequences 10 to 73 may be in flight; 74 would share slot 10 and
  // waits in outgoing_ until 10 is acknowledged.
  while (!outgoing_.empty() && relativeSequenceNumber(localSequence_, localWindowStart_) < Window) {
    PacketBuffer packet = std::move(outgoing_.front());
    outgoing_.pop_front();
    peer_.addQueuedBytes(-static_cast<std::int64_t>(packet.size()), origins_.front());
    origins_.pop_front();
    Packet::setSequence(packet.data(), static_cast<std::uint16_t>(localSequence_));
    Packet::setChannelId(packet.data(), id_);
    Pending& slot = pending_[localSequence_ % Window];
    slot.packet = std::move(packet);
    slot.used = true;
    // Marking the slot unsent lets the loop below transmit it in this same call, without waiting
    // for the resend delay.
    slot.sent = false;
    localSequence_ = seqNext(localSequence_);
  }
  bool hasPending = false;
  const std::int64_t delay = peer_.resendDelayUs();
  for (int seq = localWindowStart_; seq != localSequence_; seq = seqNext(seq)) {
    Pending& slot = pending_[seq % Window];
    // An unused slot inside the window belongs to a packet acknowledged ahead of an earlier one.
    if (!slot.used) continue;
    hasPending = true;
    if (slot.sent && nowUs - slot.sentAtUs < delay) continue;
    slot.sentAtUs = nowUs;
    slot.sent = true;
    peer_.sendUserData(slot.packet);
  }
  return hasPending || mustSendAcks_ || !outgoing_.empty();
}

void ReliableChannel::processAck(std::span<const std::uint8_t> packet) {
  // The exact size guarantees that every bit read below lies inside the packet.
  if (packet.size() != acks_.size()) return;
  const int ackWindowStart = Packet::sequence(packet.data());
  if (ackWindowStart >= NetConstants::MaxSequence) return;
  const int windowRel = relativeSequenceNumber(localWindowStart_, ackWindowStart);
  if (windowRel < 0 || windowRel >= Window) return;  // ahead of anything we sent, or stale

  for (int seq = localWindowStart_; seq != localSequence_; seq = seqNext(seq)) {
    // An ack starting at 5 speaks for 5 to 68. Bit 5 would also be read for 69, so the loop must
    // stop before it.
    if (relativeSequenceNumber(seq, ackWindowStart) >= Window) break;
    const int idx = seq % Window;
    const bool acked = (packet[NetConstants::ChanneledHeaderSize + idx / 8] & (1 << (idx % 8))) != 0;
    if (!acked) {
      peer_.addLoss(1);
      continue;
    }
    // The start advances only over an unbroken run of acknowledged sequences; a gap holds it back
    // even when later packets have arrived.
    if (seq == localWindowStart_) localWindowStart_ = seqNext(localWindowStart_);
    Pending& slot = pending_[idx];
    // Acks repeat bits they have already reported, so this test keeps a buffer from being released
    // twice.
    if (slot.used) {
      slot.used = false;
      peer_.releaseBuffer(std::move(slot.packet));
      slot.packet = PacketBuffer{};
    }
  }
  // Slots acked out of order may now let the window start move on.
  while (localWindowStart_ != localSequence_ && !pending_[localWindowStart_ % Window].used)
    localWindowStart_ = seqNext(localWindowStart_);
  // A moved window start may have made room for packets still waiting in outgoing_.
  peer_.addToChannelSendQueue(*this);
}

void ReliableChannel::processPacket(std::span<const std::uint8_t> packet) {
  if (Packet::property(packet.data()) == PacketProperty::Ack) {
    processAck(packet);
    return;
  }
  const int seq = Packet::sequence(packet.data());
  if (seq >= NetConstants::MaxSequence) return;
  const int relate = relativeSequenceNumber(seq, remoteWindowStart_);
  const int relateSeq = relativeSequenceNumber(seq, remoteSequence_);
  // A sequence below the window start needs no new ack: the sender could only get 64 past it after
  // seeing it acknowledged.
  if (relateSeq > Window || relate < 0 || relate >= Window * 2) return;

  if (relate >= Window) {
    // Slide the ack window so that `seq` is its last slot, clearing the bits it leaves behind.
    const int newStart = (remoteWindowStart_ + relate - Window + 1) % NetConstants::MaxSequence;
    // The ack's sequence field tells the sender where the bitfield begins, so it moves together
    // with remoteWindowStart_. With the start at 0 and sequence 70 arriving, the new start is 7
    // and the bits of 0 to 6 are cleared, which frees bit 6 for 70.
    Packet::setSequence(acks_.data(), static_cast<std::uint16_t>(newStart));
    while (remoteWindowStart_ != newStart) {
      const int idx = remoteWindowStart_ % Window;
      acks_[NetConstants::ChanneledHeaderSize + idx / 8] &= static_cast<std::uint8_t>(~(1 << (idx % 8)));
      remoteWindowStart_ = seqNext(remoteWindowStart_);
    }
  }
  // Set before the duplicate test, because a repeated packet suggests that the earlier ack never
  // reached the sender.
  mustSendAcks_ = true;
  peer_.addToChannelSendQueue(*this);
  const int idx = seq % Window;
  std::uint8_t& ackByte = acks_[NetConstants::ChanneledHeaderSize + idx / 8];
  const auto bit = static_cast<std::uint8_t>(1 << (idx % 8));
  if (ackByte & bit) return;  // duplicate: only the ack goes out again
  ackByte |= bit;

  if (seq == remoteSequence_) {
    peer_.deliverReliable(method_, packet);
    remoteSequence_ = seqNext(remoteSequence_);
    if (ordered_) {
      // If 5 was awaited while 6 and 7 were held, the arrival of 5 delivers all three in order and
      // leaves 8 as the next expected.
      while (!received_[remoteSequence_ % Window].empty()) {
        PacketBuffer held = std::move(received_[remoteSequence_ % Window]);
        // An empty buffer is the mark of a free slot, so the moved-from one is replaced
        // explicitly.
        received_[remoteSequence_ % Window] = PacketBuffer{};
        remoteSequence_ = seqNext(remoteSequence_);
        peer_.deliverReliable(method_, held);
        peer_.releaseBuffer(std::move(held));
      }
    } else {
      // These packets were delivered when they arrived; only the expected sequence has to catch
      // up.
      while (earlyReceived_[remoteSequence_ % Window]) {
        earlyReceived_[remoteSequence_ % Window] = false;
        remoteSequence_ = seqNext(remoteSequence_);
      }
    }
    return;
  }
  if (ordered_) {
    // The span belongs to the caller, so a packet that must wait for the gap to fill needs a
    // buffer of its own.
    PacketBuffer copy = peer_.acquireBuffer(packet.size());
    std::memcpy(copy.data(), packet.data(), packet.size());
    received_[idx] = std::move(copy);
  } else {
    earlyReceived_[idx] = true;
    peer_.deliverReliable(method_, packet);
  }
}

}  // namespace Halyard::Relay::Transport
