/*
 * Moves class paths between the game's per-form objects and plain text, in both directions.
 * Reading finds a form's object in the DynamicForms map and formats its soft class path and, for
 * biped item types, the path of its body part class. A queued write is retried until the object
 * turns up in that map; the blueprint path is then stored as two names, while the body part class
 * has to be loaded first because its slot takes an object pointer. Both directions share the
 * cached formSync_ pointer, which is rechecked on every lookup.
 */
#include "client/controls/UeItemClasses.h"

#include <Unreal/NameTypes.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UObjectGlobals.hpp>
#include <Unreal/UStruct.hpp>
#include <Unreal/UPackage.hpp>

#include <cstring>
#include <exception>
#include <unordered_map>

#include "client/core/Log.h"
#include "client/engine/ue/FMapAccessor.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UeJobQueue.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {
using RC::Unreal::FName;
using RC::Unreal::UObject;

// The engine's soft object path: {package name, asset name} then the sub-path string.
constexpr std::size_t kSoftPackage = 0x00;
constexpr std::size_t kSoftAsset = 0x08;
constexpr std::size_t kSoftSubPath = 0x10;
// 0x10 bytes for the two names and 0x10 for the sub-path string; LoadClass reserves this much for
// its path argument.
constexpr std::size_t kSoftPathSize = 0x20;

// Comparison index 0 is the engine's None name. It is returned as empty text, or "None" would pass
// for a real package or asset.
std::string NameText(const void* value, std::size_t offset) {
  FName name;
  std::memcpy(&name, static_cast<const std::uint8_t*>(value) + offset, sizeof name);
  if (name.GetComparisonIndex() == 0) return {};
  return hly::U8(name.ToString());
}

std::string WideToText(const RC::StringType& text) { return hly::U8(text); }
RC::StringType TextToWide(const std::string& text) { return hly::Utf8ToUtf16(text); }

// ReadClasses and TryWrite both ask here which types have an InheritedBipedModel worth looking up,
// so the two sides agree.
bool IsBipedItemType(std::uint8_t type) { return type == 20 || type == 22; }
}  // namespace

UeItemClassesControl::UeItemClassesControl(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::FMapAccessor& maps,
                                           Brig::Unreal::UFunctionCaller& functions)
    : UeItemClassesControl(properties, maps, functions, Core::UeJobQueue::Instance()) {}

UeItemClassesControl::UeItemClassesControl(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::FMapAccessor& maps,
                                           Brig::Unreal::UFunctionCaller& functions, Core::UeJobQueue& queue)
    : properties_(properties), maps_(maps), functions_(functions), queue_(queue) {}

// Splits at the first dot after the last slash, so dots in folder names do not count:
// "/Game/A.B/Sword.Sword_C" gives package "/Game/A.B/Sword" and asset "Sword_C". Text without a
// leading slash, without such a dot or with nothing after it gives an empty result.
UeItemClassesControl::AssetPath UeItemClassesControl::ParseAssetPath(std::string_view text) {
  if (text.empty() || text.front() != '/') return {};
  const std::size_t slash = text.rfind('/');
  const std::size_t dot = text.find('.', slash == std::string_view::npos ? 0 : slash);
  if (dot == std::string_view::npos || dot + 1 >= text.size()) return {};
  AssetPath path;
  path.package = std::string(text.substr(0, dot));
  // "/Game/X.Y:Z" gives asset "Y" and sub-path "Z"; a colon right after the dot would leave the
  // asset empty, so that text is rejected.
  const std::size_t colon = text.find(':', dot + 1);
  if (colon != std::string_view::npos) {
    if (colon == dot + 1) return {};
    path.asset = std::string(text.substr(dot + 1, colon - dot - 1));
    path.subPath = std::string(text.substr(colon + 1));
  } else {
    path.asset = std::string(text.substr(dot + 1));
  }
  return path;
}

// The reverse of ParseAssetPath. The result is empty if either name is None, which is how an unset
// class reads.
std::string UeItemClassesControl::FormatSoftClassPath(const void* value) {
  const std::string package = NameText(value, kSoftPackage);
  const std::string asset = NameText(value, kSoftAsset);
  if (package.empty() || asset.empty()) return {};
  // The sub-path string's characters {data, count with its terminator}, read in place.
  const RC::CharType* chars = nullptr;
  std::int32_t count = 0;
  std::memcpy(&chars, static_cast<const std::uint8_t*>(value) + kSoftSubPath, sizeof chars);
  std::memcpy(&count, static_cast<const std::uint8_t*>(value) + kSoftSubPath + 8, sizeof count);
  // A count of 0 or 1 holds no text; a count of 5 gives the four characters before the terminator.
  const std::string subPath =
      chars != nullptr && count > 1 ? hly::U8(RC::StringViewType(chars, static_cast<std::size_t>(count - 1))) : std::string();
  return subPath.empty() ? package + "." + asset : package + "." + asset + ":" + subPath;
}

// Writes the two names and leaves the string at kSoftSubPath alone, which is why text with a
// sub-path is refused. The value must therefore already be a constructed path or zeroed bytes, and
// it is untouched when this returns false.
bool UeItemClassesControl::AssignSoftClassPath(void* value, const std::string& text) {
  const AssetPath path = ParseAssetPath(text);
  if (path.package.empty() || !path.subPath.empty()) return false;
  // FNAME_Add enters the name in the engine's table when it is new; a plain find would give None
  // for an asset not met before.
  const FName package(TextToWide(path.package).c_str(), RC::Unreal::FNAME_Add);
  const FName asset(TextToWide(path.asset).c_str(), RC::Unreal::FNAME_Add);
  std::memcpy(static_cast<std::uint8_t*>(value) + kSoftPackage, &package, sizeof package);
  std::memcpy(static_cast<std::uint8_t*>(value) + kSoftAsset, &asset, sizeof asset);
  return true;
}

// Null covers a subsystem or FormSync that does not exist yet as well as a form absent from the
// map; TryWrite treats them all as "not yet".
UObject* UeItemClassesControl::FindDynamicFormObject(std::uint32_t formId) {
  // The engine may destroy the cached object, so a dead pointer is dropped here and looked up
  // again below.
  if (formSync_ != nullptr && !IsLiveObject(formSync_)) formSync_ = nullptr;
  if (formSync_ == nullptr) {
    UObject* subsystem = RC::Unreal::UObjectGlobals::FindFirstOf(STR("VCorvaleGameInstanceSubSystem"));
    if (subsystem == nullptr) return nullptr;
    UObject* formSync = properties_.GetObjectValue(subsystem, STR("FormSync"));
    if (formSync == nullptr) return nullptr;
    formSync_ = formSync;
  }
  if (properties_.FindProperty(formSync_, STR("DynamicForms")) == nullptr) {
    Core::Log(Core::kLogError, "[UeItemClasses] UKSRSync has no DynamicForms map");
    return nullptr;
  }
  // Read afresh on each call, because the entry may appear between two tries of the same write.
  const auto forms = maps_.ReadMap<std::uint32_t, UObject*>(formSync_, STR("DynamicForms"));
  const auto found = forms.find(formId);
  return found == forms.end() ? nullptr : found->second;
}

// No value means no object was found. A returned value can still have empty paths, and TryWrite
// skips those.
std::optional<UeItemClasses> UeItemClassesControl::ReadClasses(std::uint32_t formId, std::uint8_t formType) {
  UObject* object = FindDynamicFormObject(formId);
  if (object == nullptr) return std::nullopt;
  UeItemClasses classes;
  // A soft path is just names and text, so it is read in place without loading the class.
  if (const void* blueprint = properties_.GetValuePtr(object, STR("BlueprintClass"))) {
    classes.blueprintClassPath = FormatSoftClassPath(blueprint);
  } else {
    Core::Log(Core::kLogError, "[UeItemClasses] The UObject of form {:08X} has no BlueprintClass", formId);
  }
  if (IsBipedItemType(formType)) {
    UObject* biped = properties_.GetObjectValue(object, STR("InheritedBipedModel"));
    if (biped != nullptr) {
      if (UObject* cls = properties_.GetObjectValue(biped, STR("BodyPartActorClass"))) {
        classes.bodyPartActorClassPath = WideToText(cls->GetPathName());
      }
    }
  }
  return classes;
}

// With 600 retries the object is looked up at most 601 times. The job holds its own copy of the
// paths, and checks alive_ before it touches this.
void UeItemClassesControl::QueueWrite(std::uint32_t formId, std::uint8_t formType, UeItemClasses classes) {
  queue_.Post([this, alive = std::weak_ptr<int>(alive_), formId, formType, classes = std::move(classes)] {
    if (!alive.expired()) TryWrite(formId, formType, classes, kWriteRetries);
  });
}

// Only a missing object is retried. Once the object is found, a failed step is logged and the
// write is over.
void UeItemClassesControl::TryWrite(std::uint32_t formId, std::uint8_t formType, const UeItemClasses& classes,
                                    int remaining) {
  UObject* object = FindDynamicFormObject(formId);
  if (object == nullptr) {
    if (remaining > 0) {
      // The paths are copied into the new job, because the reference may belong to the job now
      // running.
      queue_.Post([this, alive = std::weak_ptr<int>(alive_), formId, formType, classes, remaining] {
        if (!alive.expired()) TryWrite(formId, formType, classes, remaining - 1);
      });
      return;
    }
    Core::Log(Core::kLogError, "[UeItemClasses] UE never made a UObject for form {:08X}; it keeps placeholder actors",
              formId);
    return;
  }
  // A failed blueprint path does not stop the body part class from being written; it only holds
  // back the success line at the end.
  bool failed = false;
  if (!classes.blueprintClassPath.empty()) failed = !WriteBlueprintClass(object, classes);
  if (!classes.bodyPartActorClassPath.empty()) {
    UObject* biped = IsBipedItemType(formType) ? properties_.GetObjectValue(object, STR("InheritedBipedModel")) : nullptr;
    if (biped == nullptr) {
      Core::Log(Core::kLogError, "[UeItemClasses] Form {:08X} has a body part actor class but its UObject has no biped model",
                formId);
      return;
    }
    void* slot = properties_.GetValuePtr(biped, STR("BodyPartActorClass"));
    if (slot == nullptr) {
      Core::Log(Core::kLogError, "[UeItemClasses] A biped model has no BodyPartActorClass");
      return;
    }
    // Loading can block the game thread, so it waits until the slot is known to exist. LoadClass
    // has already logged a null result.
    UObject* cls = LoadClass(classes.bodyPartActorClassPath);
    if (cls == nullptr) return;
    std::memcpy(slot, &cls, sizeof cls);
  }
  if (failed) return;
  Core::Log(Core::kLogDefault, "[UeItemClasses] Form {:08X}: BlueprintClass '{}', BodyPartActorClass '{}'", formId,
            classes.blueprintClassPath, classes.bodyPartActorClassPath);
}

bool UeItemClassesControl::WriteBlueprintClass(UObject* object, const UeItemClasses& classes) {
  void* value = object != nullptr ? properties_.GetValuePtr(object, STR("BlueprintClass")) : nullptr;
  if (value == nullptr) {
    Core::Log(Core::kLogError, "[UeItemClasses] A dynamic item's UObject has no BlueprintClass");
    return false;
  }
  if (AssignSoftClassPath(value, classes.blueprintClassPath)) return true;
  Core::Log(Core::kLogError, "[UeItemClasses] '{}' is not a class path", classes.blueprintClassPath);
  return false;
}

// Tries the classes already in memory first and calls the engine's blocking load only when that
// finds nothing.
UObject* UeItemClassesControl::LoadClass(const std::string& path) {
  const RC::StringType wide = TextToWide(path);
  if (UObject* loaded = RC::Unreal::UObjectGlobals::StaticFindObject(nullptr, RC::Unreal::UObjectGlobals::ANY_PACKAGE,
                                                                     wide.c_str())) {
    return loaded;
  }
  // Looked up once and kept; if it is not found, the pointer stays null and the next call tries
  // again.
  if (loadFunction_ == nullptr) {
    loadFunction_ = static_cast<RC::Unreal::UFunction*>(RC::Unreal::UObjectGlobals::StaticFindObject(
        nullptr, nullptr, STR("/Script/Engine.KismetSystemLibrary:LoadClassAsset_Blocking")));
  }
  if (loadFunction_ != nullptr) {
    // The engine function addresses this block by offset: the path at 0, the returned class right
    // behind it at 0x20. Zeroing it makes the sub-path an empty string and leaves result null if
    // the call sets nothing.
    struct Params {
      std::uint8_t path[kSoftPathSize];
      UObject* result;
    } params{};
    if (AssignSoftClassPath(params.path, path)) {
      if (UObject* target = functions_.ResolveCached(loadFunction_)) {
        try {
          target->ProcessEvent(loadFunction_, &params);
        } catch (const std::exception& e) {
          Brig::Unreal::LogInvokeException(loadFunction_, e.what()[0] != '\0' ? e.what() : "Unknown exception");
        }
        if (params.result != nullptr) return params.result;
      }
    }
  }
  Core::Log(Core::kLogError, "[UeItemClasses] Could not load the class '{}'", path);
  return nullptr;
}

}  // namespace Keel::Control
