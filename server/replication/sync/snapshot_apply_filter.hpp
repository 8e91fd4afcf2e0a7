// Limits which entities a snapshot apply on the calling thread may write. A client's creation
// message fills only the entities it just created; without a filter every known entity is written.
#pragma once

#include <unordered_set>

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
    explicit Scope(const std::unordered_set<NetworkId>* previous) noexcept : previous_(previous) {}
    const std::unordered_set<NetworkId>* previous_;
  };

  // Whether a filter is in force (a client's creation is being applied).
  static bool Active() noexcept { return current() != nullptr; }
  static bool Allows(const NetworkId& netId) noexcept {
    const std::unordered_set<NetworkId>* only = current();
    return only == nullptr || only->count(netId) != 0;
  }
  // `ids` must outlive the scope.
  [[nodiscard]] static Scope Only(const std::unordered_set<NetworkId>& ids) noexcept {
    const std::unordered_set<NetworkId>* previous = current();
    current() = &ids;
    return Scope(previous);
  }

 private:
  static const std::unordered_set<NetworkId>*& current() noexcept {
    thread_local const std::unordered_set<NetworkId>* only = nullptr;
    return only;
  }
};

}  // namespace Halyard::Relay
