/*
 * Runs one remote endpoint's connection: handshake, sending, receiving, round trip, MTU and
 * shutdown. Outgoing data goes from Send through checkSend to sendNow, which puts it in a channel
 * or, when unreliable, straight into the merge buffer; flush lets the channels send and then
 * empties that buffer. Incoming packets enter at processPacket, and channel data returns through
 * deliverReliable and deliver to the manager's listener. The connect time and connection number
 * identify the connection, and packets that do not match are ignored. Apart from the checked send
 * and disconnect entry points, the state is worked on by the network thread, with update called
 * regularly.
 */
#include "server/transport/net_peer.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "native/errors.hpp"
#include "server/transport/net_manager.hpp"
#include "server/transport/reliable_channel.hpp"
#include "server/transport/sequenced_channel.hpp"

namespace Halyard::Relay::Transport {

namespace {
constexpr std::int64_t MtuCheckDelayUs = 1000 * 1000;
// The attempt that reaches this count ends discovery without sending, so three probes go out.
constexpr int MaxMtuCheckAttempts = 4;
constexpr std::int64_t ShutdownDelayUs = 300 * 1000;
// A packet that would leave no more than this many bytes free in a merged datagram is sent by
// itself, as little else could join it.
constexpr std::size_t MergeThreshold = 20;

// Peers may be made by several managers on different threads, hence the atomic. Only uniqueness
// matters, so relaxed order is enough; the first serial is 1.
std::uint64_t nextSerial() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

NetPeer::NetPeer(NetManager& manager, const NetAddress& address, int id)
    : manager_(manager), address_(address), id_(id), serial_(nextSerial()) {
  // The slots start empty and channel() fills each at its first use, so unused delivery methods
  // cost one pointer.
  channels_.resize(static_cast<std::size_t>(manager.ChannelsCount) * NetConstants::ChannelTypeCount);
  mergeData_.assign(NetConstants::MaxPacketSize, 0);
  // The property is set once for the peer's lifetime; sendMerged only stamps the connection number
  // before reusing the buffer.
  Packet::setProperty(mergeData_.data(), PacketProperty::Merged);
  resetMtu();
}

NetPeer::~NetPeer() = default;

int NetPeer::GetMaxSinglePacketSize(DeliveryMethod method) const noexcept {
  return Mtu() - Packet::headerSize(method == DeliveryMethod::Unreliable ? PacketProperty::Unreliable
                                                                           : PacketProperty::Channeled);
}

// The check runs on the caller's thread, so a bad argument throws to the caller even when the
// message itself is queued for the network thread.
void NetPeer::Send(std::span<const std::uint8_t> data, std::uint8_t channelNumber, DeliveryMethod method) {
  if (!checkSend(data, channelNumber, method)) return;
  if (manager_.onNetworkThread())
    sendNow(data, channelNumber, method);
  else
    manager_.enqueueSend(*this, data, channelNumber, method);
}

// Returns false quietly when the peer is not connected or the channel does not exist, and throws
// for an unknown method or a message that cannot be sent at this size. Passing is no promise:
// state and MTU can change before a queued message reaches sendNow, which checks again.
bool NetPeer::checkSend(std::span<const std::uint8_t> data, std::uint8_t channelNumber, DeliveryMethod method) const {
  if (State() != ConnectionState::Connected || channelNumber >= manager_.ChannelsCount) return false;
  if (static_cast<std::uint8_t>(method) > static_cast<std::uint8_t>(DeliveryMethod::Unreliable))
    throw ArgumentOutOfRangeException("deliveryMethod");
  const int mtu = Mtu();
  const int header = method == DeliveryMethod::Unreliable ? NetConstants::HeaderSize : NetConstants::ChanneledHeaderSize;
  if (static_cast<std::int64_t>(data.size()) + header > mtu) {
    if (method != DeliveryMethod::ReliableOrdered && method != DeliveryMethod::ReliableUnordered)
      throw InvalidOperationException("Unreliable or ReliableSequenced packet size exceeded maximum of " +
                                      std::to_string(mtu - header) +
                                      " bytes, Check allowed size by GetMaxSinglePacketSize()");
    const std::size_t perPart = static_cast<std::size_t>(mtu - header - NetConstants::FragmentHeaderSize);
    // Rounds up. With an MTU of 64, the 4 and 6 header bytes leave 54 per part, so 108 bytes make
    // 2 parts and 109 make 3.
    const std::size_t parts = (data.size() + perPart - 1) / perPart;
    // The fragment header stores part and total as u16, so 65,535 parts is the most it can
    // describe.
    if (parts > 0xFFFF)
      throw InvalidOperationException("Data was split in " + std::to_string(parts) + " fragments, which exceeds " +
                                      std::to_string(0xFFFF));
  }
  return true;
}

// shared_from_this needs the peer to be owned by a shared_ptr already.
void NetPeer::Disconnect(std::span<const std::uint8_t> data) {
  manager_.DisconnectPeer(shared_from_this(), data);
}

void NetPeer::SendRelayed(std::uint16_t origin, std::span<const std::uint8_t> data, std::uint8_t channelNumber,
                          DeliveryMethod method) {
  if (!checkSend(data, channelNumber, method)) return;
  if (manager_.onNetworkThread())
    sendNow(data, channelNumber, method, origin);
  else
    manager_.enqueueSend(*this, data, channelNumber, method);
}

std::int64_t NetPeer::QueuedBytesFor(std::uint16_t origin) const {
  const auto it = queuedFor_.find(origin);
  return it == queuedFor_.end() ? 0 : it->second;
}

// Meant to be called once per packet, with a positive delta when it is queued and the same amount
// negative when it leaves, since the sign also moves the packet count. Origin 0 counts only in the
// totals. With 500 bytes of the peer's own and 300 for origin 7, queuedBytes_ is 800 and
// relayedQueued_ is 300.
void NetPeer::addQueuedBytes(std::int64_t delta, std::uint16_t origin) {
  queuedBytes_.fetch_add(delta, std::memory_order_relaxed);
  queuedPackets_.fetch_add(delta > 0 ? 1 : -1, std::memory_order_relaxed);
  if (origin == 0) return;
  relayedQueued_ += delta;
  const auto it = queuedFor_.try_emplace(origin, 0).first;
  it->second += delta;
  // Dropping entries at zero keeps the table to origins that have bytes waiting; QueuedBytesFor
  // reads a missing entry as 0.
  if (it->second == 0) queuedFor_.erase(it);
}

// Repeats the checks of checkSend but drops the message where that throws, because a queued
// message no longer has a caller to tell.
void NetPeer::sendNow(std::span<const std::uint8_t> data, std::uint8_t channelNumber, DeliveryMethod method,
                      std::uint16_t origin) {
  if (State() != ConnectionState::Connected || channelNumber >= manager_.ChannelsCount) return;
  const int mtu = Mtu();
  if (method == DeliveryMethod::Unreliable) {
    if (data.size() + NetConstants::HeaderSize > static_cast<std::size_t>(mtu)) return;
    PacketBuffer p = acquireBuffer(NetConstants::HeaderSize + data.size());
    // setProperty keeps bits 5-7, so the byte is cleared first; otherwise a fragmented flag left
    // in a reused buffer would survive.
    p[0] = 0;
    Packet::setProperty(p.data(), PacketProperty::Unreliable);
    if (!data.empty()) std::memcpy(p.data() + NetConstants::HeaderSize, data.data(), data.size());
    sendUserData(p);
    releaseBuffer(std::move(p));
    manager_.markDirty(*this);
    return;
  }
  const bool queued = method == DeliveryMethod::ReliableOrdered || method == DeliveryMethod::ReliableUnordered;
  // Only reliable ordered and unordered messages of the peer's own count against the bound.
  // Relayed ones, with a nonzero origin, skip it and are also subtracted inside admitQueued.
  if (queued && origin == 0 && !admitQueued(data.size())) return;
  // The slot index combines channel number and method; channel() recovers the method by remainder
  // and deliverReliable the number by division.
  BaseChannel* ch = channel(static_cast<std::uint8_t>(channelNumber * NetConstants::ChannelTypeCount +
                                                      static_cast<std::uint8_t>(method)));
  const std::size_t header = NetConstants::ChanneledHeaderSize;
  if (data.size() + header <= static_cast<std::size_t>(mtu)) {
    PacketBuffer p = acquireBuffer(header + data.size());
    p[0] = 0;
    Packet::setProperty(p.data(), PacketProperty::Channeled);
    if (!data.empty()) std::memcpy(p.data() + header, data.data(), data.size());
    ch->addToQueue(std::move(p), origin);
    manager_.markDirty(*this);
    return;
  }
  // Sequenced messages cannot be split. One gets this far only if the MTU fell after it was
  // checked or sendNow was called directly.
  if (method != DeliveryMethod::ReliableOrdered && method != DeliveryMethod::ReliableUnordered) return;
  const std::size_t perPart = static_cast<std::size_t>(mtu) - header - NetConstants::FragmentHeaderSize;
  const std::size_t parts = (data.size() + perPart - 1) / perPart;
  if (parts > 0xFFFF) return;
  // All parts of a message share this id, which is how the receiver groups them.
  const std::uint16_t fragmentId = ++fragmentId_;
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t offset = part * perPart;
    // The last part takes what is left: with 54 bytes per part, 120 bytes go out as 54, 54 and 12,
    // from offsets 0, 54 and 108.
    const std::size_t len = std::min(perPart, data.size() - offset);
    PacketBuffer p = acquireBuffer(NetConstants::FragmentedHeaderTotalSize + len);
    p[0] = 0;
    Packet::setProperty(p.data(), PacketProperty::Channeled);
    Packet::markFragmented(p.data());
    Packet::writeU16(p.data() + 4, fragmentId);
    Packet::writeU16(p.data() + 6, static_cast<std::uint16_t>(part));
    Packet::writeU16(p.data() + 8, static_cast<std::uint16_t>(parts));
    std::memcpy(p.data() + NetConstants::FragmentedHeaderTotalSize, data.data() + offset, len);
    ch->addToQueue(std::move(p), origin);
  }
  manager_.markDirty(*this);
}

// Reaching the bound exactly is allowed: with a bound of 1000 and 800 of its own bytes queued, 200
// more pass and 201 disconnect the peer.
bool NetPeer::admitQueued(std::size_t bytes) {
  const std::int64_t bound = manager_.MaxQueuedBytesPerPeer;
  const std::int64_t own = QueuedBytes() - relayedQueued_;
  if (bound <= 0 || own + static_cast<std::int64_t>(bytes) <= bound) return true;
  // A peer that cannot keep up would hold ever more memory; a reliable stream with a hole in it is
  // useless, so the peer goes rather than the message.
  if (!slowConsumer_.exchange(true)) {
    manager_.log(NetLogLevel::Warning, "peer " + std::to_string(id_) + " disconnected: " +
                                           std::to_string(own) + " bytes queued, bound " +
                                           std::to_string(bound));
    manager_.DisconnectPeer(shared_from_this());
  }
  return false;
}

// A token bucket: each packet costs one token, and the budget is both the refill per second and
// the bucket's size. With a budget of 100, a peer that has used up its tokens gets 25 back after
// 250 ms. Dropped packets add to receiveExcess_, which drains at the same rate and so tells a
// flood from a burst.
bool NetPeer::admitReceived(std::int64_t nowUs) {
  const std::int32_t budget = manager_.MaxPacketsPerPeerPerSecond;
  if (budget <= 0) return true;
  const auto rate = static_cast<double>(budget);
  // A negative time means no packet has been counted yet, so the bucket starts full.
  if (receiveRefillUs_ < 0) {
    receiveRefillUs_ = nowUs;
    receiveTokens_ = rate;
  }
  // One second refills the bucket, and drains the excess as fast.
  const double elapsed = static_cast<double>(std::max<std::int64_t>(0, nowUs - receiveRefillUs_)) / 1e6;
  // The time never moves back, so an earlier nowUs cannot earn the same interval twice.
  receiveRefillUs_ = std::max(receiveRefillUs_, nowUs);
  receiveTokens_ = std::min(rate, receiveTokens_ + elapsed * rate);
  receiveExcess_ = std::max(0.0, receiveExcess_ - elapsed * rate);
  if (receiveTokens_ >= 1.0) {
    receiveTokens_ -= 1.0;
    return true;
  }
  ++receiveDropped_;
  receiveExcess_ += 1.0;
  if (State() != ConnectionState::Connected) return false;
  // Ten seconds' worth past what time drained: a peer that keeps flooding, not a burst.
  const bool persistent = !receiveFlooding_ && receiveExcess_ > 10.0 * rate;
  // The first drop is reported at once and later ones at most once a second, with the number
  // dropped since the last report. Crossing the persistent limit, 1000 excess packets at a budget
  // of 100, is reported immediately but only once, because receiveFlooding_ stays set.
  if (persistent || receiveReportUs_ < 0 || nowUs - receiveReportUs_ >= 1'000'000) {
    receiveFlooding_ = receiveFlooding_ || persistent;
    receiveReportUs_ = nowUs;
    // The count is reset before the listener runs, so drops counted during the call go to the next
    // report.
    manager_.raiseReceiveBudgetExceeded(*this, std::exchange(receiveDropped_, 0), persistent);
  }
  return false;
}

// The index is not checked here, so callers must keep it below channels_.size().
BaseChannel* NetPeer::channel(std::uint8_t index) {
  auto& slot = channels_[index];
  if (!slot) {
    switch (static_cast<DeliveryMethod>(index % NetConstants::ChannelTypeCount)) {
      case DeliveryMethod::ReliableUnordered: slot = std::make_unique<ReliableChannel>(*this, false, index); break;
      case DeliveryMethod::Sequenced: slot = std::make_unique<SequencedChannel>(*this, false, index); break;
      case DeliveryMethod::ReliableOrdered: slot = std::make_unique<ReliableChannel>(*this, true, index); break;
      default: slot = std::make_unique<SequencedChannel>(*this, true, index); break;
    }
  }
  return slot.get();
}

// ---- connection life cycle ----

void NetPeer::startOutgoing(std::uint8_t connectNum, std::span<const std::uint8_t> data, std::int64_t nowUs) {
  // The start time serves as the attempt's identity: an accept or a disconnect must carry it back
  // to be taken as an answer.
  connectTime_ = utcTicksNow();
  connectNum_ = connectNum;
  setState(ConnectionState::Outgoing);
  std::uint8_t addr[28];
  const std::size_t addrLen = address_.serialize(addr);
  ConnectRequestPacket request;
  request.connectionTime = connectTime_;
  request.connectionNumber = connectNum;
  request.peerId = id_;
  request.targetAddress = {addr, addrLen};
  request.data = data;
  // The finished bytes are kept, as update resends them and neither `addr` nor the caller's `data`
  // need outlive this call.
  connectRequestPacket_ = request.write();
  lastPacketUs_ = nowUs;
  lastUpdateUs_ = nowUs;
  connectTimerUs_ = 0;
  sendRaw(connectRequestPacket_);
}

void NetPeer::startAccepted(const ConnectRequestPacket& request, std::int64_t nowUs) {
  // The requester's time and number are taken over, so both sides name the connection alike. The
  // accept is stored because processConnectRequest repeats it when the same request comes again.
  connectTime_ = request.connectionTime;
  connectNum_ = request.connectionNumber;
  remoteId_.store(request.peerId, std::memory_order_relaxed);
  ConnectAcceptPacket accept;
  accept.connectionTime = connectTime_;
  accept.connectionNumber = connectNum_;
  accept.peerId = id_;
  connectAcceptPacket_ = accept.write();
  lastPacketUs_ = nowUs;
  lastUpdateUs_ = nowUs;
  nextPingUs_ = nowUs + manager_.PingInterval * 1000LL;
  rttResetUs_ = nowUs;
  setState(ConnectionState::Connected);
  sendRaw(connectAcceptPacket_);
}

// A refusal is a disconnect packet that carries the request's own time and number. On the
// connecting side, still Outgoing, processDisconnect reports it as Reject.
void NetPeer::startRejected(const ConnectRequestPacket& request, std::span<const std::uint8_t> data,
                            std::int64_t nowUs) {
  connectTime_ = request.connectionTime;
  connectNum_ = request.connectionNumber;
  lastUpdateUs_ = nowUs;
  shutdown(data, false, nowUs);
}

// Decides by connect time what a request means for an existing peer. Apart from repeating a lost
// accept it only classifies, and the caller acts on the result.
NetPeer::ConnectRequestResult NetPeer::processConnectRequest(const ConnectRequestPacket& request) {
  switch (State()) {
    case ConnectionState::Outgoing:
      // Both sides connecting to each other: the older request wins.
      if (request.connectionTime < connectTime_) return ConnectRequestResult::P2PLose;
      if (request.connectionTime == connectTime_) {
        std::uint8_t local[28];
        const std::size_t n = address_.serialize(local);
        if (n == request.targetAddress.size()) {
          // Equal times are settled by the address bytes, compared from the last to the first; the
          // first difference decides. If address_ has 5 there and the request's target 9, the
          // result is P2PLose. Addresses that are equal or of different length give None.
          for (std::size_t i = n; i-- > 0;) {
            if (local[i] == request.targetAddress[i]) continue;
            if (local[i] < request.targetAddress[i]) return ConnectRequestResult::P2PLose;
            break;
          }
        }
      }
      break;
    case ConnectionState::Connected:
      if (request.connectionTime == connectTime_)
        sendRaw(connectAcceptPacket_);  // our accept was lost: repeat it
      else if (request.connectionTime > connectTime_)
        return ConnectRequestResult::Reconnection;
      break;
    case ConnectionState::Disconnected:
    case ConnectionState::ShutdownRequested:
      if (request.connectionTime >= connectTime_) return ConnectRequestResult::NewConnection;
      break;
    default: break;
  }
  return ConnectRequestResult::None;
}

// A repeated accept changes nothing, since the state is no longer Outgoing, and one for an earlier
// attempt fails the time check.
bool NetPeer::processConnectAccept(const ConnectAcceptPacket& accept, std::int64_t nowUs) {
  if (State() != ConnectionState::Outgoing || accept.connectionTime != connectTime_) return false;
  connectNum_ = accept.connectionNumber;
  remoteId_.store(accept.peerId, std::memory_order_relaxed);
  lastPacketUs_ = nowUs;
  nextPingUs_ = nowUs + manager_.PingInterval * 1000LL;
  rttResetUs_ = nowUs;
  setState(ConnectionState::Connected);
  return true;
}

// Changes no state. The 9 bytes are the first byte and the i64 connect time, so the size test must
// come before the read.
NetPeer::DisconnectResult NetPeer::processDisconnect(std::span<const std::uint8_t> packet) const noexcept {
  const auto state = State();
  if ((state == ConnectionState::Connected || state == ConnectionState::Outgoing) && packet.size() >= 9 &&
      Packet::readI64(packet.data() + 1) == connectTime_ && Packet::connectionNumber(packet.data()) == connectNum_)
    return state == ConnectionState::Connected ? DisconnectResult::Disconnect : DisconnectResult::Reject;
  return DisconnectResult::None;
}

// Forced, the peer is Disconnected at once and nothing is sent. Otherwise the disconnect packet is
// stored and update repeats it until a ShutdownOk arrives or the time-out passes. A second call
// returns None, so a peer is not shut down twice.
NetPeer::ShutdownResult NetPeer::shutdown(std::span<const std::uint8_t> data, bool force, std::int64_t nowUs) {
  const auto state = State();
  if (state == ConnectionState::Disconnected || state == ConnectionState::ShutdownRequested)
    return ShutdownResult::None;
  const auto result = state == ConnectionState::Connected ? ShutdownResult::WasConnected : ShutdownResult::Success;
  if (force) {
    setState(ConnectionState::Disconnected);
    return result;
  }
  lastPacketUs_ = nowUs;  // reconnect protection starts now
  // Data that would not fit one datagram is left out rather than fragmenting a disconnect.
  const bool fits = 9 + data.size() < static_cast<std::size_t>(Mtu());
  if (!fits) manager_.log(NetLogLevel::Warning, "Disconnect additional data size more than MTU - 8");
  shutdownPacket_ = makeDisconnectPacket(connectTime_, connectNum_, fits ? data : std::span<const std::uint8_t>{});
  shutdownTimerUs_ = 0;
  setState(ConnectionState::ShutdownRequested);
  sendRaw(shutdownPacket_);
  return result;
}

// ---- incoming ----

void NetPeer::processPacket(std::span<const std::uint8_t> packet, std::int64_t nowUs) {
  const auto state = State();
  if (state == ConnectionState::Outgoing || state == ConnectionState::Disconnected) return;
  const auto property = Packet::property(packet.data());
  // The confirmation lets the peer finish now instead of waiting for the time-out in update; in
  // other states it has no effect.
  if (property == PacketProperty::ShutdownOk) {
    if (state == ConnectionState::ShutdownRequested) setState(ConnectionState::Disconnected);
    return;
  }
  if (Packet::connectionNumber(packet.data()) != connectNum_) return;  // from an older connection
  lastPacketUs_ = nowUs;
  // A merged datagram is counted by the packets it carries, each on its own.
  if (property != PacketProperty::Merged && !admitReceived(nowUs)) return;

  switch (property) {
    case PacketProperty::Merged: {
      // Each inner packet goes through the whole function again, so state, connection number and
      // budget are checked per packet. If an earlier one leaves the peer Disconnected, the rest
      // are ignored.
      const bool whole = Packet::forEachMerged(packet, [&](Bytes inner) { processPacket(inner, nowUs); });
      if (!whole) manager_.logDrop("malformed merged packet", address_);
      break;
    }
    case PacketProperty::Ping: {
      const std::uint16_t seq = Packet::sequence(packet.data());
      // A repeated or older ping gets no second pong.
      if (relativeSequenceNumber(seq, pongSequence_) > 0) {
        pongSequence_ = seq;
        std::uint8_t pong[11] = {};
        Packet::setProperty(pong, PacketProperty::Pong);
        Packet::setConnectionNumber(pong, connectNum_);
        Packet::setSequence(pong, seq);
        Packet::writeI64(pong + 3, utcTicksNow());
        sendRaw(pong);
      }
      break;
    }
    case PacketProperty::Pong: {
      // Only the latest ping can be answered, and only once: -1 marks that none is outstanding. A
      // round trip of 80 ms is reported as a latency of 40.
      if (pingSentUs_ >= 0 && Packet::sequence(packet.data()) == pingSequence_) {
        const int elapsedMs = static_cast<int>((nowUs - pingSentUs_) / 1000);
        pingSentUs_ = -1;
        updateRoundTripTime(elapsedMs);
        manager_.raiseLatency(*this, elapsedMs / 2);
      }
      break;
    }
    case PacketProperty::Ack:
    case PacketProperty::Channeled: {
      const std::uint8_t id = Packet::channelId(packet.data());
      if (id >= channels_.size()) {
        manager_.logDrop("packet for an unknown channel", address_);
        break;
      }
      // Data creates its channel on demand, but an Ack for a channel that does not exist has
      // nothing to confirm and is ignored.
      BaseChannel* ch = channels_[id] ? channels_[id].get() : (property == PacketProperty::Ack ? nullptr : channel(id));
      if (ch != nullptr) {
        ch->processPacket(packet);
        manager_.markDirty(*this);
      }
      break;
    }
    case PacketProperty::Unreliable:
      deliver(packet.subspan(NetConstants::HeaderSize), 0, DeliveryMethod::Unreliable);
      break;
    case PacketProperty::MtuCheck:
    case PacketProperty::MtuOk:
      processMtuPacket(packet);
      break;
    default:
      manager_.logDrop("unexpected packet", address_);
      break;
  }
}

// Takes a whole channel packet, headers included, and passes on the message once it is complete.
// The fragment fields are read without a length check, so the packet must have passed verify.
void NetPeer::deliverReliable(DeliveryMethod method, std::span<const std::uint8_t> packet) {
  const std::uint8_t channelNumber =
      static_cast<std::uint8_t>(Packet::channelId(packet.data()) / NetConstants::ChannelTypeCount);
  if (!Packet::isFragmented(packet.data())) {
    deliver(packet.subspan(NetConstants::ChanneledHeaderSize), channelNumber, method);
    return;
  }
  const std::uint16_t id = Packet::fragmentId(packet.data());
  const std::uint16_t total = Packet::fragmentsTotal(packet.data());
  const auto payload = packet.subspan(NetConstants::FragmentedHeaderTotalSize);
  // The message's owner may refuse it by its head, before the rest is held.
  if (Packet::fragmentPart(packet.data()) == 0 && !payload.empty() && State() == ConnectionState::Connected &&
      !manager_.admitFragmented(*this, payload, total)) {
    // The refusal is recorded under the message's id, so that its other parts can be recognised;
    // those come back as Refused below and are left without a log line.
    fragments_.refuse(id, total, Packet::channelId(packet.data()));
    return;
  }
  const auto result =
      fragments_.add(id, Packet::fragmentPart(packet.data()), total, Packet::channelId(packet.data()), payload, assembled_);
  if (result == FragmentAssembler::Result::Refused) return;
  if (result == FragmentAssembler::Result::Dropped) {
    manager_.logDrop("invalid fragment", address_);
    return;
  }
  if (result == FragmentAssembler::Result::Complete) {
    // The payload is a view of assembled_, which the next fragmented message reuses, so it is
    // valid only during the call.
    deliver(assembled_, channelNumber, method);
    if (assembled_.capacity() > 64 * 1024) assembled_ = {};  // do not keep a large buffer per peer
  }
}

void NetPeer::deliver(std::span<const std::uint8_t> payload, std::uint8_t channelNumber, DeliveryMethod method) {
  // One datagram can lead to several deliveries; if a listener disconnects the peer during one,
  // the following ones stop here.
  if (State() != ConnectionState::Connected) return;
  manager_.raiseReceive(*this, payload, channelNumber, method);
}

void NetPeer::addLoss(std::uint64_t n) noexcept {
  if (n == 0 || !manager_.EnableStatistics) return;
  statistics_.addLoss(n);
  manager_.mutableStatistics().addLoss(n);
}

// ---- round trip and MTU ----

void NetPeer::updateRoundTripTime(int rttMs) {
  // The average is a plain mean over the samples since the last reset in update. The resend delay
  // follows it: an average of 100 ms gives 25 + 210 = 235 ms, stored as 235,000 us.
  rttSum_ += rttMs;
  ++rttCount_;
  const int avg = rttSum_ / rttCount_;
  avgRtt_.store(avg, std::memory_order_relaxed);
  resendDelayUs_ = static_cast<std::int64_t>((25.0 + avg * 2.1) * 1000.0);
}

void NetPeer::resetMtu() noexcept {
  mtuFinished_ = !manager_.MtuDiscovery;
  mtuCheckAttempts_ = 0;
  mtuCheckTimerUs_ = 0;
  // An override also ends discovery. The lower limit of 64 leaves room for payload after the 10
  // header bytes of a fragment; without it, the bytes per part could drop to zero and the part
  // count would divide by zero.
  if (manager_.MtuOverride > 0) {
    mtu_.store(std::clamp(manager_.MtuOverride, 64, NetConstants::MaxPacketSize), std::memory_order_relaxed);
    mtuFinished_ = true;
  } else {
    setMtuIndex(0);
  }
}

void NetPeer::setMtuIndex(int index) noexcept {
  mtuIndex_ = index;
  mtu_.store(NetConstants::PossibleMtu[static_cast<std::size_t>(index)], std::memory_order_relaxed);
}

void NetPeer::processMtuPacket(std::span<const std::uint8_t> packet) {
  // verify promises only one byte for these packets, so this test is what makes the reads at both
  // ends valid.
  if (packet.size() < static_cast<std::size_t>(NetConstants::PossibleMtu[0])) return;
  const std::int32_t received = Packet::readI32(packet.data() + 1);
  const std::int32_t atEnd = Packet::readI32(packet.data() + packet.size() - 4);
  // The probe states its size at both ends, and both must equal the length that arrived, so a cut
  // or padded datagram does not raise the MTU.
  if (received != static_cast<std::int32_t>(packet.size()) || received != atEnd || received > NetConstants::MaxPacketSize) {
    manager_.logDrop("broken MTU probe", address_);
    return;
  }
  if (Packet::property(packet.data()) == PacketProperty::MtuCheck) {
    mtuCheckAttempts_ = 0;
    // The probe is returned at full size with only the property changed, so the answer tests the
    // way back as well.
    std::vector<std::uint8_t> reply(packet.begin(), packet.end());
    Packet::setProperty(reply.data(), PacketProperty::MtuOk);
    sendRaw(reply);
    return;
  }
  if (received > Mtu() && !mtuFinished_) {
    const std::size_t next = static_cast<std::size_t>(mtuIndex_) + 1;
    // The MTU climbs one step at a time, and only an answer of exactly the next size counts.
    if (next >= NetConstants::PossibleMtu.size() || received != NetConstants::PossibleMtu[next]) return;
    // The attempts keep counting across answers: three probes a connection, as the players'
    // library does (it stops at 1404 bytes).
    setMtuIndex(static_cast<int>(next));
    if (next == NetConstants::PossibleMtu.size() - 1) mtuFinished_ = true;
  }
}

// Waits a second between probes. An unanswered size is simply tried again, as mtuIndex_ moves only
// when an answer arrives.
void NetPeer::updateMtu(std::int64_t elapsedUs) {
  if (mtuFinished_) return;
  mtuCheckTimerUs_ += elapsedUs;
  if (mtuCheckTimerUs_ < MtuCheckDelayUs) return;
  mtuCheckTimerUs_ = 0;
  if (++mtuCheckAttempts_ >= MaxMtuCheckAttempts) {
    mtuFinished_ = true;
    return;
  }
  const std::size_t next = static_cast<std::size_t>(mtuIndex_) + 1;
  if (next >= NetConstants::PossibleMtu.size()) return;
  const int size = NetConstants::PossibleMtu[next];
  std::vector<std::uint8_t> probe(static_cast<std::size_t>(size), 0);
  Packet::setProperty(probe.data(), PacketProperty::MtuCheck);
  Packet::setConnectionNumber(probe.data(), connectNum_);
  Packet::writeI32(probe.data() + 1, size);
  Packet::writeI32(probe.data() + size - 4, size);
  sendRaw(probe);
}

// ---- timers ----

void NetPeer::update(std::int64_t nowUs) {
  // A clock that appears to go back counts as no time passed, so the timers below never shrink.
  const std::int64_t elapsed = std::max<std::int64_t>(0, nowUs - lastUpdateUs_);
  lastUpdateUs_ = nowUs;
  const std::int64_t timeoutUs = manager_.DisconnectTimeout * 1000LL;
  switch (State()) {
    case ConnectionState::Connected:
      if (nowUs - lastPacketUs_ > timeoutUs) {
        // Return at once, as the peer is no longer connected and must not ping or flush.
        manager_.disconnectPeerForce(*this, DisconnectReason::Timeout, 0, {});
        return;
      }
      break;
    case ConnectionState::ShutdownRequested:
      if (nowUs - lastPacketUs_ > timeoutUs) {
        setState(ConnectionState::Disconnected);
      } else if ((shutdownTimerUs_ += elapsed) >= ShutdownDelayUs) {
        shutdownTimerUs_ = 0;
        sendRaw(shutdownPacket_);
      }
      return;
    case ConnectionState::Outgoing:
      if ((connectTimerUs_ += elapsed) > manager_.ReconnectDelay * 1000LL) {
        connectTimerUs_ = 0;
        // startOutgoing sent the first request, so the default of 10 attempts means ten repeats.
        // The eleventh expiry gives up, a little over 5.5 s after the start with the 500 ms delay.
        if (++connectAttempts_ > manager_.MaxConnectAttempts) {
          manager_.disconnectPeerForce(*this, DisconnectReason::ConnectionFailed, 0, {});
          return;
        }
        sendRaw(connectRequestPacket_);
      }
      return;
    default: return;
  }

  if (nowUs >= nextPingUs_) {
    nextPingUs_ = nowUs + manager_.PingInterval * 1000LL;
    // From here on, a pong to the previous ping no longer matches and is ignored.
    ++pingSequence_;
    // An unanswered ping counts as a round trip of the whole interval.
    if (pingSentUs_ >= 0) updateRoundTripTime(static_cast<int>((nowUs - pingSentUs_) / 1000));
    pingSentUs_ = nowUs;
    std::uint8_t ping[3] = {};
    Packet::setProperty(ping, PacketProperty::Ping);
    Packet::setConnectionNumber(ping, connectNum_);
    Packet::setSequence(ping, pingSequence_);
    sendRaw(ping);
  }
  if (nowUs - rttResetUs_ >= manager_.PingInterval * 3000LL) {
    rttResetUs_ = nowUs;
    // Every three ping intervals the history shrinks to one sample holding the current average, so
    // new values count again. After a reset at 100 ms, a sample of 50 gives (100 + 50) / 2 = 75.
    rttSum_ = RoundTripTime();
    rttCount_ = 1;
  }
  updateMtu(elapsed);
  // Runs on every pass, so channels with unfinished work get another turn even if nothing new was
  // sent.
  flush(nowUs);
}

// The flag keeps a channel in the list at most once; flush clears it when the channel has no more
// to send.
void NetPeer::addToChannelSendQueue(BaseChannel& channel) {
  if (channel.queued) return;
  channel.queued = true;
  channelSendQueue_.push_back(&channel);
}

void NetPeer::flush(std::int64_t nowUs) {
  if (State() == ConnectionState::Connected) {
    std::size_t kept = 0;
    // Channels that still have work are moved to the front in their old order, and resize cuts off
    // the rest. The loop goes by index and reads the size each time, so a channel added during it
    // is visited too.
    for (std::size_t i = 0; i < channelSendQueue_.size(); ++i) {
      BaseChannel* ch = channelSendQueue_[i];
      if (ch->sendNextPackets(nowUs))
        channelSendQueue_[kept++] = ch;
      else
        ch->queued = false;
    }
    channelSendQueue_.resize(kept);
  }
  // Outside the state check, so packets already merged still leave after the connection has begun
  // to close.
  sendMerged();
}

// ---- outgoing ----

void NetPeer::sendUserData(std::span<std::uint8_t> packet) {
  // Stamped at sending, into the caller's buffer, so packets are built without knowing the
  // connection number.
  Packet::setConnectionNumber(packet.data(), connectNum_);
  const std::size_t merged = NetConstants::HeaderSize + packet.size() + 2;
  const std::size_t mtu = static_cast<std::size_t>(Mtu());
  // With an MTU of 64, a 40-byte packet needs 1 + 40 + 2 = 43 bytes and is merged, while a 41-byte
  // one reaches 44 + 20 = 64 and goes out alone, possibly ahead of packets already waiting.
  if (merged + MergeThreshold >= mtu) {
    sendRaw(packet);
    return;
  }
  // Empties the buffer first when this packet would push the datagram past the MTU; `merged`
  // already includes the leading header byte.
  if (mergePos_ + merged > mtu) sendMerged();
  Packet::writeU16(mergeData_.data() + NetConstants::HeaderSize + mergePos_, static_cast<std::uint16_t>(packet.size()));
  std::memcpy(mergeData_.data() + NetConstants::HeaderSize + mergePos_ + 2, packet.data(), packet.size());
  mergePos_ += packet.size() + 2;
  ++mergeCount_;
}

void NetPeer::sendMerged() {
  if (mergeCount_ == 0) return;
  if (mergeCount_ > 1) {
    Packet::setConnectionNumber(mergeData_.data(), connectNum_);
    sendRaw({mergeData_.data(), NetConstants::HeaderSize + mergePos_});
  } else {
    // A lone packet goes without the Merged byte and its size field, which saves 3 bytes; it
    // already carries its own connection number.
    sendRaw({mergeData_.data() + NetConstants::HeaderSize + 2, mergePos_ - 2});
  }
  mergePos_ = 0;
  mergeCount_ = 0;
}

// Every datagram of the peer leaves through here, resends and pings included, so the peer's sent
// count covers them all.
void NetPeer::sendRaw(std::span<const std::uint8_t> datagram) {
  if (manager_.EnableStatistics) statistics_.addSent(datagram.size());
  manager_.sendRaw(datagram, address_);
}

PacketBuffer NetPeer::acquireBuffer(std::size_t size) { return manager_.acquireBuffer(size); }
void NetPeer::releaseBuffer(PacketBuffer&& buffer) { manager_.releaseBuffer(std::move(buffer)); }

}  // namespace Halyard::Relay::Transport
