/*
 * Maps a name's comparison index to its class, filled in advance by Remember or by the first
 * successful Find.
 */
#include "client/engine/ue/UClassCache.h"

#include <mutex>

namespace Brig::Unreal {

using RC::Unreal::FName;
using RC::Unreal::UClass;
using RC::Unreal::UObject;

void UClassCache::Insert(std::uint32_t index, UClass* cls) {
  std::unique_lock lock(lock_);
  classes_.emplace(index, cls);
}

// The argument must be a UClass, since the cast is unchecked; its name is added to the engine's
// name table when absent.
void UClassCache::Remember(UObject* cls) {
  if (cls == nullptr) return;
  const FName name(cls->GetName(), RC::Unreal::FNAME_Add);
  Insert(name.GetComparisonIndex(), static_cast<UClass*>(cls));
}

UClass* UClassCache::Find(FName name) {
  if (name == RC::Unreal::NAME_None) return nullptr;
  {
    std::shared_lock lock(lock_);
    if (auto it = classes_.find(name.GetComparisonIndex()); it != classes_.end() && it->second != nullptr) return it->second;
  }
  const RC::StringType text = name.ToString();
  UObject* found = RC::Unreal::UObjectGlobals::FindFirstOf(text);
  // An object that is not itself a class must not reach the cast below or the map.
  if (found == nullptr || !found->IsA(UClass::StaticClass())) return nullptr;
  Insert(name.GetComparisonIndex(), static_cast<UClass*>(found));
  return static_cast<UClass*>(found);
}

}  // namespace Brig::Unreal
