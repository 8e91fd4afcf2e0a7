// Reads and writes single reflected properties of engine objects by name. Game thread only;
// missing objects and properties are ordinary results, never logged.
#pragma once

// Ahead of the SDK's headers: its string helpers use std::replace without including <algorithm>.
#include <algorithm>
#include <Unreal/FProperty.hpp>
#include <Unreal/Property/FBoolProperty.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UStruct.hpp>

#include <cstdint>
#include <optional>

#include "client/engine/ue/ReflectionCache.h"

namespace Brig::Unreal {

class FPropertyAccessor {
 public:
  explicit FPropertyAccessor(ReflectionCache& properties) : properties_(properties) {}

  RC::Unreal::FProperty* FindProperty(void* object, RC::StringViewType name);
  // Out is null first; true when the property exists and holds a non-null pointer.
  bool TryGetObjectValue(void* object, RC::StringViewType name, RC::Unreal::UObject*& out);
  void* GetValuePtr(void* object, RC::StringViewType name);
  RC::Unreal::UObject* GetObjectValue(void* object, RC::StringViewType name);
  bool SetObjectValue(void* object, RC::StringViewType name, RC::Unreal::UObject* value);
  std::int32_t GetOffset(void* object, RC::StringViewType name);  // -1 when missing
  RC::Unreal::FBoolProperty* FindBoolProperty(void* object, RC::StringViewType name);
  std::optional<bool> GetBoolValue(void* object, RC::StringViewType name);
  bool SetBoolValue(void* object, RC::StringViewType name, bool value);

 private:
  ReflectionCache& properties_;
};

}  // namespace Brig::Unreal
