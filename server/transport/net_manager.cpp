/*
 * Runs a UDP endpoint on one network thread. An epoll loop reads the sockets, hands each
 * well-formed datagram to the peer of its sender's address, ticks the peers and flushes what they
 * queued. Other threads reach that state through a locked queue of send commands and tasks, with
 * an eventfd to wake the loop; on the network thread the same calls run at once. Listener handlers
 * are called through guarded(), so what they throw is logged instead of ending the thread. Start
 * must precede Connect, and a stopped manager can be started again.
 */
#include "server/transport/net_manager.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <string>

#include "native/errors.hpp"
#include "server/transport/udp_socket.hpp"

namespace Halyard::Relay::Transport {

// The recipient by id and serial, not by a shared pointer: a sending thread that copied the
// pointer would write the peer's reference count, a line the network thread also writes, once per
// recipient of every message. A peer gone from the table by the drain (or its id given to a new
// one) is not sent to, as a disconnected peer would not have been.
struct NetManager::Command {
  // The default of -1 becomes a huge index when cast to size_t, so a command never filled in fails
  // the bounds check in drainCommands.
  int peerId = -1;
  std::uint64_t peerSerial = 0;
  // A position in the shared arena, not a pointer: the arena may reallocate while further messages
  // are appended before the drain.
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint8_t channel = 0;
  DeliveryMethod method = DeliveryMethod::Unreliable;
};

void EventBasedNetListener::OnConnectionRequest(ConnectionRequest& request) {
  if (ConnectionRequestEvent) ConnectionRequestEvent(request);
}

// Runs on the network thread, so with `persistent` set the peer is shut down, and
// OnPeerDisconnected raised, before this call returns.
void INetEventListener::OnReceiveBudgetExceeded(const NetPeerPtr& peer, std::uint64_t dropped, bool persistent) {
  NetManager& manager = peer->Manager();
  manager.log(NetLogLevel::Warning, "Dropped " + std::to_string(dropped) + " packets of peer " +
                                        std::to_string(peer->Id()) + ": past its budget of " +
                                        std::to_string(manager.MaxPacketsPerPeerPerSecond) + " a second");
  if (persistent) manager.DisconnectPeer(peer);
}

// A request can be answered once. result_ is set before the manager is called, so a second answer,
// even one made from inside OnPeerConnected, does nothing and here yields null.
NetPeerPtr ConnectionRequest::Accept() {
  if (result_ != Result::None) return nullptr;
  result_ = Result::Accept;
  return manager_.onConnectionSolved(*this, result_, {});
}

// Unlike RejectForce, this creates a peer entry to carry the refusal, so the address stays in the
// tables until updatePeers removes it.
void ConnectionRequest::Reject(std::span<const std::uint8_t> data) {
  if (result_ != Result::None) return;
  result_ = Result::Reject;
  manager_.onConnectionSolved(*this, result_, data);
}

// Leaves no state behind: at most one datagram is sent, and with empty data none at all.
void ConnectionRequest::RejectForce(std::span<const std::uint8_t> data) {
  if (result_ != Result::None) return;
  result_ = Result::RejectForce;
  manager_.onConnectionSolved(*this, result_, data);
}

// The wake-up event belongs to the manager, not to one run, so it outlives Stop and can still hold
// a count at the next Start.
NetManager::NetManager(INetEventListener& listener)
    : listener_(listener), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd_ < 0) throw IOException(std::string("Cannot create the wake-up event: ") + std::strerror(errno));
}

// The join after Stop is for a thread still joinable at that point. The descriptor is closed last
// because the loop reads it until it ends.
NetManager::~NetManager() {
  Stop(true);
  if (thread_.joinable() && !onNetworkThread()) thread_.join();
  ::close(wakeFd_);
}

// Monotonic time, so timeouts and ticks are not disturbed when the system clock is changed. The
// values mean nothing outside this process.
std::int64_t NetManager::nowUs() const noexcept {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An exception leaving the network thread's function would terminate the process, so handlers and
// posted tasks run inside this. Callers also rely on control coming back: handleConnectRequest
// must still erase its pending entry after a handler throws.
template <typename F>
void NetManager::guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log(NetLogLevel::Error, std::string("Error in ") + what + " handler: " + e.what());
  } catch (...) {
    log(NetLogLevel::Error, std::string("Error in ") + what + " handler");
  }
}

void NetManager::log(NetLogLevel level, std::string_view message) {
  if (Log) Log(level, message);
}

// Each drop is counted, but at most one line a second is logged, so a flood of bad packets cannot
// flood the log. With drops at 0 s (logged), 0.2 s, 0.9 s and 1.3 s, the two in the middle are
// held back and the last line adds "(2 more dropped since the last report)".
void NetManager::logDrop(std::string_view what, const NetAddress& from) {
  statistics_.addDropped();
  if (!Log) return;
  const std::int64_t now = nowUs();
  if (now - lastDropLogUs_ < 1000000) {
    ++suppressedDrops_;
    return;
  }
  std::string line = "Dropped " + std::string(what) + " from " + from.toString();
  if (suppressedDrops_ > 0) line += " (" + std::to_string(suppressedDrops_) + " more dropped since the last report)";
  suppressedDrops_ = 0;
  lastDropLogUs_ = now;
  Log(NetLogLevel::Debug, line);
}

// ---- start and stop ----

bool NetManager::Start(int port) { return Start("0.0.0.0", "::", port); }

// Arguments are checked before a socket is opened, so a throw for a bad one leaves nothing to
// undo. False means the IPv4 socket could not be bound; a failed IPv6 bind still counts as a
// start.
bool NetManager::Start(std::string_view ipv4, std::string_view ipv6, int port) {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (running_.load()) throw InvalidOperationException("Manager is already running");
  // A run stopped from its own thread has ended but was not joined, and assigning to a joinable
  // std::thread terminates the process.
  if (thread_.joinable()) thread_.join();
  if (port < 0 || port > 65535) throw ArgumentOutOfRangeException("port");
  if (ChannelsCount < 1 || ChannelsCount > 64) throw ArgumentOutOfRangeException("ChannelsCount");
  auto v4 = NetAddress::parse(ipv4, static_cast<std::uint16_t>(port));
  auto v6 = NetAddress::parse(ipv6, static_cast<std::uint16_t>(port));
  if (!v4 || v4->isIPv6()) throw ArgumentException("Not an IPv4 address.", "ipv4");
  if (IPv6Enabled && (!v6 || !v6->isIPv6())) throw ArgumentException("Not an IPv6 address.", "ipv6");
  if (!openSockets(*v4, IPv6Enabled ? &*v6 : nullptr)) return false;

  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  // The descriptor is non-blocking, so this read returns at once when no wake-up is left over.
  std::uint64_t stale;  // wake-ups left from an earlier run
  [[maybe_unused]] auto drained = ::read(wakeFd_, &stale, sizeof stale);
  // The tag tells run() which descriptor fired: 0 is IPv4, 1 is IPv6, 2 is the wake-up event.
  // Without EPOLLET the watch is level-triggered, so unread data is reported again on the next
  // wait.
  auto watch = [this](int fd, std::uint32_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = tag;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
  };
  watch(socket4_->fd(), 0);
  if (socket6_ && socket6_->isOpen()) watch(socket6_->fd(), 1);
  watch(wakeFd_, 2);
  // The settings are looked at here, so switching fault injection on or off takes effect at the
  // next Start.
  faults_ = FaultInjection.enabled() ? std::make_unique<FaultInjector>(FaultInjection) : nullptr;
  statistics_.Reset();
  // These flags are set before the thread exists: run() would leave at once on an old stop
  // request, and Connect must find running_ true as soon as Start returns.
  stopRequested_ = false;
  sendDisconnectOnStop_ = true;
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

// Both sockets share one port number. With port 0 the system picks the IPv4 port and IPv6 must
// then get the same one; if another process holds it there, the loop drops the pick and tries a
// new one, up to 16 times, before settling for IPv4 alone.
bool NetManager::openSockets(const NetAddress& v4, const NetAddress* v6) {
  UdpSocketOptions options;
  options.reuseAddress = ReuseAddress;
  options.receiveBufferSize = ReceiveBufferSize;
  options.sendBufferSize = SendBufferSize;
  const bool anyPort = v4.port() == 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    socket4_ = std::make_unique<UdpSocket>();
    if (!socket4_->open(v4, options)) {
      log(NetLogLevel::Error, "Cannot bind the IPv4 socket at " + v4.toString() + ": " + std::strerror(errno));
      socket4_.reset();
      return false;
    }
    localPort_ = socket4_->localPort();
    if (v6 == nullptr) return true;
    // Copied because each attempt writes its own port into the address, while the caller's value
    // stays as given.
    NetAddress at6 = *v6;
    reinterpret_cast<sockaddr_in6*>(at6.sockaddrPtr())->sin6_port = htons(static_cast<std::uint16_t>(localPort_));
    socket6_ = std::make_unique<UdpSocket>();
    UdpSocketOptions options6 = options;
    options6.reuseAddress = options.reuseAddress && !anyPort;  // a picked port is ours alone
    if (socket6_->open(at6, options6)) return true;
    // Saved before the reset, since closing the socket may overwrite errno.
    const int err = errno;
    socket6_.reset();
    if (!anyPort || err != EADDRINUSE) {
      // No IPv6 here (or its port is taken): serve IPv4 alone rather than not at all.
      log(NetLogLevel::Warning, "Cannot bind the IPv6 socket at " + at6.toString() + ": " + std::strerror(err));
      return true;
    }
  }
  return true;
}

// From another thread this returns once the loop has ended. From a handler it only asks for the
// stop, and the rest of the current pass still runs.
void NetManager::Stop(bool sendDisconnectMessages) {
  if (onNetworkThread()) {
    // The thread ends after this pass; the owner joins it. (A stop from another thread holds the
    // lifecycle lock while it joins this thread, so this path must not take it.)
    sendDisconnectOnStop_ = sendDisconnectMessages;
    stopRequested_ = true;
    return;
  }
  std::lock_guard lifecycle(lifecycleMutex_);
  if (!running_.load()) {
    if (thread_.joinable()) thread_.join();  // a thread that stopped itself
    return;
  }
  sendDisconnectOnStop_ = sendDisconnectMessages;
  stopRequested_ = true;
  // Without the wake the loop could sleep in epoll_wait until its next tick before it sees the
  // request.
  wake();
  if (thread_.joinable()) thread_.join();
}

// Wake-ups add up in the eventfd counter and one read clears them, so several writes before the
// loop gets there cost a single pass.
void NetManager::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
}

void NetManager::TriggerUpdate() { wake(); }

// Lets one thread queue many sends and pay for one wake-up at ReleaseWakes. The hold covers sends
// from the calling thread; other threads still wake the loop, and a drain they cause takes the
// held commands along.
void NetManager::HoldWakes() {
  std::lock_guard lock(commandMutex_);
  wakesHeld_ = true;
  wakeHolder_ = std::this_thread::get_id();
}

void NetManager::ReleaseWakes() {
  bool needWake = false;
  {
    std::lock_guard lock(commandMutex_);
    if (!wakesHeld_) return;
    wakesHeld_ = false;
    // A drain during the hold has already taken the commands and cleared heldPending_, and a set
    // wakePending_ means a wake-up is already on its way; in both cases no new one is needed.
    needWake = heldPending_ && !wakePending_;
    if (needWake) wakePending_ = true;
    heldPending_ = false;
  }
  if (needWake) wake();
}

// Must be called with commandMutex_ held, after queuing. True tells the caller to call wake() once
// it has released the lock. wakePending_ stays set until the next drain, so a burst of sends
// causes one system call, not one per message.
bool NetManager::queueCommandWake() {
  if (wakesHeld_ && std::this_thread::get_id() == wakeHolder_) {
    heldPending_ = true;
    return false;
  }
  const bool needWake = !wakePending_;
  wakePending_ = true;
  return needWake;
}

// ---- network thread ----

void NetManager::run() {
  threadId_ = std::this_thread::get_id();
  std::int64_t nextTick = nowUs();
  epoll_event events[4];
  while (!stopRequested_.load()) {
    std::int64_t now = nowUs();
    std::int64_t due = nextTick;
    if (faults_ && faults_->nextReleaseUs() >= 0) due = std::min(due, faults_->nextReleaseUs());
    // Rounded up to whole milliseconds: 1 us left gives 1 ms and 1500 us gives 2 ms. Rounding down
    // would give a timeout of 0 for the last part of the wait and spin the loop.
    const int timeoutMs = due <= now ? 0 : static_cast<int>((due - now + 999) / 1000);
    const int n = ::epoll_wait(epollFd_, events, 4, timeoutMs);
    now = nowUs();
    for (int i = 0; i < n; ++i) {
      const std::uint32_t tag = events[i].data.u32;
      if (tag == 2) {
        std::uint64_t value;
        // The counter is read before the queue is taken. A command queued after the swap finds
        // wakePending_ cleared and writes again, so it is not left waiting.
        [[maybe_unused]] auto r = ::read(wakeFd_, &value, sizeof value);
        drainCommands(now);
        continue;
      }
      UdpSocket& socket = tag == 0 ? *socket4_ : *socket6_;
      if (events[i].events & EPOLLERR)
        socket.readErrors([this](const NetAddress& to, int err) { handleUnreachable(to, err); });
      if (events[i].events & EPOLLIN) receiveFrom(socket, now);
    }
    // Datagrams held back by fault injection go straight to emit, not through sendRaw, which would
    // count them and route them through the faults again.
    if (faults_) faults_->release(now, [this](std::span<const std::uint8_t> d, const NetAddress& to) { emit(d, to); });
    if (now >= nextTick) {
      updatePeers(now);
      // Counted from now, not from the missed time, so a slow pass delays the following ticks
      // instead of causing a burst of them.
      nextTick = now + UpdateTime * 1000LL;
    }
    flushAll(now);
  }
  // Sends and tasks queued before the stop are carried out while the peers still exist; the
  // shutdown comes after them.
  drainCommands(nowUs());
  shutdownAll(sendDisconnectOnStop_);
  if (socket4_) socket4_->close();
  if (socket6_) socket6_->close();
  ::close(epollFd_);
  epollFd_ = -1;
  threadId_ = std::thread::id{};
  // Cleared last: once it is false, Start may go on to join this thread and replace the sockets
  // and the epoll descriptor.
  running_ = false;
}

void NetManager::receiveFrom(UdpSocket& socket, std::int64_t now) {
  // At most 16 batches a turn, so a busy socket cannot keep the other socket, the command queue
  // and the ticks waiting. What remains is reported again by epoll.
  for (int batch = 0; batch < 16; ++batch) {
    const std::size_t n = socket.receiveBatch([&](std::span<std::uint8_t> data, const NetAddress& from, bool truncated) {
      if (truncated) {
        logDrop("oversized datagram", from);
        return;
      }
      handleDatagram(data, from, now);
    });
    flushAll(now);
    // A batch that is not full means the socket had nothing more to give.
    if (n < UdpSocket::BatchSize) return;
  }
}

// Size and form are checked before a field is read, and the packet kinds this endpoint does not
// serve are turned away before the peer lookup. The size limit is 1500 - 68 = 1432 bytes, the
// largest MTU in the table.
void NetManager::handleDatagram(std::span<std::uint8_t> data, const NetAddress& from, std::int64_t now) {
  if (data.empty()) return;
  if (EnableStatistics) statistics_.addReceived(data.size());
  if (data.size() > static_cast<std::size_t>(NetConstants::MaxPacketSize)) return logDrop("oversized datagram", from);
  if (!Packet::verify(data)) return logDrop("malformed packet", from);
  const auto property = Packet::property(data.data());
  switch (property) {
    case PacketProperty::ConnectRequest:
      if (ConnectRequestPacket::protocolOf(data) != NetConstants::ProtocolId) {
        std::uint8_t reply[1] = {static_cast<std::uint8_t>(PacketProperty::InvalidProtocol)};
        sendRaw(reply, from);
        return logDrop("connection request of another protocol", from);
      }
      break;
    case PacketProperty::Broadcast:
    case PacketProperty::UnconnectedMessage:
    case PacketProperty::NatMessage:
      return logDrop("unconnected message", from);
    default: break;
  }

  auto it = peersByAddress_.find(from);
  // An owning copy: the handlers below may remove the peer from the tables while it is still in
  // use here.
  NetPeerPtr peer = it == peersByAddress_.end() ? nullptr : it->second;
  if (peer && EnableStatistics) peer->countReceived(data.size());

  switch (property) {
    case PacketProperty::ConnectRequest: {
      auto request = ConnectRequestPacket::parse(data);
      if (!request) return logDrop("malformed connection request", from);
      handleConnectRequest(from, peer.get(), *request);
      return;
    }
    case PacketProperty::PeerNotFound:
      if (peer) {
        // Notices about a peer that is still connecting or already closing are ignored.
        if (peer->State() != ConnectionState::Connected) return;
        if (data.size() == 1) {
          // The remote lost us: tell it who we are; it answers "really not found" if it cannot match.
          peer->resetMtu();
          ConnectAcceptPacket info;
          info.connectionTime = peer->connectTime();
          info.connectionNumber = peer->connectionNumber();
          info.peerId = peer->RemoteId();
          info.peerNetworkChanged = true;
          const auto bytes = info.write();
          sendRaw(bytes, from);
        } else if (data.size() == 2 && data[1] == 1) {
          disconnectPeerForce(*peer, DisconnectReason::PeerNotFound, 0, {});
        }
      } else if (data.size() > 1) {
        // Peers never move to another address here, so a claim to be a known peer is refused.
        std::uint8_t reply[2] = {static_cast<std::uint8_t>(PacketProperty::PeerNotFound), 1};
        sendRaw(reply, from);
      }
      return;
    case PacketProperty::InvalidProtocol:
      // Heeded only while our own connect attempt is pending; an established connection is not
      // ended by it.
      if (peer && peer->State() == ConnectionState::Outgoing)
        disconnectPeerForce(*peer, DisconnectReason::InvalidProtocol, 0, {});
      return;
    case PacketProperty::Disconnect: {
      if (peer) {
        const auto result = peer->processDisconnect(data);
        // The peer did not take the packet as ending its connection, so nothing changes and no
        // ShutdownOk is sent.
        if (result == NetPeer::DisconnectResult::None) return;
        // The remote's own data starts after a nine-byte header. The listener gets a view into the
        // receive buffer, not a copy.
        disconnectPeerForce(*peer,
                            result == NetPeer::DisconnectResult::Disconnect ? DisconnectReason::RemoteConnectionClose
                                                                             : DisconnectReason::ConnectionRejected,
                            0, data.subspan(9));
      }
      // Also sent when the address has no peer here, so a remote repeating its disconnect still
      // gets its answer.
      std::uint8_t ok[1] = {static_cast<std::uint8_t>(PacketProperty::ShutdownOk)};
      sendRaw(ok, from);
      return;
    }
    case PacketProperty::ConnectAccept: {
      if (!peer) return;
      auto accept = ConnectAcceptPacket::parse(data);
      if (!accept) return logDrop("malformed connection accept", from);
      // True marks the moment the connection is made, so the count and the event follow it and not
      // each accept packet that arrives.
      if (peer->processConnectAccept(*accept, now)) {
        connectedPeers_.fetch_add(1, std::memory_order_relaxed);
        guarded("connected", [&] { listener_.OnPeerConnected(peer); });
      }
      return;
    }
    default:
      if (peer) {
        peer->processPacket(data, now);
      } else {
        // Tells a sender we do not know that its connection is gone here. The single byte is the
        // form that makes a remote of this kind answer with its connect data, handled above.
        std::uint8_t reply[1] = {static_cast<std::uint8_t>(PacketProperty::PeerNotFound)};
        sendRaw(reply, from);
      }
      return;
  }
}

// Does on the calling thread what a loop pass does for one datagram, tick included. It touches the
// network thread's state without a lock, so it must not run beside the loop.
void NetManager::injectDatagram(std::span<std::uint8_t> datagram, const NetAddress& from) {
  const std::int64_t now = nowUs();
  handleDatagram(datagram, from, now);
  updatePeers(now);
  flushAll(now);
}

void NetManager::handleConnectRequest(const NetAddress& from, NetPeer* existing, ConnectRequestPacket request) {
  if (existing != nullptr) {
    // removePeer drops the tables' references, so this one keeps the peer alive until its
    // connection number has been read below.
    NetPeerPtr peer = existing->shared_from_this();
    const auto result = peer->processConnectRequest(request);
    switch (result) {
      case NetPeer::ConnectRequestResult::Reconnection:
        disconnectPeerForce(*peer, DisconnectReason::Reconnect, 0, {});
        removePeer(peer);
        break;
      case NetPeer::ConnectRequestResult::NewConnection: removePeer(peer); break;
      case NetPeer::ConnectRequestResult::P2PLose:
        disconnectPeerForce(*peer, DisconnectReason::PeerToPeerConnection, 0, {});
        removePeer(peer);
        break;
      // The peer dealt with the request itself, for instance a repeat of one already handled, so
      // the listener is not asked.
      default: return;
    }
    // A returning endpoint gets the next connection number, so stale packets of the old one are ignored.
    if (result != NetPeer::ConnectRequestResult::P2PLose)
      request.connectionNumber =
          static_cast<std::uint8_t>((peer->connectionNumber() + 1) % NetConstants::MaxConnectionNumber);
  }
  // Stops a second request for the same address from being raised while the handler for the first
  // is still running.
  if (requests_.count(from) != 0) return;
  ConnectionRequest pending(*this, from, request);
  // The map holds the address of a local object, so the entry has to go before this function
  // returns. It also means the listener must answer during the call.
  requests_.emplace(from, &pending);
  guarded("connection request", [&] { listener_.OnConnectionRequest(pending); });
  requests_.erase(from);
}

// Turns an answer into state. Accept creates a connected peer and raises the event before
// returning it; Reject creates a peer that only delivers the refusal, so it is neither counted nor
// announced.
NetPeerPtr NetManager::onConnectionSolved(ConnectionRequest& request, ConnectionRequest::Result result,
                                          std::span<const std::uint8_t> data) {
  const std::int64_t now = nowUs();
  const auto& packet = request.packet();
  if (result == ConnectionRequest::Result::RejectForce) {
    if (!data.empty()) {
      // Nine header bytes plus the data must stay below 1024, so 1014 bytes of data are sent and
      // 1015 are not; then the warning is all that happens.
      if (9 + data.size() >= static_cast<std::size_t>(NetConstants::PossibleMtu[0])) {
        log(NetLogLevel::Warning, "Disconnect additional data size more than MTU");
      } else {
        const auto bytes = makeDisconnectPacket(packet.connectionTime, packet.connectionNumber, data);
        sendRaw(bytes, request.RemoteEndPoint());
      }
    }
    return nullptr;
  }
  // The handler may have made a peer for this address before answering, for example through
  // Connect. That one is kept, as two peers cannot share an address.
  if (auto it = peersByAddress_.find(request.RemoteEndPoint()); it != peersByAddress_.end()) return it->second;
  auto peer = std::make_shared<NetPeer>(*this, request.RemoteEndPoint(), nextPeerId());
  addPeer(peer);
  if (result == ConnectionRequest::Result::Reject) {
    peer->startRejected(packet, data, now);
    markDirty(*peer);
    return nullptr;
  }
  peer->startAccepted(packet, now);
  connectedPeers_.fetch_add(1, std::memory_order_relaxed);
  guarded("connected", [&] { listener_.OnPeerConnected(peer); });
  return peer;
}

// The listener hears of the error even when no peer matches. The lookup comes after the handler,
// which may itself have disconnected the peer.
void NetManager::handleUnreachable(const NetAddress& to, int error) {
  guarded("network error", [&] { listener_.OnNetworkError(to, error); });
  if (!DisconnectOnUnreachable) return;
  auto it = peersByAddress_.find(to);
  if (it == peersByAddress_.end()) return;
  NetPeerPtr peer = it->second;
  const auto state = peer->State();
  if (state != ConnectionState::Connected && state != ConnectionState::Outgoing) return;
  disconnectPeerForce(*peer, error == ENETUNREACH ? DisconnectReason::NetworkUnreachable : DisconnectReason::HostUnreachable,
                      error, {});
}

// Ends a connection without telling the remote, for cases where it already knows or cannot be
// reached. The peer's shutdown reports None when there was nothing left to end, which keeps the
// event from being raised twice. The peer stays in the tables; removing it is left to the caller
// or to updatePeers.
void NetManager::disconnectPeerForce(NetPeer& peer, DisconnectReason reason, int socketError,
                                     std::span<const std::uint8_t> data) {
  const auto result = peer.shutdown({}, true, nowUs());
  if (result == NetPeer::ShutdownResult::None) return;
  if (result == NetPeer::ShutdownResult::WasConnected) connectedPeers_.fetch_sub(1, std::memory_order_relaxed);
  DisconnectInfo info{reason, socketError, data};
  NetPeerPtr self = peer.shared_from_this();
  guarded("disconnected", [&] { listener_.OnPeerDisconnected(self, info); });
}

// Ends a connection and tells the remote. From another thread the work is posted with a copy of
// the data, so the call returns before the peer is shut down; when the manager is not running it
// does nothing.
void NetManager::DisconnectPeer(const NetPeerPtr& peer, std::span<const std::uint8_t> data) {
  if (!peer) throw ArgumentNullException("peer");
  if (!onNetworkThread()) {
    if (!running_.load()) return;
    post([this, peer, copy = std::vector<std::uint8_t>(data.begin(), data.end())] { DisconnectPeer(peer, copy); });
    return;
  }
  const auto result = peer->shutdown(data, false, nowUs());
  if (result == NetPeer::ShutdownResult::None) return;
  // Peers that were never connected were never added to the count, so they must not be taken off
  // it.
  if (result == NetPeer::ShutdownResult::WasConnected) connectedPeers_.fetch_sub(1, std::memory_order_relaxed);
  markDirty(*peer);
  DisconnectInfo info{DisconnectReason::DisconnectPeerCalled, 0, {}};
  guarded("disconnected", [&] { listener_.OnPeerDisconnected(peer, info); });
}

void NetManager::DisconnectAll() {
  if (!onNetworkThread()) {
    if (running_.load()) post([this] { DisconnectAll(); });
    return;
  }
  // Goes by index and rereads the size, because a handler may add peers and reallocate the table.
  for (std::size_t i = 0; i < peersById_.size(); ++i)
    if (NetPeerPtr p = peersById_[i]) DisconnectPeer(p, {});
}

// Returns the peer while its connection is still being set up; OnPeerConnected tells when it is
// made. Off the network thread the call blocks until the loop has run the task, so the caller must
// not hold a lock that a handler waits for. Null means there is no socket for the address family.
NetPeerPtr NetManager::Connect(std::string_view host, int port, std::span<const std::uint8_t> data) {
  if (!running_.load()) throw InvalidOperationException("Client is not running");
  if (port <= 0 || port > 65535) throw ArgumentOutOfRangeException("port");
  auto to = NetAddress::parse(host, static_cast<std::uint16_t>(port));
  if (!to) throw ArgumentException("Unknown host.", "address");
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  if (onNetworkThread()) return connectNow(*to, std::move(copy));
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<NetPeerPtr>>();
  auto result = done->get_future();
  post([this, to = *to, copy = std::move(copy), done]() mutable { done->set_value(connectNow(to, std::move(copy))); });
  return result.get();
}

// A live peer for the address is returned as it is, and the new data is not used. A closed one is
// replaced under the next connection number, which wraps: after 3 comes (3 + 1) % 4 = 0.
NetPeerPtr NetManager::connectNow(const NetAddress& to, std::vector<std::uint8_t> data) {
  if ((to.isIPv6() && !socket6_) || (!to.isIPv6() && !socket4_)) return nullptr;
  std::uint8_t connectNum = 0;
  if (auto it = peersByAddress_.find(to); it != peersByAddress_.end()) {
    NetPeerPtr old = it->second;
    const auto state = old->State();
    if (state == ConnectionState::Connected || state == ConnectionState::Outgoing) return old;
    connectNum = static_cast<std::uint8_t>((old->connectionNumber() + 1) % NetConstants::MaxConnectionNumber);
    removePeer(old);
  }
  auto peer = std::make_shared<NetPeer>(*this, to, nextPeerId());
  addPeer(peer);
  peer->startOutgoing(connectNum, data, nowUs());
  markDirty(*peer);
  return peer;
}

// Ignores HoldWakes: a task wakes the loop at once, which matters for Connect, whose caller is
// waiting for the result.
void NetManager::post(std::function<void()> task) {
  bool needWake = false;
  {
    std::lock_guard lock(commandMutex_);
    tasks_.push_back(std::move(task));
    needWake = !wakePending_;
    wakePending_ = true;
  }
  if (needWake) wake();
}

// Copies the payload behind those already queued: with 100 bytes in the arena, a 20-byte message
// gets offset 100 and the next one offset 120. The caller's buffer is free again on return.
void NetManager::enqueueSend(NetPeer& peer, std::span<const std::uint8_t> data, std::uint8_t channel,
                             DeliveryMethod method) {
  bool needWake = false;
  {
    std::lock_guard lock(commandMutex_);
    Command cmd;
    cmd.peerId = peer.Id();
    cmd.peerSerial = peer.Serial();
    cmd.offset = static_cast<std::uint32_t>(commandArena_.size());
    cmd.size = static_cast<std::uint32_t>(data.size());
    cmd.channel = channel;
    cmd.method = method;
    commandArena_.insert(commandArena_.end(), data.begin(), data.end());
    commands_.push_back(std::move(cmd));
    needWake = queueCommandWake();
  }
  if (needWake) wake();
}

namespace {
// These two overloads let sendToMany serve lists of peer pointers and lists of pointers to them
// with one body.
inline const NetPeerPtr& sendTargetOf(const NetPeerPtr& peer) noexcept { return peer; }
inline const NetPeerPtr& sendTargetOf(const NetPeerPtr* peer) noexcept { return *peer; }
}  // namespace

template <class PeerRef>
void NetManager::sendToMany(std::span<const PeerRef> peers, std::span<const std::uint8_t> data,
                            std::uint8_t channel, DeliveryMethod method) {
  // One send per recipient: a peer that refuses the message (its MTU is too small for an unreliable
  // one) loses it alone; the first refusal is raised once every other peer has it.
  std::exception_ptr refused;
  // Runs on the caller's thread, so a refusal is thrown to the sender and not lost in the loop. A
  // plain false skips the peer without an error.
  const auto accepts = [&](const NetPeerPtr& peer) {
    try {
      return peer->checkSend(data, channel, method);
    } catch (...) {
      if (!refused) refused = std::current_exception();
      return false;
    }
  };
  if (onNetworkThread()) {
    for (const auto& ref : peers) {
      const NetPeerPtr& peer = sendTargetOf(ref);
      if (accepts(peer)) peer->sendNow(data, channel, method);
    }
    if (refused) std::rethrow_exception(refused);
    return;
  }
  bool needWake = false;
  {
    std::lock_guard lock(commandMutex_);
    // All recipients' commands share this offset, so the payload is stored once however many there
    // are. It holds because the lock is kept until the payload is appended.
    const auto offset = static_cast<std::uint32_t>(commandArena_.size());
    const std::size_t before = commands_.size();
    for (const auto& ref : peers) {
      const NetPeerPtr& peer = sendTargetOf(ref);
      if (!accepts(peer)) continue;
      Command cmd;
      cmd.peerId = peer->Id();
      cmd.peerSerial = peer->Serial();
      cmd.offset = offset;
      cmd.size = static_cast<std::uint32_t>(data.size());
      cmd.channel = channel;
      cmd.method = method;
      commands_.push_back(std::move(cmd));
    }
    // If no peer accepted the message, its bytes are not stored and the loop is not woken.
    if (commands_.size() != before) {
      commandArena_.insert(commandArena_.end(), data.begin(), data.end());
      needWake = queueCommandWake();
    }
  }
  if (needWake) wake();
  if (refused) std::rethrow_exception(refused);
}

void NetManager::SendToMany(std::span<const NetPeerPtr> peers, std::span<const std::uint8_t> data,
                            std::uint8_t channel, DeliveryMethod method) {
  sendToMany(peers, data, channel, method);
}

void NetManager::SendToMany(std::span<const NetPeerPtr* const> peers, std::span<const std::uint8_t> data,
                            std::uint8_t channel, DeliveryMethod method) {
  sendToMany(peers, data, channel, method);
}

void NetManager::enqueueDisconnect(NetPeer& peer, std::span<const std::uint8_t> data) {
  DisconnectPeer(peer.shared_from_this(), data);
}

// Swapping keeps the lock short and lets senders go on while the work is done; the emptied vectors
// keep their memory for the next swap. Sends run before tasks, so a message queued ahead of a
// posted disconnect still goes out first.
void NetManager::drainCommands(std::int64_t now) {
  {
    std::lock_guard lock(commandMutex_);
    commands_.swap(commandsWork_);
    commandArena_.swap(commandArenaWork_);
    tasks_.swap(tasksWork_);
    wakePending_ = false;
    heldPending_ = false;
  }
  for (const Command& cmd : commandsWork_) {
    // The table changes only on this thread, so it is read without its lock.
    const auto id = static_cast<std::size_t>(cmd.peerId);
    NetPeer* peer = id < peersById_.size() ? peersById_[id].get() : nullptr;
    if (peer != nullptr && peer->Serial() == cmd.peerSerial)
      peer->sendNow({commandArenaWork_.data() + cmd.offset, cmd.size}, cmd.channel, cmd.method);
  }
  commandsWork_.clear();
  commandArenaWork_.clear();
  for (auto& task : tasksWork_) guarded("posted task", task);
  tasksWork_.clear();
  flushAll(now);
}

// Ticks each peer. A disconnected one is kept until nothing has been heard from it for
// DisconnectTimeout milliseconds, and only then are its address and id given up.
void NetManager::updatePeers(std::int64_t now) {
  const std::int64_t timeoutUs = DisconnectTimeout * 1000LL;
  for (std::size_t i = 0; i < peersById_.size(); ++i) {
    // Copied, and the loop goes by index, since handlers run from update() may add or remove
    // peers.
    NetPeerPtr peer = peersById_[i];
    if (!peer) continue;
    if (peer->State() == ConnectionState::Disconnected && peer->timeSinceLastPacketUs(now) > timeoutUs)
      removePeer(peer);
    else
      peer->update(now);
  }
}

// Puts a peer on the flush list once, however often it is marked before the flush.
void NetManager::markDirty(NetPeer& peer) {
  if (peer.dirty) return;
  peer.dirty = true;
  dirty_.push_back(peer.shared_from_this());
}

// Peers first turn their pending data into datagrams, then the sockets send what was queued. The
// size is reread each round, so a peer marked during the loop is flushed in the same pass.
void NetManager::flushAll(std::int64_t now) {
  for (std::size_t i = 0; i < dirty_.size(); ++i) {
    NetPeerPtr peer = std::move(dirty_[i]);
    // Cleared before the flush, so that a peer marked again while flushing gets a new entry.
    peer->dirty = false;
    peer->flush(now);
  }
  dirty_.clear();
  if (socket4_) socket4_->flush();
  if (socket6_) socket6_->flush();
}

// Counted before fault injection, so a datagram the injector drops still shows as sent.
void NetManager::sendRaw(std::span<const std::uint8_t> datagram, const NetAddress& to) {
  if (EnableStatistics) statistics_.addSent(datagram.size());
  if (faults_) {
    faults_->route(datagram, to, nowUs(), [this](std::span<const std::uint8_t> d, const NetAddress& a) { emit(d, a); });
    return;
  }
  emit(datagram, to);
}

void NetManager::emit(std::span<const std::uint8_t> datagram, const NetAddress& to) {
  UdpSocket* socket = to.isIPv6() ? socket6_.get() : socket4_.get();
  // Without a socket for the address family the datagram is dropped silently. queue() only
  // collects it; flushAll sends it.
  if (socket != nullptr) socket->queue(datagram, to);
}

void NetManager::raiseReceive(NetPeer& peer, std::span<const std::uint8_t> payload, std::uint8_t channel,
                              DeliveryMethod method) {
  // Keeps the peer alive through the handler, which may disconnect it. The other raise functions
  // do the same.
  NetPeerPtr self = peer.shared_from_this();
  guarded("receive", [&] { listener_.OnNetworkReceive(self, payload, channel, method); });
}

// A handler that throws leaves the default in place, so the message is admitted.
bool NetManager::admitFragmented(NetPeer& peer, std::span<const std::uint8_t> firstPart, std::uint16_t totalParts) {
  NetPeerPtr self = peer.shared_from_this();
  bool admitted = true;
  guarded("fragment", [&] { admitted = listener_.OnFragmentedMessageStart(self, firstPart, totalParts); });
  return admitted;
}

void NetManager::raiseReceiveBudgetExceeded(NetPeer& peer, std::uint64_t dropped, bool persistent) {
  NetPeerPtr self = peer.shared_from_this();
  guarded("receive budget", [&] { listener_.OnReceiveBudgetExceeded(self, dropped, persistent); });
}

void NetManager::raiseLatency(NetPeer& peer, int latency) {
  NetPeerPtr self = peer.shared_from_this();
  guarded("latency", [&] { listener_.OnNetworkLatencyUpdate(self, latency); });
}

// The address map belongs to the network thread and needs no lock. The id table is also read by
// GetPeerById and ConnectedPeerList from other threads, so changes to it are made under
// peersMutex_.
void NetManager::addPeer(const NetPeerPtr& peer) {
  peersByAddress_[peer->Address()] = peer;
  std::lock_guard lock(peersMutex_);
  const auto id = static_cast<std::size_t>(peer->Id());
  if (peersById_.size() <= id) peersById_.resize(id + 1);
  peersById_[id] = peer;
}

// Both entries are compared with the peer itself, so removing an old peer cannot evict a newer one
// at the same address or id. It also makes a second removal harmless: the id is not put on the
// free list twice.
void NetManager::removePeer(const NetPeerPtr& peer) {
  if (auto it = peersByAddress_.find(peer->Address()); it != peersByAddress_.end() && it->second == peer)
    peersByAddress_.erase(it);
  std::lock_guard lock(peersMutex_);
  const auto id = static_cast<std::size_t>(peer->Id());
  if (id < peersById_.size() && peersById_[id] == peer) {
    peersById_[id].reset();
    freeIds_.push_back(peer->Id());
  }
}

// Reuses the id that was freed longest ago, else takes the next one: a table of 3 with none free
// gives 3. That new id is not reserved until addPeer stores the peer, so addPeer must follow
// before another id is asked for.
int NetManager::nextPeerId() {
  if (!freeIds_.empty()) {
    const int id = freeIds_.front();
    freeIds_.erase(freeIds_.begin());
    return id;
  }
  return static_cast<int>(peersById_.size());
}

// Sends the peers' goodbyes if asked, then empties the tables. It raises no OnPeerDisconnected
// itself, so an owner has to treat its peers as gone after a stop.
void NetManager::shutdownAll(bool sendDisconnect) {
  const std::int64_t now = nowUs();
  for (auto& peer : peersById_)
    if (peer) peer->shutdown({}, !sendDisconnect, now);
  if (socket4_) socket4_->flush();
  if (socket6_) socket6_->flush();
  // The latest possible time releases everything the fault injector still holds, and the second
  // flush sends it before the sockets are closed.
  if (faults_) faults_->release(INT64_MAX, [this](std::span<const std::uint8_t> d, const NetAddress& a) { emit(d, a); });
  if (socket4_) socket4_->flush();
  if (socket6_) socket6_->flush();
  peersByAddress_.clear();
  dirty_.clear();
  {
    std::lock_guard lock(peersMutex_);
    peersById_.clear();
    freeIds_.clear();
  }
  connectedPeers_ = 0;
}

// Callable from other threads. An id out of range or not in use gives null, and since ids are
// reused, the same number may later name another peer.
NetPeerPtr NetManager::GetPeerById(int id) const {
  std::lock_guard lock(peersMutex_);
  if (id < 0 || static_cast<std::size_t>(id) >= peersById_.size()) return nullptr;
  return peersById_[static_cast<std::size_t>(id)];
}

// A snapshot: a peer in it may disconnect before the caller gets to it.
std::vector<NetPeerPtr> NetManager::ConnectedPeerList() const {
  std::lock_guard lock(peersMutex_);
  std::vector<NetPeerPtr> out;
  for (const auto& p : peersById_)
    if (p && p->State() == ConnectionState::Connected) out.push_back(p);
  return out;
}

// Takes the buffer returned last. The pool has no lock, so it must stay with one thread.
PacketBuffer NetManager::acquireBuffer(std::size_t size) {
  if (bufferPool_.empty()) return PacketBuffer(size);
  PacketBuffer b = std::move(bufferPool_.back());
  bufferPool_.pop_back();
  b.resize(size);
  return b;
}

void NetManager::releaseBuffer(PacketBuffer&& buffer) {
  // Bounds the pool at 4096 buffers of at most 2048 bytes, 8 MiB in all. A buffer that is turned
  // away is not moved from and stays with the caller.
  if (buffer.capacity() == 0 || buffer.capacity() > 2048 || bufferPool_.size() >= 4096) return;
  bufferPool_.push_back(std::move(buffer));
}

}  // namespace Halyard::Relay::Transport
