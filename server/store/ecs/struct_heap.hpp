// Component heaps: one column of an archetype. Store-owned columns (C++ types and runtime-declared
// stride types alike) are ComponentHeap; mod components live in the mod runtime and are driven
// through ExternallyManagedHeap.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "server/store/ecs/schema.hpp"

namespace Halyard::Relay::Ecs {

class EntityStore;

namespace detail {
inline void copy16(unsigned char* t, const unsigned char* f) {
  unsigned char chunk[16];
  std::memcpy(chunk, f, 16);
  std::memcpy(t, chunk, 16);
}
}  // namespace detail

// Copies one row of a plain type: fixed-size, possibly overlapping moves within the row, never a
// library call, so that the loops over a move's columns stay in registers.
[[gnu::always_inline]] inline void CopyRowBytes(void* to, const void* from, size_t size) {
  auto* t = static_cast<unsigned char*>(to);
  const auto* f = static_cast<const unsigned char*>(from);
  if (size >= 8 && size <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, f, 8);
    std::memcpy(&tail, f + size - 8, 8);
    std::memcpy(t, &head, 8);
    std::memcpy(t + size - 8, &tail, 8);
  } else if (size > 16) {
    unsigned char tail[16];
    std::memcpy(tail, f + size - 16, 16);
    for (size_t i = 0; i + 16 < size; i += 16) detail::copy16(t + i, f + i);
    std::memcpy(t + size - 16, tail, 16);
  } else if (size >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, f, 4);
    std::memcpy(&tail, f + size - 4, 4);
    std::memcpy(t, &head, 4);
    std::memcpy(t + size - 4, &tail, 4);
  } else {
    for (size_t i = 0; i < size; ++i) t[i] = f[i];
  }
}

// Zeroes one row of a plain type.
[[gnu::always_inline]] inline void ZeroRowBytes(void* to, size_t size) {
  auto* t = static_cast<unsigned char*>(to);
  if (size >= 8) {
    const uint64_t zero = 0;
    for (size_t i = 0; i + 8 < size; i += 8) std::memcpy(t + i, &zero, 8);
    std::memcpy(t + size - 8, &zero, 8);
  } else {
    for (size_t i = 0; i < size; ++i) t[i] = 0;
  }
}

// One component value held by a creation batch.
class BatchComponent {
 public:
  explicit BatchComponent(const ComponentType& type);  // typed value, default-initialised
  BatchComponent(int32_t modStructIndex, int32_t size);  // zero-filled mod buffer
  ~BatchComponent();
  BatchComponent(const BatchComponent&) = delete;
  BatchComponent& operator=(const BatchComponent&) = delete;

  void* Value() { return value_; }
  bool IsMod() const { return type_ == nullptr; }
  int32_t Size() const { return size_; }
  void Assign(const void* src);  // copy a value of the type in

 private:
  const ComponentType* type_;
  int32_t size_;
  void* value_;
};

class StructHeap {
 public:
  explicit StructHeap(int32_t structIndex, bool external = false) : structIndex(structIndex), external(external) {}
  virtual ~StructHeap() = default;
  StructHeap(const StructHeap&) = delete;
  StructHeap& operator=(const StructHeap&) = delete;

  virtual TypeId StructType() const = 0;
  virtual void StashComponent(int32_t row) = 0;
  virtual void SetBatchComponent(BatchComponent* const* batchComponents, int32_t row) = 0;
  virtual int32_t ComponentsLength() const = 0;
  virtual void ResizeComponents(int32_t capacity, int32_t count) = 0;
  virtual void MoveComponent(int32_t from, int32_t to) = 0;
  virtual void CopyComponentTo(int32_t row, StructHeap& targetHeap, int32_t targetRow) = 0;
  virtual void SetComponentDefault(int32_t row) = 0;
  virtual void* GetComponentPointer(int32_t row) = 0;
  virtual void UpdateIndex(EntityStore& store, int32_t id) = 0;
  virtual void AddIndex(EntityStore& store, int32_t id) = 0;

  // "StructHeap<Name>  Capacity: 512"
  std::string ToString() const;

  const int32_t structIndex;
  const bool external;  // an ExternallyManagedHeap: the mod runtime holds the rows
};

// A store-owned column: `capacity` values of one type in one aligned block, always constructed.
class ComponentHeap final : public StructHeap {
 public:
  ComponentHeap(const ComponentType& type, int32_t capacity);
  ~ComponentHeap() override;

  TypeId StructType() const override { return type_->type; }
  void StashComponent(int32_t row) override;
  // Puts a value kept elsewhere into the stash (old values of a command-buffer playback).
  void StashValue(const void* value);
  void SetBatchComponent(BatchComponent* const* batchComponents, int32_t row) override;
  int32_t ComponentsLength() const override { return length_; }
  void ResizeComponents(int32_t capacity, int32_t count) override;
  void MoveComponent(int32_t from, int32_t to) override;
  void CopyComponentTo(int32_t row, StructHeap& targetHeap, int32_t targetRow) override;
  void SetComponentDefault(int32_t row) override;
  void* GetComponentPointer(int32_t row) override;
  void UpdateIndex(EntityStore& store, int32_t id) override;
  void AddIndex(EntityStore& store, int32_t id) override;

  const ComponentType& Type() const { return *type_; }
  bool Pinned() const { return pinned_; }
  std::byte* Data() { return data_; }
  // Where the column's block pointer lives, for move plans that outlast a growth of the block.
  std::byte* const* DataSlot() const { return &data_; }
  void* Row(int32_t row) { return data_ + static_cast<size_t>(row) * size_; }
  const void* Stash() const { return stash_; }
  // Rows of a plain (blittable) type are bytes: copied without the type's operations.
  bool Plain() const { return plain_; }
  size_t RowSize() const { return size_; }
  // Writes a value of this heap's type into row (copy-assign).
  [[gnu::always_inline]] void AssignRow(int32_t row, const void* value) {
    if (plain_) {
      CopyRowBytes(Row(row), value, size_);
    } else {
      assignSlow(row, value);
    }
  }
  // StashComponent without the virtual call.
  void StashRow(int32_t row) {
    if (plain_) {
      CopyRowBytes(stash_, Row(row), size_);
    } else {
      stashSlow(row);
    }
  }

  template <class T>
  T* Components() {
    return reinterpret_cast<T*>(data_);
  }
  template <class T>
  const T& StashAs() const {
    return *static_cast<const T*>(stash_);
  }

 private:
  bool usesColumnBlock() const;
  std::byte* allocate(int32_t capacity, bool zero) const;
  void release(std::byte* block, int32_t capacity) const;
  void assignSlow(int32_t row, const void* value);
  void stashSlow(int32_t row);

  const ComponentType* type_;
  size_t size_;
  bool plain_;
  std::byte* data_ = nullptr;
  int32_t length_ = 0;
  bool pinned_ = false;
  void* stash_ = nullptr;
};

// A component value taken out of a row the store is about to drop, kept until the events about
// it ran and then disposed. Holds nothing for types without a dispose operation.
class DetachedComponent {
 public:
  DetachedComponent() = default;
  ~DetachedComponent() {  // disposes a value still held, ignoring a failure
    if (value_) disposeQuietly();
  }
  DetachedComponent(const DetachedComponent&) = delete;
  DetachedComponent& operator=(const DetachedComponent&) = delete;

  void Take(ComponentHeap& heap, int32_t row);
  // Disposes the held value (once); a failure of the type's Dispose propagates.
  void Dispose() {
    if (value_) disposeHeld();
  }

 private:
  void disposeHeld();
  void disposeQuietly();
  void release();

  const ComponentType* type_ = nullptr;
  void* value_ = nullptr;
};

using HeapGetCountDelegate = int32_t (*)();
using HeapResizeDelegate = void (*)(int32_t newCapacity, int32_t copyCount);
using HeapMoveDelegate = void (*)(int32_t from, int32_t to);
using HeapCopyToDelegate = void (*)(int32_t srcPos, intptr_t targetSelf, int32_t dstPos);
using HeapSetDefaultDelegate = void (*)(int32_t index);
using HeapClearRangeDelegate = void (*)(int32_t start, int32_t count);

// The column of a mod component: storage owned by the mod runtime, driven through its functions.
class ExternallyManagedHeap final : public StructHeap {
 public:
  // block: self, tag, getCount, resize, move, copyTo, setDefault, clearRange.
  ExternallyManagedHeap(int32_t structIndex, const uint64_t (&block)[8]);  // external

  TypeId StructType() const override { return typeIdOf<ModComponentMarker>(); }
  void StashComponent(int32_t row) override;
  // A batch holds no value of a mod component; the row a new entity takes may still hold one of a
  // moved or deleted entity, so it starts from the mod's default.
  void SetBatchComponent(BatchComponent* const*, int32_t row) override { setDefault_(row); }
  int32_t ComponentsLength() const override { return getCount_(); }
  void ResizeComponents(int32_t capacity, int32_t count) override { resize_(capacity, count); }
  void MoveComponent(int32_t from, int32_t to) override { move_(from, to); }
  void CopyComponentTo(int32_t row, StructHeap& targetHeap, int32_t targetRow) override;
  void SetComponentDefault(int32_t row) override { setDefault_(row); }
  void* GetComponentPointer(int32_t row) override;
  void UpdateIndex(EntityStore&, int32_t) override {}
  void AddIndex(EntityStore&, int32_t) override {}

  intptr_t Self() const { return self_; }
  int32_t Tag() const { return tag_; }

 private:
  intptr_t self_;
  int32_t tag_;
  HeapGetCountDelegate getCount_;
  HeapResizeDelegate resize_;
  HeapMoveDelegate move_;
  HeapCopyToDelegate copyTo_;
  HeapSetDefaultDelegate setDefault_;
  HeapClearRangeDelegate clearRange_;
};

}  // namespace Halyard::Relay::Ecs
