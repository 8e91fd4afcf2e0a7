/*
 * Looks a tag name up in a container's own tags, then in its parent tags, by linear search.
 */
#include "client/engine/ue/UnrealValues.h"

#include <stdexcept>

namespace Brig::Unreal {

namespace {
bool Contains(const FGameplayTagContainer::TagArray& tags, RC::Unreal::FName name) {
  for (std::int32_t i = 0; i < tags.ArrayNum; ++i) {
    // Tested before the element is read, so a corrupt count is not followed past the array.
    if (tags.ArrayNum > tags.ArrayMax) throw std::runtime_error("Array failed invariants check, ArrayNum exceeds ArrayMax.");
    if (tags.Data[i].TagName == name) return true;
  }
  return false;
}
}  // namespace

bool FGameplayTagContainer::HasTag(RC::Unreal::FName tagName) const {
  if (tagName == RC::Unreal::NAME_None) return false;
  return Contains(GameplayTags, tagName) || Contains(ParentTags, tagName);
}

}  // namespace Brig::Unreal
