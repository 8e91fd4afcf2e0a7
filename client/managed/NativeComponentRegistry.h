// The native mirror structs and the managed types they mirror, and the start-up check that matches
// the two sides: each matched type learns its managed index (its type id), and both sides are
// listed in the log.
#pragma once

#include <DotNetLoader.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "hly/text.h"

namespace Hly::ECS::Registry {

// A registered type's managed index; -1 until the check matched it, and -1 for good when its
// layout differs from the managed twin's (nothing may then share its memory).
template <class T>
inline std::int32_t NativeComponentTypeId = -1;

class NativeComponentRegistry {
 public:
  struct NativeEntry {
    hly::WString NativeName;
    hly::WString ManagedName;
    hly::WString ResolvedName;  // empty until resolved
    std::int32_t Size = 0;
    std::function<void(std::int32_t)> OnResolved;
    bool Usable = true;  // false once the check found no managed twin, or the report a different size
  };
  struct ManagedEntry {
    hly::WString Name;
    std::int32_t Size = 0;
    std::int32_t Index = 0;
    bool Blittable = false;
  };

  // The process-wide registry the load-time registrations fill.
  static NativeComponentRegistry& Instance();

  template <class T>
  void RegisterCppComponent(const hly::WString& nativeName, const hly::WString& managedName) {
    AddNativeComponent(NativeEntry{nativeName, managedName, {}, static_cast<std::int32_t>(sizeof(T)),
                                   [](std::int32_t index) { NativeComponentTypeId<T> = index; }, true});
  }
  void AddNativeComponent(NativeEntry entry);

  // Sorted by key (resolved name, else managed name; managed entries by name) before they are
  // handed out: UTF-16 code units as unsigned values, a prefix first.
  std::vector<NativeEntry>& GetNativeComponents();
  std::vector<ManagedEntry>& GetManagedComponents();
  void AddManagedComponent(const hly::WString& name, std::int32_t size, std::int32_t index, bool blittable);
  std::optional<ManagedEntry> FindManagedComponent(hly::WStringView name) const;
  void MarkNativeEntriesDirty() { nativeEntriesDirty_ = true; }

 private:
  std::vector<NativeEntry> nativeEntries_;
  bool nativeEntriesDirty_ = false;
  std::vector<ManagedEntry> managedEntries_;
  bool managedEntriesDirty_ = false;
};

// "Hly::ECS::Components::<Base>`1[[<argument's managed name>]]…": the marker's first occurrence
// receives the argument.
hly::WString GenericManagedName(hly::WStringView base, hly::WStringView argumentManagedName);

namespace NativeComponentCheck {

// Asks the managed client for its components, resolves every native entry's managed name and hands
// each matched type its managed index. Throws std::runtime_error on a managed failure or a native
// entry without a managed twin, std::length_error on a name length beyond its record.
void LoadManagedComponents(NativeComponentRegistry& registry, const DotNetLoader& loader, const hly_wchar* assemblyPath,
                           const hly_wchar* typeName);

// The start-up step: loads, then writes the report.
void Report(NativeComponentRegistry& registry, const DotNetLoader& loader);
// Lists both sides in the log. A native entry whose managed twin differs in size is reported and
// withheld: its type id goes back to -1 and it is marked not usable.
void WriteReport(NativeComponentRegistry& registry);

}  // namespace NativeComponentCheck

}  // namespace Hly::ECS::Registry
