// The player whose delta the calling thread is applying, if any; the delta reader compares it with
// each entity's owner. The applier may also name the logger for lines about that sender (a
// per-player rate-limited one), so a flood of refused deltas cannot flood the log.
#pragma once

#include <optional>

#include "server/core/logging/logger.hpp"
#include "server/replication/network_id.hpp"

namespace Halyard::Relay {

// The logger for the next line about the sender being applied; it may count the line against the
// sender's rate and hand out a silent logger past it.
class ISenderLog {
 public:
  virtual const Core::Logger& NextLine() = 0;

 protected:
  ~ISenderLog() = default;
};

class DeltaApplyContext {
 public:
  // Puts the previous sender back once, on Dispose or destruction.
  class Scope {
   public:
    Scope(Scope&& other) noexcept
        : previous_(other.previous_), previousLog_(other.previousLog_), disposed_(other.disposed_) {
      other.disposed_ = true;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;
    ~Scope() { Dispose(); }
    void Dispose() noexcept {
      if (disposed_) return;
      disposed_ = true;
      current() = previous_;
      log() = previousLog_;
    }

   private:
    friend class DeltaApplyContext;
    Scope(std::optional<PlayerId> previous, ISenderLog* previousLog) noexcept
        : previous_(previous), previousLog_(previousLog) {}
    std::optional<PlayerId> previous_;
    ISenderLog* previousLog_;
    bool disposed_ = false;
  };

  static std::optional<PlayerId> AuthoritativeSender() noexcept { return current(); }
  // `senderLog`, when given, must outlive the scope.
  [[nodiscard]] static Scope WithAuthoritativeSender(PlayerId sender, ISenderLog* senderLog = nullptr) noexcept {
    Scope scope(current(), log());
    current() = sender;
    log() = senderLog;
    return scope;
  }
  // Names the sender's logger only (a creation's sections are read without a delta sender).
  [[nodiscard]] static Scope WithSenderLog(ISenderLog* senderLog) noexcept {
    Scope scope(current(), log());
    log() = senderLog;
    return scope;
  }
  // The logger for lines about the current sender: the one the applier named, else `fallback`.
  static const Core::Logger& SenderLog(const Core::Logger& fallback) {
    ISenderLog* named = log();
    return named ? named->NextLine() : fallback;
  }

 private:
  static std::optional<PlayerId>& current() noexcept {
    thread_local std::optional<PlayerId> sender;
    return sender;
  }
  static ISenderLog*& log() noexcept {
    thread_local ISenderLog* logger = nullptr;
    return logger;
  }
};

}  // namespace Halyard::Relay
