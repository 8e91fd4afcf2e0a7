// Free-standing operations on engine objects shared by controls, hooks and widgets.
#pragma once

#include <Unreal/Core.hpp>

#include <cstdint>

namespace Keel::Control {

// The object is the one the engine's object array holds at its index, and is neither pending
// kill nor marked as garbage. Never faults on a stale pointer: the index is read with a guarded
// read and the array's own entry is compared.
bool IsLiveObject(const RC::Unreal::UObject* object) noexcept;
// The array holds this object at its index (flags not tested). The pointer must not be null.
bool IsRegisteredObject(const RC::Unreal::UObject* object) noexcept;

// An object by path: found in memory, else loaded as an asset (logged at warning level when it
// has to be loaded and when it cannot be resolved). Null for an empty path.
struct ObjectLookup {
  static RC::Unreal::UObject* Find(RC::StringViewType path);
  static RC::Unreal::UObject* Resolve(const RC::StringType& path) { return Find(path); }
};

// The object's name for a log line; "<null>" for null.
RC::StringType GetObjectNameOrNull(const RC::Unreal::UObject* object);
// The object's path name; empty for null.
RC::StringType GetObjectPathName(const RC::Unreal::UObject* object);

}  // namespace Keel::Control
