// The master server's ban of this server, if any. Written once by master-server reporting, read
// without a lock by the connection validator on the network thread and by web threads: the ban is
// one immutable value behind an atomically replaced reference, so a reader sees no ban or all of it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace Halyard::Relay {

struct ServerBan {
  std::optional<std::string> AppealUrl;
  std::optional<std::string> Reason;

  friend bool operator==(const ServerBan&, const ServerBan&) = default;
  std::string ToString() const {
    return "ServerBan { AppealUrl = " + AppealUrl.value_or("") + ", Reason = " + Reason.value_or("") + " }";
  }
};

class ServerBanState {
 public:
  std::shared_ptr<const ServerBan> Current() const noexcept { return current_.load(std::memory_order_acquire); }
  void SetCurrent(std::shared_ptr<const ServerBan> ban) noexcept { current_.store(std::move(ban), std::memory_order_release); }
  bool IsBanned() const noexcept { return Current() != nullptr; }

 private:
  std::atomic<std::shared_ptr<const ServerBan>> current_;
};

}  // namespace Halyard::Relay
