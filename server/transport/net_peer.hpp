// One remote endpoint of a NetManager. The public members are safe from any thread: sends and
// disconnects made off the network thread are queued to it and the thread is woken. Everything
// else is network-thread state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "server/transport/base_channel.hpp"
#include "server/transport/fragment_assembler.hpp"
#include "server/transport/net_address.hpp"
#include "server/transport/net_constants.hpp"
#include "server/transport/net_event_listener.hpp"
#include "server/transport/net_packet.hpp"
#include "server/transport/net_statistics.hpp"

namespace Halyard::Relay::Transport {

class NetManager;
struct ConnectRequestPacket;

class NetPeer : public std::enable_shared_from_this<NetPeer> {
 public:
  NetPeer(NetManager& manager, const NetAddress& address, int id);
  ~NetPeer();
  NetPeer(const NetPeer&) = delete;
  NetPeer& operator=(const NetPeer&) = delete;

  // Local id: small, reused after the peer is gone.
  int Id() const noexcept { return id_; }
  // Unique in the process, never reused: tells this peer from a later one given the same id.
  std::uint64_t Serial() const noexcept { return serial_; }
  // The id the remote side gave this connection.
  int RemoteId() const noexcept { return remoteId_.load(std::memory_order_relaxed); }
  const NetAddress& Address() const noexcept { return address_; }
  ConnectionState State() const noexcept { return state_.load(std::memory_order_acquire); }
  int Mtu() const noexcept { return mtu_.load(std::memory_order_relaxed); }
  int RoundTripTime() const noexcept { return avgRtt_.load(std::memory_order_relaxed); }
  int Ping() const noexcept { return RoundTripTime() / 2; }
  const NetStatistics& Statistics() const noexcept { return statistics_; }
  NetManager& Manager() const noexcept { return manager_; }
  int GetMaxSinglePacketSize(DeliveryMethod method) const noexcept;
  // Bytes of reliable packets queued behind the send windows.
  std::int64_t QueuedBytes() const noexcept { return queuedBytes_.load(std::memory_order_relaxed); }
  // Reliable packets queued behind the send windows (a fragment counts as one).
  std::int64_t QueuedPackets() const noexcept { return queuedPackets_.load(std::memory_order_relaxed); }
  // Set when the peer was disconnected because its queue passed the manager's bound.
  bool SlowConsumer() const noexcept { return slowConsumer_.load(std::memory_order_relaxed); }
  // Network thread: of QueuedBytes, those of messages relayed for `origin`, and for all origins.
  // The manager's bound counts only the endpoint's own bytes: a relay bounds each origin's share.
  std::int64_t QueuedBytesFor(std::uint16_t origin) const;
  std::int64_t RelayedQueuedBytes() const noexcept { return relayedQueued_; }

  // Sends on channel 0 (or `channelNumber`). Messages above the MTU are fragmented when reliable;
  // Unreliable, Sequenced and ReliableSequenced ones above it raise InvalidOperationException.
  // Ignored unless connected.
  void Send(std::span<const std::uint8_t> data, DeliveryMethod method) { Send(data, 0, method); }
  void Send(std::span<const std::uint8_t> data, std::uint8_t channelNumber, DeliveryMethod method);
  // Network thread: a message relayed for `origin` (non-zero), counted apart (QueuedBytesFor) and
  // never held against the manager's queue bound. Elsewhere it is sent as the endpoint's own.
  void SendRelayed(std::uint16_t origin, std::span<const std::uint8_t> data, std::uint8_t channelNumber,
                   DeliveryMethod method);
  // Send's checks: false when the peer is not connected or the channel does not exist; throws for a
  // bad method or a message too large for the method.
  bool checkSend(std::span<const std::uint8_t> data, std::uint8_t channelNumber, DeliveryMethod method) const;
  // Disconnects with `data` (it reaches the remote's disconnect event).
  void Disconnect(std::span<const std::uint8_t> data = {});

  // ---- network thread ----
  std::int64_t connectTime() const noexcept { return connectTime_; }
  std::uint8_t connectionNumber() const noexcept { return connectNum_; }
  void startOutgoing(std::uint8_t connectNum, std::span<const std::uint8_t> data, std::int64_t nowUs);
  void startAccepted(const ConnectRequestPacket& request, std::int64_t nowUs);
  void startRejected(const ConnectRequestPacket& request, std::span<const std::uint8_t> data, std::int64_t nowUs);

  enum class ConnectRequestResult { None, P2PLose, Reconnection, NewConnection };
  ConnectRequestResult processConnectRequest(const ConnectRequestPacket& request);
  bool processConnectAccept(const ConnectAcceptPacket& accept, std::int64_t nowUs);
  enum class DisconnectResult { None, Reject, Disconnect };
  DisconnectResult processDisconnect(std::span<const std::uint8_t> packet) const noexcept;
  enum class ShutdownResult { None, Success, WasConnected };
  ShutdownResult shutdown(std::span<const std::uint8_t> data, bool force, std::int64_t nowUs);

  void processPacket(std::span<const std::uint8_t> packet, std::int64_t nowUs);
  void sendNow(std::span<const std::uint8_t> data, std::uint8_t channelNumber, DeliveryMethod method,
               std::uint16_t origin = 0);
  void update(std::int64_t nowUs);
  // Sends everything due (channels, merged data); called after each batch of work.
  void flush(std::int64_t nowUs);
  std::int64_t timeSinceLastPacketUs(std::int64_t nowUs) const noexcept { return nowUs - lastPacketUs_; }
  void resetMtu() noexcept;
  bool dirty = false;  // in the manager's flush list
  void countReceived(std::size_t bytes) noexcept { statistics_.addReceived(bytes); }

  // ---- used by channels ----
  void sendUserData(std::span<std::uint8_t> packet);
  std::int64_t resendDelayUs() const noexcept { return resendDelayUs_; }
  void addToChannelSendQueue(BaseChannel& channel);
  void addQueuedBytes(std::int64_t delta, std::uint16_t origin);
  void deliverReliable(DeliveryMethod method, std::span<const std::uint8_t> packet);
  void deliver(std::span<const std::uint8_t> payload, std::uint8_t channelNumber, DeliveryMethod method);
  void addLoss(std::uint64_t n) noexcept;
  PacketBuffer acquireBuffer(std::size_t size);
  void releaseBuffer(PacketBuffer&& buffer);

 private:
  BaseChannel* channel(std::uint8_t index);
  // False, and the peer disconnected, when `bytes` more of its own would pass the manager's queue bound.
  bool admitQueued(std::size_t bytes);
  // False when the peer is past the manager's receive budget: the packet is to be dropped unread.
  bool admitReceived(std::int64_t nowUs);
  void sendMerged();
  void sendRaw(std::span<const std::uint8_t> datagram);
  void updateRoundTripTime(int rttMs);
  void processMtuPacket(std::span<const std::uint8_t> packet);
  void updateMtu(std::int64_t elapsedUs);
  void setMtuIndex(int index) noexcept;
  void setState(ConnectionState s) noexcept { state_.store(s, std::memory_order_release); }

  // What sending threads read for every message (checkSend, the command's id) sits on lines of its
  // own: neither the reference counts before the object nor the counters the network thread writes
  // on every send share them, so a broadcast's checks do not wait for the network thread's lines.
  alignas(64) NetManager& manager_;
  const NetAddress address_;
  const int id_;
  const std::uint64_t serial_;
  std::atomic<int> remoteId_{0};
  std::atomic<ConnectionState> state_{ConnectionState::Connected};
  std::atomic<int> mtu_{NetConstants::InitialMtu};
  std::atomic<int> avgRtt_{0};
  alignas(64) std::atomic<std::int64_t> queuedBytes_{0};
  std::atomic<std::int64_t> queuedPackets_{0};
  std::atomic<bool> slowConsumer_{false};
  std::int64_t relayedQueued_ = 0;                            // network thread
  std::unordered_map<std::uint16_t, std::int64_t> queuedFor_;  // by origin; network thread
  NetStatistics statistics_;

  // connection
  std::int64_t connectTime_ = 0;
  std::uint8_t connectNum_ = 0;
  std::vector<std::uint8_t> connectRequestPacket_;
  std::array<std::uint8_t, ConnectAcceptPacket::Size> connectAcceptPacket_{};
  std::vector<std::uint8_t> shutdownPacket_;
  int connectAttempts_ = 0;
  std::int64_t connectTimerUs_ = 0;
  std::int64_t shutdownTimerUs_ = 0;
  std::int64_t lastPacketUs_ = 0;
  std::int64_t lastUpdateUs_ = 0;

  // receive budget (NetManager::MaxPacketsPerPeerPerSecond)
  double receiveTokens_ = 0;
  std::int64_t receiveRefillUs_ = -1;  // -1: not started
  double receiveExcess_ = 0;           // packets dropped beyond what time has drained
  std::uint64_t receiveDropped_ = 0;   // since the last report
  std::int64_t receiveReportUs_ = -1;
  bool receiveFlooding_ = false;       // reported as persistent

  // ping and round trip
  std::uint16_t pingSequence_ = 0;
  std::uint16_t pongSequence_ = 0;
  std::int64_t pingSentUs_ = -1;
  std::int64_t nextPingUs_ = 0;
  std::int64_t rttResetUs_ = 0;
  int rttSum_ = 0;
  int rttCount_ = 0;
  std::int64_t resendDelayUs_ = 27000;

  // MTU discovery
  int mtuIndex_ = 0;
  bool mtuFinished_ = false;
  int mtuCheckAttempts_ = 0;
  std::int64_t mtuCheckTimerUs_ = 0;

  // channels, merging, fragments
  std::vector<std::unique_ptr<BaseChannel>> channels_;
  std::vector<BaseChannel*> channelSendQueue_;
  std::vector<std::uint8_t> mergeData_;
  std::size_t mergePos_ = 0;
  int mergeCount_ = 0;
  std::uint16_t fragmentId_ = 0;
  FragmentAssembler fragments_;
  std::vector<std::uint8_t> assembled_;
};

}  // namespace Halyard::Relay::Transport
