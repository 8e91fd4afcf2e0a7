// A transport endpoint with a recording listener, for loopback tests. Events arrive on the
// endpoint's network thread; the test thread waits on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/transport/net_manager.hpp"

namespace Halyard::Relay::Transport::Testing {

struct Received {
  int peerId;
  std::vector<std::uint8_t> data;
  std::uint8_t channel;
  DeliveryMethod method;
};

struct Disconnected {
  int peerId;
  DisconnectReason reason;
  std::vector<std::uint8_t> data;
};

class Endpoint {
 public:
  // Decides connection requests (server side); accepts by default.
  std::function<void(ConnectionRequest&)> onRequest = [](ConnectionRequest& r) { r.Accept(); };

  Endpoint() : manager(listener) {
    listener.ConnectionRequestEvent = [this](ConnectionRequest& r) {
      {
        std::lock_guard lock(mutex_);
        requests.emplace_back(r.Data().begin(), r.Data().end());
      }
      onRequest(r);
    };
    listener.PeerConnected = [this](const NetPeerPtr& p) { record([&] { connected.push_back(p); }); };
    listener.PeerDisconnected = [this](const NetPeerPtr& p, const DisconnectInfo& info) {
      record([&] {
        disconnected.push_back({p->Id(), info.Reason, {info.AdditionalData.begin(), info.AdditionalData.end()}});
      });
    };
    listener.NetworkReceive = [this](const NetPeerPtr& p, std::span<const std::uint8_t> d, std::uint8_t ch,
                                      DeliveryMethod m) {
      if (onReceive) onReceive(p, d);
      record([&] { received.push_back({p->Id(), {d.begin(), d.end()}, ch, m}); });
    };
  }

  // The network thread must be gone before the lists and the mutex it records into.
  ~Endpoint() { manager.Stop(); }

  std::function<void(const NetPeerPtr&, std::span<const std::uint8_t>)> onReceive;

  // Waits until `ready()` holds (checked under the lock), or the time runs out.
  bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, ready);
  }
  template <typename F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f();
  }

  EventBasedNetListener listener;
  NetManager manager;
  std::vector<std::vector<std::uint8_t>> requests;
  std::vector<NetPeerPtr> connected;
  std::vector<Disconnected> disconnected;
  std::vector<Received> received;

 private:
  template <typename F>
  void record(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace Halyard::Relay::Transport::Testing
