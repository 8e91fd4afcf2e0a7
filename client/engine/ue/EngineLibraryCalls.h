// The engine's script-function libraries the plug-in calls directly (gameplay statics, the system
// library's validity test), loaded assets, and console variables. Game thread only.
#pragma once

#include <Unreal/UClass.hpp>
#include <Unreal/UObject.hpp>

#include <cstdint>

#include "client/engine/ue/UFunctionCaller.h"
#include "native/native_string.hpp"

namespace Keel::Control {

// An object already in memory by path (or name) in any package; nothing is loaded. Null (logged)
// when it is not loaded.
RC::Unreal::UObject* FindLoadedAsset(const RC::CharType* path);

// Raises std::runtime_error when the library's default object or function is missing.
double GetWorldDeltaSeconds(RC::Unreal::UObject* worldContext);
// True when the context, the library or the function is missing.
bool GetEnableWorldRendering(RC::Unreal::UObject* worldContext);
void SetEnableWorldRendering(RC::Unreal::UObject* worldContext, bool enable);
// Empty (logged) when the call cannot be made.
RC::StringType GetCurrentLevelName(RC::Unreal::UObject* worldContext, Brig::Unreal::UFunctionCaller& caller);
// The engine's own validity test of an object; false when the library cannot be reached.
bool KismetSystemLibraryCall(RC::Unreal::UObject* object);
// Sets an integer console variable as the game's code does; false when there is no console manager
// or no such variable.
bool SetConsoleVariable(RC::StringViewType name, std::int32_t value);

// A new actor of the class in the context's world through the deferred spawn of the gameplay
// statics (identity transform); null when it cannot be made.
RC::Unreal::UObject* SpawnActorOfClass(RC::Unreal::UObject* worldContext, RC::Unreal::UClass* cls,
                                       Brig::Unreal::UFunctionCaller& caller);
// The gameplay statics' player controller of an index; false when the call could not be made.
bool CallGetPlayerController(RC::Unreal::UObject* worldContext, std::int32_t index, Brig::Unreal::UFunctionCaller& caller,
                             RC::Unreal::UObject*& out);

// The library objects and functions are looked up once per process. A test that rebuilds the
// engine's world calls this to have them looked up again.
void ForgetEngineLibraryLookupsForTesting();

}  // namespace Keel::Control
