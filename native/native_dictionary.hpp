// NativeDictionary<TKey, TValue, THash>: the checked map face over NativeHashCollection that
// component fields hold (morphs by name, colours by index, item values by form id). Same 48 bytes,
// same blocks; the component that holds it owns them.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>

#include "native/native_hash_collection.hpp"

namespace Quenby::Native::Container {

namespace detail {
[[noreturn]] void throwDictionaryNotCreated();
[[noreturn]] void throwSourceDictionaryNotCreated();
[[noreturn]] void throwKeyNotFound();
}  // namespace detail

template <class TKey, class TValue, class THash>
class NativeDictionary {
 public:
  using AllocatorKind = LowLevel::AllocatorKind;
  using Pair = KeyValue<TKey, TValue>;
  using Collection = NativeHashCollection<Pair, THash>;
  using Entry = typename Collection::Entry;

  // Visits used slots in slot order: insertion order, except that an insertion after a removal
  // takes the most recently freed slot.
  template <class TPair>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Pair;
    using difference_type = std::ptrdiff_t;
    using pointer = TPair*;
    using reference = TPair&;

    Iterator() noexcept = default;
    Iterator(Entry* entries, std::int32_t index, std::int32_t end) noexcept
        : entries_(entries), index_(index), end_(end) {
      skipUnused();
    }
    reference operator*() const noexcept { return entries_[index_].value; }
    pointer operator->() const noexcept { return &entries_[index_].value; }
    Iterator& operator++() noexcept {
      ++index_;
      skipUnused();
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.index_ == b.index_; }
    Entry* entry() const noexcept { return &entries_[index_]; }

   private:
    void skipUnused() noexcept {
      while (index_ < end_ && entries_[index_].state != Collection::Used) ++index_;
    }
    Entry* entries_ = nullptr;
    std::int32_t index_ = 0;
    std::int32_t end_ = 0;
  };
  using iterator = Iterator<Pair>;
  using const_iterator = Iterator<const Pair>;

  // Not created: the all-zero value.
  NativeDictionary() noexcept = default;
  // An empty dictionary of GetNextPrime(capacity) buckets in blocks of the kind.
  NativeDictionary(std::int32_t capacity, AllocatorKind kind) : table_(capacity, kind) {}

  bool IsCreated() const noexcept { return table_.IsCreated(); }
  void EnsureCreated() const {
    if (!table_.IsCreated()) detail::throwDictionaryNotCreated();
  }

  // Gives a dictionary that is not created an empty table of 3 buckets; a created one stays.
  void TryCreate(AllocatorKind kind) {
    if (!IsCreated()) table_ = Collection(0, kind);
  }

  std::int32_t Count() const {
    EnsureCreated();
    return table_.Count();
  }
  // The table underneath, for its sizes and kind.
  const Collection& Table() const noexcept { return table_; }

  bool ContainsKey(const TKey& key) const { return find(key) != nullptr; }

  // The value, or TValue's default when the key is missing.
  bool TryGetValue(const TKey& key, TValue& value) const {
    if (const Entry* e = find(key)) {
      value = e->value.Value;
      return true;
    }
    value = TValue{};
    return false;
  }
  std::optional<TValue> TryGetValue(const TKey& key) const {
    if (const Entry* e = find(key)) return e->value.Value;
    return std::nullopt;
  }

  // The stored value; a missing key is InvalidOperationException "Key not found".
  TValue& operator[](const TKey& key) {
    Entry* e = find(key);
    if (e == nullptr) detail::throwKeyNotFound();
    return e->value.Value;
  }
  const TValue& operator[](const TKey& key) const { return const_cast<NativeDictionary&>(*this)[key]; }

  // Inserts when the key is missing; an existing key keeps its value.
  bool TryAdd(const TKey& key, const TValue& value) {
    const std::uint32_t hash = Collection::ComputeHash(key);
    if (findHashed(key, hash) != nullptr) return false;
    table_.Insert(Pair{key, value}, hash);
    return true;
  }

  // False when the key holds an equal value already (two NaNs are equal here); true when it
  // replaced the value or inserted the pair.
  bool TrySet(const TKey& key, const TValue& value) { return setIf<false>(key, value); }

  // As TrySet, but floats compare by IEEE equality, so writing a NaN always counts as a change.
  bool SetIfChanged(const TKey& key, const TValue& value) { return setIf<true>(key, value); }

  void Set(const TKey& key, const TValue& value) {
    const std::uint32_t hash = Collection::ComputeHash(key);
    if (Entry* e = findHashed(key, hash)) {
      e->value.Value = value;
    } else {
      table_.Insert(Pair{key, value}, hash);
    }
  }

  bool Remove(const TKey& key) {
    EnsureCreated();
    return table_.Remove(key, Collection::ComputeHash(key));
  }

  // Removes the used entry at position; returns the position of the next used entry.
  iterator Remove(iterator position) {
    EnsureCreated();
    table_.RemoveEntry(position.entry());
    return ++position;
  }

  void Clear() {
    EnsureCreated();
    table_.Clear();
  }

  void Dispose() {
    EnsureCreated();
    table_.Dispose();
  }

  // Makes this dictionary hold exactly the pairs of source, in source slot order; this one keeps
  // its kind and grows as needed.
  void Assign(const NativeDictionary& source) {
    EnsureCreated();
    if (!source.IsCreated()) detail::throwSourceDictionaryNotCreated();
    if (table_.Buckets() == source.table_.Buckets()) return;
    table_.Clear();
    for (const Pair& pair : source) TryAdd(pair.Key, pair.Value);
  }

  // Same live pairs with equal values (floats by IEEE equality, so a NaN value never matches).
  bool Equals(const NativeDictionary& other) const {
    EnsureCreated();
    other.EnsureCreated();
    if (table_.Buckets() == other.table_.Buckets()) return true;
    if (table_.Count() != other.table_.Count()) return false;
    for (const Pair& pair : *this) {
      const Entry* match = other.find(pair.Key);
      if (match == nullptr || !IeeeEquals(match->value.Value, pair.Value)) return false;
    }
    return true;
  }

  iterator begin() {
    EnsureCreated();
    return iterator(table_.Entries(), 0, table_.UsedSlots());
  }
  iterator end() { return iterator(table_.Entries(), table_.UsedSlots(), table_.UsedSlots()); }
  const_iterator begin() const {
    EnsureCreated();
    return const_iterator(table_.Entries(), 0, table_.UsedSlots());
  }
  const_iterator end() const {
    return const_iterator(table_.Entries(), table_.UsedSlots(), table_.UsedSlots());
  }

  // A read-only view with the same lookups and enumeration.
  class ReadOnly {
   public:
    explicit ReadOnly(const NativeDictionary& dictionary) noexcept : dictionary_(&dictionary) {}
    std::int32_t Count() const { return dictionary_->Count(); }
    bool ContainsKey(const TKey& key) const { return dictionary_->ContainsKey(key); }
    bool TryGetValue(const TKey& key, TValue& value) const { return dictionary_->TryGetValue(key, value); }
    const TValue& operator[](const TKey& key) const { return (*dictionary_)[key]; }
    const_iterator begin() const { return dictionary_->begin(); }
    const_iterator end() const { return dictionary_->end(); }

   private:
    const NativeDictionary* dictionary_;
  };
  ReadOnly AsReadOnly() const noexcept { return ReadOnly(*this); }

 private:
  Entry* find(const TKey& key) const { return findHashed(key, Collection::ComputeHash(key)); }
  Entry* findHashed(const TKey& key, std::uint32_t hash) const {
    EnsureCreated();
    return table_.Find(key, hash);
  }

  template <bool Ieee>
  bool setIf(const TKey& key, const TValue& value) {
    const std::uint32_t hash = Collection::ComputeHash(key);
    if (Entry* e = findHashed(key, hash)) {
      const bool same = Ieee ? IeeeEquals(e->value.Value, value) : ValueEquals(e->value.Value, value);
      if (same) return false;
      e->value.Value = value;
      return true;
    }
    table_.Insert(Pair{key, value}, hash);
    return true;
  }

  Collection table_;
};

}  // namespace Quenby::Native::Container

namespace Quenby::Native::Container {
static_assert(sizeof(NativeDictionary<std::uint8_t, float, ByteHash>) == 48 &&
              alignof(NativeDictionary<std::uint8_t, float, ByteHash>) == 8);
static_assert(std::is_trivially_copyable_v<NativeDictionary<std::uint32_t, std::uint32_t, UIntHash>>);
}  // namespace Quenby::Native::Container
