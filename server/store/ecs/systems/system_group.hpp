// Systems: the world's per-update logic as a tree of groups under one root. Each group owns one
// reusable command buffer per attached store and plays them back after its systems ran.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/store/ecs/store_events.hpp"

namespace Halyard::Relay::Ecs {

class EntityStore;
class CommandBuffer;
class SystemGroup;
class SystemRoot;

struct UpdateTick {
  float deltaTime = 0;  // seconds since the root's previous update
  float time = 0;       // seconds since the updates began
};
static_assert(sizeof(UpdateTick) == 8);

class BaseSystem;

enum class SystemChangedAction : int32_t { Remove = 0, Add = 1 };

struct SystemChanged {
  BaseSystem* system = nullptr;
  SystemChangedAction action = SystemChangedAction::Add;
  SystemGroup* group = nullptr;  // removals: the group the system left
};

class BaseSystem {
 public:
  virtual ~BaseSystem() = default;
  BaseSystem(const BaseSystem&) = delete;
  BaseSystem& operator=(const BaseSystem&) = delete;

  // The class name; a group's own name for groups.
  virtual std::string Name() const;
  virtual std::string ToString() const { return Name(); }
  virtual void AddStoreInternal(EntityStore&) {}
  virtual void RemoveStoreInternal(EntityStore&) {}
  virtual void OnUpdateGroup() {}

  SystemGroup* ParentGroup() const { return parentGroup_; }
  Ecs::SystemRoot* SystemRoot() const { return systemRoot_; }
  int32_t Id() const { return id_; }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  const UpdateTick& Tick() const { return tick_; }

  // Perf values; measured only while the parent group monitors perf. Durations in steady-clock
  // nanoseconds, memory as the change of the process's allocated bytes.
  int64_t LastTicks() const { return lastTicks_; }
  int64_t SumTicks() const { return sumTicks_; }
  int64_t LastMemory() const { return lastMemory_; }
  int64_t SumMemory() const { return sumMemory_; }
  int32_t UpdateCount() const { return updateCount_; }
  const std::array<int64_t, 10>& PerfHistory() const { return perfHistory_; }

 protected:
  BaseSystem() = default;
  explicit BaseSystem(std::string name) : name_(std::move(name)) {}

  std::string name_;

 private:
  friend class SystemGroup;
  friend class Ecs::SystemRoot;

  SystemGroup* parentGroup_ = nullptr;
  Ecs::SystemRoot* systemRoot_ = nullptr;
  int32_t id_ = 0;
  bool enabled_ = true;
  UpdateTick tick_;
  std::array<int64_t, 10> perfHistory_{};
  int64_t lastTicks_ = 0;
  int64_t sumTicks_ = 0;
  int64_t lastMemory_ = 0;
  int64_t sumMemory_ = 0;
  int32_t updateCount_ = 0;
};

class SystemGroup : public BaseSystem {
 public:
  explicit SystemGroup(const std::string& name);

  std::string Name() const override { return name_; }
  std::string ToString() const override;
  void AddStoreInternal(EntityStore& store) override;
  void RemoveStoreInternal(EntityStore& store) override;
  void OnUpdateGroup() override;

  void Add(std::shared_ptr<BaseSystem> system);
  void Remove(const std::shared_ptr<BaseSystem>& system);
  void Update(const UpdateTick& tick);

  const std::vector<std::shared_ptr<BaseSystem>>& ChildSystems() const { return childSystems_; }
  auto begin() const { return childSystems_.begin(); }
  auto end() const { return childSystems_.end(); }
  // One per store of the root, in store order.
  const std::vector<CommandBuffer*>& CommandBuffers() const { return commandBuffers_; }
  bool MonitorPerf = false;
  StoreEvent<SystemChanged>& OnSystemChanged() { return onSystemChanged_; }

 protected:
  std::vector<std::shared_ptr<BaseSystem>> childSystems_;
  std::vector<CommandBuffer*> commandBuffers_;
  StoreEvent<SystemChanged> onSystemChanged_;

 private:
  static void setParentAndRoot(BaseSystem& system, SystemGroup& group);
  static void clearParentAndRoot(BaseSystem& system);
  static void castSystemAdded(BaseSystem& system);
  static void castSystemRemoved(BaseSystem& system, Ecs::SystemRoot* formerRoot, SystemGroup& group);
  static void setPerfTicks(BaseSystem& system, int64_t start, int64_t startMemory);
  static void clearPerfTicks(const SystemGroup& group, BaseSystem& system);
};

class SystemRoot final : public SystemGroup {
 public:
  explicit SystemRoot(const std::string& name = "Systems");

  std::string ToString() const override;
  void AddStore(EntityStore* entityStore);
  const std::vector<EntityStore*>& Stores() const { return stores_; }
  // The system of this root with the id, or null.
  BaseSystem* GetSystemById(int32_t id) const;

 private:
  friend class SystemGroup;
  void addSystemToRoot(BaseSystem& system);
  // The system and its descendants, depth first, a group before its children.
  std::vector<BaseSystem*>& collect(BaseSystem& system);

  std::unordered_map<int32_t, BaseSystem*> systemsById_;
  int32_t lastId_ = 0;
  std::vector<EntityStore*> stores_;
  std::vector<BaseSystem*> scratch_;
};

}  // namespace Halyard::Relay::Ecs
