/*
 * Answers lookups by class and name index from a hash map, and asks the engine on a miss. A hit on
 * a super struct is copied to the class itself, so the next lookup there takes one step. The lock
 * covers single map operations and is not held during an engine search or a walk up the chain.
 */
#include "client/engine/ue/ReflectionCache.h"

#include <Unreal/UClass.hpp>

#include <mutex>

namespace Brig::Unreal {

using RC::Unreal::FName;
using RC::Unreal::FProperty;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;
using RC::Unreal::UStruct;

void* ReflectionCache::Lookup(const void* owner, std::uint32_t name) const {
  std::shared_lock lock(lock_);
  auto it = entries_.find(Key{owner, name});
  return it != entries_.end() ? it->second : nullptr;
}

void ReflectionCache::Insert(const void* owner, std::uint32_t name, void* field) {
  std::unique_lock lock(lock_);
  entries_.emplace(Key{owner, name}, field);  // an existing entry stays
}

// Insert takes the mutex exclusively and would deadlock under a shared lock held here, so each
// step locks for itself. Two threads may insert the same key; the first entry wins.
void* ReflectionCache::FindCached(UStruct* cls, std::uint32_t index) {
  if (void* hit = Lookup(cls, index)) return hit;
  for (UStruct* super : cls->ForEachSuperStruct()) {
    if (void* inherited = Lookup(super, index)) {
      Insert(cls, index, inherited);
      return inherited;
    }
  }
  return nullptr;
}

UFunction* ReflectionCache::FindFunction(UObject* object, FName name) {
  if (object == nullptr || object->GetClassPrivate() == nullptr) return nullptr;
  UStruct* cls = object->GetClassPrivate();
  const std::uint32_t index = name.GetComparisonIndex();
  if (void* hit = FindCached(cls, index)) return static_cast<UFunction*>(hit);
  UFunction* function = object->GetFunctionByNameInChain(name);
  if (function == nullptr) return nullptr;  // misses are not cached
  const UObject* declaring = function->GetOuterPrivate();
  // Storing under the declaring class serves its other subclasses: a function of A found through B
  // is then a super-struct hit for C, also derived from A. When the declaring class is cls, the
  // second insert changes nothing.
  Insert(declaring != nullptr ? static_cast<const void*>(declaring) : cls, index, function);
  Insert(cls, index, function);
  return function;
}

FProperty* ReflectionCache::FindProperty(void* object, FName name) {
  auto* self = static_cast<UObject*>(object);
  if (self == nullptr || self->GetClassPrivate() == nullptr) return nullptr;
  UStruct* cls = self->GetClassPrivate();
  const std::uint32_t index = name.GetComparisonIndex();
  if (void* hit = FindCached(cls, index)) return static_cast<FProperty*>(hit);
  const RC::StringType text = name.ToString();
  FProperty* property = self->GetPropertyByNameInChain(text.c_str());
  if (property == nullptr) return nullptr;
  const UObject* outermost = property->GetOutermostOwner();
  // An outermost owner that is not a class cannot key the entry, so both inserts then use cls.
  const bool ownerIsClass = outermost != nullptr && outermost->IsA(RC::Unreal::UClass::StaticClass());
  Insert(cls, index, property);
  Insert(ownerIsClass ? static_cast<const void*>(outermost) : cls, index, property);
  return property;
}

void ReflectionCache::Clear() {
  std::unique_lock lock(lock_);
  entries_.clear();
}

// Counts keys, so one function cached under two classes counts twice.
std::size_t ReflectionCache::Size() const {
  std::shared_lock lock(lock_);
  return entries_.size();
}

}  // namespace Brig::Unreal
