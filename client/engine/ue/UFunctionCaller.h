// Calls reflected script functions by name through the engine's ProcessEvent, and finds the class
// default object a static library function is called on.
#pragma once

#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>

#include <mutex>
#include <unordered_map>

#include "client/engine/ue/ReflectionCache.h"

namespace Brig::Unreal {

class UFunctionCaller {
 public:
  explicit UFunctionCaller(ReflectionCache& functions) : functions_(functions) {}

  RC::Unreal::UFunction* FindFunction(RC::Unreal::UObject* object, const RC::CharType* name);
  // False for a null object or a missing function (nothing logged), and when the call threw a
  // standard exception (logged). Other exceptions pass to the caller.
  bool Call(RC::Unreal::UObject* object, const RC::CharType* name);
  bool CallWithParams(RC::Unreal::UObject* object, const RC::CharType* name, void* params);

  // The live class default object owning the function, or null.
  RC::Unreal::UObject* ResolveCached(RC::Unreal::UFunction* function);
  void ClearDefaultObjectCache();
  // "Function /Script/Engine.GameplayStatics:GetCurrentLevelName" -> "/Script/Engine.Default__GameplayStatics".
  static bool BuildDefaultObjectPath(RC::Unreal::UObject* function, RC::StringType& out);

 private:
  ReflectionCache& functions_;
  std::mutex mutex_;
  std::unordered_map<RC::Unreal::UFunction*, RC::Unreal::UObject*> defaultObjects_;
};

// "[UE] Invoke exception fn={} what={}" at error level for a call that threw.
void LogInvokeException(const RC::Unreal::UObject* function, const char* what);
// ProcessEvent with every exception caught and logged as above, so none unwinds through the
// engine; false when the call threw.
bool InvokeCatching(RC::Unreal::UObject* object, RC::Unreal::UFunction* function, void* params);

}  // namespace Brig::Unreal
