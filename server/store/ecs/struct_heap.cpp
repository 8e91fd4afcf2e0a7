#include "server/store/ecs/struct_heap.hpp"

#include <cstring>
#include <new>

#include "server/store/ecs/column_memory.hpp"
#include "server/store/ecs/component_index.hpp"
#include "server/store/ecs/ecs_exceptions.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay::Ecs {

namespace {
void* allocateValue(size_t size, size_t alignment) {
  return ::operator new(size == 0 ? 1 : size, std::align_val_t(alignment));
}
void freeValue(void* p, size_t alignment) { ::operator delete(p, std::align_val_t(alignment)); }
}  // namespace

// ---- BatchComponent ----------------------------------------------------------------------------

BatchComponent::BatchComponent(const ComponentType& type) : type_(&type), size_(type.structSize) {
  value_ = allocateValue(static_cast<size_t>(size_), static_cast<size_t>(type.alignment));
  if (type.isBlittable) {
    std::memset(value_, 0, static_cast<size_t>(size_));
  } else {
    type.ops.construct(value_, 1);
  }
}

BatchComponent::BatchComponent(int32_t, int32_t size) : type_(nullptr), size_(size) {
  value_ = allocateValue(static_cast<size_t>(size), alignof(std::max_align_t));
  std::memset(value_, 0, static_cast<size_t>(size));
}

BatchComponent::~BatchComponent() {
  if (type_ && !type_->isBlittable) type_->ops.destroy(value_, 1);
  freeValue(value_, type_ ? static_cast<size_t>(type_->alignment) : alignof(std::max_align_t));
}

void BatchComponent::Assign(const void* src) {
  if (!type_ || type_->isBlittable) {
    std::memcpy(value_, src, static_cast<size_t>(size_));
  } else {
    type_->ops.copy(value_, src);
  }
}

// ---- StructHeap --------------------------------------------------------------------------------

std::string StructHeap::ToString() const {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  return "StructHeap<" + schema.components[static_cast<size_t>(structIndex)]->name +
         ">  Capacity: " + std::to_string(ComponentsLength());
}

// ---- ComponentHeap -----------------------------------------------------------------------------

ComponentHeap::ComponentHeap(const ComponentType& type, int32_t capacity)
    : StructHeap(type.structIndex),
      type_(&type),
      size_(static_cast<size_t>(type.structSize)),
      plain_(type.isBlittable) {
  data_ = allocate(capacity, true);
  length_ = capacity;
  stash_ = allocateValue(size_, static_cast<size_t>(type.alignment));
  if (type.isBlittable) {
    std::memset(stash_, 0, size_);
  } else {
    type.ops.construct(stash_, 1);
  }
}

ComponentHeap::~ComponentHeap() {
  release(data_, length_);
  if (!type_->isBlittable) type_->ops.destroy(stash_, 1);
  freeValue(stash_, static_cast<size_t>(type_->alignment));
}

// Plain types with ordinary alignment live in column blocks that grow by realloc; other types in
// aligned blocks whose every row holds a constructed value. Blocks never move while current, so
// addresses handed out stay valid until the next resize.
bool ComponentHeap::usesColumnBlock() const {
  return type_->isBlittable && static_cast<size_t>(type_->alignment) <= alignof(std::max_align_t);
}

std::byte* ComponentHeap::allocate(int32_t capacity, bool zero) const {
  const size_t bytes = size_ * static_cast<size_t>(capacity);
  if (usesColumnBlock()) {
    // Fresh mapped blocks are zero pages already: clearing them would fault in every page of a
    // new archetype's column at once, rows no entity may ever take.
    return static_cast<std::byte*>(zero ? columnReallocZeroed(nullptr, bytes) : columnAlloc(bytes));
  }
  auto* block = static_cast<std::byte*>(allocateValue(bytes, static_cast<size_t>(type_->alignment)));
  if (type_->isBlittable) {
    if (zero) std::memset(block, 0, bytes);
  } else {
    type_->ops.construct(block, capacity);
  }
  return block;
}

void ComponentHeap::release(std::byte* block, int32_t capacity) const {
  if (!block) return;
  if (usesColumnBlock()) {
    columnFree(block);
    return;
  }
  if (!type_->isBlittable) type_->ops.destroy(block, capacity);
  freeValue(block, static_cast<size_t>(type_->alignment));
}

void ComponentHeap::StashComponent(int32_t row) { StashRow(row); }

void ComponentHeap::stashSlow(int32_t row) { type_->ops.copy(stash_, Row(row)); }

void ComponentHeap::StashValue(const void* value) {
  if (type_->isBlittable) {
    std::memcpy(stash_, value, size_);
  } else {
    type_->ops.copy(stash_, value);
  }
}

void ComponentHeap::SetBatchComponent(BatchComponent* const* batchComponents, int32_t row) {
  const BatchComponent* batch = batchComponents[structIndex];
  if (batch) AssignRow(row, const_cast<BatchComponent*>(batch)->Value());
}

void ComponentHeap::assignSlow(int32_t row, const void* value) { type_->ops.copy(Row(row), value); }

void ComponentHeap::ResizeComponents(int32_t capacity, int32_t count) {
  // Rows at and beyond count get their value when an entity takes them (batch, move or add).
  if (usesColumnBlock()) {
    data_ = static_cast<std::byte*>(columnRealloc(data_, size_ * static_cast<size_t>(capacity)));
    length_ = capacity;
    return;
  }
  std::byte* block = allocate(capacity, false);
  if (type_->isBlittable) {
    std::memcpy(block, data_, size_ * static_cast<size_t>(count));
  } else {
    for (int32_t i = 0; i < count; ++i) type_->ops.move(block + i * size_, Row(i));
  }
  release(data_, length_);
  data_ = block;
  length_ = capacity;
}

void ComponentHeap::MoveComponent(int32_t from, int32_t to) {
  if (type_->isBlittable) {
    std::memcpy(Row(to), Row(from), size_);
  } else {
    type_->ops.move(Row(to), Row(from));
  }
}

void ComponentHeap::CopyComponentTo(int32_t row, StructHeap& targetHeap, int32_t targetRow) {
  // Archetypes pair heaps by struct index, so the target is a column of the same type.
  auto& target = static_cast<ComponentHeap&>(targetHeap);
  target.AssignRow(targetRow, Row(row));
}

void ComponentHeap::SetComponentDefault(int32_t row) {
  if (type_->isBlittable) {
    std::memset(Row(row), 0, size_);
  } else {
    type_->ops.reset(Row(row));
  }
}

void* ComponentHeap::GetComponentPointer(int32_t row) {
  // Our blocks never move while current; pinning only records that addresses were handed out.
  if (type_->isBlittable) pinned_ = true;
  return Row(row);
}

void ComponentHeap::UpdateIndex(EntityStore& store, int32_t id) {
  AbstractComponentIndex* index = store.GetComponentIndex(structIndex);
  if (!index) return;
  index->Update(id, Row(store.Nodes()[id].compIndex), *this);
}

void ComponentHeap::AddIndex(EntityStore& store, int32_t id) {
  AbstractComponentIndex* index = store.GetComponentIndex(structIndex);
  if (!index) return;
  index->Add(id, Row(store.Nodes()[id].compIndex));
}

// ---- DetachedComponent -------------------------------------------------------------------------

void DetachedComponent::Take(ComponentHeap& heap, int32_t row) {
  const ComponentType& type = heap.Type();
  if (!type.dispose || value_) return;
  value_ = allocateValue(static_cast<size_t>(type.structSize), static_cast<size_t>(type.alignment));
  type_ = &type;
  if (type.isBlittable) {
    std::memcpy(value_, heap.Row(row), static_cast<size_t>(type.structSize));
  } else {
    type.ops.construct(value_, 1);
    type.ops.move(value_, heap.Row(row));
  }
}

void DetachedComponent::disposeHeld() {
  struct Release {
    DetachedComponent* self;
    ~Release() { self->release(); }
  } release{this};
  type_->dispose(value_);
}

void DetachedComponent::release() {
  if (!type_->isBlittable) type_->ops.destroy(value_, 1);
  freeValue(value_, static_cast<size_t>(type_->alignment));
  value_ = nullptr;
  type_ = nullptr;
}

void DetachedComponent::disposeQuietly() {
  try {
    disposeHeld();
  } catch (...) {
    // Already unwinding from an event handler's failure, or the caller did not ask: nothing to
    // report to.
  }
}

// ---- ExternallyManagedHeap ---------------------------------------------------------------------

namespace {
template <class F>
F functionAt(const uint64_t (&block)[8], int slot, const char* name) {
  if (block[slot] == 0) {
    throw ArgumentException(std::string("The mod runtime handed over no ") + name + " function.", "block");
  }
  return reinterpret_cast<F>(static_cast<uintptr_t>(block[slot]));
}
}  // namespace

ExternallyManagedHeap::ExternallyManagedHeap(int32_t structIndex, const uint64_t (&block)[8])
    : StructHeap(structIndex, true),
      self_(static_cast<intptr_t>(block[0])),
      tag_(static_cast<int32_t>(block[1] & 0xffffffffu)),
      getCount_(functionAt<HeapGetCountDelegate>(block, 2, "getCount")),
      resize_(functionAt<HeapResizeDelegate>(block, 3, "resize")),
      move_(functionAt<HeapMoveDelegate>(block, 4, "move")),
      copyTo_(functionAt<HeapCopyToDelegate>(block, 5, "copyTo")),
      setDefault_(functionAt<HeapSetDefaultDelegate>(block, 6, "setDefault")),
      clearRange_(functionAt<HeapClearRangeDelegate>(block, 7, "clearRange")) {}

void ExternallyManagedHeap::StashComponent(int32_t) {
  throw NotSupportedException("Stash is not supported for mod components.");
}

void ExternallyManagedHeap::CopyComponentTo(int32_t row, StructHeap& targetHeap, int32_t targetRow) {
  auto* target = dynamic_cast<ExternallyManagedHeap*>(&targetHeap);
  if (!target) throw InvalidCastException();
  copyTo_(row, target->self_, targetRow);
}

void* ExternallyManagedHeap::GetComponentPointer(int32_t) {
  throw NotSupportedException(
      "A mod component has no address the AOT side may hold: its array lives in the embedded "
      "runtime and cannot be pinned. Pass Self and the index to the mod instead.");
}

}  // namespace Halyard::Relay::Ecs
