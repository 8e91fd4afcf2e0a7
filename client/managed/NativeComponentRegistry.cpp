/*
 * Matches C++ component structs with their managed twins at start-up and hands each match its
 * managed index. Registrations fill the native list; the load step then asks managed code, through
 * function pointers and fixed-layout byte records, for its component list and for the resolved
 * form of each native name. The report step looks the resolved names up again and withdraws the
 * index where sizes differ, so it has to run after the load. Both lists are sorted lazily, behind
 * dirty flags.
 */
#include "client/managed/NativeComponentRegistry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "client/core/Log.h"
#include "client/managed/ManagedHosting.h"

namespace Hly::ECS::Registry {

using Keel::Core::kLogDefault;
using Keel::Core::kLogError;
using Keel::Core::Log;

namespace {

constexpr std::size_t kCountRecord = 4;
// Index at 0, name length at 4, up to 2048 two-byte units from 8, size at 4104 and the blittable
// flag at 4108: 8 + 4096 + 4 + 4 = 4112 bytes. The managed methods use the same offsets, so both
// sides have to change together.
constexpr std::size_t kEntryRecord = 4112;
// Input length at 0 and input name from 4, then output length at 4100 and output name from 4104,
// each name with 4096 bytes: 4104 + 4096 = 8200.
constexpr std::size_t kResolveRecord = 8200;
constexpr std::int32_t kNameUnits = 2048;

std::int32_t ReadI32(const std::uint8_t* record, std::size_t offset) {
  std::int32_t v;
  std::memcpy(&v, record + offset, 4);
  return v;
}
void WriteI32(std::uint8_t* record, std::size_t offset, std::int32_t v) { std::memcpy(record + offset, &v, 4); }

// The managed side writes the lengths: never trusted beyond the record's buffer.
std::int32_t CheckedLength(std::int32_t length, const char* what) {
  // Exactly 2048 is accepted because a name that fills its field still ends inside the record, at
  // 8 + 4096 = 4104 for an entry.
  if (length < 0 || length > kNameUnits) {
    throw std::length_error(std::string(what) + " length " + std::to_string(length) + " is outside 0.." +
                            std::to_string(kNameUnits));
  }
  return length;
}

hly::WString ReadUnits(const std::uint8_t* at, std::int32_t units) {
  hly::WString text(static_cast<std::size_t>(units), HLY_W('\0'));
  std::memcpy(text.data(), at, static_cast<std::size_t>(units) * 2);
  return text;
}

// Before resolution an entry sorts by its managed name, afterwards by the resolved one, so a
// change to ResolvedName can put the list out of order.
const hly::WString& SortKey(const NativeComponentRegistry::NativeEntry& e) {
  return e.ResolvedName.empty() ? e.ManagedName : e.ResolvedName;
}

DotNetLoader::EntryPoint Method(const DotNetLoader& loader, const hly_wchar* assemblyPath, const hly_wchar* typeName,
                                const char* name) {
  const hly::WString method = hly::Utf8ToUtf16(name);
  DotNetLoader::EntryPoint fn = loader.GetFunctionPointer(assemblyPath, typeName, method.c_str(), nullptr);
  if (fn == nullptr) throw std::runtime_error(std::string("Managed ") + name + " function pointer is null.");
  return fn;
}

}  // namespace

NativeComponentRegistry& NativeComponentRegistry::Instance() {
  // Built on first use, so static initializers in other translation units can register whatever
  // order they run in.
  static NativeComponentRegistry registry;
  return registry;
}

void NativeComponentRegistry::AddNativeComponent(NativeEntry entry) {
  nativeEntries_.push_back(std::move(entry));
  nativeEntriesDirty_ = true;
}

// Sorts only when the flag is set, and hands out the live vector. Adding an entry while holding
// the reference may reallocate it, and changing a name through it doesn't set the flag.
std::vector<NativeComponentRegistry::NativeEntry>& NativeComponentRegistry::GetNativeComponents() {
  if (nativeEntriesDirty_) {
    std::stable_sort(nativeEntries_.begin(), nativeEntries_.end(),
                     [](const NativeEntry& a, const NativeEntry& b) { return SortKey(a) < SortKey(b); });
    nativeEntriesDirty_ = false;
  }
  return nativeEntries_;
}

std::vector<NativeComponentRegistry::ManagedEntry>& NativeComponentRegistry::GetManagedComponents() {
  if (managedEntriesDirty_) {
    std::stable_sort(managedEntries_.begin(), managedEntries_.end(),
                     [](const ManagedEntry& a, const ManagedEntry& b) { return a.Name < b.Name; });
    managedEntriesDirty_ = false;
  }
  return managedEntries_;
}

void NativeComponentRegistry::AddManagedComponent(const hly::WString& name, std::int32_t size, std::int32_t index,
                                                  bool blittable) {
  managedEntries_.push_back(ManagedEntry{name, size, index, blittable});
  managedEntriesDirty_ = true;
}

std::optional<NativeComponentRegistry::ManagedEntry> NativeComponentRegistry::FindManagedComponent(
    hly::WStringView name) const {
  // Sorting is stable, so the first match is the first in the managed list either way.
  for (const ManagedEntry& e : managedEntries_) {
    if (e.Name == name) return e;
  }
  return std::nullopt;
}

hly::WString GenericManagedName(hly::WStringView base, hly::WStringView argumentManagedName) {
  constexpr hly::WStringView kMarker = HLY_W("`1");
  const std::size_t at = base.find(kMarker);
  // Without the marker the argument is dropped. With it, base A`1+B and argument C give
  // A`1[[C]]+B.
  if (at == hly::WStringView::npos) return hly::WString(base);
  hly::WString name(base.substr(0, at + kMarker.size()));
  name += HLY_W("[[");
  name += argumentManagedName;
  name += HLY_W("]]");
  name += base.substr(at + kMarker.size());
  return name;
}

namespace NativeComponentCheck {

void LoadManagedComponents(NativeComponentRegistry& registry, const DotNetLoader& loader, const hly_wchar* assemblyPath,
                           const hly_wchar* typeName) {
  // All three pointers are fetched before the registry is touched, so a missing method throws with
  // nothing added.
  const auto count = Method(loader, assemblyPath, typeName, "GetNativeComponentCount");
  const auto entry = Method(loader, assemblyPath, typeName, "GetNativeComponentEntry");
  const auto resolve = Method(loader, assemblyPath, typeName, "ResolveNativeComponentName");

  std::uint8_t countRecord[kCountRecord] = {};
  if (const int code = count(countRecord, sizeof countRecord); code != 0) {
    throw std::runtime_error("GetNativeComponentCount returned non-zero: " + std::to_string(code));
  }
  const std::int32_t total = ReadI32(countRecord, 0);
  auto record = std::make_unique<std::uint8_t[]>(kResolveRecord);  // large enough for both records
  for (std::int32_t i = 0; i < total; ++i) {
    // The buffer is reused, so clearing it keeps the previous name out of this request.
    std::memset(record.get(), 0, kEntryRecord);
    WriteI32(record.get(), 0, i);
    if (const int code = entry(record.get(), static_cast<int>(kEntryRecord)); code != 0) {
      throw std::runtime_error("GetNativeComponentEntry returned non-zero for index " + std::to_string(i) + ": " +
                               std::to_string(code));
    }
    const std::int32_t units = CheckedLength(ReadI32(record.get(), 4), "component name");
    registry.AddManagedComponent(ReadUnits(record.get() + 8, units), ReadI32(record.get(), 4104), i,
                                 record[4108] != 0);
  }

  // FindManagedComponent doesn't sort and the native list isn't fetched again inside the loop, so
  // writing ResolvedName here can't reorder the entries being walked.
  for (NativeComponentRegistry::NativeEntry& native : registry.GetNativeComponents()) {
    const auto inputUnits = static_cast<std::int32_t>(native.ManagedName.size());
    // At most 2047 units pass, or 4094 bytes from offset 4, so the cleared record keeps a zero
    // unit before the output length at 4100.
    if (inputUnits >= kNameUnits) {
      throw std::length_error("managed name of " + hly::NarrowLowBytes(native.NativeName) + " is longer than " +
                              std::to_string(kNameUnits - 1) + " units");
    }
    std::memset(record.get(), 0, kResolveRecord);
    WriteI32(record.get(), 0, inputUnits);
    std::memcpy(record.get() + 4, native.ManagedName.data(), static_cast<std::size_t>(inputUnits) * 2);
    if (const int code = resolve(record.get(), static_cast<int>(kResolveRecord)); code != 0) {
      throw std::runtime_error("ResolveNativeComponentName returned non-zero for component " +
                               hly::NarrowLowBytes(native.ManagedName) + ": " + std::to_string(code));
    }
    const std::int32_t units = CheckedLength(ReadI32(record.get(), 4100), "resolved name");
    // Stored before the lookup, so the report can name the component even when no twin is found.
    native.ResolvedName = ReadUnits(record.get() + 4104, units);
    const auto managed = registry.FindManagedComponent(native.ResolvedName);
    if (!managed) {
      // Version skew in one component must not leave the whole plug-in inert: the report names it
      // ("Missing C# component") and the type is withheld (id -1), as a size mismatch is.
      native.Usable = false;
      if (native.OnResolved) native.OnResolved(-1);
      continue;
    }
    if (native.OnResolved) native.OnResolved(managed->Index);
  }
  // The sort key changed from managed to resolved name, so the next fetch has to sort again.
  registry.MarkNativeEntriesDirty();
}

void Report(NativeComponentRegistry& registry, const DotNetLoader& loader) {
  LoadManagedComponents(registry, loader, kClientAssembly, kEntryPointType);
  WriteReport(registry);
}

void WriteReport(NativeComponentRegistry& registry) {
  for (NativeComponentRegistry::NativeEntry& native : registry.GetNativeComponents()) {
    const std::string resolved = hly::U8(native.ResolvedName);
    Log(kLogDefault, "[NativeComponent] C++ {} (size: {}, managed: {}, resolved: {})", hly::U8(native.NativeName),
        native.Size, hly::U8(native.ManagedName), resolved);
    const auto managed = registry.FindManagedComponent(native.ResolvedName);
    if (!managed) {
      Log(kLogError, "[NativeComponent] Missing C# component: {}", resolved);
    } else if (managed->Size != native.Size) {
      Log(kLogError, "[NativeComponent] Size mismatch for component {}: C++ {} != {} C#", resolved, native.Size,
          managed->Size);
      // Sharing memory of another size would read and write beyond the struct: no type id.
      native.Usable = false;
      // Takes back the index the load step handed out: a C++ size of 20 against a managed 24 sends
      // the type id back to -1.
      if (native.OnResolved) native.OnResolved(-1);
    }
  }
  for (const NativeComponentRegistry::ManagedEntry& managed : registry.GetManagedComponents()) {
    Log(kLogDefault, "[NativeComponent] C#  {} (size: {}, blittable: {})", hly::U8(managed.Name), managed.Size,
        managed.Blittable);
    // Logged only; unlike a size mismatch, this withdraws no type id.
    if (!managed.Blittable) Log(kLogError, "[NativeComponent] Non-blittable C# component: {}", hly::U8(managed.Name));
  }
}

}  // namespace NativeComponentCheck

}  // namespace Hly::ECS::Registry
