#include "client/engine/ue/EngineLibraryCalls.h"

#include <Unreal/ReflectedFunction.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "hly/text.h"

namespace Keel::Control {

using Core::kLogDefault;
using Core::kLogError;
using Core::kLogWarning;
using Core::Log;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;
namespace Globals = RC::Unreal::UObjectGlobals;

namespace {

constexpr const RC::CharType* kStatics = HLY_W("/Script/Engine.Default__GameplayStatics");
constexpr const RC::CharType* kSystemLibrary = HLY_W("/Script/Engine.Default__KismetSystemLibrary");

std::atomic<std::uint32_t> g_lookupGeneration{0};

// What a wrapper found on first use; kept also when nothing was found.
struct LibraryLookup {
  std::uint32_t generation = ~0u;
  UObject* defaults = nullptr;
  UFunction* function = nullptr;
};

std::mutex& LookupLock() {
  static std::mutex lock;
  return lock;
}

UObject* FindPath(const RC::CharType* path) { return Globals::FindObject(nullptr, nullptr, path, false); }

LibraryLookup Resolve(LibraryLookup& cached, const RC::CharType* defaults, const RC::CharType* function) {
  std::lock_guard lock(LookupLock());
  const std::uint32_t generation = g_lookupGeneration.load();
  if (cached.generation != generation) {
    cached.generation = generation;
    cached.defaults = defaults != nullptr ? FindPath(defaults) : nullptr;
    cached.function = static_cast<UFunction*>(FindPath(function));
  }
  return cached;
}

struct ContextAndDouble {
  UObject* Context;
  double ReturnValue;
};
struct ContextAndBool {
  UObject* Context;
  bool Value;
};
struct LevelNameParams {
  UObject* Context;
  bool RemovePrefix;
  RC::Unreal::FString ReturnValue;
};
static_assert(offsetof(LevelNameParams, ReturnValue) == 16);

const Game::GameGlobal<void*> kConsoleManager{Game::Offsets::ConsoleManager};
const Game::GameFn<void(void*, std::int32_t, std::uint32_t)> kSetConsoleVariableInt{Game::Offsets::SetConsoleVariableInt};
constexpr std::size_t kFindConsoleVariableSlot = 23;
constexpr std::uint32_t kSetByCode = 0x0A000000;

}  // namespace

void ForgetEngineLibraryLookupsForTesting() { g_lookupGeneration.fetch_add(1); }

UObject* FindLoadedAsset(const RC::CharType* path) {
  if (path == nullptr || *path == 0) return nullptr;
  UObject* found = Globals::FindObject(nullptr, RC::Unreal::UObjectGlobals::ANY_PACKAGE, path, false);
  if (found == nullptr) Log(kLogWarning, "[ANIM] Asset not currently loaded.");
  return found;
}

double GetWorldDeltaSeconds(UObject* worldContext) {
  static LibraryLookup cached;
  const LibraryLookup lib = Resolve(cached, kStatics, HLY_W("/Script/Engine.GameplayStatics:GetWorldDeltaSeconds"));
  if (lib.defaults == nullptr) throw std::runtime_error("Failed to find GameplayStatics object");
  if (lib.function == nullptr) throw std::runtime_error("Failed to find GetWorldDeltaSeconds function");
  ContextAndDouble params{worldContext, 0.0};
  lib.defaults->ProcessEvent(lib.function, &params);
  return params.ReturnValue;
}

bool GetEnableWorldRendering(UObject* worldContext) {
  static LibraryLookup cached;
  const LibraryLookup lib = Resolve(cached, kStatics, HLY_W("/Script/Engine.GameplayStatics:GetEnableWorldRendering"));
  if (worldContext == nullptr || lib.defaults == nullptr || lib.function == nullptr) return true;
  ContextAndBool params{worldContext, true};
  lib.defaults->ProcessEvent(lib.function, &params);
  return params.Value;
}

void SetEnableWorldRendering(UObject* worldContext, bool enable) {
  static LibraryLookup cached;
  const LibraryLookup lib = Resolve(cached, kStatics, HLY_W("/Script/Engine.GameplayStatics:SetEnableWorldRendering"));
  if (worldContext == nullptr || lib.defaults == nullptr || lib.function == nullptr) return;
  ContextAndBool params{worldContext, enable};
  lib.defaults->ProcessEvent(lib.function, &params);
}

RC::StringType GetCurrentLevelName(UObject* worldContext, Brig::Unreal::UFunctionCaller& caller) {
  // Its default object comes from the caller's default-object cache, which checks it is still live.
  static LibraryLookup cached;
  const LibraryLookup lib = Resolve(cached, nullptr, HLY_W("/Script/Engine.GameplayStatics:GetCurrentLevelName"));
  LevelNameParams params{worldContext, false, {}};
  UObject* defaults = lib.function != nullptr ? caller.ResolveCached(lib.function) : nullptr;
  if (defaults != nullptr) {
    try {
      defaults->ProcessEvent(lib.function, &params);
      return RC::StringType(*params.ReturnValue);
    } catch (const std::exception& e) {
      Brig::Unreal::LogInvokeException(lib.function, e.what());
    }
  }
  Log(kLogError, "[Area] Failed to call GetCurrentLevelName, cannot get current level name.");
  return {};
}

bool KismetSystemLibraryCall(UObject* object) {
  // Looked up again on every call while missing; the function handle finds its function itself.
  static LibraryLookup cached;
  static RC::Unreal::ReflectedFunctionBase isValid(HLY_W("/Script/Engine.KismetSystemLibrary:IsValid"));
  UObject* defaults;
  {
    std::lock_guard lock(LookupLock());
    const std::uint32_t generation = g_lookupGeneration.load();
    if (cached.generation != generation || cached.defaults == nullptr) {
      cached.generation = generation;
      cached.defaults = FindPath(kSystemLibrary);
    }
    defaults = cached.defaults;
  }
  if (defaults == nullptr) {
    Log(kLogDefault, "Was unable to locate KismetSystemLibrary");
    return false;
  }
  if (!isValid.IsValid()) return false;
  ContextAndBool params{object, false};
  defaults->ProcessEvent(isValid.GetFunction(), &params);
  return params.Value;
}

bool SetConsoleVariable(RC::StringViewType name, std::int32_t value) {
  void* manager = *kConsoleManager;
  if (manager == nullptr) return false;
  const RC::StringType text(name);
  void* variable = Game::VCall<void*>(manager, kFindConsoleVariableSlot, text.c_str(), true);
  if (variable == nullptr) {
    Log(kLogWarning, "[CVar] Console variable {} not found.", hly::U8(text));
    return false;
  }
  kSetConsoleVariableInt(variable, value, kSetByCode);
  Log(kLogDefault, "[CVar] {} = {}.", hly::U8(text), value);
  return true;
}

}  // namespace Keel::Control
