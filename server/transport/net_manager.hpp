// A reliable-UDP endpoint speaking the game client's wire protocol: server (listens, answers
// connection requests) and client (connects) over one core. One network thread per endpoint waits
// on the IPv4 and IPv6 sockets and a wake-up event, runs the resend, ping, MTU and time-out logic
// every UpdateTime ms, and raises every listener event synchronously. Calls from other threads are
// queued to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/transport/connection_request.hpp"
#include "server/transport/fault_injector.hpp"
#include "server/transport/net_address.hpp"
#include "server/transport/net_event_listener.hpp"
#include "server/transport/net_peer.hpp"
#include "server/transport/net_statistics.hpp"

namespace Halyard::Relay::Transport {

enum class NetLogLevel { Trace, Debug, Information, Warning, Error };
using NetLogHook = std::function<void(NetLogLevel, std::string_view)>;

class UdpSocket;

class NetManager {
 public:
  explicit NetManager(INetEventListener& listener);
  ~NetManager();
  NetManager(const NetManager&) = delete;
  NetManager& operator=(const NetManager&) = delete;

  // ---- settings: change before Start ----
  int UpdateTime = 15;            // ms between resend/ping/time-out passes
  int PingInterval = 1000;        // ms
  int DisconnectTimeout = 5000;   // ms of silence before a peer is dropped
  int ReconnectDelay = 500;       // ms between connection attempts
  int MaxConnectAttempts = 10;
  int ChannelsCount = 1;          // channels per delivery method, 1 to 64
  bool ReuseAddress = true;
  bool IPv6Enabled = true;
  bool EnableStatistics = true;
  bool DisconnectOnUnreachable = false;
  bool MtuDiscovery = false;      // probe larger MTUs; off as in the client's library (probes are
                                  // always answered)
  int MtuOverride = 0;            // fixed MTU instead of discovery when > 0
  int ReceiveBufferSize = 1024 * 1024;
  int SendBufferSize = 1024 * 1024;
  // Bytes of reliable messages a peer may have queued behind its send windows; a send past it
  // disconnects the peer (a slow consumer). 0: unbounded.
  std::int64_t MaxQueuedBytesPerPeer = 0;
  // Packets a connected peer may send a second (each packet of a merged datagram counts), with a
  // burst of one second's worth; the rest are dropped before they are read. A reliable packet
  // dropped is not acknowledged, so its sender sends it again later. 0: unbounded.
  std::int32_t MaxPacketsPerPeerPerSecond = 0;
  FaultInjectionSettings FaultInjection;  // tests only
  NetLogHook Log;                 // called on the network thread

  // Binds both families at `port` (0 picks one) on the any-addresses and starts the network thread.
  bool Start(int port = 0);
  bool Start(std::string_view ipv4, std::string_view ipv6, int port);
  // Stops the thread and closes the sockets; peers are told unless sendDisconnectMessages is false.
  // No disconnect events are raised.
  void Stop(bool sendDisconnectMessages = true);
  bool IsRunning() const noexcept { return running_.load(); }
  int LocalPort() const noexcept { return localPort_; }

  // Starts a connection with request data; the result arrives as OnPeerConnected or
  // OnPeerDisconnected (ConnectionRejected carries the refusal data).
  NetPeerPtr Connect(std::string_view host, int port, std::span<const std::uint8_t> data);
  // One message to many peers: each peer is checked as NetPeer::Send checks it, and off the network
  // thread the message is queued once for all of them under one lock.
  void SendToMany(std::span<const NetPeerPtr> peers, std::span<const std::uint8_t> data, std::uint8_t channel,
                  DeliveryMethod method);
  // The same, over peers another table holds: the caller keeps them alive (under its own lock) for
  // the call; the queued commands name each recipient by id, so no reference count is touched.
  void SendToMany(std::span<const NetPeerPtr* const> peers, std::span<const std::uint8_t> data,
                  std::uint8_t channel, DeliveryMethod method);
  // Wakes the network thread so queued sends leave now.
  void TriggerUpdate();
  // Between the two, the calling thread's sends queue without waking the network thread; the end
  // wakes it once if anything was queued. A loop pass sends hundreds of messages: woken at the
  // first, the network thread would drain beside the sender for the rest of the pass, each waiting
  // on lines the other just wrote. Other threads' sends and every task (post) still wake at once:
  // they are not part of the pass, and a task's caller may wait on it.
  void HoldWakes();
  void ReleaseWakes();
  void DisconnectPeer(const NetPeerPtr& peer, std::span<const std::uint8_t> data = {});
  void DisconnectAll();

  int ConnectedPeersCount() const noexcept { return connectedPeers_.load(std::memory_order_relaxed); }
  NetPeerPtr GetPeerById(int id) const;
  std::vector<NetPeerPtr> ConnectedPeerList() const;
  const NetStatistics& Statistics() const noexcept { return statistics_; }
  NetStatistics& mutableStatistics() noexcept { return statistics_; }
  bool onNetworkThread() const noexcept { return std::this_thread::get_id() == threadId_.load(); }

  // Handles one datagram as if it had arrived from `from`. For tests and fuzzing: call it only on a
  // manager that is not running (or from its network thread).
  void injectDatagram(std::span<std::uint8_t> datagram, const NetAddress& from);

  // ---- used by peers and requests (network thread) ----
  void sendRaw(std::span<const std::uint8_t> datagram, const NetAddress& to);
  void raiseReceive(NetPeer& peer, std::span<const std::uint8_t> payload, std::uint8_t channel, DeliveryMethod method);
  void raiseLatency(NetPeer& peer, int latency);
  void raiseReceiveBudgetExceeded(NetPeer& peer, std::uint64_t dropped, bool persistent);
  // The listener's answer to a fragmented message's first part; true when it fails.
  bool admitFragmented(NetPeer& peer, std::span<const std::uint8_t> firstPart, std::uint16_t totalParts);
  void disconnectPeerForce(NetPeer& peer, DisconnectReason reason, int socketError,
                           std::span<const std::uint8_t> data);
  NetPeerPtr onConnectionSolved(ConnectionRequest& request, ConnectionRequest::Result result,
                                std::span<const std::uint8_t> data);
  void enqueueSend(NetPeer& peer, std::span<const std::uint8_t> data, std::uint8_t channel, DeliveryMethod method);
  void enqueueDisconnect(NetPeer& peer, std::span<const std::uint8_t> data);
  void markDirty(NetPeer& peer);
  PacketBuffer acquireBuffer(std::size_t size);
  void releaseBuffer(PacketBuffer&& buffer);
  void log(NetLogLevel level, std::string_view message);
  void logDrop(std::string_view what, const NetAddress& from);
  std::int64_t nowUs() const noexcept;

 private:
  struct Command;
  template <class PeerRef>
  void sendToMany(std::span<const PeerRef> peers, std::span<const std::uint8_t> data, std::uint8_t channel,
                  DeliveryMethod method);
  void run();
  bool openSockets(const NetAddress& v4, const NetAddress* v6);
  void receiveFrom(UdpSocket& socket, std::int64_t now);
  void handleDatagram(std::span<std::uint8_t> data, const NetAddress& from, std::int64_t now);
  void handleConnectRequest(const NetAddress& from, NetPeer* peer, ConnectRequestPacket request);
  void handleUnreachable(const NetAddress& to, int error);
  void drainCommands(std::int64_t now);
  // Under commandMutex_, for a command just queued: whether to wake the network thread for it.
  bool queueCommandWake();
  void updatePeers(std::int64_t now);
  void flushAll(std::int64_t now);
  void emit(std::span<const std::uint8_t> datagram, const NetAddress& to);
  void addPeer(const NetPeerPtr& peer);
  void removePeer(const NetPeerPtr& peer);
  int nextPeerId();
  void shutdownAll(bool sendDisconnect);
  void wake();
  // Runs `task` on the network thread (now, when called there).
  void post(std::function<void()> task);
  NetPeerPtr connectNow(const NetAddress& to, std::vector<std::uint8_t> data);
  template <typename F>
  void guarded(const char* what, F&& f);

  INetEventListener& listener_;
  std::unique_ptr<UdpSocket> socket4_;
  std::unique_ptr<UdpSocket> socket6_;
  int epollFd_ = -1;
  // Made with the manager and closed with it, never by the network thread: a sender may still
  // wake a manager whose thread has just ended, and a closed number can be reused by another file.
  const int wakeFd_;
  // Start and Stop from different threads (the relay's loop, the host's stopping thread) take
  // turns, so a stop never falls between a start's checks and its thread.
  std::mutex lifecycleMutex_;
  int localPort_ = 0;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  bool sendDisconnectOnStop_ = true;
  std::atomic<int> connectedPeers_{0};
  NetStatistics statistics_;
  std::unique_ptr<FaultInjector> faults_;

  // peers: written by the network thread; the id table is also read by other threads under lock
  std::unordered_map<NetAddress, NetPeerPtr, NetAddressHash> peersByAddress_;
  mutable std::mutex peersMutex_;
  std::vector<NetPeerPtr> peersById_;
  std::vector<int> freeIds_;
  std::vector<NetPeerPtr> dirty_;
  // requests being answered right now (by address), so a repeated request is not raised twice
  std::unordered_map<NetAddress, ConnectionRequest*, NetAddressHash> requests_;

  // commands from other threads
  std::mutex commandMutex_;
  std::vector<Command> commands_;
  std::vector<std::uint8_t> commandArena_;
  std::vector<Command> commandsWork_;
  std::vector<std::uint8_t> commandArenaWork_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::function<void()>> tasksWork_;
  bool wakePending_ = false;  // woken, not yet drained
  bool wakesHeld_ = false;
  std::thread::id wakeHolder_;
  bool heldPending_ = false;  // commands queued while held, not woken for

  std::vector<PacketBuffer> bufferPool_;
  std::int64_t lastDropLogUs_ = 0;
  std::uint64_t suppressedDrops_ = 0;
};

}  // namespace Halyard::Relay::Transport
