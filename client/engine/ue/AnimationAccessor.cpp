/*
 * Reaches a character's animation objects through reflected properties and functions, so the one
 * engine layout spelled out here is that of an array header. The animation instance and the linked
 * layers both start from the mesh component, which is looked up again on each call. The montage
 * query starts instead from an animation instance the caller already holds. Nothing found is
 * cached, and a failure comes back as null.
 */
#include "client/engine/ue/AnimationAccessor.h"

#include <Unreal/UClass.hpp>

#include <cstring>
#include <exception>

#include "client/core/Log.h"
#include "hly/text.h"

namespace Brig::Unreal {

using Keel::Core::kLogError;
using Keel::Core::Log;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;

namespace {

std::string FullNameOrNull(const UObject* object) {
  return object != nullptr ? hly::U8(object->GetFullName()) : std::string("<null>");
}

// An engine array of object pointers, read in place.
struct ObjectArrayView {
  // Same field order as the engine's array: the data pointer, then the element count, then the
  // capacity. Copying it copies only the header; the elements still belong to the engine.
  UObject** Data;
  std::int32_t ArrayNum;
  std::int32_t ArrayMax;
};

}  // namespace

UObject* AnimationAccessor::FindMeshComponent(UObject* actor) {
  for (const RC::CharType* name :
       {HLY_W("Mesh"), HLY_W("SkeletalMeshComponent"), HLY_W("CharacterMesh"), HLY_W("BodyMesh")}) {
    UObject* mesh = nullptr;
    // The order of the names is the priority: the first property that can be read ends the search.
    if (properties_.TryGetObjectValue(actor, name, mesh)) return mesh;
  }
  return nullptr;
}

UObject* AnimationAccessor::GetAnimInstance(UObject* actor) {
  UObject* mesh = FindMeshComponent(actor);
  if (mesh == nullptr) {
    Log(kLogError, "[ANIM] mesh not found/invalid on {}", FullNameOrNull(actor));
    return nullptr;
  }
  struct {
    UObject* ReturnValue = nullptr;
  } params;
  UObject* instance = nullptr;
  // The properties are tried only when the call itself fails. A call that succeeds with a null
  // result is final and goes straight to the error below.
  if (functions_.CallWithParams(mesh, HLY_W("GetAnimInstance"), &params)) {
    instance = params.ReturnValue;
  } else if (!properties_.TryGetObjectValue(mesh, HLY_W("AnimScriptInstance"), instance)) {
    properties_.TryGetObjectValue(mesh, HLY_W("AnimInstance"), instance);
  }
  if (instance == nullptr) Log(kLogError, "[ANIM] anim_instance not found/invalid on {}", FullNameOrNull(mesh));
  return instance;
}

UObject* AnimationAccessor::FindLinkedInstance(UObject* actor, RC::StringViewType classNamePart) {
  UObject* mesh = FindMeshComponent(actor);
  if (mesh == nullptr) return nullptr;
  const void* at = properties_.GetValuePtr(mesh, HLY_W("LinkedInstances"));
  if (at == nullptr) return nullptr;
  ObjectArrayView linked;
  std::memcpy(&linked, at, sizeof linked);
  if (linked.Data == nullptr) return nullptr;
  for (std::int32_t i = 0; i < linked.ArrayNum; ++i) {
    UObject* instance = linked.Data[i];
    if (instance == nullptr) continue;
    const RC::Unreal::UClass* cls = instance->GetClassPrivate();
    const RC::StringType className = cls != nullptr ? cls->GetName() : RC::StringType();
    // A plain substring test, so "Rifle" matches a class named "ABP_Rifle_C". An instance without
    // a class has an empty name and matches only an empty text.
    if (classNamePart.empty() || className.find(classNamePart) != RC::StringType::npos) return instance;
  }
  return nullptr;
}

UObject* AnimationAccessor::GetCurrentActiveMontage(UObject* animInstance) {
  if (animInstance == nullptr) {
    Log(kLogError, "[FuncCaller] Object is null");
    return nullptr;
  }
  UFunction* function = functions_.FindFunction(animInstance, HLY_W("GetCurrentActiveMontage"));
  if (function == nullptr) {
    // Asking for the full name reads the object, so one that fails the check is logged by its
    // address instead.
    const std::string label = RC::Unreal::UObject::IsReal(animInstance)
                                  ? hly::U8(animInstance->GetFullName())
                                  : fmt::format("InvalidObject_{}", static_cast<const void*>(animInstance));
    Log(kLogError, "[FuncCaller] Failed to find function {} on object: {}", "GetCurrentActiveMontage", label);
    return nullptr;
  }
  struct {
    UObject* ReturnValue = nullptr;
  } params;
  try {
    animInstance->ProcessEvent(function, &params);
  } catch (const std::exception& e) {
    LogInvokeException(function, e.what());
    return nullptr;
  }
  // Null here also means that no montage is playing, which is not logged.
  return params.ReturnValue;
}

}  // namespace Brig::Unreal
