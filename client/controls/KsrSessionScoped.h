// State that belongs to one game session: replaced by a default value at every session reset, after
// the owner's on-reset callback has seen the old one.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "client/controls/ControlContracts.h"

namespace Keel::Control {

template <typename T>
class KsrSessionScoped {
 public:
  // `lock`, when given, is held while the value is replaced (not while the on-reset callback runs),
  // for owners whose value other threads read under that lock.
  KsrSessionScoped(Contract::GameFlowControl& gameFlow, std::function<void(T&)> onReset, std::mutex* lock = nullptr)
      : onReset_(std::move(onReset)), lock_(lock) {
    gameFlow.RegisterKsrSessionReset([this] { Reset(); });
  }
  KsrSessionScoped(const KsrSessionScoped&) = delete;
  KsrSessionScoped& operator=(const KsrSessionScoped&) = delete;

  void Reset() {
    if (onReset_) onReset_(Value);
    T fresh{};
    if (lock_ != nullptr) {
      std::lock_guard guard(*lock_);
      Value = std::move(fresh);
    } else {
      Value = std::move(fresh);
    }
  }

  T Value{};

 private:
  std::function<void(T&)> onReset_;
  std::mutex* lock_;
};

}  // namespace Keel::Control
