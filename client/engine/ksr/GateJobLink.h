// A recurring gate job bound to an owner that may go before the gate (the process-wide gate outlives
// every composition root): the job reaches its step through a shared block that Stop clears under
// the block's lock, so a pass in progress finishes before the owner goes.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Core {

class GateJobLink {
 public:
  GateJobLink() = default;
  GateJobLink(const GateJobLink&) = delete;
  GateJobLink& operator=(const GateJobLink&) = delete;
  ~GateJobLink() { Stop(); }

  template <typename Step>
  void Start(KsrThreadGate& gate, Step step) {
    gate.AddRecurring([link = link_, step = std::move(step)]() mutable {
      std::lock_guard lock(link->lock);
      if (link->alive) step();
    });
  }
  // Owners call this first in their destructor, before any of their state goes.
  void Stop() {
    std::lock_guard lock(link_->lock);
    link_->alive = false;
  }

 private:
  struct Link {
    std::mutex lock;
    bool alive = true;
  };
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
};

}  // namespace Keel::Core
