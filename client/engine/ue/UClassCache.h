// Classes by short name for the sync systems, which convert names every frame: a hit is one hash
// lookup under a shared lock; the engine is asked with no lock held.
#pragma once

#include <Unreal/NameTypes.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UObject.hpp>

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

namespace Brig::Unreal {

class UClassCache {
 public:
  // Remembers a class under its own name; an existing entry stays.
  void Remember(RC::Unreal::UObject* cls);
  // Null for the empty name and for names the engine knows no class by (misses are not cached).
  RC::Unreal::UClass* Find(RC::Unreal::FName name);

 private:
  void Insert(std::uint32_t index, RC::Unreal::UClass* cls);

  std::shared_mutex lock_;
  std::unordered_map<std::uint32_t, RC::Unreal::UClass*> classes_;
};

}  // namespace Brig::Unreal
