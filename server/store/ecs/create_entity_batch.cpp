/*
 * Collects component values and tags for a new entity, then writes them into one archetype row in
 * a single pass. Adding only fills per-type slots and the type and tag sets; the store is first
 * changed in CreateEntity. Without autoReturn the batch keeps its contents, so repeated
 * CreateEntity calls make further entities with the same values. With it, the batch goes back to
 * the store after one entity, and further adds or creates throw.
 */
#include "server/store/ecs/create_entity_batch.hpp"

#include <bit>

namespace Halyard::Relay::Ecs {

CreateEntityBatch::CreateEntityBatch(EntityStore& store) : store_(&store) {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  owned_.resize(static_cast<size_t>(schema.maxStructIndex));
  batchComponents_.assign(static_cast<size_t>(schema.maxStructIndex), nullptr);
  schemaComponents_ = &schema.components;
  indexedTypes_ = schema.indexedComponents.bitSet.words[0];
}

void CreateEntityBatch::checkReturned() const {
  if (isReturned) throw InvalidOperationException("batch already returned");
}

CreateEntityBatch& CreateEntityBatch::addValue(int32_t structIndex, const void* value) {
  checkReturned();
  componentTypes_.Add(structIndex);
  // The cached archetype matches the old type set, so the next CreateEntity must look it up again.
  archetype_ = nullptr;
  auto& slot = owned_[static_cast<size_t>(structIndex)];
  // Slots outlive a return to the store and are reused; componentTypes_, not a filled slot, says
  // what the batch holds. Adding a type twice overwrites its value.
  if (!slot) {
    slot = (*schemaComponents_)[static_cast<size_t>(structIndex)]->CreateBatchComponent();
    batchComponents_[static_cast<size_t>(structIndex)] = slot.get();
  }
  slot->Assign(value);
  return *this;
}

CreateEntityBatch& CreateEntityBatch::Add(int32_t structIndex, int32_t size) {
  checkReturned();
  componentTypes_.Add(structIndex);
  archetype_ = nullptr;
  auto& slot = owned_[static_cast<size_t>(structIndex)];
  if (!slot) {
    slot = std::make_unique<BatchComponent>(structIndex, size);
    batchComponents_[static_cast<size_t>(structIndex)] = slot.get();
  }
  return *this;
}

CreateEntityBatch& CreateEntityBatch::AddTags(const Tags& tags) {
  checkReturned();
  tags_.Add(tags);
  archetype_ = nullptr;
  return *this;
}

Entity CreateEntityBatch::CreateEntity() {
  checkReturned();
  EntityStore& store = *store_;
  const int32_t id = store.NewId();
  if (!archetype_) archetype_ = &store.GetArchetype(componentTypes_, tags_);
  Archetype& archetype = *archetype_;
  if (store.PidMode() == PidType::RandomPid) store.assignPid(id);
  store.EnsureNodesLength(id);
  int16_t revision = 0;
  const int32_t row = store.CreateEntityNode(archetype, id, revision);
  BatchComponent* const* components = batchComponents_.data();
  for (auto& heap : archetype.structHeaps) heap->SetBatchComponent(components, row);
  // Runs after the heaps are filled, as the index needs the stored values. Each round clears the
  // lowest set bit: 0b10100 visits struct index 2, then 4.
  for (uint64_t indexed = archetype.componentTypes.bitSet.words[0] & indexedTypes_; indexed != 0;
       indexed &= indexed - 1) {
    archetype.heapMap[std::countr_zero(indexed)]->AddIndex(store, id);
  }
  if (autoReturn) {
    isReturned = true;
    componentTypes_ = {};
    tags_ = {};
    archetype_ = nullptr;
    store.PushBatch(this);
  }
  // Uses locals only, since the batch may already be back in the store when handlers run.
  const Entity entity(&store, id, revision);
  if (store.OnEntityCreate().HasSubscribers()) store.OnEntityCreate().Invoke(EntityCreate{entity});
  return entity;
}

std::string CreateEntityBatch::ToString() const {
  if (isReturned) return "batch returned";
  if (componentTypes_.IsEmpty() && tags_.IsEmpty()) return "empty";
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  std::string list;
  componentTypes_.ForEach([&](int index) {
    if (!list.empty()) list += ", ";
    list += schema.components[static_cast<size_t>(index)]->name;
  });
  tags_.ForEach([&](int index) {
    if (!list.empty()) list += ", ";
    list += "#" + schema.tags[static_cast<size_t>(index)]->tagName;
  });
  return "add: [" + list + "]";
}

}  // namespace Halyard::Relay::Ecs
