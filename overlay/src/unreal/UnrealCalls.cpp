/*
 * Finds engine objects, functions and fields by reflection path or name and calls into them
 * through ProcessEvent. The lookup classes cache what they resolve, each under its own mutex, and
 * compare their generation with a shared counter to know when to resolve again. The wrappers at
 * the end hold such a lookup in a static, lay out a parameter block by hand to match the engine
 * function, and pass both to CallGuarded, which refuses null or mismatched targets. Results come
 * back in that same block, so it is read only after the call reports success.
 */
#include "overlay/src/unreal/UnrealCalls.h"

#include <Unreal/FAssetData.hpp>
#include <Unreal/FProperty.hpp>
#include <Unreal/NameTypes.hpp>
#include <Unreal/Property/FBoolProperty.hpp>
#include <Unreal/UAssetRegistryHelpers.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UObjectGlobals.hpp>
#include <Unreal/UStruct.hpp>
#include <Unreal/UClass.hpp>

#include <atomic>
#include <cstring>
#include <exception>

#include "client/core/Log.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::kLogError;
using Keel::Core::Log;
using RC::Unreal::FBoolProperty;
using RC::Unreal::FProperty;
using RC::Unreal::UClass;
using RC::Unreal::UObjectGlobals::StaticFindObject;

namespace {

// Accepts null so that the error lines can name whatever they were given.
std::string NameOf(const UObject* object) { return object != nullptr ? hly::U8(object->GetName()) : "<null>"; }

ParamSlot Walk(UStruct* structure, hly::WStringView name) {
  ParamSlot slot;
  if (structure == nullptr) return slot;
  for (FProperty* property : structure->ForEachProperty()) {
    if (property->GetName() != name) continue;
    // The size covers the whole property: a fixed array of three 4-byte elements gives 12, not 4.
    slot = {property->GetOffset_Internal(), property->GetArrayDim() * property->GetElementSize()};
    break;
  }
  return slot;
}

FBoolProperty* BoolProperty(UObject* object, hly::WStringView name) {
  if (object == nullptr) return nullptr;
  // A view need not end in a terminator, and the property lookup takes a C string, so the name is
  // copied first.
  const hly::WString copy(name);
  FProperty* property = object->GetPropertyByNameInChain(copy.c_str());
  // The type check has to come before the cast, because the masks read by the callers exist only
  // on boolean properties.
  if (property == nullptr || !property->IsA(FBoolProperty::StaticClass())) return nullptr;
  return static_cast<FBoolProperty*>(property);
}

// Starts at 1 so that a lookup's 0 means never resolved.
std::atomic<std::uint32_t> g_lookupGeneration{1};

}  // namespace

// Raising the counter makes each stored generation stale, so every lookup resolves its path again
// at its next Get. The lookups themselves are not touched here.
void ForgetEngineLookups() { g_lookupGeneration.fetch_add(1); }

StaticFunctionRef LibraryLookup::Get() {
  std::lock_guard lock(lock_);
  if (const std::uint32_t now = g_lookupGeneration.load(); generation_ != now) {
    // The generation is stored whether or not Resolve succeeds, so a failed lookup is also kept
    // and logs once instead of at each call. The reference is returned by value, which lets the
    // caller use it after the lock is released.
    generation_ = now;
    ref_.Resolve(path_);
  }
  return ref_;
}

UFunction* MemberLookup::Get() {
  std::lock_guard lock(lock_);
  if (const std::uint32_t now = g_lookupGeneration.load(); generation_ != now) {
    generation_ = now;
    // Both branches search the same way; FindFunction only adds the log line for a function that
    // was not found.
    function_ = quiet_ ? static_cast<UFunction*>(FindObjectByPath(path_)) : FindFunction(path_);
  }
  return function_;
}

UStruct* StructLookup::Get() {
  std::lock_guard lock(lock_);
  if (const std::uint32_t now = g_lookupGeneration.load(); generation_ != now) {
    generation_ = now;
    struct_ = ResolveStruct(path_);
  }
  return struct_;
}

UFunction* FindFunction(hly::WStringView path) {
  UObject* found = FindObjectByPath(path);
  if (found == nullptr) Log(kLogError, "[Cef] {} does not exist in this build.", hly::U8(path));
  return static_cast<UFunction*>(found);
}

// Tries the objects already in memory first and asks the asset registry only when that finds
// nothing. An empty path returns null without logging.
UObject* ResolveObjectPath(hly::WStringView path) {
  if (path.empty()) return nullptr;
  UObject* object = FindObjectByPath(path);
  if (object == nullptr) {
    const std::size_t dot = path.rfind(HLY_W('.'));
    // Both halves must be non-empty. "/Game/UI/Panel.Panel" splits at the last dot into package
    // "/Game/UI/Panel" and asset "Panel"; a path with no dot, or one that starts or ends with its
    // only dot, is logged and not loaded.
    if (dot != hly::WStringView::npos && dot != 0 && dot + 1 < path.size()) {
      RC::Unreal::FAssetData data{};
      data.SetPackageName(RC::Unreal::FName(path.substr(0, dot), RC::Unreal::FNAME_Add));
      data.SetAssetName(RC::Unreal::FName(path.substr(dot + 1), RC::Unreal::FNAME_Add));
      object = RC::Unreal::UAssetRegistryHelpers::GetAsset(data);
    } else {
      Log(kLogError, "[Cef] '{}' is not a 'Package.Asset' object path, so nothing can load it.", hly::U8(path));
    }
  }
  if (object == nullptr) Log(kLogError, "[Cef] Could not resolve {}. Is the HalyardCef pak deployed?", hly::U8(path));
  return object;
}

void StaticFunctionRef::Resolve(hly::WStringView path) {
  // Both pointers are cleared first, so a failed resolve cannot leave an earlier pair in place.
  // Call does nothing unless both are set.
  function = nullptr;
  defaultObject = nullptr;
  UObject* found = FindObjectByPath(path);
  if (found == nullptr) {
    Log(kLogError, "[Cef] Could not find {}. Calls through it will do nothing.", hly::U8(path));
    return;
  }
  function = static_cast<UFunction*>(found);
  // The class path is taken from the found function's full name, not from the requested path.
  // "Function /Script/Engine.GameplayStatics:GetPlayerController" loses its prefix and then
  // everything from the last colon, leaving "/Script/Engine.GameplayStatics".
  hly::WString name = found->GetFullName();
  constexpr hly::WStringView kPrefix = HLY_W("Function ");
  if (name.size() >= kPrefix.size() && hly::WStringView(name).substr(0, kPrefix.size()) == kPrefix) {
    name.erase(0, kPrefix.size());
  }
  const std::size_t colon = name.rfind(HLY_W(':'));
  const hly::WString classPath = colon != hly::WString::npos ? name.substr(0, colon) : hly::WString();
  const std::size_t dot = classPath.rfind(HLY_W('.'));
  // The npos test on `dot` must stay ahead of the addition: npos + 1 wraps to 0 and would pass the
  // size comparison.
  if (colon == hly::WString::npos || dot == hly::WString::npos || dot + 1 >= classPath.size()) {
    Log(kLogError, "[Cef] {} has no library class in its name; cannot call it.", hly::U8(path));
    return;
  }
  // Unreal names a class default object after its class with "Default__" in front, in the same
  // package: "/Script/Engine.GameplayStatics" becomes "/Script/Engine.Default__GameplayStatics".
  // Static library functions need an object to run on, and this one serves.
  const hly::WString objectPath = classPath.substr(0, dot + 1) + HLY_W("Default__") + classPath.substr(dot + 1);
  defaultObject = FindObjectByPath(objectPath);
  if (defaultObject == nullptr) Log(kLogError, "[Cef] {} exists but {} does not.", hly::U8(path), hly::U8(objectPath));
}

bool StaticFunctionRef::Call(void* block) const { return CallGuarded(defaultObject, function, block); }

bool CallGuarded(UObject* target, UFunction* function, void* block) {
  if (target == nullptr || function == nullptr) return false;
  // No engine function may run on an object of another class (a widget asset of the wrong shape).
  UObject* owner = function->GetOuterPrivate();
  // A function's outer is normally the class that declares it, and IsA also accepts targets of
  // derived classes. When the outer is not a class there is nothing to compare, so the call goes
  // ahead.
  if (owner != nullptr && owner->IsA(UClass::StaticClass()) && !target->IsA(static_cast<UClass*>(owner))) {
    Log(kLogError, "[Cef] Refused {} on {}: it is not a {}.", NameOf(function), NameOf(target), NameOf(owner));
    return false;
  }
  try {
    // ProcessEvent reads the arguments from `block` and writes return values into it. The block
    // must therefore match the function's parameter layout and size, which is not checked here.
    target->ProcessEvent(function, block);
    return true;
  } catch (const std::exception& e) {
    Log(kLogError, "[Cef] {} threw; the call did not complete.", NameOf(function));
    Log(kLogError, "[Cef] {}", e.what());
    return false;
  }
}

ParamSlot FindParam(UStruct* function, hly::WStringView name) {
  const ParamSlot slot = Walk(function, name);
  if (!slot.Found()) Log(kLogError, "[Cef] {} has no parameter named {}.", NameOf(function), hly::U8(name));
  return slot;
}

// Unlike FindParam, this logs nothing when the field is absent, so callers can probe for fields.
ParamSlot FindStructField(UStruct* structure, hly::WStringView name) { return Walk(structure, name); }

ParamSlot FindReturnParam(UStruct* function) { return FindParam(function, HLY_W("ReturnValue")); }

UObject* FindObjectByPath(hly::WStringView path) {
  const hly::WString copy(path);
  return StaticFindObject(nullptr, nullptr, copy.c_str(), false);
}

std::unique_ptr<std::uint8_t[]> MakeParamBlock(const UStruct* function) {
  const std::int32_t size = StructSize(function);
  // make_unique zeroes the array, so parameters that are never filled in start as 0 or null. A
  // null or parameterless function still gets one byte, so the pointer is never null.
  return std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size > 0 ? size : 1));
}

UStruct* ResolveStruct(hly::WStringView path) {
  UObject* found = FindObjectByPath(path);
  if (found == nullptr) Log(kLogError, "[Cef] {} does not exist in this build.", hly::U8(path));
  return static_cast<UStruct*>(found);
}

std::int32_t StructSize(const UStruct* structure) { return structure != nullptr ? structure->GetPropertiesSize() : 0; }

bool ReadFieldAsDoubles(UStruct* structure, const void* memory, hly::WStringView field, int count, double* out) {
  const ParamSlot slot = FindStructField(structure, field);
  if (!slot.Found() || memory == nullptr) return false;
  const auto* at = static_cast<const std::uint8_t*>(memory) + slot.offset;
  // The field's size tells how its components are stored: for three components, 24 bytes means
  // doubles and 12 means floats. Any other size is refused and `out` is left unchanged.
  if (slot.size == 8 * count) {
    std::memcpy(out, at, static_cast<std::size_t>(8 * count));
    return true;
  }
  if (slot.size != 4 * count) return false;
  for (int i = 0; i < count; ++i) {
    float value;
    std::memcpy(&value, at + 4 * i, 4);
    out[i] = value;
  }
  return true;
}

bool WriteFieldFromDoubles(UStruct* structure, void* memory, hly::WStringView field, int count,
                           const double* in) {
  const ParamSlot slot = FindStructField(structure, field);
  if (!slot.Found() || memory == nullptr) return false;
  auto* at = static_cast<std::uint8_t*>(memory) + slot.offset;
  if (slot.size == 8 * count) {
    std::memcpy(at, in, static_cast<std::size_t>(8 * count));
    return true;
  }
  if (slot.size != 4 * count) return false;
  for (int i = 0; i < count; ++i) {
    // Storing into a float field narrows each value, so reading it back can give a slightly
    // different double.
    const auto value = static_cast<float>(in[i]);
    std::memcpy(at + 4 * i, &value, 4);
  }
  return true;
}

bool SetBoolProperty(UObject* object, hly::WStringView name, bool value) {
  FBoolProperty* property = BoolProperty(object, name);
  if (property == nullptr) return false;
  auto& byte = *(reinterpret_cast<std::uint8_t*>(object) + property->GetOffset_Internal() + property->GetByteOffset());
  // Several booleans can share one byte, so only the bits under the field mask are replaced. With
  // both masks 0x04, setting true turns 0xA3 into 0xA7 and setting false turns it back. A plain
  // bool has field mask 0xFF and byte mask 0x01, so the whole byte becomes 1 or 0.
  byte = static_cast<std::uint8_t>((byte & ~property->GetFieldMask()) | (value ? property->GetByteMask() : 0));
  return true;
}

bool GetBoolProperty(UObject* object, hly::WStringView name, bool fallback) {
  FBoolProperty* property = BoolProperty(object, name);
  if (property == nullptr) return fallback;
  const auto byte = *(reinterpret_cast<const std::uint8_t*>(object) + property->GetOffset_Internal() +
                      property->GetByteOffset());
  // Tests the field mask, not the byte mask, so any non-zero value of a plain bool reads as true.
  return (byte & property->GetFieldMask()) != 0;
}

UObject* GetPlayerController(UObject* worldContext) {
  static LibraryLookup lookup(HLY_W("/Script/Engine.GameplayStatics:GetPlayerController"));
  const StaticFunctionRef ref = lookup.Get();
  // Must match the engine function's parameters byte for byte. The explicit padding puts
  // `controller` at offset 16, where the 8-byte pointer is aligned, and the assertion catches a
  // change in the total size.
  struct {
    UObject* worldContext;
    std::int32_t playerIndex;
    std::int32_t padding;
    UObject* controller;
  } block{worldContext, 0, 0, nullptr};
  static_assert(sizeof block == 24);
  return ref.Call(&block) ? block.controller : nullptr;
}

UObject* ImportFileAsTexture(UObject* worldContext, const hly::WString& path) {
  static LibraryLookup lookup(HLY_W("/Script/Engine.KismetRenderingLibrary:ImportFileAsTexture2D"));
  const StaticFunctionRef ref = lookup.Get();
  // The engine string borrows the caller's characters for the call.
  struct {
    UObject* worldContext;
    const hly_wchar* characters;
    std::int32_t count;
    std::int32_t capacity;
    UObject* texture;
  } block{worldContext, path.c_str(), static_cast<std::int32_t>(path.size() + 1),
          static_cast<std::int32_t>(path.size() + 1), nullptr};
  static_assert(sizeof block == 32);
  if (!ref.Call(&block) || block.texture == nullptr) {
    Log(kLogError, "[Cef] The engine made no texture from {}, so this viewport has nothing to present through.",
        hly::U8(path));
    return nullptr;
  }
  return block.texture;
}

UObject* GetDynamicMaterial(UObject* image) {
  static MemberLookup lookup(HLY_W("/Script/UMG.Image:GetDynamicMaterial"));
  struct {
    UObject* material;
  } block{nullptr};
  // A null image, or one of another class, is turned away by CallGuarded and gives null here.
  return CallGuarded(image, lookup.Get(), &block) ? block.material : nullptr;
}

bool SetTextureParameter(UObject* material, hly::WStringView parameter, UObject* texture) {
  static MemberLookup lookup(HLY_W("/Script/Engine.MaterialInstanceDynamic:SetTextureParameterValue"));
  struct {
    RC::Unreal::FName name;
    UObject* texture;
  } block{RC::Unreal::FName(parameter, RC::Unreal::FNAME_Add), texture};
  // Holds only while FName takes 8 bytes, which puts the texture pointer at offset 8.
  static_assert(sizeof block == 16);
  return CallGuarded(material, lookup.Get(), &block);
}

void SetInputModeUiOnly(UObject* controller, UObject* focusWidget) {
  static LibraryLookup lookup(HLY_W("/Script/UMG.WidgetBlueprintLibrary:SetInputMode_UIOnlyEx"));
  const StaticFunctionRef ref = lookup.Get();
  struct {
    UObject* controller;
    UObject* focus;
    std::uint8_t mouseLock;
    std::uint8_t flush;
    std::uint8_t padding[6];
  } block{controller, focusWidget, 0, 1, {}};
  // Failure is only logged, so the caller cannot tell that the input mode stayed as it was.
  if (!ref.Call(&block)) Log(kLogError, "[CefFocus] SetInputMode_UIOnlyEx did not run.");
}

void SetInputModeGameOnly(UObject* controller) {
  static LibraryLookup lookup(HLY_W("/Script/UMG.WidgetBlueprintLibrary:SetInputMode_GameOnly"));
  const StaticFunctionRef ref = lookup.Get();
  // One pointer and one flag byte, padded to 16 bytes to keep the pointer's alignment.
  struct {
    UObject* controller;
    std::uint8_t flush;
    std::uint8_t padding[7];
  } block{controller, 1, {}};
  if (!ref.Call(&block)) Log(kLogError, "[CefFocus] SetInputMode_GameOnly did not run.");
}

}  // namespace Halyard::Cef::Unreal
