// The player whose delta the calling thread is applying, if any; the delta reader compares it with
// each entity's owner.
#pragma once

#include <optional>

#include "server/replication/network_id.hpp"

namespace Halyard::Relay {

class DeltaApplyContext {
 public:
  // Puts the previous sender back once, on Dispose or destruction.
  class Scope {
   public:
    Scope(Scope&& other) noexcept : previous_(other.previous_), disposed_(other.disposed_) { other.disposed_ = true; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;
    ~Scope() { Dispose(); }
    void Dispose() noexcept {
      if (disposed_) return;
      disposed_ = true;
      current() = previous_;
    }

   private:
    friend class DeltaApplyContext;
    explicit Scope(std::optional<PlayerId> previous) noexcept : previous_(previous) {}
    std::optional<PlayerId> previous_;
    bool disposed_ = false;
  };

  static std::optional<PlayerId> AuthoritativeSender() noexcept { return current(); }
  [[nodiscard]] static Scope WithAuthoritativeSender(PlayerId sender) noexcept {
    Scope scope(current());
    current() = sender;
    return scope;
  }

 private:
  static std::optional<PlayerId>& current() noexcept {
    thread_local std::optional<PlayerId> sender;
    return sender;
  }
};

}  // namespace Halyard::Relay
