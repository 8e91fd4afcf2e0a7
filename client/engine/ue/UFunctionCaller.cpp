/*
 * Turns a function name into a ProcessEvent call, and a static function into the default object to
 * call it on. Function lookups go through the reflection cache passed in; default objects are kept
 * in a separate map under a mutex and checked for liveness before reuse. The two free functions
 * let other callers log, or catch and log, an exception from such a call in the same form.
 */
#include "client/engine/ue/UFunctionCaller.h"

#include <exception>

#include "client/core/Log.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "hly/text.h"

namespace Brig::Unreal {

using RC::Unreal::FName;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;

void LogInvokeException(const UObject* function, const char* what) {
  Keel::Core::Log(Keel::Core::kLogError, "[UE] Invoke exception fn={} what={}",
                  hly::U8(Keel::Control::GetObjectNameOrNull(function)),
                  what != nullptr ? hly::U8(hly::WidenBytes(what)) : std::string("Unknown exception"));
}

bool InvokeCatching(UObject* object, UFunction* function, void* params) {
  try {
    object->ProcessEvent(function, params);
    return true;
  } catch (const std::exception& e) {
    LogInvokeException(function, e.what());
  } catch (...) {
    LogInvokeException(function, nullptr);
  }
  return false;
}

UFunction* UFunctionCaller::FindFunction(UObject* object, const RC::CharType* name) {
  if (object == nullptr || name == nullptr) return nullptr;
  return functions_.FindFunction(object, FName(name, RC::Unreal::FNAME_Add));
}

// The engine reads arguments from params and writes results back into it, so the block must match
// the function's parameter layout and outlive the call.
bool UFunctionCaller::CallWithParams(UObject* object, const RC::CharType* name, void* params) {
  if (object == nullptr) return false;
  UFunction* function = FindFunction(object, name);
  if (function == nullptr) return false;
  try {
    object->ProcessEvent(function, params);
  } catch (const std::exception& e) {
    LogInvokeException(function, e.what());
    return false;
  }
  return true;
}

bool UFunctionCaller::Call(UObject* object, const RC::CharType* name) { return CallWithParams(object, name, nullptr); }

UObject* UFunctionCaller::ResolveCached(UFunction* function) {
  if (function == nullptr) return nullptr;
  std::lock_guard lock(mutex_);
  if (auto it = defaultObjects_.find(function); it != defaultObjects_.end()) {
    // The map's raw pointer does not keep the object alive, so a dead one is dropped and searched
    // for again by path.
    if (Keel::Control::IsLiveObject(it->second)) return it->second;
    defaultObjects_.erase(it);
  }
  RC::StringType path;
  if (!BuildDefaultObjectPath(function, path)) return nullptr;
  UObject* object = RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, path.c_str(), false);
  // A failed search leaves no entry, so a default object loaded later can still be found.
  if (object == nullptr) return nullptr;
  defaultObjects_.emplace(function, object);
  return object;
}

void UFunctionCaller::ClearDefaultObjectCache() {
  std::lock_guard lock(mutex_);
  defaultObjects_.clear();
}

// Leaves out untouched when it returns false.
bool UFunctionCaller::BuildDefaultObjectPath(UObject* function, RC::StringType& out) {
  if (function == nullptr) return false;
  RC::StringType name = function->GetFullName();
  constexpr RC::StringViewType kPrefix = HLY_W("Function ");
  if (name.size() > 8 && RC::StringViewType(name).substr(0, kPrefix.size()) == kPrefix) name.erase(0, kPrefix.size());
  if (name.empty()) return false;
  // For "/Script/Engine.GameplayStatics:GetCurrentLevelName" the colon is at 30 and the dot at 14,
  // giving the package "/Script/Engine." with its dot and the class "GameplayStatics".
  const std::size_t colon = name.find(HLY_W(':'));
  if (colon == RC::StringType::npos) return false;
  const RC::StringViewType owner = RC::StringViewType(name).substr(0, colon);
  const std::size_t dot = owner.find(HLY_W('.'));
  if (dot == RC::StringViewType::npos) return false;
  const RC::StringViewType package = owner.substr(0, dot + 1);
  const RC::StringViewType cls = owner.substr(dot + 1);
  if (package.empty() || cls.empty()) return false;
  out = RC::StringType(package) + HLY_W("Default__") + RC::StringType(cls);
  return true;
}

}  // namespace Brig::Unreal
