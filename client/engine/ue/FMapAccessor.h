// Copies whole reflected maps to and from native hash maps, writing the engine's script-map layout
// itself (sparse element array, allocation bits, hash). Game thread only; missing properties are
// ordinary results, never logged.
#pragma once

// Ahead of the SDK's headers: its string helpers use std::replace without including <algorithm>.
#include <algorithm>
#include <Unreal/FProperty.hpp>
#include <Unreal/Property/FMapProperty.hpp>

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/ScriptMapLayout.h"
#include "client/engine/ue/UnrealValues.h"

namespace Brig::Unreal {

class FMapAccessor {
 public:
  explicit FMapAccessor(ReflectionCache& properties) : properties_(properties) {}

  template <class K, class V>
  using NativeMap = std::unordered_map<K, V>;
  using PairVisitor = std::function<void(void* key, void* value)>;
  using PairWriter = std::function<void(std::int32_t index, void* key, void* value, RC::Unreal::FProperty* keyProperty)>;

  // Instances: (FNameKey, LinearColor), (FNameKey, UObject*), (uint8, LinearColor), (FNameKey, float),
  // (uint32, UObject*). The native map is cleared first; a later pair with an earlier key wins.
  template <class K, class V>
  bool ReadMap(RC::Unreal::FMapProperty* property, void* container, NativeMap<K, V>& out);
  // By property name on an object; empty when the object has no such map property.
  template <class K, class V>
  NativeMap<K, V> ReadMap(void* object, RC::StringViewType propertyName);
  // Replaces the whole reflected map by the native map's pairs.
  template <class K, class V>
  bool WriteMap(RC::Unreal::FMapProperty* property, void* container, const NativeMap<K, V>& in);

  // Every live pair in element order. False for a null property or container.
  static bool ForEachPair(RC::Unreal::FMapProperty* property, void* container, const PairVisitor& visit);
  // Empties the reflected map, adds `count` initialized pairs filled by `write`, rebuilds the hash.
  // False for a null property or container, or a map without key or value property.
  static bool FillMap(RC::Unreal::FMapProperty* property, void* container, std::int32_t count, const PairWriter& write);
  // Adds one pair, in a free slot of the element array when there is one, as the engine does: key
  // and value initialized, then filled by `write`; the hash is rebuilt. The value's address, or null
  // for a null property or container, or a map without key or value property.
  static void* AddPair(RC::Unreal::FMapProperty* property, void* container, const PairVisitor& write);

 private:
  ReflectionCache& properties_;
};

}  // namespace Brig::Unreal
