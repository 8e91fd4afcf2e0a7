// Query systems: run once per attached store per update, over that store's query, recording
// structural changes into the parent group's buffer for that store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/store/ecs/command_buffer.hpp"
#include "server/store/ecs/query.hpp"
#include "server/store/ecs/systems/system_group.hpp"

namespace Halyard::Relay::Ecs {

class QuerySystemBase : public BaseSystem {
 public:
  void AddStoreInternal(EntityStore& store) override;
  void RemoveStoreInternal(EntityStore& store) override;
  void OnUpdateGroup() override;
  std::string ToString() const override;

  virtual std::unique_ptr<ArchetypeQueryBase> CreateQuery(EntityStore& store) = 0;
  virtual void SetQuery(ArchetypeQueryBase* query) { currentQuery_ = query; }

  // Narrowed by concrete systems in their constructors; queries follow later changes.
  QueryFilter& Filter() { return *filter_; }
  const ComponentTypes& RequiredComponents() const { return requiredComponents_; }
  const std::vector<std::unique_ptr<ArchetypeQueryBase>>& Queries() const { return queries_; }

 protected:
  explicit QuerySystemBase(const SignatureIndexes& signature);
  // The system's work for the current store.
  virtual void OnUpdate() = 0;
  // Valid only inside OnUpdate.
  CommandBuffer& Buffer() const { return *currentBuffer_; }
  ArchetypeQueryBase* CurrentQuery() const { return currentQuery_; }

  std::shared_ptr<QueryFilter> filter_;
  SignatureIndexes signature_;
  ComponentTypes requiredComponents_;

 private:
  std::vector<std::unique_ptr<ArchetypeQueryBase>> queries_;
  ArchetypeQueryBase* currentQuery_ = nullptr;
  CommandBuffer* currentBuffer_ = nullptr;
};

template <class... Ts>
class QuerySystem : public QuerySystemBase {
 public:
  std::unique_ptr<ArchetypeQueryBase> CreateQuery(EntityStore& store) override {
    return std::make_unique<ArchetypeQuery<Ts...>>(store, filter_);
  }

 protected:
  QuerySystem() : QuerySystemBase(SignatureOf<Ts...>()) {}
  // The query over the current store; valid only inside OnUpdate.
  ArchetypeQuery<Ts...>& Query() const { return static_cast<ArchetypeQuery<Ts...>&>(*CurrentQuery()); }
};

}  // namespace Halyard::Relay::Ecs
