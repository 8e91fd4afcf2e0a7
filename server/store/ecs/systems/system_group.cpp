/*
 * Builds and runs a tree of systems. Adding a system to a group under a root gives its whole
 * subtree the root pointer, an id and the root's stores; under a rootless group only the parent is
 * set, and the rest follows when that group joins a root. Update stores the tick, then
 * OnUpdateGroup passes it down, runs the enabled children in list order and plays back the command
 * buffers. Timing is optional and switched per group.
 */
#include "server/store/ecs/systems/system_group.hpp"

#include <cxxabi.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "server/store/ecs/command_buffer.hpp"
#include "server/store/ecs/schema.hpp"

namespace Halyard::Relay::Ecs {

namespace {
int64_t nowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// glibc keeps no per-thread allocation counter; the process's bytes in use is the closest measure,
// and only monitored groups pay for reading it.
int64_t allocatedBytes() { return static_cast<int64_t>(mallinfo2().uordblks); }

// Parent before children, siblings in list order: a group G holding A, H and C, where H holds B,
// gives G, A, H, B, C.
void collectInto(BaseSystem& system, std::vector<BaseSystem*>& out) {
  out.push_back(&system);
  if (auto* group = dynamic_cast<SystemGroup*>(&system)) {
    for (const auto& child : group->ChildSystems()) collectInto(*child, out);
  }
}
}  // namespace

std::string BaseSystem::Name() const {
  if (!name_.empty()) return name_;
  // The dynamic class name without its namespaces.
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
  std::string full = status == 0 && demangled ? demangled : typeid(*this).name();
  // __cxa_demangle allocated this with malloc; the null left by a failure is fine for free.
  std::free(demangled);
  return std::string(detail::shortName(full));
}

// ---- SystemGroup -------------------------------------------------------------------------------

SystemGroup::SystemGroup(const std::string& name) : BaseSystem(name) {
  if (name.empty()) throw ArgumentException("group name must not be null or empty", "name");
}

std::string SystemGroup::ToString() const {
  return "'" + name_ + "' Group - child systems: " + std::to_string(childSystems_.size());
}

void SystemGroup::Add(std::shared_ptr<BaseSystem> system) {
  if (!system) throw ArgumentNullException("system");
  // A root has no parent, so the parent check below would let it through.
  if (dynamic_cast<Ecs::SystemRoot*>(system.get())) {
    throw ArgumentException("SystemRoot must not be a child system", "system");
  }
  if (system->parentGroup_) {
    throw ArgumentException("system already added to Group '" + system->parentGroup_->Name() + "'", "system");
  }
  if (childSystems_.size() == childSystems_.capacity()) childSystems_.reserve(std::max<size_t>(4, childSystems_.size() * 2));
  childSystems_.push_back(system);
  // Ids and stores are in place before the events fire, so handlers see a fully attached system.
  setParentAndRoot(*system, *this);
  castSystemAdded(*system);
}

void SystemGroup::Remove(const std::shared_ptr<BaseSystem>& system) {
  if (!system) throw ArgumentNullException("system");
  auto it = std::find(childSystems_.begin(), childSystems_.end(), system);
  if (it == childSystems_.end()) {
    throw ArgumentException("system not child of Group '" + name_ + "'", "system");
  }
  const std::shared_ptr<BaseSystem> keep = system;  // the caller's pointer may be the list's
  childSystems_.erase(it);
  // Read now, because clearParentAndRoot nulls it and the event still needs the old root.
  Ecs::SystemRoot* formerRoot = keep->systemRoot_;
  clearParentAndRoot(*keep);
  castSystemRemoved(*keep, formerRoot, *this);
}

void SystemGroup::setParentAndRoot(BaseSystem& system, SystemGroup& group) {
  system.parentGroup_ = &group;
  Ecs::SystemRoot* root = group.systemRoot_;
  if (!root) return;
  // A copy, since collect returns the root's shared scratch list, which its next call clears.
  const std::vector<BaseSystem*> subtree = root->collect(system);
  for (BaseSystem* member : subtree) {
    member->systemRoot_ = root;
    root->addSystemToRoot(*member);
    // Stores go in the root's order, which keeps a system's per-store list aligned with its
    // group's buffers.
    for (EntityStore* store : root->stores_) member->AddStoreInternal(*store);
  }
}

void SystemGroup::clearParentAndRoot(BaseSystem& system) {
  system.parentGroup_ = nullptr;
  Ecs::SystemRoot* root = system.systemRoot_;
  if (!root) return;
  const std::vector<BaseSystem*> subtree = root->collect(system);
  for (BaseSystem* member : subtree) {
    member->systemRoot_ = nullptr;
    // Only the map entry goes; id_ stays on the system, so it can get the same id when added
    // again.
    root->systemsById_.erase(member->id_);
    for (EntityStore* store : root->stores_) member->RemoveStoreInternal(*store);
  }
}

void SystemGroup::castSystemAdded(BaseSystem& system) {
  SystemGroup* parent = system.parentGroup_;
  Ecs::SystemRoot* root = system.systemRoot_;
  // A direct child of the root raises one event, not two; without a root only the parent raises
  // it.
  if (parent != root) parent->onSystemChanged_.Invoke({&system, SystemChangedAction::Add, nullptr});
  if (root) root->onSystemChanged_.Invoke({&system, SystemChangedAction::Add, nullptr});
}

// The system's own parent and root are already null here, hence the extra parameters.
void SystemGroup::castSystemRemoved(BaseSystem& system, Ecs::SystemRoot* formerRoot, SystemGroup& group) {
  if (&group != formerRoot) group.onSystemChanged_.Invoke({&system, SystemChangedAction::Remove, &group});
  if (formerRoot) formerRoot->onSystemChanged_.Invoke({&system, SystemChangedAction::Remove, &group});
}

void SystemGroup::AddStoreInternal(EntityStore& store) {
  CommandBuffer* buffer = store.GetCommandBuffer();
  buffer->ReuseBuffer = true;
  commandBuffers_.push_back(buffer);
}

void SystemGroup::RemoveStoreInternal(EntityStore& store) {
  for (auto it = commandBuffers_.begin(); it != commandBuffers_.end(); ++it) {
    CommandBuffer* buffer = *it;
    if (&buffer->Store() != &store) continue;
    commandBuffers_.erase(it);
    if (!buffer->Returned()) store.ReturnCommandBuffer(buffer);
    return;
  }
}

void SystemGroup::Update(const UpdateTick& tick) {
  if (!Enabled()) {
    clearPerfTicks(*this, *this);
    return;
  }
  tick_ = tick;
  // 0 stands for "not measured": setPerfTicks returns at once on it.
  const int64_t start = MonitorPerf ? nowTicks() : 0;
  const int64_t startMemory = MonitorPerf ? allocatedBytes() : 0;
  OnUpdateGroup();
  setPerfTicks(*this, start, startMemory);
}

void SystemGroup::OnUpdateGroup() {
  // Commands recorded outside this group's update are dropped.
  for (CommandBuffer* buffer : commandBuffers_) {
    if (buffer->HasCommands()) buffer->Clear();
  }
  for (const auto& child : childSystems_) {
    if (child->enabled_) child->tick_ = tick_;
  }
  for (size_t i = 0; i < childSystems_.size(); ++i) {
    BaseSystem& child = *childSystems_[i];
    if (!child.enabled_) {
      clearPerfTicks(*this, child);
      continue;
    }
    const int64_t start = MonitorPerf ? nowTicks() : 0;
    const int64_t startMemory = MonitorPerf ? allocatedBytes() : 0;
    child.OnUpdateGroup();
    setPerfTicks(child, start, startMemory);
  }
  // Commands recorded by direct children take effect only here, after the last of them; a nested
  // group has played back its own by the time its next sibling runs.
  for (CommandBuffer* buffer : commandBuffers_) buffer->Playback();
}

void SystemGroup::setPerfTicks(BaseSystem& system, int64_t start, int64_t startMemory) {
  if (start == 0) return;
  const int64_t duration = nowTicks() - start;
  const int64_t memory = allocatedBytes() - startMemory;
  // A ring of the last 10 durations: the eleventh measured update has updateCount_ 10 and
  // overwrites slot 0.
  system.perfHistory_[static_cast<size_t>(system.updateCount_ % 10)] = duration;
  ++system.updateCount_;
  system.lastTicks_ = duration;
  system.sumTicks_ += duration;
  system.lastMemory_ = memory;
  system.sumMemory_ += memory;
}

// -1 marks systems that did not run because they or a group above them are disabled; sums and
// history stay. Only the given group's MonitorPerf is tested, not those of nested groups.
void SystemGroup::clearPerfTicks(const SystemGroup& group, BaseSystem& system) {
  if (!group.MonitorPerf) return;
  system.lastTicks_ = -1;
  if (auto* subgroup = dynamic_cast<SystemGroup*>(&system)) {
    for (const auto& child : subgroup->childSystems_) {
      std::vector<BaseSystem*> all;
      collectInto(*child, all);
      for (BaseSystem* member : all) member->lastTicks_ = -1;
    }
  }
}

// ---- SystemRoot --------------------------------------------------------------------------------

SystemRoot::SystemRoot(const std::string& name) : SystemGroup(name) {
  // The root is its own root, so setParentAndRoot can read systemRoot_ the same way for direct
  // children and deeper ones.
  BaseSystem::systemRoot_ = this;
}

std::string SystemRoot::ToString() const {
  return "'" + name_ + "' Root - child systems: " + std::to_string(childSystems_.size());
}

void SystemRoot::AddStore(EntityStore* entityStore) {
  if (!entityStore) throw ArgumentNullException("entityStore");
  stores_.push_back(entityStore);
  const std::vector<BaseSystem*> all = collect(*this);
  for (BaseSystem* system : all) system->AddStoreInternal(*entityStore);
}

BaseSystem* SystemRoot::GetSystemById(int32_t id) const {
  auto it = systemsById_.find(id);
  return it == systemsById_.end() ? nullptr : it->second;
}

void SystemRoot::addSystemToRoot(BaseSystem& system) {
  // Keeps an id from an earlier root if it is free here. Otherwise the next free one is taken: id
  // 3 already used and lastId_ 3 gives 4.
  if (system.id_ != 0 && systemsById_.emplace(system.id_, &system).second) return;
  do {
    ++lastId_;
  } while (systemsById_.contains(lastId_));
  system.id_ = lastId_;
  systemsById_.emplace(lastId_, &system);
}

std::vector<BaseSystem*>& SystemRoot::collect(BaseSystem& system) {
  scratch_.clear();
  collectInto(system, scratch_);
  return scratch_;
}

}  // namespace Halyard::Relay::Ecs
