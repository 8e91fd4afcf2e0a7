// A one-to-one map held as two dictionaries, forward T1 -> T2 and reverse T2 -> T1, each readable
// through its own view. Pairs are added and removed on both sides together, so the two never
// disagree.
#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>

#include "native/errors.hpp"

namespace Halyard::Api::Helpers {

template <typename T1, typename T2, typename Hash1 = std::hash<T1>, typename Hash2 = std::hash<T2>>
class BiMap {
 public:
  // Read access to one direction.
  template <typename K, typename V, typename H>
  class Indexer {
   public:
    using Map = std::unordered_map<K, V, H>;

    const V& operator[](const K& key) const {
      const auto it = map_.find(key);
      if (it == map_.end()) throw KeyNotFoundException("The given key was not present in the dictionary.");
      return it->second;
    }
    bool TryGetValue(const K& key, V& value) const {
      const auto it = map_.find(key);
      if (it == map_.end()) return false;
      value = it->second;
      return true;
    }
    const V* Find(const K& key) const {
      const auto it = map_.find(key);
      return it == map_.end() ? nullptr : &it->second;
    }
    bool ContainsKey(const K& key) const { return map_.contains(key); }
    std::size_t Count() const noexcept { return map_.size(); }
    typename Map::const_iterator begin() const noexcept { return map_.begin(); }
    typename Map::const_iterator end() const noexcept { return map_.end(); }

   private:
    friend class BiMap;
    Map map_;
  };

  const Indexer<T1, T2, Hash1>& Forward() const noexcept { return forward_; }
  const Indexer<T2, T1, Hash2>& Reverse() const noexcept { return reverse_; }
  std::size_t Count() const noexcept { return forward_.map_.size(); }

  // Refuses a t1 or a t2 that is already mapped; the maps stay as they were.
  void Add(const T1& t1, const T2& t2) {
    if (forward_.map_.contains(t1)) throw ArgumentException("Duplicate key found in BiMap", "t1");
    if (reverse_.map_.contains(t2)) throw ArgumentException("Duplicate key found in BiMap", "t2");
    forward_.map_.emplace(t1, t2);
    try {
      reverse_.map_.emplace(t2, t1);
    } catch (...) {
      forward_.map_.erase(t1);
      throw;
    }
  }

  // Removes the pair holding t1 (or t2); false when there is none.
  bool RemoveForward(const T1& t1) {
    const auto it = forward_.map_.find(t1);
    if (it == forward_.map_.end()) return false;
    reverse_.map_.erase(it->second);
    forward_.map_.erase(it);
    return true;
  }
  bool RemoveReverse(const T2& t2) {
    const auto it = reverse_.map_.find(t2);
    if (it == reverse_.map_.end()) return false;
    forward_.map_.erase(it->second);
    reverse_.map_.erase(it);
    return true;
  }

  void Clear() noexcept {
    forward_.map_.clear();
    reverse_.map_.clear();
  }

 private:
  Indexer<T1, T2, Hash1> forward_;
  Indexer<T2, T1, Hash2> reverse_;
};

}  // namespace Halyard::Api::Helpers
