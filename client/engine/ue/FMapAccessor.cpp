/*
 * Reading walks a script map's sparse element array, skips slots whose allocation bit is clear and
 * hands out key and value addresses, which ReadMap copies into a native map. Writing has two
 * routes: FillMap drops the old contents and appends new pairs, while AddPair keeps them and adds
 * one. Both initialize a slot, let a callback fill it, and only then call Rehash, which hashes the
 * finished keys. Sizes and offsets inside an element come from ScriptMapLayoutOf. K and V must
 * match the property's types, since their sizes are not checked against it.
 */
#include "client/engine/ue/FMapAccessor.h"

#include <bit>
#include <cstring>
#include <vector>

namespace Brig::Unreal {

using RC::Unreal::FMapProperty;
using RC::Unreal::FMemory;
using RC::Unreal::FName;
using RC::Unreal::FProperty;
using RC::Unreal::UObject;

namespace {

constexpr std::int32_t kInlineBitWords = 4;  // the allocation bits' inline storage
constexpr std::int32_t kInlineBits = kInlineBitWords * 32;

// An index at or past NumBits counts as clear, so the words are not read beyond the used bits.
// Index 37 tests bit 5 of word 1.
bool BitSet(const FScriptBitArray& bits, std::int32_t index) {
  return index < bits.NumBits && ((bits.GetData()[index / 32] >> (index % 32)) & 1u) != 0;
}

// The engine's growth for a heap array: four first, then 3/8 more plus 16, quantized by the allocator.
std::int32_t GrowTo(std::int32_t needed, std::int32_t allocated, std::size_t bytesPerElement, std::uint32_t alignment) {
  std::size_t grow = 4;
  // Needing 1 element with nothing allocated asks for 4; needing 5 with 4 allocated asks for 5 + 1
  // + 16 = 22. The quantized byte size is then divided back into whole elements, so slack in the
  // allocator's block becomes capacity.
  if (allocated != 0 || static_cast<std::size_t>(needed) > grow) {
    grow = static_cast<std::size_t>(needed) + 3 * static_cast<std::size_t>(needed) / 8 + 16;
  }
  return static_cast<std::int32_t>(FMemory::QuantizeSize(grow * bytesPerElement, alignment) / bytesPerElement);
}

// Adds one bit, set; the storage leaves its inline words once it needs more than four.
void AddSetBit(FScriptBitArray& bits) {
  const std::int32_t index = bits.NumBits;
  if (index >= bits.MaxBits) {
    const std::int32_t neededWords = index / 32 + 1;
    // The first 128 bits fit the inline words. Bit 128 needs a fifth word, so GrowTo(5, 4, 4, 4)
    // gives 22 words before quantizing and the bits move to the heap.
    if (neededWords <= kInlineBitWords && bits.SecondaryData == nullptr) {
      bits.MaxBits = kInlineBits;
    } else {
      const std::int32_t oldWords = (bits.MaxBits + 31) / 32;
      const std::int32_t words = std::max(GrowTo(neededWords, oldWords, 4, 4), neededWords);
      auto* data = static_cast<std::uint32_t*>(FMemory::Malloc(static_cast<std::size_t>(words) * 4, 4));
      // New words must start at zero, because adding a bit only ORs it in and BitSet would
      // otherwise see leftovers.
      std::memset(data, 0, static_cast<std::size_t>(words) * 4);
      // The old words are copied before the free below, since they may lie in the very block being
      // released.
      std::memcpy(data, bits.GetData(), static_cast<std::size_t>(std::min(oldWords, words)) * 4);
      FMemory::Free(bits.SecondaryData);
      bits.SecondaryData = data;
      bits.MaxBits = words * 32;
    }
  }
  bits.NumBits = index + 1;
  bits.GetData()[index / 32] |= 1u << (index % 32);
}

// Releases the element and bit storage and leaves the map with no elements and no free slots. The
// hash block stays, with its buckets cleared; Rehash replaces it when the bucket count changes.
void EmptyNoSlack(FScriptMap& map) {
  FScriptSparseArray& elements = map.Pairs.Elements;
  elements.Data.ArrayNum = 0;
  if (elements.Data.ArrayMax != 0) {
    FMemory::Free(elements.Data.Data);
    elements.Data.Data = nullptr;
    elements.Data.ArrayMax = 0;
  }
  elements.FirstFreeIndex = -1;
  elements.NumFreeIndices = 0;
  FScriptBitArray& bits = elements.AllocationFlags;
  bits.NumBits = 0;
  if (bits.MaxBits != 0) {
    FMemory::Free(bits.SecondaryData);
    bits.SecondaryData = nullptr;
    bits.MaxBits = kInlineBits;
  }
  // AddSetBit does not clear the inline words when it starts using them, so old bits have to be
  // wiped here.
  std::memset(bits.InlineData, 0, sizeof bits.InlineData);
  std::int32_t* hash = map.Pairs.GetHash();
  // A HashSize of 0 still has one bucket to reset, hence the lower bound of 1.
  for (std::int32_t i = 0; i < std::max(map.Pairs.HashSize, 1); ++i) hash[i] = -1;
}

// Appends one uninitialized element (there are no free slots after the empty) and marks it allocated.
std::uint8_t* AddElement(FScriptMap& map, const ScriptMapLayout& layout) {
  FScriptSparseArray& elements = map.Pairs.Elements;
  const std::int32_t size = layout.ElementSize;
  const auto alignment = static_cast<std::uint32_t>(layout.ElementAlignment);
  // Growing may move the whole array, so element addresses obtained earlier are stale after this
  // call.
  if (elements.Data.ArrayNum == elements.Data.ArrayMax) {
    const std::int32_t max =
        GrowTo(elements.Data.ArrayNum + 1, elements.Data.ArrayMax, static_cast<std::size_t>(size), alignment);
    elements.Data.Data = FMemory::Realloc(elements.Data.Data, static_cast<std::size_t>(max) * size, alignment);
    elements.Data.ArrayMax = max;
  }
  const std::int32_t index = elements.Data.ArrayNum++;
  // The bit's index is the bit array's own count, so it matches the element only while NumBits
  // equals the element array's ArrayNum.
  AddSetBit(elements.AllocationFlags);
  return static_cast<std::uint8_t*>(elements.Data.Data) + static_cast<std::size_t>(index) * size;
}

// The result is a power of two, which Rehash relies on to pick a bucket with a mask. Three
// elements give 1 bucket, 4 give bit_ceil(10) = 16, and 18 give bit_ceil(17) = 32.
std::int32_t BucketCount(std::int32_t elements) {
  if (elements < 4) return 1;
  return static_cast<std::int32_t>(std::bit_ceil(static_cast<std::uint32_t>(elements / 2 + 8)));
}

void Rehash(FScriptMap& map, FMapProperty& property, const ScriptMapLayout& layout) {
  FScriptSparseArray& elements = map.Pairs.Elements;
  // Free slots still count in ArrayNum, so they are subtracted to size the hash by live pairs
  // only.
  const std::int32_t buckets = BucketCount(elements.Data.ArrayNum - elements.NumFreeIndices);
  // With an unchanged count the existing block is reused. A single bucket takes no heap block, so
  // the pointer becomes null.
  if (buckets != map.Pairs.HashSize) {
    FMemory::Free(map.Pairs.SecondaryHash);
    map.Pairs.SecondaryHash =
        buckets > 1 ? static_cast<std::int32_t*>(FMemory::Malloc(static_cast<std::size_t>(buckets) * 4, 4)) : nullptr;
    map.Pairs.HashSize = buckets;
  }
  std::int32_t* hash = map.Pairs.GetHash();
  for (std::int32_t i = 0; i < buckets; ++i) hash[i] = -1;
  for (std::int32_t i = 0; i < elements.Data.ArrayNum; ++i) {
    if (!BitSet(elements.AllocationFlags, i)) continue;
    auto* element = static_cast<std::uint8_t*>(elements.Data.Data) + static_cast<std::size_t>(i) * layout.ElementSize;
    const auto bucket =
        static_cast<std::int32_t>(property.GetKeyProp()->GetValueTypeHash(element) & static_cast<std::uint32_t>(buckets - 1));
    // Each element goes to the head of its bucket's chain and stores the former head as its next
    // link. If elements 0 and 2 share a bucket, the bucket holds 2, element 2 links to 0, and
    // element 0 links to -1, the end.
    std::memcpy(element + layout.HashNextIdOffset, &hash[bucket], 4);
    std::memcpy(element + layout.HashIndexOffset, &bucket, 4);
    hash[bucket] = i;
  }
}

template <class K>
K ReadKey(const void* at) {
  // Only the comparison index is kept for a name. Names that differ in their number alone become
  // the same native key.
  if constexpr (std::is_same_v<K, FNameKey>) {
    FNameKey key;
    std::memcpy(&key.ComparisonIndex, at, 4);  // the name's first 32 bits
    return key;
  } else {
    K key;
    std::memcpy(&key, at, sizeof key);
    return key;
  }
}

template <class K>
void WriteKey(void* at, const K& key, FProperty* keyProperty) {
  if constexpr (std::is_same_v<K, FNameKey>) {
    const FName name(key.ComparisonIndex, 0);
    // The property copies a complete name, with number 0, because the key holds just the index and
    // a raw copy would fill only part of the slot. The slot must already be initialized.
    keyProperty->CopySingleValue(at, &name);
  } else {
    std::memcpy(at, &key, sizeof key);
  }
}

}  // namespace

// Visitors get addresses inside the map's own storage, valid only until the map next grows or is
// emptied. Changing a key through them would leave the hash out of date.
bool FMapAccessor::ForEachPair(FMapProperty* property, void* container, const PairVisitor& visit) {
  if (property == nullptr || container == nullptr) return false;
  const ScriptMapLayout layout = ScriptMapLayoutOf(property);
  if (layout.ElementSize == 0) return true;  // no key or value property: nothing can be read
  const FScriptSparseArray& elements = ScriptMapAt(property, container)->Pairs.Elements;
  for (std::int32_t i = 0; i < elements.Data.ArrayNum; ++i) {
    if (!BitSet(elements.AllocationFlags, i) || elements.Data.Data == nullptr) continue;
    auto* key = static_cast<std::uint8_t*>(elements.Data.Data) + static_cast<std::size_t>(i) * layout.ElementSize;
    visit(key, key + layout.ValueOffset);
  }
  return true;
}

// The checks come before the emptying, so a false result leaves the map as it was. Keys are not
// compared with each other, so `write` must supply distinct ones. A count of 0 leaves an empty map
// with one cleared bucket.
bool FMapAccessor::FillMap(FMapProperty* property, void* container, std::int32_t count, const PairWriter& write) {
  if (property == nullptr || container == nullptr) return false;
  FProperty* keyProperty = property->GetKeyProp();
  FProperty* valueProperty = property->GetValueProp();
  if (keyProperty == nullptr || valueProperty == nullptr) return false;
  const ScriptMapLayout layout = ScriptMapLayoutOf(property);
  FScriptMap& map = *ScriptMapAt(property, container);
  EmptyNoSlack(map);
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t* key = AddElement(map, layout);
    // AddElement returns raw memory, and `write` may assign through the property, which expects a
    // constructed value.
    keyProperty->InitializeValue(key);
    valueProperty->InitializeValue(key + layout.ValueOffset);
    write(i, key, key + layout.ValueOffset, keyProperty);
  }
  Rehash(map, *property, layout);
  return true;
}

// No search for an equal key is made, so the caller must know that the key is absent. The returned
// address holds until the element array is next reallocated or freed.
void* FMapAccessor::AddPair(FMapProperty* property, void* container, const PairVisitor& write) {
  if (property == nullptr || container == nullptr) return nullptr;
  FProperty* keyProperty = property->GetKeyProp();
  FProperty* valueProperty = property->GetValueProp();
  if (keyProperty == nullptr || valueProperty == nullptr) return nullptr;
  const ScriptMapLayout layout = ScriptMapLayoutOf(property);
  FScriptMap& map = *ScriptMapAt(property, container);
  FScriptSparseArray& elements = map.Pairs.Elements;
  std::uint8_t* key = nullptr;
  if (elements.NumFreeIndices > 0 && elements.FirstFreeIndex >= 0) {
    // A free slot holds its links {previous, next}; the next one becomes the list's head.
    const std::int32_t index = elements.FirstFreeIndex;
    key = static_cast<std::uint8_t*>(elements.Data.Data) + static_cast<std::size_t>(index) * layout.ElementSize;
    std::int32_t next;
    std::memcpy(&next, key + 4, 4);
    elements.FirstFreeIndex = next;
    // The new head has no predecessor. With free slots 5 then 2, taking 5 makes 2 the head and
    // sets its previous link to -1.
    if (next >= 0) {
      const std::int32_t none = -1;
      std::memcpy(static_cast<std::uint8_t*>(elements.Data.Data) + static_cast<std::size_t>(next) * layout.ElementSize,
                  &none, 4);
    }
    --elements.NumFreeIndices;
    // A reused slot already has its bit within NumBits, so it is set in place; AddSetBit would
    // append another and put bits and elements out of step.
    elements.AllocationFlags.GetData()[index / 32] |= 1u << (index % 32);
  } else {
    key = AddElement(map, layout);
  }
  keyProperty->InitializeValue(key);
  valueProperty->InitializeValue(key + layout.ValueOffset);
  write(key, key + layout.ValueOffset);
  // This has to follow `write`, since the bucket depends on the key's final bytes.
  Rehash(map, *property, layout);
  return key + layout.ValueOffset;
}

template <class K, class V>
bool FMapAccessor::ReadMap(FMapProperty* property, void* container, NativeMap<K, V>& out) {
  // The clear happens before the property and container are checked, so a false result also leaves
  // `out` empty.
  out.clear();
  return ForEachPair(property, container, [&](void* key, void* value) {
    V copy;
    std::memcpy(&copy, value, sizeof copy);
    out.insert_or_assign(ReadKey<K>(key), copy);
  });
}

template <class K, class V>
FMapAccessor::NativeMap<K, V> FMapAccessor::ReadMap(void* object, RC::StringViewType propertyName) {
  NativeMap<K, V> out;
  if (object == nullptr) return out;
  FProperty* property = properties_.FindProperty(object, FName(propertyName, RC::Unreal::FNAME_Add));
  // The type test guards the cast below: a property of this name may exist without being a map.
  if (property == nullptr || !property->IsA(FMapProperty::StaticClass())) return out;
  ReadMap(static_cast<FMapProperty*>(property), object, out);
  return out;
}

template <class K, class V>
bool FMapAccessor::WriteMap(FMapProperty* property, void* container, const NativeMap<K, V>& in) {
  // FillMap asks for pairs by index, which an unordered map cannot give, so they are copied to a
  // vector first. The native map's unique keys meet FillMap's need for distinct ones.
  const std::vector<std::pair<K, V>> pairs(in.begin(), in.end());
  return FillMap(property, container, static_cast<std::int32_t>(pairs.size()),
                 [&](std::int32_t index, void* key, void* value, FProperty* keyProperty) {
                   WriteKey(key, pairs[static_cast<std::size_t>(index)].first, keyProperty);
                   std::memcpy(value, &pairs[static_cast<std::size_t>(index)].second, sizeof(V));
                 });
}

// The template bodies are in this source file, so other sources can link only the combinations
// instantiated here. A new key and value pairing needs its own line below.
#define HLY_MAP_INSTANCE(K, V)                                                                       \
  template bool FMapAccessor::ReadMap<K, V>(FMapProperty*, void*, NativeMap<K, V>&);                \
  template FMapAccessor::NativeMap<K, V> FMapAccessor::ReadMap<K, V>(void*, RC::StringViewType);    \
  template bool FMapAccessor::WriteMap<K, V>(FMapProperty*, void*, const NativeMap<K, V>&);
HLY_MAP_INSTANCE(FNameKey, LinearColor)
HLY_MAP_INSTANCE(FNameKey, UObject*)
HLY_MAP_INSTANCE(std::uint8_t, LinearColor)
HLY_MAP_INSTANCE(FNameKey, float)
HLY_MAP_INSTANCE(std::uint32_t, UObject*)
#undef HLY_MAP_INSTANCE

}  // namespace Brig::Unreal
