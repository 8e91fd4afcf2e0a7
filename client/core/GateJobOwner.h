// The engine-thread gate, the game-thread queue and the spawn callbacks outlive the objects that hand
// them jobs: a job reaches its owner through a shared block that the owner clears when it goes, after
// which the job does nothing. Holding the block's lock while the job runs keeps the owner alive until
// the job finishes. Declared last among the owner's members, it is cleared before any other member
// goes; an owner whose destructor does more first calls Release.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace Keel::Core {

template <class T>
class GateJobOwner {
 public:
  explicit GateJobOwner(T* owner) : block_(std::make_shared<Block>()) { block_->owner = owner; }
  ~GateJobOwner() { Release(); }
  GateJobOwner(const GateJobOwner&) = delete;
  GateJobOwner& operator=(const GateJobOwner&) = delete;

  // From here on no job reaches the owner; a job running now finishes first.
  void Release() {
    std::lock_guard lock(block_->lock);
    block_->owner = nullptr;
  }

  // fn(T&, args...) runs only while the owner lives.
  template <class F>
  auto Job(F fn) const {
    return [block = block_, fn = std::move(fn)](auto&&... args) mutable {
      std::lock_guard lock(block->lock);
      if (block->owner != nullptr) fn(*block->owner, std::forward<decltype(args)>(args)...);
    };
  }

 private:
  struct Block {
    std::mutex lock;
    T* owner = nullptr;
  };
  std::shared_ptr<Block> block_;
};

}  // namespace Keel::Core
