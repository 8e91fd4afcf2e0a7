/*
 * Drives the relay's UDP endpoint: it opens and closes the transport, runs the 10 ms loop, sends
 * messages to players and keeps the table of handlers per message code. StartAsync comes first, on
 * the thread that will later call Run, since it marks the server running and binds the relay queue
 * to that thread; Stop undoes both. Incoming traffic takes the other direction, from the transport
 * through Listener into the server, and callSlot hands a message to the handlers of its code. Two
 * locks guard the shared state: the context's peersMutex for the player-to-peer table, and
 * handlersMutex_ for handlers, admissions and RPC adapters.
 */
#include "server/relay/relay_server.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "native/errors.hpp"
#include "server/core/pumped_synchronization_context.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/relay_server_context.hpp"
#include "server/transport/connection_request.hpp"
#include "server/transport/net_manager.hpp"

namespace Halyard::Relay {

namespace {

constexpr int kDisconnectTimeoutMs = 5'000;
// One hour in milliseconds: no-disconnect mode stretches the timeout, it does not remove it.
constexpr int kNoDisconnectTimeoutMs = 3'600'000;
// One slot per code a byte can name, so a peer's code always indexes inside the tables; the area and
// handshake codes (251-255) keep empty slots, since dispatch handles them itself.
constexpr std::size_t kSlotCount = 256;
constexpr std::chrono::milliseconds kLoopPeriod{10};

// The shared state lives on in the returned future, so the local promise may be destroyed here.
std::future<void> readyFuture() {
  std::promise<void> done;
  done.set_value();
  return done.get_future();
}

}  // namespace

// The returned callback holds its own copy of the logger, so it does not depend on the caller's
// one staying alive.
Utils::Async::ErrorLog errorLogFor(Core::Logger logger) {
  return [logger](std::string_view messageTemplate, std::initializer_list<Utils::Async::LogProperty> properties,
                  std::exception_ptr error) {
    std::vector<Core::LogValue> values;
    // The values go on in list order and the property names are dropped, so the order has to
    // follow the template's placeholders.
    for (const auto& p : properties) values.emplace_back(std::string(p.value));
    try {
      // Rethrowing is the way to get from an exception_ptr to a std::exception the logger can
      // take. A null error, or a thrown object of another type, is logged without exception
      // details.
      if (error) std::rethrow_exception(error);
      logger.write(Core::LogLevel::Error, nullptr, messageTemplate, values);
    } catch (const std::exception& ex) {
      logger.write(Core::LogLevel::Error, &ex, messageTemplate, values);
    } catch (...) {
      logger.write(Core::LogLevel::Error, nullptr, messageTemplate, values);
    }
  };
}

// Bridges the transport's listener interface to the server's private event methods, which a nested
// class may call. It holds a plain reference to the server, and the transport holds one to it;
// listener_ is declared before manager_, so the transport is destroyed first.
class RelayServer::Listener final : public Transport::INetEventListener {
 public:
  explicit Listener(RelayServer& server) : server_(server) {}
  void OnConnectionRequest(Transport::ConnectionRequest& request) override { server_.onConnectionRequest(request); }
  void OnPeerConnected(const Transport::NetPeerPtr& peer) override { server_.onPeerConnected(peer); }
  void OnPeerDisconnected(const Transport::NetPeerPtr& peer, const Transport::DisconnectInfo& info) override {
    server_.onPeerDisconnected(peer, info.Reason);
  }
  void OnNetworkReceive(const Transport::NetPeerPtr& peer, std::span<const std::uint8_t> data, std::uint8_t,
                        DeliveryMethod method) override {
    server_.onReceive(peer, data, method);
  }
  bool OnFragmentedMessageStart(const Transport::NetPeerPtr& peer, std::span<const std::uint8_t> firstPart,
                                std::uint16_t) override {
    return server_.admitFragmented(peer, firstPart);
  }
  void OnReceiveBudgetExceeded(const Transport::NetPeerPtr& peer, std::uint64_t dropped, bool persistent) override {
    server_.onReceiveBudgetExceeded(peer, dropped, persistent);
  }

 private:
  RelayServer& server_;
};

RelayServer::RelayServer(std::int32_t port, std::shared_ptr<INextEntityIdSource> entityIds,
                         std::shared_ptr<PeerManager> peers, std::shared_ptr<IConnectionTicketStore> tickets,
                         std::shared_ptr<INetworkedOwnershipLookup> ownership,
                         std::shared_ptr<NetworkMetricsCollector> metrics, Core::Logger logger, bool noDisconnect,
                         RelayServerSettings settings)
    : port_(port),
      noDisconnect_(noDisconnect),
      settings_(std::move(settings)),
      entityIds_(std::move(entityIds)),
      peers_(std::move(peers)),
      tickets_(std::move(tickets)),
      ownership_(std::move(ownership)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<NetworkMetricsCollector>()),
      logger_(std::move(logger)),
      context_(std::make_unique<NetworkThreadContext>()),
      listener_(std::make_unique<Listener>(*this)),
      handlers_(kSlotCount),
      admissions_(kSlotCount) {
  // The checks read the members because the parameters were already moved from. A null metrics
  // collector is allowed and was replaced above. When one of these throws, the destructor does not
  // run, so Dispose never sees a half-built server.
  if (!entityIds_) throw ArgumentNullException("entityIds");
  if (!peers_) throw ArgumentNullException("peerManager");
  if (!tickets_) throw ArgumentNullException("tickets");
  if (!ownership_) throw ArgumentNullException("ownership");
  if (!settings_.Clock) settings_.Clock = &SystemMonotonicClock();
  // The queue keeps a raw pointer to the context, which is declared before it and therefore
  // destroyed after it.
  queue_ = std::make_unique<RelayQueue>(context_.get(), errorLogFor(logger_));
  manager_ = std::make_unique<Transport::NetManager>(*listener_);
  manager_->ReuseAddress = true;
  manager_->EnableStatistics = true;
  manager_->IPv6Enabled = true;
  manager_->DisconnectTimeout = noDisconnect_ ? kNoDisconnectTimeoutMs : kDisconnectTimeoutMs;
  // No-disconnect mode needs this as well as the long timeout, or an unreachable peer could still
  // be dropped early.
  manager_->DisconnectOnUnreachable = !noDisconnect_;
  manager_->MaxQueuedBytesPerPeer = settings_.Limits.MaxQueuedBytesPerPeer;
  manager_->MaxPacketsPerPeerPerSecond = settings_.Limits.MaxPacketsPerPeerPerSecond;
  // The transport's own faults (a throwing listener, a socket it cannot bind) reach the server log.
  manager_->Log = [logger = logger_.forContext("NetManager")](Transport::NetLogLevel level, std::string_view message) {
    // Called on the spot to turn the level into a value. Error leaves the switch by its break, and
    // a level outside the enum falls through it; both end up as Error.
    const auto to = [level] {
      switch (level) {
        case Transport::NetLogLevel::Trace: return Core::LogLevel::Verbose;
        case Transport::NetLogLevel::Debug: return Core::LogLevel::Debug;
        case Transport::NetLogLevel::Information: return Core::LogLevel::Information;
        case Transport::NetLogLevel::Warning: return Core::LogLevel::Warning;
        case Transport::NetLogLevel::Error: break;
      }
      return Core::LogLevel::Error;
    }();
    // The transport's text is passed as a value of a fixed template, so braces inside it are not
    // taken for placeholders.
    logger.write(to, nullptr, "{Message}", std::vector<Core::LogValue>{Core::LogValue(std::string(message))});
  };
  logger_.information("Relay no-disconnect mode: {NoDisconnect} (DisconnectTimeout {TimeoutMs} ms)", noDisconnect_,
                      manager_->DisconnectTimeout);
}

// Stops a server that is still running, which raises OnServerStopped while the members are still
// alive.
RelayServer::~RelayServer() { Dispose(); }

IRelayServerNetworkThreadContext& RelayServer::Context() noexcept { return *context_; }

bool RelayServer::IsRunning() const noexcept { return running_.load(); }

bool RelayServer::IsStarting() const noexcept { return starting_.load(); }

void RelayServer::BeginStarting() noexcept { starting_ = true; }

void RelayServer::EndStarting(std::exception_ptr failure) {
  // Cleared before the event is raised, so a subscriber that asks IsStarting already gets false. A
  // successful start raises nothing here, as StartAsync raises OnServerStarted itself.
  starting_ = false;
  if (failure) OnServerStartFailed.Raise(*context_, failure);
}

std::int32_t RelayServer::Port() const noexcept {
  // Zero means no socket is bound yet. With a configured port of 0 this returns 0 before the start
  // and the port the system picked after it.
  const int bound = manager_->LocalPort();
  return bound != 0 ? bound : port_;
}

// ---- life cycle (loop thread) ----

std::future<void> RelayServer::StartAsync(std::stop_token token) {
  // A second start opens nothing and raises no event; its future is complete and carries no error,
  // so the log line is the only sign.
  if (running_.load()) {
    logger_.error("Server on port {Port} is already running", port_);
    return readyFuture();
  }
  logger_.information("Starting Relay server on port {Port}", port_);
  // Set before the socket opens, so starting handlers already find the server running. A socket
  // that fails to open takes back this flag and the queue's binding below.
  running_ = true;
  queue_->BindOwnerThread();

  bool opened = false;
  std::string reason;
  try {
    // Naming one family leaves the other on its wildcard address: with only BindIPv4 set, the IPv6
    // side still gets "::".
    opened = settings_.BindIPv4 || settings_.BindIPv6
                 ? manager_->Start(settings_.BindIPv4.value_or("0.0.0.0"), settings_.BindIPv6.value_or("::"), port_)
                 : manager_->Start(port_);
    if (opened) logger_.information("Server started on port {Port}", Port());
  } catch (const std::exception& ex) {
    logger_.fatal("Failed to start server on port {Port}: {Message}", port_, std::string(ex.what()));
    // A non-empty reason also tells the code below that the failure was already logged, so it is
    // reported once, and it becomes the tail of the exception's message.
    reason = std::string(": ") + ex.what();
    opened = false;
  }
  if (!opened) {
    // Carrying on without a socket would leave a server nobody can reach that reports itself up.
    // The failed start ends the host, which records why and exits with code 1; exiting here, on
    // the loop thread, would skip both.
    if (reason.empty()) logger_.fatal("Failed to start server on port {Port}", port_);
    running_ = false;
    queue_->UnbindOwnerThread();
    std::promise<void> failed;
    failed.set_exception(std::make_exception_ptr(
        InvalidOperationException("Failed to start server on port " + std::to_string(port_) + reason)));
    return failed.get_future();
  }

  // Shared because the closures below are copied into posted work that can outlive this call.
  auto pending = std::make_shared<std::vector<std::future<void>>>();
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  try {
    // Handlers are called one after another on this thread and may leave work running behind their
    // futures. From here on a failure leaves running_ true and the socket open; Stop, or the
    // destructor, closes them.
    for (const auto& handler : OnServerStarting.Handlers()) pending->push_back(handler(*context_, token));
  } catch (...) {
    done->set_exception(std::current_exception());
    return result;
  }

  // Awaits every starting handler, then raises OnServerStarted; an error of either fails the start.
  auto finish = [this, pending, done] {
    try {
      std::exception_ptr first;
      // Goes on after a failure, so no handler is still at work when the start reports its result.
      // The first error in registration order is kept and later ones are dropped; a future without
      // shared state counts as done.
      for (auto& f : *pending) {
        try {
          if (f.valid()) f.get();
        } catch (...) {
          if (!first) first = std::current_exception();
        }
      }
      if (first) std::rethrow_exception(first);
      OnServerStarted.Raise(*context_);
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  };
  auto allReady = [pending] {
    // A zero wait polls without blocking. Handlers must not return a deferred future: wait_for
    // reports it as deferred, never as ready, and the waiter below would go on posting itself.
    return std::all_of(pending->begin(), pending->end(), [](const std::future<void>& f) {
      return !f.valid() || f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };

  auto* pumped = Utils::Async::PumpedSynchronizationContext::Current();
  // Without a pumped context finish may simply block in get. With one, blocking could deadlock,
  // since a handler's remaining work may be waiting for this very thread to pump it.
  if (pumped == nullptr || allReady()) {
    finish();
    return result;
  }
  // Continue on the loop thread's context once every handler is done.
  struct Waiter {
    Utils::Async::PumpedSynchronizationContext* context;
    std::function<bool()> ready;
    std::function<void()> finish;
    // Checks once per turn and posts a copy of itself while a handler is unfinished. The start
    // therefore completes only if the caller keeps pumping this context instead of blocking on the
    // returned future.
    void operator()() {
      if (ready()) {
        finish();
        return;
      }
      context->Post([w = *this]() mutable { w(); });
    }
  };
  pumped->Post([w = Waiter{pumped, allReady, finish}]() mutable { w(); });
  return result;
}

void RelayServer::Run(std::stop_token token, const std::function<void()>& pump) {
  if (!running_.load()) {
    logger_.error("Stopping Relay server on port {Port}", port_);
    return;
  }
  try {
    // Cancelling the token is the normal way out of the loop, so that exception ends here and Run
    // returns as usual.
    runLoop(token, pump);
  } catch (const OperationCanceledException&) {
  }
}

void RelayServer::runLoop(std::stop_token token, const std::function<void()>& pump) {
  // The queue was bound to the thread that ran StartAsync, so Run belongs on that same thread.
  queue_->EnsureThread();
  PrecisePeriodicTimer timer(kLoopPeriod, std::nullopt, *settings_.Clock);
  logger_.information("Running server on port {Port}", Port());
  for (;;) {
    // Outside the guard: a cancelled wait ends the loop silently.
    timer.WaitForNextTick(token);
    try {
      // An ordinary exception costs the rest of this pass, and the loop goes on with the next
      // tick. A cancellation thrown inside the pass ends the loop, and its catch has to stand
      // first because the general one would otherwise take it.
      RunPass(pump);
    } catch (const OperationCanceledException& ex) {
      logger_.warning(ex, "Server loop was cancelled");
      break;
    } catch (const std::exception& ex) {
      logger_.error(ex, "Unhandled exception in server polling thread");
    }
  }
}

void RelayServer::RunPass(const std::function<void()>& pump) {
  // The pass's sends leave together at its end (the wake below), however the pass ends.
  manager_->HoldWakes();
  struct Release {
    Transport::NetManager& manager;
    ~Release() { manager.ReleaseWakes(); }
  } release{*manager_};
  // The steps run in a fixed order, and one that throws skips those after it for this pass, though
  // the guard above still releases the held wakes.
  metrics_->RecordLoopTick();
  if (pump) pump();
  OnServerUpdate.Raise(*context_);
  queue_->Update();
  FlushRefusals();
  manager_->TriggerUpdate();
}

void RelayServer::Stop() {
  // The exchange lets exactly one of several concurrent callers do the teardown. Subscribers of
  // OnServerStopped run last, when the flag is down and the transport has been stopped.
  if (!running_.exchange(false)) {
    logger_.error("Stopping Relay server on port {Port}", port_);
    return;
  }
  manager_->Stop(true);
  queue_->UnbindOwnerThread();
  OnServerStopped.Raise(*context_);
}

void RelayServer::Dispose() {
  if (running_.load()) Stop();
}

// ---- sending (any thread) ----

Transport::NetPeerPtr RelayServer::peerOf(PlayerId player) const { return context_->peerOf(player); }

void RelayServer::sendTo(const Transport::NetPeerPtr& peer, std::span<const std::uint8_t> message,
                         DeliveryMethod method) {
  peer->Send(message, 0, method);
}

void RelayServer::SendToOne(PlayerId player, std::span<const std::uint8_t> message, DeliveryMethod method) {
  if (player.isServer()) {
    logger_.error("Cannot send a message to the server itself ({PlayerId})", logValue(player));
    return;
  }
  Transport::NetPeerPtr peer;
  bool departed = false;
  {
    // The lock covers the lookup alone. The copied pointer keeps the peer alive, so the send runs
    // without holding up other users of the table.
    std::lock_guard lock(context_->peersMutex);
    const auto it = context_->Peers.find(player);
    if (it != context_->Peers.end())
      peer = it->second;
    else
      departed = context_->departedLocked(player);
  }
  if (!peer) {
    // A player whose connection ended is an expected miss and stays silent; one the table has no
    // record of is worth a warning.
    if (!departed && logger_.isEnabled(Core::LogLevel::Warning))
      logger_.warning("Cannot send message to player {PlayerId}, peer ID not found", logValue(player));
    return;
  }
  sendTo(peer, message, method);
  RecordEgress(message, 1);
}

void RelayServer::SendToAll(std::span<const PlayerId> players, std::span<const std::uint8_t> message,
                            DeliveryMethod method) {
  // Server as the excluded player stands for nobody: the skip below applies only to an excluded id
  // that is not the server's.
  SendToAllExcept(players, PlayerId::Server, message, method);
}

void RelayServer::SendToAllExcept(std::span<const PlayerId> players, PlayerId excluded,
                                  std::span<const std::uint8_t> message, DeliveryMethod method) {
  // The peer table is locked once and the message queued once for all recipients: a tick sends one
  // message per owner to every member of an area, so per-recipient locking dominated the loop.
  // The players without a peer are only named in a warning: neither listed nor formatted when the
  // logger drops warnings.
  const bool warnUnknown = logger_.isEnabled(Core::LogLevel::Warning);
  std::vector<PlayerId> unknown;
  bool toServer = false;
  std::size_t sent = 0;
  // A refusal is raised after the warnings, as the message went to the peers that accept it.
  std::exception_ptr refused;
  // Generic because the two paths pass different spans: peer pointers the call owns, or pointers
  // to the table's own entries.
  const auto sendGuarded = [&](auto peerRefs) {
    try {
      manager_->SendToMany(peerRefs, message, 0, method);
    } catch (...) {
      refused = std::current_exception();
    }
  };
  // The recipients' entries in the peer table, found under its lock (one loop for both paths, so
  // the table lookup stays inline).
  thread_local std::vector<const Transport::NetPeerPtr*> found;
  // The buffer keeps its capacity between calls on a thread, but its old pointers are stale, as
  // they are good only while the table stays locked.
  found.clear();
  std::unique_lock lock(context_->peersMutex);
  // With players 1, 2 and 3, where 2 is excluded and 3 has departed, found ends up with the entry
  // of 1 and nothing is warned about. A player listed twice is sent to, and counted, twice.
  for (PlayerId player : players) {
    if (player == excluded && !excluded.isServer()) continue;
    if (player.isServer()) {
      toServer = true;
      continue;
    }
    const auto it = context_->Peers.find(player);
    if (it != context_->Peers.end())
      found.push_back(&it->second);
    else if (warnUnknown && !context_->departedLocked(player))
      unknown.push_back(player);
  }
  sent = found.size();
  if (manager_->onNetworkThread()) {
    // Here the transport sends at once and may change the table meanwhile: the peers are held.
    std::vector<Transport::NetPeerPtr> peers;
    peers.reserve(found.size());
    for (const Transport::NetPeerPtr* peer : found) peers.push_back(*peer);
    lock.unlock();
    if (!peers.empty()) sendGuarded(std::span<const Transport::NetPeerPtr>(peers));
  } else {
    // Off the network thread sending only queues: the table's own entries serve while it stays
    // locked, so only a recipient's queued command takes a reference (no copy held for the call).
    // No extra wake: SendToMany wakes the network thread when it queues the first command since
    // the last drain, and that drain takes every command queued before it.
    if (!found.empty()) sendGuarded(std::span<const Transport::NetPeerPtr* const>(found));
    lock.unlock();
  }
  if (toServer) logger_.error("Cannot send a message to the server itself ({PlayerId})", logValue(PlayerId::Server));
  for (PlayerId player : unknown)
    logger_.warning("Cannot send message to player {PlayerId}, peer ID not found", logValue(player));
  // Leaves before the egress is recorded, so a refused message adds nothing to the metrics.
  if (refused) std::rethrow_exception(refused);
  RecordEgress(message, static_cast<std::int32_t>(sent));
}

void RelayServer::RecordEgress(std::span<const std::uint8_t> message, std::int32_t recipients) {
  metrics_->RecordEgress(message, recipients);
}

std::optional<std::int32_t> RelayServer::GetMaxPacketSize(DeliveryMethod method) const {
  if (method == DeliveryMethod::ReliableOrdered) return std::nullopt;
  // The peer that connected last stands for all: its MTU is used, not the smallest among the
  // peers. With an MTU of 1400 the result is 1399 for Unreliable and 1396 for the other methods
  // that get this far.
  const auto peer = context_->lastConnected();
  if (!peer || manager_->ConnectedPeersCount() == 0) return std::nullopt;
  const int header = method == DeliveryMethod::Unreliable ? 1 : 4;
  return peer->Mtu() - header;
}

bool RelayServer::AnyBacklogged(std::span<const PlayerId> players) const {
  const std::int64_t limit = settings_.Limits.MaxQueuedBytesPerPeer;
  // A limit of zero or less means unbounded, where nothing counts as backlogged. The test below is
  // strict: with a limit of 1000 bytes, 500 queued is not backlogged and 501 is. Players without a
  // peer are passed over.
  if (limit <= 0 || players.empty()) return false;
  std::lock_guard lock(context_->peersMutex);
  for (PlayerId player : players) {
    const auto it = context_->Peers.find(player);
    if (it != context_->Peers.end() && it->second->QueuedBytes() > limit / 2) return true;
  }
  return false;
}

std::int64_t RelayServer::SendRoom(PlayerId player) const {
  const std::int64_t limit = settings_.Limits.MaxQueuedBytesPerPeer;
  if (limit <= 0) return INT64_MAX;
  std::lock_guard lock(context_->peersMutex);
  const auto it = context_->Peers.find(player);
  if (it == context_->Peers.end()) return INT64_MAX;
  const Transport::NetPeer& peer = *it->second;
  // The tighter of the byte and packet bounds wins. With a limit of 1 MiB, 100,000 bytes queued in
  // 200 packets leave 262,144 - 100,000 = 162,144 by bytes but (256 - 200) * 1024 = 57,344 by
  // packets, so the room is 57,344.
  return std::min(std::min(LaggingBytes, limit / 2) - peer.QueuedBytes(),
                  (LaggingPackets - peer.QueuedPackets()) * LaggingPacketBytes);
}

bool RelayServer::ConnectionEnded(PlayerId player) const {
  std::lock_guard lock(context_->peersMutex);
  return context_->departedLocked(player);
}

bool RelayServer::AnyFarBehind(std::span<const PlayerId> players) const {
  const std::int64_t limit = settings_.Limits.MaxQueuedBytesPerPeer;
  if (limit <= 0 || players.empty()) return false;
  // The same bounds as in SendRoom: a connected player is far behind exactly when its room there
  // is zero or less, so change the two together.
  const std::int64_t lagging = std::min(LaggingBytes, limit / 2);
  std::lock_guard lock(context_->peersMutex);
  for (PlayerId player : players) {
    const auto it = context_->Peers.find(player);
    if (it != context_->Peers.end() &&
        (it->second->QueuedBytes() >= lagging || it->second->QueuedPackets() >= LaggingPackets))
      return true;
  }
  return false;
}

WireCounters RelayServer::ReadWireCounters() const {
  const auto& stats = manager_->Statistics();
  // Filled by position, so the order must stay that of WireCounters' fields; swapping two counters
  // of the same type would still compile. The values are read one after another and are not a
  // single snapshot.
  return {stats.BytesReceived(), stats.BytesSent(), stats.PacketsReceived(), stats.PacketsSent(),
          stats.PacketLoss(),    manager_->ConnectedPeersCount()};
}

// ---- message handlers ----

void RelayServer::AddServerRpcMessageHandler(RelayMessageCode code, ServerRpcHandlerRef handler) {
  const auto value = static_cast<std::uint8_t>(code);
  if (value < FirstServerRpcCode || value > LastServerRpcCode)
    throw ArgumentOutOfRangeException("code", "Event code must be between MinServerRpcEvent and MaxServerRpcEvent");
  if (!handler) throw ArgumentNullException("handler");
  // The adapter drops the context and shares ownership of the handler. It is added before the lock
  // below is taken, because AddMessageHandlerUnchecked locks the same non-recursive mutex.
  const std::uint64_t token = AddMessageHandlerUnchecked(code, [handler](IRelayServerNetworkThreadContext&,
                                                                         Core::ByteReader& reader,
                                                                         const RelayMessageHeader& header) {
    (*handler)(reader, header);
  });
  std::lock_guard lock(handlersMutex_);
  // One registration per (code, handler): the same handler may serve several codes.
  rpcAdapters_[{value, handler.get()}] = {handler, token};
}

void RelayServer::RemoveServerRpcMessageHandler(RelayMessageCode code, const ServerRpcHandlerRef& handler) {
  const auto value = static_cast<std::uint8_t>(code);
  if (value < FirstServerRpcCode || value > LastServerRpcCode)
    throw ArgumentOutOfRangeException("code", "Event code must be between MinServerRpcEvent and MaxServerRpcEvent");
  std::uint64_t token = 0;
  {
    std::lock_guard lock(handlersMutex_);
    // Looked up by the handle's address, so an equal function under another handle is not found.
    // The map's own reference keeps that address from being reused while it is registered.
    const auto it = rpcAdapters_.find({value, handler.get()});
    if (it == rpcAdapters_.end())
      throw KeyNotFoundException("The given key was not present in the dictionary.");
    token = it->second.second;
    rpcAdapters_.erase(it);
  }
  // Called after the block above has released handlersMutex_, which this call locks again.
  RemoveMessageHandler(code, token);
}

std::uint64_t RelayServer::AddMessageHandler(RelayMessageCode code, RelayMessageHandler handler) {
  const auto value = static_cast<std::uint8_t>(code);
  // Only the built-in range passes here; server-RPC codes have their own method, which skips this
  // check by calling the unchecked one. The token returned is what RemoveMessageHandler needs.
  if (value < static_cast<std::uint8_t>(RelayMessageCode::EcsInternedStrings) ||
      value > static_cast<std::uint8_t>(RelayMessageCode::EcsDelta))
    throw ArgumentOutOfRangeException("code", "Event code must be between MinBuiltInEvent and MaxBuiltInEvent");
  if (!handler) throw ArgumentNullException("handler");
  return AddMessageHandlerUnchecked(code, std::move(handler));
}

void RelayServer::SetMessageAdmission(RelayMessageCode code, RelayMessageAdmission admission) {
  std::lock_guard lock(handlersMutex_);
  // An empty admission is stored as null, which clears the slot. A byte-sized code cannot index
  // past the 256 slots.
  admissions_[static_cast<std::uint8_t>(code)] =
      admission ? std::make_shared<const RelayMessageAdmission>(std::move(admission)) : nullptr;
}

std::uint64_t RelayServer::AddMessageHandlerUnchecked(RelayMessageCode code, RelayMessageHandler handler) {
  std::lock_guard lock(handlersMutex_);
  auto& slot = handlers_[static_cast<std::uint8_t>(code)];
  // Lists are never edited in place: a changed copy replaces the slot, so a dispatch that already
  // took the old list can finish with it undisturbed. Appending keeps handlers in the order they
  // were added.
  auto next = slot ? std::make_shared<HandlerList>(*slot) : std::make_shared<HandlerList>();
  // Tokens count up from 1 across all codes, so 0 never names a registration.
  const std::uint64_t token = nextHandlerToken_++;
  next->emplace_back(token, std::move(handler));
  slot = std::move(next);
  return token;
}

bool RelayServer::RemoveMessageHandler(RelayMessageCode code, std::uint64_t token) {
  std::lock_guard lock(handlersMutex_);
  auto& slot = handlers_[static_cast<std::uint8_t>(code)];
  if (!slot) return false;
  auto next = std::make_shared<HandlerList>(*slot);
  const auto removed = std::erase_if(*next, [&](const auto& entry) { return entry.first == token; });
  // An emptied list becomes null again, so the code counts as unhandled. A dispatch that took the
  // old list earlier may still call the removed handler after this returns.
  slot = next->empty() ? nullptr : std::move(next);
  return removed > 0;
}

bool RelayServer::callSlot(std::uint8_t code, Core::ByteReader& reader, PlayerId sender) {
  std::shared_ptr<const HandlerList> list;
  {
    std::lock_guard lock(handlersMutex_);
    // Only the pointer is copied under the lock. Handlers run without it, so they may add or
    // remove handlers themselves; such a change takes effect from the next message.
    list = handlers_[code];
  }
  if (!list || list->empty()) return false;
  const RelayMessageHeader header{static_cast<RelayMessageCode>(code), sender};
  // Every handler reads the message from its start.
  for (const auto& entry : *list) {
    // The copy also leaves the caller's reader where it was. A handler that throws ends the loop,
    // and those after it do not see the message.
    Core::ByteReader own = reader;
    entry.second(*context_, own, header);
  }
  return true;
}

}  // namespace Halyard::Relay
