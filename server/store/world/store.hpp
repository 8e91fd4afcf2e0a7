// The world store: the world API's face of the entity store. Registers archetypes (recipes of
// component types, tags and mod components) under 8-bit ids, creates entities from them on its
// owner thread, and holds the root of the system tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/store/ecs/create_entity_batch.hpp"
#include "server/store/ecs/query.hpp"
#include "server/store/ecs/systems/system_group.hpp"
#include "server/store/world/archetype_builder.hpp"
#include "server/store/world/world_ids.hpp"

namespace Halyard::Api::ECS::Worlds {

using Idents::ArchetypeId;
using Relay::Ecs::EntityStore;
using Relay::Ecs::RawEntity;

// Lets a creation's caller add components (or override the archetype's initial values) before the
// entity exists.
class EntityBuilder {
 public:
  explicit EntityBuilder(CreateEntityBatch& batch) : batch_(&batch) {}
  template <class T>
  EntityBuilder& Add(const T& value) {
    batch_->Add(value);
    return *this;
  }
  template <class T>
  EntityBuilder& AddTag() {
    batch_->AddTag<T>();
    return *this;
  }
  CreateEntityBatch& Batch() const { return *batch_; }

 private:
  CreateEntityBatch* batch_;
};

class IArchetypeRegistry {
 public:
  virtual ~IArchetypeRegistry() = default;
  virtual ArchetypeId RegisterArchetype(const std::string& name, std::shared_ptr<ArchetypeBuilder> builder) = 0;
  virtual ArchetypeId RegisterArchetypeCore(std::shared_ptr<ArchetypeBuilder> builder) = 0;
  virtual void ModifyArchetype(ArchetypeId id, const std::function<void(ArchetypeBuilder&)>& modifier) = 0;
  virtual void RegisterFilter(std::shared_ptr<IArchetypeBuilderCallback> filter) = 0;
  virtual Entity CreateEntity(ArchetypeId id, const std::function<void(EntityBuilder&)>& configure,
                              bool createdLocally) = 0;
  virtual bool IsReplicated(ArchetypeId id) const = 0;
};

class IArchetypeNames {
 public:
  virtual ~IArchetypeNames() = default;
  virtual bool TryGetArchetypeId(const std::string& name, ArchetypeId& id) const = 0;
  virtual bool TryGetArchetypeName(ArchetypeId id, std::string& name) const = 0;
};

class IArchetypeRegistration {
 public:
  virtual ~IArchetypeRegistration() = default;
  virtual void Register(IArchetypeRegistry& store) = 0;
};

// Adds PersistentIdComponent to every builder that holds a savable component and lacks one.
class SavedArchetypeFilter final : public IArchetypeBuilderCallback {
 public:
  void AcceptComponentType(ArchetypeBuilder& builder, const ComponentTypeInfo& type) override;
  void AcceptComponentType(ArchetypeBuilder& builder, const ComponentTypeInfo& type, const void*) override {
    AcceptComponentType(builder, type);
  }
  void AcceptTag(ArchetypeBuilder&, const TagTypeInfo&) override {}
  void AcceptStrideComponent(ArchetypeBuilder&, int32_t, int32_t) override {}
  void AcceptTags(ArchetypeBuilder&, const Tags&) override {}
};

class Store final : public IArchetypeRegistry, public IArchetypeNames {
 public:
  using CreatedHook = std::function<void(ArchetypeId archetype, RawEntity entity, bool createdLocally)>;
  using DeletedHook = std::function<void(const Relay::Ecs::EntityDelete& deleted)>;

  // Runs the registrations in order, then follows the wrapped store's deletions.
  Store(EntityStore& wrapped, Core::Logger logger, const std::vector<IArchetypeRegistration*>& registrations = {});
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  ArchetypeId RegisterArchetype(const std::string& name, std::shared_ptr<ArchetypeBuilder> builder) override;
  ArchetypeId RegisterArchetypeCore(std::shared_ptr<ArchetypeBuilder> builder) override;
  void ModifyArchetype(ArchetypeId id, const std::function<void(ArchetypeBuilder&)>& modifier) override;
  void RegisterFilter(std::shared_ptr<IArchetypeBuilderCallback> filter) override;
  Entity CreateEntity(ArchetypeId id, const std::function<void(EntityBuilder&)>& configure = nullptr,
                      bool createdLocally = true) override;
  bool IsReplicated(ArchetypeId id) const override;
  // The tags that the archetype's recipe gives each entity it creates (not those a creation's
  // caller adds); the store's error for an unknown archetype.
  Tags ArchetypeTags(ArchetypeId id) const;
  bool TryGetArchetypeId(const std::string& name, ArchetypeId& id) const override;
  bool TryGetArchetypeName(ArchetypeId id, std::string& name) const override;
  // The archetype an entity was created from through this store (false for other entities).
  bool TryGetArchetypeOf(int32_t entityId, ArchetypeId& id) const;
  // How many ids the store has handed out: the next archetype registered gets this one.
  int32_t RegisteredArchetypeCount() const noexcept { return nextId_; }

  // The thread that created the store owns it (start-up: mods create entities and scopes while they
  // initialise) until the entity-world loop takes it over here.
  void SetOwnerThread(std::thread::id thread) { ownerThread_.store(thread, std::memory_order_release); }
  std::optional<std::thread::id> OwnerThread() const { return ownerThread_.load(std::memory_order_acquire); }

  CreatedHook EntityCreatedHook;
  DeletedHook EntityDeletedHook;

  EntityStore& GetEntityStore() const { return *wrapped_; }
  Relay::Ecs::SystemRoot& RootGroup() { return rootGroup_; }

  // ---- forwarded from the entity store
  int32_t Count() const { return wrapped_->Count(); }
  template <class... Ts>
  Relay::Ecs::ArchetypeQuery<Ts...> Query(std::shared_ptr<Relay::Ecs::QueryFilter> filter = nullptr) {
    return wrapped_->Query<Ts...>(std::move(filter));
  }
  Relay::Ecs::CommandBuffer* GetCommandBuffer() { return wrapped_->GetCommandBuffer(); }
  Entity GetEntityById(int32_t id) { return wrapped_->GetEntityById(id); }
  bool TryGetEntityById(int32_t id, Entity& entity) { return wrapped_->TryGetEntityById(id, entity); }
  auto& OnEntityCreate() { return wrapped_->OnEntityCreate(); }
  auto& OnEntityDelete() { return wrapped_->OnEntityDelete(); }
  auto& OnTagsChanged() { return wrapped_->OnTagsChanged(); }
  auto& OnComponentAdded() { return wrapped_->OnComponentAdded(); }
  auto& OnComponentRemoved() { return wrapped_->OnComponentRemoved(); }

  static constexpr int32_t kMaxArchetypes = 256;

 private:
  struct ArchetypeEntry {
    std::shared_ptr<ArchetypeBuilder> Builder;
    std::function<void(CreateEntityBatch&)> Constructor;
    std::function<void(const Entity&)> PostCreateInit;  // empty when no component needs it
  };
  class CreateEntityBatchCallback;
  class NativeInitCallback;

  void checkOwnerThread() const;
  ArchetypeEntry makeEntry(const std::shared_ptr<ArchetypeBuilder>& builder);
  const ArchetypeEntry& entryOf(ArchetypeId id) const;
  void onEntityDeleted(const Relay::Ecs::EntityDelete& deleted);

  Core::Logger logger_;
  // Read by any thread that touches the store while the loop may be taking it over.
  std::atomic<std::thread::id> ownerThread_{std::this_thread::get_id()};
  std::unordered_map<ArchetypeId, ArchetypeEntry> entries_;
  std::vector<ArchetypeId> entryOrder_;
  std::unordered_map<std::string, ArchetypeId> names_;
  std::unordered_map<ArchetypeId, std::string> ids_;
  std::unique_ptr<CreateEntityBatchCallback> creationVisitor_;
  std::unique_ptr<NativeInitCallback> nativeInitVisitor_;
  std::vector<std::shared_ptr<IArchetypeBuilderCallback>> filters_;
  Relay::Ecs::SystemRoot rootGroup_;
  EntityStore* wrapped_;
  int32_t nextId_ = 0;  // 8-bit ids: 256 means full
  std::vector<int16_t> archetypeOfEntity_;  // by entity id; -1: none
  int64_t deleteSubscription_ = 0;
};

}  // namespace Halyard::Api::ECS::Worlds
