// The engine's script-map memory, which UE4SS does not declare: a sparse array of set elements (the
// key/value pair, then the hash-next id and the bucket index), its allocation bits, then the hash.
// The layout of one element is built from the key's and the value's size and alignment, as the
// engine builds it for a reflected map.
#pragma once

// Ahead of the SDK's headers: its string helpers use std::replace without including <algorithm>.
#include <algorithm>
#include <Unreal/FProperty.hpp>
#include <Unreal/Property/FMapProperty.hpp>

#include <cstddef>
#include <cstdint>

namespace Brig::Unreal {

struct FScriptBitArray {
  std::uint32_t InlineData[4];
  std::uint32_t* SecondaryData;
  std::int32_t NumBits;
  std::int32_t MaxBits;
  const std::uint32_t* GetData() const { return SecondaryData != nullptr ? SecondaryData : InlineData; }
  std::uint32_t* GetData() { return SecondaryData != nullptr ? SecondaryData : InlineData; }
};

// The element array's fields, as the engine's script array lays them out.
struct ScriptArrayData {
  void* Data;
  std::int32_t ArrayNum;
  std::int32_t ArrayMax;
};

struct FScriptSparseArray {
  ScriptArrayData Data;
  FScriptBitArray AllocationFlags;
  std::int32_t FirstFreeIndex;
  std::int32_t NumFreeIndices;
};

struct FScriptSet {
  FScriptSparseArray Elements;
  std::int32_t InlineHash;      // the hash's one inline bucket
  std::int32_t Padding;
  std::int32_t* SecondaryHash;  // the buckets when more than one
  std::int32_t HashSize;
  std::int32_t Padding2;
  const std::int32_t* GetHash() const { return SecondaryHash != nullptr ? SecondaryHash : &InlineHash; }
  std::int32_t* GetHash() { return SecondaryHash != nullptr ? SecondaryHash : &InlineHash; }
};

struct FScriptMap {
  FScriptSet Pairs;
};
static_assert(sizeof(FScriptBitArray) == 32);
static_assert(sizeof(FScriptSparseArray) == 56 && offsetof(FScriptSparseArray, FirstFreeIndex) == 48);
static_assert(sizeof(FScriptMap) == 80 && offsetof(FScriptSet, HashSize) == 72);

// Where a pair's parts sit inside one element of the sparse array.
struct ScriptMapLayout {
  std::int32_t ValueOffset;
  std::int32_t HashNextIdOffset;
  std::int32_t HashIndexOffset;
  std::int32_t ElementSize;       // the sparse array's stride
  std::int32_t ElementAlignment;
};

// The pair is a struct (the key, the value at its alignment, padded to the pair's alignment); the
// set element adds two 32-bit links; a sparse slot is at least its free-list link of two 32-bit ids.
inline ScriptMapLayout ScriptMapLayoutOf(std::int32_t keySize, std::int32_t keyAlignment, std::int32_t valueSize,
                                         std::int32_t valueAlignment) {
  auto align = [](std::int32_t v, std::int32_t a) { return (v + a - 1) / a * a; };
  ScriptMapLayout layout{};
  layout.ValueOffset = align(keySize, valueAlignment);
  const std::int32_t pairAlignment = std::max(keyAlignment, valueAlignment);
  const std::int32_t pairSize = align(layout.ValueOffset + valueSize, pairAlignment);
  layout.HashNextIdOffset = align(pairSize, 4);
  layout.HashIndexOffset = layout.HashNextIdOffset + 4;
  layout.ElementAlignment = std::max(pairAlignment, 4);
  layout.ElementSize = std::max(align(layout.HashIndexOffset + 4, layout.ElementAlignment), 8);
  return layout;
}

// The layout of a map property's elements; every element field zero for a map without key or value.
inline ScriptMapLayout ScriptMapLayoutOf(RC::Unreal::FMapProperty* property) {
  RC::Unreal::FProperty* key = property->GetKeyProp();
  RC::Unreal::FProperty* value = property->GetValueProp();
  if (key == nullptr || value == nullptr) return {};
  return ScriptMapLayoutOf(key->GetElementSize(), key->GetMinAlignment(), value->GetElementSize(),
                           value->GetMinAlignment());
}

inline FScriptMap* ScriptMapAt(RC::Unreal::FMapProperty* property, void* container) {
  return reinterpret_cast<FScriptMap*>(static_cast<std::uint8_t*>(container) + property->GetOffset_Internal());
}

}  // namespace Brig::Unreal
