/*
 * Calls engine library functions by reflection: each wrapper finds its function by path, fills a
 * parameter block laid out as the engine expects, and lets ProcessEvent write the result back into
 * it. Lookups are kept in a static per wrapper, guarded by one shared mutex and tied to a
 * generation counter that can make them all stale at once. The calls themselves run outside that
 * mutex. Console variables take another route, through game addresses and a virtual call.
 */
#include "client/engine/ue/EngineLibraryCalls.h"

#include <Unreal/FProperty.hpp>
#include <Unreal/ReflectedFunction.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObjectGlobals.hpp>
#include <Unreal/UStruct.hpp>
#include <Unreal/UnrealVersion.hpp>
#include <Unreal/UPackage.hpp>

#include <atomic>
#include <cstring>
#include <cstddef>
#include <exception>
#include <vector>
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
  // Differs from the counter's starting value of 0, so the first use always does a lookup.
  std::uint32_t generation = ~0u;
  UObject* defaults = nullptr;
  UFunction* function = nullptr;
};

std::mutex& LookupLock() {
  static std::mutex lock;
  return lock;
}

UObject* FindPath(const RC::CharType* path) { return Globals::FindObject(nullptr, nullptr, path, false); }

// Searches only when the cached generation is out of date, so a failed lookup is not repeated
// until the counter moves. A null defaults path skips that half, for wrappers that get the default
// object elsewhere. The result is a copy, which the caller can read after the lock is released.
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
// Serves both directions: the bool is an argument when setting and the return value when asking.
// In each case it directly follows the context or object pointer.
struct ContextAndBool {
  UObject* Context;
  bool Value;
};
struct LevelNameParams {
  UObject* Context;
  bool RemovePrefix;
  RC::Unreal::FString ReturnValue;
};
// The pointer fills bytes 0 to 7 and the bool byte 8; padding then moves the string to 16. The
// engine writes the string at that offset, so a changed field must not shift it.
static_assert(offsetof(LevelNameParams, ReturnValue) == 16);

const Game::GameGlobal<void*> kConsoleManager{Game::Offsets::ConsoleManager};
const Game::GameFn<void(void*, std::int32_t, std::uint32_t)> kSetConsoleVariableInt{Game::Offsets::SetConsoleVariableInt};
constexpr std::size_t kFindConsoleVariableSlot = 23;
constexpr std::uint32_t kSetByCode = 0x0A000000;

}  // namespace

// Clears nothing itself. An entry cached under generation 0 no longer matches once the counter is
// 1, and its wrapper searches again on its next call.
void ForgetEngineLibraryLookupsForTesting() { g_lookupGeneration.fetch_add(1); }

// Searches only objects already in memory and never starts a load. Null therefore means "not
// loaded now", not that the asset doesn't exist.
UObject* FindLoadedAsset(const RC::CharType* path) {
  if (path == nullptr || *path == 0) return nullptr;
  UObject* found = Globals::FindObject(nullptr, RC::Unreal::UObjectGlobals::ANY_PACKAGE, path, false);
  if (found == nullptr) Log(kLogWarning, "[ANIM] Asset not currently loaded.");
  return found;
}

// Throws when the library cannot be found, unlike the other wrappers here, which return a fallback
// value. Callers must be ready for that.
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
  // Without a context or the library the answer is true, so a failed query reads as rendering
  // being on.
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
  // The false asks the engine to leave any prefix on the level name.
  LevelNameParams params{worldContext, false, {}};
  UObject* defaults = lib.function != nullptr ? caller.ResolveCached(lib.function) : nullptr;
  if (defaults != nullptr) {
    try {
      defaults->ProcessEvent(lib.function, &params);
      // Copies the characters into a string of its own while the parameter block is still alive.
      return RC::StringType(params.ReturnValue.GetCharArray());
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
  static RC::Unreal::InstancedReflectedFunction isValid{{HLY_W("/Script/Engine.KismetSystemLibrary:IsValid")}};
  UObject* defaults;
  {
    std::lock_guard lock(LookupLock());
    const std::uint32_t generation = g_lookupGeneration.load();
    // Unlike Resolve, a null result counts as stale too, so a call made before the library exists
    // does not fix the answer for later calls.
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
  // Starts as false. A false result can also come from the two early returns, so it does not prove
  // that the object itself is invalid.
  ContextAndBool params{object, false};
  isValid(defaults, params);
  return params.Value;
}

// Through the gameplay statics' deferred spawn, with an identity transform in the engine's layout
// (floats below engine 5, doubles from 5 on). Null when it cannot be made.
UObject* SpawnActorOfClass(UObject* worldContext, RC::Unreal::UClass* cls, Brig::Unreal::UFunctionCaller& functions) {
  static LibraryLookup cachedBegin;
  static LibraryLookup cachedFinish;
  UFunction* begin = Resolve(cachedBegin, nullptr, HLY_W("/Script/Engine.GameplayStatics:BeginDeferredActorSpawnFromClass")).function;
  UFunction* finish = Resolve(cachedFinish, nullptr, HLY_W("/Script/Engine.GameplayStatics:FinishSpawningActor")).function;
  UObject* statics = functions.ResolveCached(begin);
  if (begin == nullptr || finish == nullptr || statics == nullptr) return nullptr;
  // Parameter offsets are read from the function, because the transform's size differs between
  // engine versions and moves whatever follows it. The name is only searched for, not added, and a
  // missing parameter gives -1.
  auto offset = [](UFunction* function, const RC::CharType* name) -> std::int32_t {
    RC::Unreal::FProperty* property = function->FindProperty(RC::Unreal::FName(name, RC::Unreal::FNAME_Find));
    return property != nullptr ? property->GetOffset_Internal() : -1;
  };
  // Writes only the ones and relies on the block being zeroed. With floats, the rotation's W is at
  // 12 and the scale at 32, 36 and 40. With doubles, they are at 24 and at 64, 72 and 80. The
  // translation between them stays zero.
  auto identity = [](std::uint8_t* at) {
    if (RC::Unreal::Version::IsBelow(5, 0)) {
      const float one = 1.0f;
      std::memcpy(at + 12, &one, 4);
      for (int i = 0; i < 3; ++i) std::memcpy(at + 32 + 4 * i, &one, 4);
    } else {
      const double one = 1.0;
      std::memcpy(at + 24, &one, 8);
      for (int i = 0; i < 3; ++i) std::memcpy(at + 64 + 8 * i, &one, 8);
    }
  };
  const std::int32_t context = offset(begin, HLY_W("WorldContextObject")), actorClass = offset(begin, HLY_W("ActorClass")),
                     transform = offset(begin, HLY_W("SpawnTransform")), made = offset(begin, HLY_W("ReturnValue"));
  const std::int32_t actor = offset(finish, HLY_W("Actor")), finishTransform = offset(finish, HLY_W("SpawnTransform")),
                     finished = offset(finish, HLY_W("ReturnValue"));
  if (context < 0 || actorClass < 0 || transform < 0 || made < 0 || actor < 0 || finishTransform < 0 || finished < 0) {
    return nullptr;
  }
  // 16-byte aligned blocks, as the engine's transform needs.
  std::vector<std::max_align_t> beginBlock(begin->GetParmsSize() / sizeof(std::max_align_t) + 1);
  auto* b = reinterpret_cast<std::uint8_t*>(beginBlock.data());
  std::memcpy(b + context, &worldContext, sizeof worldContext);
  std::memcpy(b + actorClass, &cls, sizeof cls);
  identity(b + transform);
  try {
    statics->ProcessEvent(begin, b);
  } catch (const std::exception& e) {
    Brig::Unreal::LogInvokeException(begin, e.what());
    return nullptr;
  }
  UObject* spawned = nullptr;
  // The actor exists at this point, but its construction is held open until the finishing call
  // below.
  std::memcpy(&spawned, b + made, sizeof spawned);
  if (spawned == nullptr) return nullptr;
  std::vector<std::max_align_t> finishBlock(finish->GetParmsSize() / sizeof(std::max_align_t) + 1);
  auto* f = reinterpret_cast<std::uint8_t*>(finishBlock.data());
  std::memcpy(f + actor, &spawned, sizeof spawned);
  // The finishing call takes the transform again, so it must get the same identity as the first
  // call.
  identity(f + finishTransform);
  try {
    statics->ProcessEvent(finish, f);
  } catch (const std::exception& e) {
    Brig::Unreal::LogInvokeException(finish, e.what());
    return nullptr;
  }
  // The finishing call's own return value replaces the first pointer, so the caller gets null if
  // the engine reports none.
  std::memcpy(&spawned, f + finished, sizeof spawned);
  return spawned;
}

// The return value says whether the call was made, not whether a controller exists: true can come
// with a null out. On false, out is left untouched.
bool CallGetPlayerController(UObject* worldContext, std::int32_t index, Brig::Unreal::UFunctionCaller& caller, UObject*& out) {
  static LibraryLookup cached;
  const LibraryLookup lib = Resolve(cached, nullptr, HLY_W("/Script/Engine.GameplayStatics:GetPlayerController"));
  UObject* defaults = lib.function != nullptr ? caller.ResolveCached(lib.function) : nullptr;
  if (defaults == nullptr) return false;
  struct {
    UObject* WorldContextObject;
    std::int32_t PlayerIndex;
    UObject* ReturnValue;
  } params{worldContext, index, nullptr};
  try {
    defaults->ProcessEvent(lib.function, &params);
  } catch (const std::exception& e) {
    Brig::Unreal::LogInvokeException(lib.function, e.what());
    return false;
  }
  out = params.ReturnValue;
  return true;
}

bool SetConsoleVariable(RC::StringViewType name, std::int32_t value) {
  // Read afresh on every call, so a call made while the pointer is still null fails without
  // affecting later ones.
  void* manager = *kConsoleManager;
  if (manager == nullptr) return false;
  // A string view need not end in a null character, but the lookup takes a plain character
  // pointer, so the name is copied first.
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
