// Value types copied to and from reflected engine data: map keys and colours, gameplay tags in the
// engine's layout.
#pragma once

#include <Unreal/NameTypes.hpp>

#include <cstdint>
#include <functional>

namespace Brig::Unreal {

// An engine name's comparison index as a map key; the instance number is not kept (read as 0,
// written as 0).
struct FNameKey {
  std::uint32_t ComparisonIndex = 0;
  bool operator==(const FNameKey&) const = default;
};

// The engine's linear colour order, copied bitwise.
struct LinearColor {
  float R = 0;
  float G = 0;
  float B = 0;
  float A = 0;
  bool operator==(const LinearColor&) const = default;
};
static_assert(sizeof(LinearColor) == 16);

struct FGameplayTag {
  RC::Unreal::FName TagName;
  bool operator==(const FGameplayTag& other) const { return TagName == other.TagName; }
};
static_assert(sizeof(FGameplayTag) == 8);

// A view of engine memory: the container's arrays belong to the engine and are never freed here.
struct FGameplayTagContainer {
  struct TagArray {
    FGameplayTag* Data;
    std::int32_t ArrayNum;
    std::int32_t ArrayMax;
  };
  TagArray GameplayTags;
  TagArray ParentTags;

  // Raises std::runtime_error for an array whose count exceeds its capacity.
  bool HasTag(RC::Unreal::FName tagName) const;
};
static_assert(sizeof(FGameplayTagContainer) == 32);

}  // namespace Brig::Unreal

template <>
struct std::hash<Brig::Unreal::FNameKey> {
  std::size_t operator()(const Brig::Unreal::FNameKey& key) const noexcept { return key.ComparisonIndex; }
};
