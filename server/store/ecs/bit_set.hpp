// Fixed 256-bit sets of struct indexes (component types) and tag indexes.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

namespace Halyard::Relay::Ecs {

// Keeps 256 flags in four 64-bit words and wraps them in TypeSet, whose Kind parameter is there
// only to make component sets and tag sets distinct types. Index n lives in word n >> 6 at bit n &
// 63, so index 70 is bit 6 of word 1. No method checks the range, so the caller must keep indexes
// within 0 to 255. TypeSet forwards to BitSet and builds its set difference from the & and ~
// operators.
struct BitSet {
  uint64_t words[4] = {0, 0, 0, 0};

  void SetBit(int n) { words[n >> 6] |= uint64_t{1} << (n & 63); }
  void ClearBit(int n) { words[n >> 6] &= ~(uint64_t{1} << (n & 63)); }
  bool Has(int n) const { return (words[n >> 6] >> (n & 63)) & 1u; }
  bool IsEmpty() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
  // True for an empty o, so a filter that requires nothing matches any set.
  bool HasAll(const BitSet& o) const {
    return ((words[0] & o.words[0]) == o.words[0]) & ((words[1] & o.words[1]) == o.words[1]) &
           ((words[2] & o.words[2]) == o.words[2]) & ((words[3] & o.words[3]) == o.words[3]);
  }
  // False when either set is empty.
  bool HasAny(const BitSet& o) const {
    return ((words[0] & o.words[0]) | (words[1] & o.words[1]) | (words[2] & o.words[2]) |
            (words[3] & o.words[3])) != 0;
  }
  int Count() const {
    return std::popcount(words[0]) + std::popcount(words[1]) + std::popcount(words[2]) +
           std::popcount(words[3]);
  }
  // Folds the set for hashing; different sets can collide ({0} and {64} both give 1), so a match
  // still needs operator==.
  uint64_t XorWords() const { return words[0] ^ words[1] ^ words[2] ^ words[3]; }
  friend bool operator==(const BitSet& a, const BitSet& b) {
    return a.words[0] == b.words[0] && a.words[1] == b.words[1] && a.words[2] == b.words[2] &&
           a.words[3] == b.words[3];
  }
  friend BitSet operator&(const BitSet& a, const BitSet& b) {
    return {{a.words[0] & b.words[0], a.words[1] & b.words[1], a.words[2] & b.words[2],
             a.words[3] & b.words[3]}};
  }
  friend BitSet operator|(const BitSet& a, const BitSet& b) {
    return {{a.words[0] | b.words[0], a.words[1] | b.words[1], a.words[2] | b.words[2],
             a.words[3] | b.words[3]}};
  }
  // Also sets indexes that no type uses, so mask the result with a real set before iterating it.
  BitSet operator~() const { return {{~words[0], ~words[1], ~words[2], ~words[3]}}; }

  // Calls f(index) for every set bit, ascending.
  template <class F>
  void ForEach(F&& f) const {
    for (int w = 0; w < 4; ++w) {
      // Works on a copy of the word and clears its lowest set bit each round: 0b1010 yields 1,
      // then 3.
      for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
        f(w * 64 + std::countr_zero(bits));
      }
    }
  }

  // Words from 0 up to the highest non-zero one, 16 lowercase hex digits each, blank-separated.
  std::string ToString() const;
};

// A BitSet of one kind of index; the two kinds never mix.
template <class Kind>
struct TypeSet {
  BitSet bitSet;

  TypeSet() = default;
  // Explicit, so raw bits do not silently become a set of either kind.
  explicit TypeSet(const BitSet& bits) : bitSet(bits) {}

  void Add(int index) { bitSet.SetBit(index); }
  void Remove(int index) { bitSet.ClearBit(index); }
  bool Has(int index) const { return bitSet.Has(index); }
  bool HasAll(const TypeSet& o) const { return bitSet.HasAll(o.bitSet); }
  bool HasAny(const TypeSet& o) const { return bitSet.HasAny(o.bitSet); }
  bool IsEmpty() const { return bitSet.IsEmpty(); }
  int Count() const { return bitSet.Count(); }
  void Add(const TypeSet& o) { bitSet = bitSet | o.bitSet; }
  void Remove(const TypeSet& o) { bitSet = bitSet & ~o.bitSet; }
  TypeSet Without(const TypeSet& o) const { return TypeSet(bitSet & ~o.bitSet); }
  friend bool operator==(const TypeSet& a, const TypeSet& b) { return a.bitSet == b.bitSet; }
  template <class F>
  void ForEach(F&& f) const {
    bitSet.ForEach(static_cast<F&&>(f));
  }
  // "Components: [A, B]" / "Tags: [#A, #B]"; needs the schema.
  std::string ToString() const;
};

// Never defined here; an incomplete type is enough for a template argument.
struct ComponentKind;
struct TagKind;
using ComponentTypes = TypeSet<ComponentKind>;
using Tags = TypeSet<TagKind>;

}  // namespace Halyard::Relay::Ecs
