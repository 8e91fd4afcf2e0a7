// Name lookups of reflected functions and properties, cached per class and per super struct.
#pragma once

// Ahead of the SDK's headers: its string helpers use std::replace without including <algorithm>.
#include <algorithm>
#include <Unreal/FProperty.hpp>
#include <Unreal/NameTypes.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UStruct.hpp>

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

namespace Brig::Unreal {

class ReflectionCache {
 public:
  // Null for a null object, an object without a class, or no such function in its class chain.
  RC::Unreal::UFunction* FindFunction(RC::Unreal::UObject* object, RC::Unreal::FName name);
  // The same for a property; cached under the declaring class when its owner is a class.
  RC::Unreal::FProperty* FindProperty(void* object, RC::Unreal::FName name);
  void Clear();
  std::size_t Size() const;

 private:
  struct Key {
    const void* owner;
    std::uint32_t name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<const void*>()(k.owner) ^ (static_cast<std::size_t>(k.name) * 0x9E3779B97F4A7C15ull);
    }
  };
  void* Lookup(const void* owner, std::uint32_t name) const;
  void Insert(const void* owner, std::uint32_t name, void* field);
  // Steps 1-3 of both lookups: the class, then its super structs.
  void* FindCached(RC::Unreal::UStruct* cls, std::uint32_t name);

  mutable std::shared_mutex lock_;
  std::unordered_map<Key, void*, KeyHash> entries_;
};

}  // namespace Brig::Unreal
