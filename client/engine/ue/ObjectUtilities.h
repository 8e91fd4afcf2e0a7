// Free-standing operations on engine objects shared by controls, hooks and widgets.
#pragma once

#include <Unreal/UObject.hpp>

#include <cstdint>

#include "native/native_string.hpp"

namespace Keel::Control {

// The object is the one the engine's object array holds at its index, and is neither pending
// kill nor marked as garbage. Never faults on a stale pointer: the index is read with a guarded
// read and the array's own entry is compared.
bool IsLiveObject(const RC::Unreal::UObject* object) noexcept;
// The same for an object whose memory is known to stay valid (pinned: in the root set, never
// freed), read directly instead of through a guarded copy; per-tick paths use it.
bool IsLivePinnedObject(const RC::Unreal::UObject* object) noexcept;
// The array holds this object at its index (flags not tested). The pointer must not be null.
bool IsRegisteredObject(const RC::Unreal::UObject* object) noexcept;

// An object by path: found in memory, else loaded as an asset (logged at warning level when it
// has to be loaded and when it cannot be resolved). Null for an empty path.
struct ObjectLookup {
  static RC::Unreal::UObject* Find(RC::StringViewType path);
  static RC::Unreal::UObject* Resolve(const RC::StringType& path) { return Find(path); }
  // The record's text read as UTF-16 (length byte / 2 characters).
  static RC::Unreal::UObject* ResolveNative(const Quenby::Native::Container::NativeString256& path);
};

// Process-wide name caches between engine names and UTF-16 native strings; entries live for the
// process. A name of 128 or more characters raises the native string's argument error.
const Quenby::Native::Container::NativeString256* CachedFNameToString(std::uint32_t comparisonIndex);
const std::uint32_t* CachedStringToFName(const Quenby::Native::Container::NativeString256& text);

struct Point3f {
  float X;
  float Y;
  float Z;
};
struct Point2f {
  float X;
  float Y;
};
// An engine vector: three floats below engine 5.0, three doubles (narrowed) from 5.0 on.
Point3f ToPoint3f(const void* vector);
Point2f ToPoint2f(const void* vector);

// The object's name for a log line; "<null>" for null.
RC::StringType GetObjectNameOrNull(const RC::Unreal::UObject* object);
// The object's path name; empty for null.
RC::StringType GetObjectPathName(const RC::Unreal::UObject* object);

}  // namespace Keel::Control
