/*
 * Resolves a property by name through the shared ReflectionCache, adds its offset to the object's
 * address, and reads or writes the memory there. GetValuePtr serves the object accessors, while
 * the bool accessors go through FindBoolProperty for its type check and bit masks. A missing
 * object or property ends in null, false, -1 or an empty optional.
 */
#include "client/engine/ue/FPropertyAccessor.h"

#include <cstring>

namespace Brig::Unreal {

using RC::Unreal::FBoolProperty;
using RC::Unreal::FName;
using RC::Unreal::FProperty;
using RC::Unreal::UObject;

namespace {
// The object and property must not be null; callers test the property first, and FindProperty
// finds none for a null object.
std::uint8_t* At(void* object, const FProperty* property) {
  return static_cast<std::uint8_t*>(object) + property->GetOffset_Internal();
}
}  // namespace

FProperty* FPropertyAccessor::FindProperty(void* object, RC::StringViewType name) {
  if (object == nullptr) return nullptr;
  return properties_.FindProperty(object, FName(name, RC::Unreal::FNAME_Add));
}

bool FPropertyAccessor::TryGetObjectValue(void* object, RC::StringViewType name, UObject*& out) {
  out = GetObjectValue(object, name);
  return out != nullptr;
}

void* FPropertyAccessor::GetValuePtr(void* object, RC::StringViewType name) {
  FProperty* property = FindProperty(object, name);
  return property != nullptr ? At(object, property) : nullptr;
}

// The property's type is not checked, so the name must belong to one that stores a plain object
// pointer. Null means either a missing property or a stored null.
UObject* FPropertyAccessor::GetObjectValue(void* object, RC::StringViewType name) {
  void* at = GetValuePtr(object, name);
  if (at == nullptr) return nullptr;
  UObject* value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

bool FPropertyAccessor::SetObjectValue(void* object, RC::StringViewType name, UObject* value) {
  void* at = GetValuePtr(object, name);
  if (at == nullptr) return false;
  std::memcpy(at, &value, sizeof value);
  return true;
}

std::int32_t FPropertyAccessor::GetOffset(void* object, RC::StringViewType name) {
  FProperty* property = FindProperty(object, name);
  // Zero is a valid offset, so a missing property needs a negative value.
  return property != nullptr ? property->GetOffset_Internal() : -1;
}

FBoolProperty* FPropertyAccessor::FindBoolProperty(void* object, RC::StringViewType name) {
  FProperty* property = FindProperty(object, name);
  if (property == nullptr || !property->IsA(FBoolProperty::StaticClass())) return nullptr;
  return static_cast<FBoolProperty*>(property);
}

std::optional<bool> FPropertyAccessor::GetBoolValue(void* object, RC::StringViewType name) {
  FBoolProperty* property = FindBoolProperty(object, name);
  if (property == nullptr) return std::nullopt;
  // Several bools can share a byte, so only the bits in the field mask count.
  return (At(object, property)[property->GetByteOffset()] & property->GetFieldMask()) != 0;
}

bool FPropertyAccessor::SetBoolValue(void* object, RC::StringViewType name, bool value) {
  FBoolProperty* property = FindBoolProperty(object, name);
  if (property == nullptr) return false;
  std::uint8_t& byte = At(object, property)[property->GetByteOffset()];
  // Only this property's bits change. With both masks 0x04, a byte of 0x13 becomes 0x17 for true
  // and stays 0x13 for false.
  byte = static_cast<std::uint8_t>((byte & ~property->GetFieldMask()) | (value ? property->GetByteMask() : 0));
  return true;
}

}  // namespace Brig::Unreal
