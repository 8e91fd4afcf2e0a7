/*
 * Keeps one query per attached store and, on each update, runs OnUpdate once for each of them with
 * the matching command buffer of the parent group.
 */
#include "server/store/ecs/systems/query_system.hpp"

namespace Halyard::Relay::Ecs {

QuerySystemBase::QuerySystemBase(const SignatureIndexes& signature)
    : filter_(std::make_shared<QueryFilter>()), signature_(signature) {
  for (int32_t i = 0; i < signature.length; ++i) requiredComponents_.Add(signature.indexes[i]);
}

std::string QuerySystemBase::ToString() const { return Name() + " - " + signature_.ToString(); }

void QuerySystemBase::AddStoreInternal(EntityStore& store) { queries_.push_back(CreateQuery(store)); }

void QuerySystemBase::RemoveStoreInternal(EntityStore& store) {
  for (auto it = queries_.begin(); it != queries_.end(); ++it) {
    if (&(*it)->Store() == &store) {
      queries_.erase(it);
      return;
    }
  }
}

void QuerySystemBase::OnUpdateGroup() {
  // Clears the query and buffer even when OnUpdate throws.
  struct Reset {
    QuerySystemBase* system;
    ~Reset() {
      system->SetQuery(nullptr);
      system->currentBuffer_ = nullptr;
    }
  } reset{this};
  const auto& buffers = ParentGroup()->CommandBuffers();
  // Query i and buffer i belong to the same store because both lists grow in attach order and
  // erasing keeps order.
  for (size_t i = 0; i < queries_.size(); ++i) {
    currentBuffer_ = buffers[i];
    SetQuery(queries_[i].get());
    OnUpdate();
    SetQuery(nullptr);
    currentBuffer_ = nullptr;
  }
}

}  // namespace Halyard::Relay::Ecs
