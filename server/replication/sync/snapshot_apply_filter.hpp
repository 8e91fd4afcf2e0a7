// Limits which entities a snapshot apply on the calling thread may write. A client's creation
// message fills only the entities it just created; without a filter every known entity is written.
#pragma once

#include <algorithm>
#include <span>

#include "server/replication/network_id.hpp"

namespace Halyard::Relay {

class SnapshotApplyFilter {
 public:
  // Puts the previous filter back once, on destruction.
  class Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { current() = previous_; }

   private:
    friend class SnapshotApplyFilter;
    explicit Scope(const std::span<const NetworkId>* previous) noexcept : previous_(previous) {}
    const std::span<const NetworkId>* previous_;
  };

  static bool Allows(const NetworkId& netId) noexcept {
    const std::span<const NetworkId>* only = current();
    return only == nullptr || std::find(only->begin(), only->end(), netId) != only->end();
  }
  // `ids` must outlive the scope.
  [[nodiscard]] static Scope Only(const std::span<const NetworkId>& ids) noexcept {
    const std::span<const NetworkId>* previous = current();
    current() = &ids;
    return Scope(previous);
  }

 private:
  static const std::span<const NetworkId>*& current() noexcept {
    thread_local const std::span<const NetworkId>* only = nullptr;
    return only;
  }
};

}  // namespace Halyard::Relay
