// NativeHashCollection<T, THash>: the chained hash table under the native dictionary. Everything lives
// in two native blocks shared in place with the client plug-in and the managed client: a bucket
// array of chain heads and an entry array with as many slots as buckets. Chain and free-list links
// are absolute addresses into the entry block, so the block only moves through Expand, which
// relinks. Removed entries wait on a free list; slots are never compacted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "native/allocator.hpp"
#include "native/build_seams.hpp"
#include "native/hash_policies.hpp"
#include "native/value_equality.hpp"

namespace Quenby::Native::Container {

// The stored item of a dictionary: the key, then the value at its natural alignment.
template <class TKey, class TValue>
struct KeyValue {
  TKey Key;
  TValue Value;
};

namespace detail {

template <class T>
struct KeyOf {
  using Type = T;
  static const T& get(const T& item) noexcept { return item; }
};

template <class K, class V>
struct KeyOf<KeyValue<K, V>> {
  using Type = K;
  static const K& get(const KeyValue<K, V>& item) noexcept { return item.Key; }
};

std::int32_t getNextPrime(std::int32_t n);

}  // namespace detail

template <class T, class THash>
class NativeHashCollection {
  static_assert(std::is_trivially_copyable_v<T>, "entries are plain values copied bytewise");

 public:
  using AllocatorKind = LowLevel::AllocatorKind;
  using Key = typename detail::KeyOf<T>::Type;
  static_assert(HashPolicyFor<THash, Key>, "THash needs a static ComputeHash(key)");

  static constexpr std::int32_t NeverUsed = 0;
  static constexpr std::int32_t Free = 1;
  static constexpr std::int32_t Used = 2;

  // 16 bytes of links and state, then the item; the size rounds up to a multiple of 8.
  struct alignas(8) Entry {
    Entry* next;  // next entry of the same chain, or of the free list
    std::uint32_t hash;
    std::int32_t state;
    T value;
  };
  static_assert(offsetof(Entry, hash) == 8 && offsetof(Entry, state) == 12 &&
                offsetof(Entry, value) == 16 && sizeof(Entry) % 8 == 0);

  // The first size of the fixed prime list that is at least n (3 for anything below 4); beyond
  // the last prime an InvalidOperationException "HashCollection can't get larger than 1610612741".
  static std::int32_t GetNextPrime(std::int32_t n) { return detail::getNextPrime(n); }

  static std::uint32_t ComputeHash(const Key& key) { return static_cast<std::uint32_t>(THash::ComputeHash(key)); }

  // Not created: the all-zero value.
  NativeHashCollection() noexcept = default;

  // An empty table of GetNextPrime(capacity) slots with zero-filled blocks of the kind; not created
  // when the allocator has no block for it.
  NativeHashCollection(std::int32_t capacity, AllocatorKind kind) {
    const std::int32_t size = GetNextPrime(capacity);
    allocator_.Kind = kind;
    Entry** buckets = allocateBuckets(size, kind);
    if (buckets == nullptr) return;
    Entry* entries;
    try {
      entries = allocateEntries(size, kind);
    } catch (...) {
      detail::blockFree(buckets, kind);
      throw;
    }
    if (entries == nullptr) {
      detail::blockFree(buckets, kind);
      return;
    }
    buckets_.Ptr = buckets;
    entries_.Ptr = entries;
    size_ = size;
  }

  bool IsCreated() const noexcept { return buckets_.Ptr != nullptr; }
  std::int32_t Size() const noexcept { return size_; }
  // Slots handed out so far, freed ones included.
  std::int32_t UsedSlots() const noexcept { return count_; }
  std::int32_t FreeCount() const noexcept { return freeCount_; }
  std::int32_t Count() const noexcept { return count_ - freeCount_; }
  AllocatorKind Kind() const noexcept { return allocator_.Kind; }
  Entry* Entries() const noexcept { return entries_.Ptr; }
  Entry* FreeHead() const noexcept { return freeList_.Ptr; }
  // The identity of the table's storage.
  const void* Buckets() const noexcept { return buckets_.Ptr; }

  Entry* Find(const Key& key, std::uint32_t hash) const {
    if (size_ == 0) return nullptr;
    for (Entry* e = buckets_[hash % static_cast<std::uint32_t>(size_)]; e != nullptr; e = e->next) {
      if (e->hash == hash && ValueEquals(detail::KeyOf<T>::get(e->value), key)) return e;
    }
    return nullptr;
  }

  // Adds the item without looking for an equal key; callers that want one entry per key Find first.
  Entry* Insert(const T& item, std::uint32_t hash) {
    if (freeList_.Ptr == nullptr && count_ == size_) {
      const T copy = item;  // item may live in the block that Expand releases
      Expand();
      return place(copy, hash);
    }
    return place(item, hash);
  }

  template <class TValue>
    requires std::is_same_v<T, KeyValue<Key, TValue>>
  Entry* Insert(const Key& key, std::uint32_t hash, const TValue& value) {
    return Insert(T{key, value}, hash);
  }

  bool Remove(const Key& key, std::uint32_t hash) {
    Entry* e = Find(key, hash);
    if (e == nullptr) return false;
    RemoveEntry(e);
    return true;
  }

  // Unlinks a used entry from its chain and pushes it on the free list; count stays.
  void RemoveEntry(Entry* entry) {
    Entry** link = &buckets_[entry->hash % static_cast<std::uint32_t>(size_)];
    while (*link != entry) link = &(*link)->next;
    *link = entry->next;
    entry->next = freeList_.Ptr;
    entry->state = Free;
    freeList_.Ptr = entry;
    ++freeCount_;
  }

  // Moves to the next prime size: entries keep their slots, used ones are rechained, free ones
  // form a new free list in ascending slot order.
  void Expand() {
    const std::int32_t newSize = GetNextPrime(size_ + 1);
    const AllocatorKind kind = allocator_.Kind;
    // Without new blocks the table stays as it was.
    Entry** newBuckets = allocateBuckets(newSize, kind);
    if (newBuckets == nullptr) throw std::bad_alloc();
    Entry* newEntries = nullptr;
    try {
      newEntries = allocateEntries(newSize, kind, size_);
    } catch (...) {
      detail::blockFree(newBuckets, kind);
      throw;
    }
    if (newEntries == nullptr) {
      detail::blockFree(newBuckets, kind);
      throw std::bad_alloc();
    }
    if (size_ > 0) std::memcpy(static_cast<void*>(newEntries), entries_.Ptr, entryBytes(size_));
    freeList_.Ptr = nullptr;
    freeCount_ = 0;
    for (std::int32_t i = size_ - 1; i >= 0; --i) {
      Entry* e = &newEntries[i];
      if (e->state == Used) {
        Entry*& head = newBuckets[e->hash % static_cast<std::uint32_t>(newSize)];
        e->next = head;
        head = e;
      } else if (e->state == Free) {
        e->next = freeList_.Ptr;
        freeList_.Ptr = e;
        ++freeCount_;
      }
    }
    releaseBlocks();
    buckets_.Ptr = newBuckets;
    entries_.Ptr = newEntries;
    size_ = newSize;
  }

  // Empties the table; size, blocks and kind stay.
  void Clear() noexcept {
    count_ = 0;
    freeCount_ = 0;
    freeList_.Ptr = nullptr;
#pragma push_macro("ZeroMemory")
#undef ZeroMemory
    buckets_.ZeroMemory(static_cast<std::size_t>(size_));
#pragma pop_macro("ZeroMemory")
    if (size_ > 0) std::memset(static_cast<void*>(entries_.Ptr), 0, entryBytes(size_));
  }

  // Releases both blocks with the stored kind; the table is then not created.
  void Dispose() {
    releaseBlocks();
    size_ = 0;
    count_ = 0;
    freeCount_ = 0;
    padding_ = 0;
    buckets_.Ptr = nullptr;
    freeList_.Ptr = nullptr;
    entries_.Ptr = nullptr;
    if (!detail::blockRules.disposeKeepsKind) allocator_.Kind = AllocatorKind::Invalid;
  }

 private:
  static std::size_t entryBytes(std::int32_t slots) noexcept {
    return static_cast<std::size_t>(slots) * sizeof(Entry);
  }
  static Entry** allocateBuckets(std::int32_t slots, AllocatorKind kind) {
    const std::size_t bytes = static_cast<std::size_t>(slots) * sizeof(Entry*);
    void* block = detail::blockAlloc(bytes, kind);
    if (block != nullptr) std::memset(block, 0, bytes);
    return static_cast<Entry**>(block);
  }
  // Zero-fills the slots from `copied` on; the caller copies the ones before.
  static Entry* allocateEntries(std::int32_t slots, AllocatorKind kind, std::int32_t copied = 0) {
    auto* block = static_cast<Entry*>(detail::blockAlloc(entryBytes(slots), kind));
    if (block != nullptr) std::memset(static_cast<void*>(block + copied), 0, entryBytes(slots - copied));
    return block;
  }

  Entry* place(const T& item, std::uint32_t hash) {
    Entry* e;
    if (freeList_.Ptr != nullptr) {
      e = freeList_.Ptr;
      freeList_.Ptr = e->next;
      --freeCount_;
    } else {
      e = &entries_[static_cast<std::size_t>(count_)];
      ++count_;
    }
    e->hash = hash;
    e->state = Used;
    e->value = item;
    Entry*& head = buckets_[hash % static_cast<std::uint32_t>(size_)];
    e->next = head;
    head = e;
    return e;
  }

  void releaseBlocks() {
    void* buckets = buckets_.Ptr;
    void* entries = entries_.Ptr;
    if (buckets != nullptr) detail::blockFree(buckets, allocator_.Kind);
    if (entries != nullptr) detail::blockFree(entries, allocator_.Kind);
  }

  std::int32_t size_ = 0;
  std::int32_t count_ = 0;
  std::int32_t freeCount_ = 0;
  std::int32_t padding_ = 0;
  LowLevel::TypedArrayPtr<Entry*> buckets_;
  LowLevel::TypedPtr<Entry> freeList_;
  LowLevel::TypedArrayPtr<Entry> entries_;
  alignas(8) LowLevel::TrackedAllocator allocator_;

  friend struct NativeHashCollectionLayout;
};

// The layout is a binary interface with the client plug-in and the managed client.
struct NativeHashCollectionLayout {
  using C = NativeHashCollection<std::uint8_t, ByteHash>;
  static_assert(sizeof(C) == 48 && alignof(C) == 8);
  static_assert(offsetof(C, size_) == 0 && offsetof(C, count_) == 4 && offsetof(C, freeCount_) == 8 &&
                offsetof(C, buckets_) == 16 && offsetof(C, freeList_) == 24 &&
                offsetof(C, entries_) == 32 && offsetof(C, allocator_) == 40);
  static_assert(std::is_trivially_copyable_v<C> && std::is_standard_layout_v<C>);
  static_assert(sizeof(NativeHashCollection<KeyValue<std::uint8_t, float>, ByteHash>::Entry) == 24);
  static_assert(sizeof(NativeHashCollection<KeyValue<std::uint8_t, float[4]>, ByteHash>::Entry) == 40);
};

}  // namespace Quenby::Native::Container
