// NativeList<T>: the growable array that component fields hold. The 24-byte value lives inline in
// the component; its elements live in one native block that the server, the client plug-in and the
// managed client read and write in place. Copying the value copies the reference to the block; the
// component that holds the list owns the block and frees it with the kind stored beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

#include "native/allocator.hpp"
#include "native/build_seams.hpp"
#include "native/value_equality.hpp"

namespace Quenby::Native::Container {

namespace detail {
[[noreturn]] void throwListNotCreated();
[[noreturn]] void throwListInvalidCounts();
[[noreturn]] void throwListIndex(std::int32_t index, std::int32_t count);
[[noreturn]] void throwListCountOverflow();
[[noreturn]] void throwNegativeInitialCapacity();
[[noreturn]] void throwNegativeNewCapacity();
[[noreturn]] void throwNewCapacityBelowCount();
}  // namespace detail

template <class T>
class NativeList {
  static_assert(std::is_trivially_copyable_v<T>, "list elements are plain values copied bytewise");

 public:
  using AllocatorKind = LowLevel::AllocatorKind;
  class ReadOnly;

  // Not created: the all-zero value.
  NativeList() noexcept = default;

  // A created list with room for initialCapacity elements; not created when the allocator has no
  // block for it.
  NativeList(std::int32_t initialCapacity, AllocatorKind kind) {
    if (initialCapacity < 0) detail::throwNegativeInitialCapacity();
    data_.Ptr = allocate(initialCapacity, kind);
    capacity_ = initialCapacity;
    allocator_.Kind = kind;
  }

  bool IsCreated() const noexcept { return data_.Ptr != nullptr; }

  void EnsureCreated() const {
    if (data_.Ptr == nullptr) detail::throwListNotCreated();
  }

  // Gives a list that is not created an empty block of the kind; a created list stays as it is.
  void TryCreate(AllocatorKind kind) {
    if (IsCreated()) return;
    data_.Ptr = allocate(0, kind);
    count_ = 0;
    capacity_ = 0;
    allocator_.Kind = kind;
  }

  std::int32_t Count() const {
    checkCounts();
    return count_;
  }
  // Raw fields, unchecked.
  std::int32_t Capacity() const noexcept { return capacity_; }
  AllocatorKind Kind() const noexcept { return allocator_.Kind; }
  T* Data() const noexcept { return data_.Ptr; }

  T& operator[](std::int32_t index) { return data_[checkedIndex(index)]; }
  const T& operator[](std::int32_t index) const { return data_[checkedIndex(index)]; }
  T& At(std::int32_t index) { return (*this)[index]; }
  const T& At(std::int32_t index) const { return (*this)[index]; }

  bool Contains(const T& item) const {
    checkCounts();
    for (std::int32_t i = 0; i < count_; ++i)
      if (ValueEquals(data_[i], item)) return true;
    return false;
  }

  // Stores value at index unless that element already equals it; true when it wrote.
  bool TrySet(std::int32_t index, const T& value) {
    T& slot = data_[checkedIndex(index)];
    if (ValueEquals(slot, value)) return false;
    slot = value;
    return true;
  }

  // Appends; returns the new element's index.
  std::int32_t Add(const T& value) {
    checkCounts();
    const T item = value;  // value may live in the block that growth releases
    growForOneMore();
    data_[count_] = item;
    return count_++;
  }

  void Insert(std::int32_t index, const T& value) {
    checkCounts();
    if (static_cast<std::uint32_t>(index) > static_cast<std::uint32_t>(count_)) {
      detail::throwListIndex(index, count_);
    }
    const T item = value;
    growForOneMore();
    std::memmove(static_cast<void*>(data_.Ptr + index + 1), data_.Ptr + index,
                 static_cast<std::size_t>(count_ - index) * sizeof(T));
    data_[index] = item;
    ++count_;
  }

  T RemoveAt(std::int32_t index) {
    const std::size_t i = checkedIndex(index);
    T removed = data_[i];
    std::memmove(static_cast<void*>(data_.Ptr + i), data_.Ptr + i + 1,
                 (static_cast<std::size_t>(count_) - i - 1) * sizeof(T));
    --count_;
    return removed;
  }

  // Count 0; the block, capacity and kind stay.
  void Clear() {
    checkCounts();
    count_ = 0;
  }

  // Moves the elements to a block of newCapacity elements of the list's own kind. The old block is
  // released, the zero-size block of a fresh list included. Capacity 0 either keeps a zero-byte
  // block or leaves the list not created, as the build's rules say. When the allocator has no block
  // the list keeps its old one and std::bad_alloc is raised: copying into nothing and freeing the
  // elements would lose them.
  void Realloc(std::int32_t newCapacity) {
    checkCounts();
    if (newCapacity < 0) detail::throwNegativeNewCapacity();
    if (newCapacity < count_) detail::throwNewCapacityBelowCount();
    T* fresh = nullptr;
    if (newCapacity > 0 || !detail::blockRules.zeroCapacityReleasesBlock) {
      fresh = allocate(newCapacity, allocator_.Kind);
      if (fresh == nullptr && newCapacity > 0) throw std::bad_alloc();
    }
    if (count_ > 0) std::memcpy(static_cast<void*>(fresh), data_.Ptr, byteSize(count_));
    detail::blockFree(data_.Ptr, allocator_.Kind);
    data_.Ptr = fresh;
    capacity_ = newCapacity;
  }

  // Makes this list an element-wise copy of other; this list keeps its block and kind.
  void Assign(const NativeList& other) {
    EnsureCreated();
    other.EnsureCreated();
    if (data_.Ptr == other.data_.Ptr) return;
    checkCounts();
    other.checkCounts();
    count_ = 0;
    for (std::int32_t i = 0; i < other.count_; ++i) Add(other.data_[i]);
  }

  // Same block (both not created included) → true; one not created or different counts → false;
  // else element-wise equality in order. Capacities and kinds do not matter.
  bool Equals(const NativeList& other) const {
    if (data_.Ptr == other.data_.Ptr) return true;
    if (data_.Ptr == nullptr || other.data_.Ptr == nullptr) return false;
    if (count_ != other.count_) return false;
    for (std::int32_t i = 0; i < count_; ++i)
      if (!ValueEquals(data_[i], other.data_[i])) return false;
    return true;
  }

  // Makes the list equal to source, writing only what differs (floats by IEEE equality, so a NaN is
  // always rewritten); true when anything was written.
  bool AssignIfChanged(std::span<const T> source) {
    checkCounts();
    const std::int32_t n = static_cast<std::int32_t>(source.size());
    const std::int32_t common = count_ < n ? count_ : n;
    bool changed = false;
    for (std::int32_t i = 0; i < common; ++i) {
      if (!IeeeEquals(data_[i], source[static_cast<std::size_t>(i)])) {
        data_[i] = source[static_cast<std::size_t>(i)];
        changed = true;
      }
    }
    for (std::int32_t i = count_; i < n; ++i) {
      Add(source[static_cast<std::size_t>(i)]);
      changed = true;
    }
    if (count_ > n) {
      count_ = n;  // removing from the end moves nothing
      changed = true;
    }
    return changed;
  }

  // Releases the block with the stored kind; the list is then not created.
  void Dispose() {
    EnsureCreated();
    count_ = 0;
    capacity_ = 0;
    detail::blockFree(data_.Ptr, allocator_.Kind);
    data_.Ptr = nullptr;
    if (!detail::blockRules.disposeKeepsKind) allocator_.Kind = AllocatorKind::Invalid;
  }

  // Elements 0 .. count − 1; enumerating requires a created list.
  T* begin() {
    checkCounts();
    return data_.Ptr;
  }
  T* end() { return data_.Ptr + count_; }
  const T* begin() const {
    checkCounts();
    return data_.Ptr;
  }
  const T* end() const { return data_.Ptr + count_; }

  ReadOnly AsReadOnly() const noexcept { return ReadOnly(*this); }

  // A read-only view for passing a list without handing out write access.
  class ReadOnly {
   public:
    explicit ReadOnly(const NativeList& list) noexcept : list_(&list) {}
    std::int32_t Count() const { return list_->Count(); }
    const T& operator[](std::int32_t index) const { return (*list_)[index]; }
    bool Contains(const T& item) const { return list_->Contains(item); }
    const T* begin() const { return list_->begin(); }
    const T* end() const { return list_->end(); }

   private:
    const NativeList* list_;
  };

 private:
  static std::size_t byteSize(std::int32_t elements) noexcept {
    return static_cast<std::size_t>(elements) * sizeof(T);
  }
  static T* allocate(std::int32_t elements, AllocatorKind kind) {
    return static_cast<T*>(detail::blockAlloc(byteSize(elements), kind));
  }

  // The list may have been written by the other side: refuse counts that would reach outside it.
  void checkCounts() const {
    EnsureCreated();
    if (count_ < 0 || count_ > capacity_) detail::throwListInvalidCounts();
  }

  std::size_t checkedIndex(std::int32_t index) const {
    checkCounts();
    if (static_cast<std::uint32_t>(index) >= static_cast<std::uint32_t>(count_)) {
      detail::throwListIndex(index, count_);
    }
    return static_cast<std::size_t>(index);
  }

  // count × 2 + 2, and one more at a time once doubling would pass the signed 32-bit range.
  void growForOneMore() {
    if (count_ == INT32_MAX) detail::throwListCountOverflow();
    if (capacity_ > count_) return;
    Realloc(count_ < 1073741823 ? count_ * 2 + 2 : count_ + 1);
  }

  LowLevel::TypedArrayPtr<T> data_;
  std::int32_t count_ = 0;
  std::int32_t capacity_ = 0;
  alignas(8) LowLevel::TrackedAllocator allocator_;

  friend struct NativeListLayout;
};

// The layout is a binary interface with the client plug-in and the managed client.
struct NativeListLayout {
  using L = NativeList<std::uint8_t>;
  static_assert(sizeof(L) == 24 && alignof(L) == 8);
  static_assert(offsetof(L, data_) == 0 && offsetof(L, count_) == 8 && offsetof(L, capacity_) == 12 &&
                offsetof(L, allocator_) == 16);
  static_assert(std::is_trivially_copyable_v<L> && std::is_standard_layout_v<L>);
};

}  // namespace Quenby::Native::Container
