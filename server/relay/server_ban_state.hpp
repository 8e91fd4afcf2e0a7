// Whether the master server has banned this server. Written by master-server reporting, read by the
// connection validator on the network thread and by the status endpoint; an atomic flag.
#pragma once

#include <atomic>

namespace Halyard::Relay {

class ServerBanState {
 public:
  bool IsBanned() const noexcept { return banned_.load(std::memory_order_acquire); }
  void SetBanned(bool banned) noexcept { banned_.store(banned, std::memory_order_release); }

 private:
  std::atomic<bool> banned_{false};
};

}  // namespace Halyard::Relay
