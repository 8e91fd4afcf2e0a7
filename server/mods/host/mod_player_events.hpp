// Player and server events for mods: the mods' player-event handlers with kick and cell-master
// rotation (PlayerApiBindings), the hosted service that turns connects and disconnects into
// PlayerEventData (PlayerEventPublisher), and the forwarder of eleven server-state events
// (ServerEventForwarder), subscribed to the server state exactly while it has handlers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "server/core/host/hosted_service.hpp"
#include "server/game/module/mod_interface.hpp"
#include "server/relay/multicast_event.hpp"

namespace Halyard::Relay {
class PeerManager;
class RelayServer;
class ServerMasterClientManager;
struct ServerStateEvents;
}  // namespace Halyard::Relay

namespace Halyard::Relay::Server::Mods::Host {

namespace Mp = Halyard::Api::Multiplayer::Interop;
namespace Sdk = Halyard::Relay::Server::Sdk::Interop;

// A handler chain replaced on change and read as one reference.
template <class Handler>
class HandlerChain {
 public:
  using List = std::vector<Handler>;
  void Add(Handler handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(*std::atomic_load(&list_));
    next->push_back(handler);
    std::atomic_store(&list_, std::shared_ptr<const List>(std::move(next)));
  }
  // Removes the last occurrence; false when the handler is not in the chain.
  bool Remove(Handler handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(*std::atomic_load(&list_));
    for (auto it = next->rbegin(); it != next->rend(); ++it) {
      if (*it == handler) {
        next->erase(std::next(it).base());
        std::atomic_store(&list_, std::shared_ptr<const List>(std::move(next)));
        return true;
      }
    }
    return false;
  }
  std::size_t Clear() {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::atomic_load(&list_)->size();
    std::atomic_store(&list_, std::make_shared<const List>());
    return n;
  }
  std::shared_ptr<const List> Snapshot() const { return std::atomic_load(&list_); }

 private:
  std::mutex mutex_;
  std::shared_ptr<const List> list_ = std::make_shared<const List>();
};

class PlayerApiBindings {
 public:
  PlayerApiBindings(PeerManager& peers, RelayServer& relay, ServerMasterClientManager& masters)
      : peers_(peers), relay_(relay), masters_(masters) {}

  void AddHandler(Sdk::PlayerEventHandlerDelegate handler) { chain_.Add(handler); }
  void RemoveHandler(Sdk::PlayerEventHandlerDelegate handler) { chain_.Remove(handler); }
  // Disconnects the player's peer with reason Kicked (7); nothing for an unknown player id.
  void Kick(PlayerId player);
  void RotateCellMasters(PlayerId requester);
  // Builds the record for the player and calls every handler; nothing for an unknown player id.
  void Publish(Sdk::PlayerEventKind kind, PlayerId player);

 private:
  PeerManager& peers_;
  RelayServer& relay_;
  ServerMasterClientManager& masters_;
  HandlerChain<Sdk::PlayerEventHandlerDelegate> chain_;
};

class PlayerEventPublisher final : public Core::Hosting::IHostedService {
 public:
  PlayerEventPublisher(ServerStateEvents& state, PlayerApiBindings& bindings) : state_(state), bindings_(bindings) {}
  void start(std::stop_token) override;
  void stop(std::stop_token) override;
  std::string name() const override { return "PlayerEventPublisher"; }

 private:
  ServerStateEvents& state_;
  PlayerApiBindings& bindings_;
  std::uint64_t connected_ = 0;
  std::uint64_t disconnected_ = 0;
  bool subscribed_ = false;
};

class ServerEventForwarder {
 public:
  explicit ServerEventForwarder(ServerStateEvents& state) : state_(state) {}
  ~ServerEventForwarder() { Dispose(); }
  ServerEventForwarder(const ServerEventForwarder&) = delete;
  ServerEventForwarder& operator=(const ServerEventForwarder&) = delete;

  void Subscribe(Mp::ServerEventHandlerDelegate handler);
  void Unsubscribe(Mp::ServerEventHandlerDelegate handler);
  void Dispose() noexcept;
  bool Attached() const noexcept;

 private:
  void Attach();
  void Detach();
  void Raise(Mp::ServerEventKind kind, const Mp::ServerEventPayload& payload) const;

  ServerStateEvents& state_;
  mutable std::mutex mutex_;  // attach and detach follow the chain
  HandlerChain<Mp::ServerEventHandlerDelegate> chain_;
  std::array<std::uint64_t, 11> tokens_{};
  bool attached_ = false;
};

}  // namespace Halyard::Relay::Server::Mods::Host
