// The engine-thread gate and the game-thread queue outlive the controls that queue jobs on them: a
// job reaches its owner through a shared block that the owner clears when it is destroyed, after
// which the job does nothing. Holding the block's lock while the job runs keeps the owner alive
// until it finishes.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace Keel::Control {

template <class T>
class GateJobOwner {
 public:
  explicit GateJobOwner(T* owner) : block_(std::make_shared<Block>()) { block_->owner = owner; }
  ~GateJobOwner() {
    std::lock_guard lock(block_->lock);
    block_->owner = nullptr;
  }
  GateJobOwner(const GateJobOwner&) = delete;
  GateJobOwner& operator=(const GateJobOwner&) = delete;

  // fn(T&) runs only while the owner lives.
  template <class F>
  auto Job(F fn) const {
    return [block = block_, fn = std::move(fn)] {
      std::lock_guard lock(block->lock);
      if (block->owner != nullptr) fn(*block->owner);
    };
  }

 private:
  struct Block {
    std::mutex lock;
    T* owner = nullptr;
  };
  std::shared_ptr<Block> block_;
};

}  // namespace Keel::Control
