// The runtime-neutral half of the bridge to the hosted .NET runtime. Assemblies, types and methods
// are registered by description and named by small integer handles (the n-th entry of a table, from
// 1); each is loaded lazily and once. Entries are value records that are copied out, changed and
// written back by index, because loading one entry may register (append) others. Four hooks supplied
// by the runtime-specific proxy do the actual loading and calling.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native/errors.hpp"
#include "server/core/logging/logger.hpp"
#include "server/mods/runtime/assembly_reload.hpp"
#include "server/mods/runtime/type_descriptors.hpp"

namespace Halyard::Relay::Server::Mods::Runtime {

// The tag is never defined or used at run time; it only makes the handle kinds distinct types, so
// a type handle cannot be passed where a method handle is expected.
template <typename Tag>
struct ProxyHandle {
  std::int32_t Value = 0;  // 0: none

  explicit operator bool() const noexcept { return Value != 0; }
  bool operator==(const ProxyHandle&) const = default;
};
using AssemblyProxyHandle = ProxyHandle<struct AssemblyProxyTag>;
using TypeProxyHandle = ProxyHandle<struct TypeProxyTag>;
using MethodProxyHandle = ProxyHandle<struct MethodProxyTag>;
using ObjectProxyHandle = ProxyHandle<struct ObjectProxyTag>;

struct ProxyHandleHash {
  template <typename Tag>
  std::size_t operator()(const ProxyHandle<Tag>& h) const noexcept {
    return static_cast<std::size_t>(static_cast<std::uint32_t>(h.Value));
  }
};

// Calls `function` as TResult(*)(TArg) with *arg, storing the result at `result` (none for void).
using StaticInvoker = void (*)(const void* function, const void* arg, void* result);

class IRuntimeProxyConfig {
 public:
  virtual ~IRuntimeProxyConfig() = default;
  virtual void Load() = 0;
  virtual void Init(bool flag) = 0;
};

// What the server uses of the hosted runtime.
class IRuntimeProxy {
 public:
  virtual ~IRuntimeProxy() = default;

  // The Get calls only register a description and return its handle, or the existing one; the Load
  // calls do the work and throw when it fails. A handle from a Get call may therefore still name
  // something that cannot be loaded.
  virtual AssemblyProxyHandle GetAssemblyFromFile(const std::string& path, const std::optional<std::string>& pdbPath,
                                                  std::optional<bool> reload = std::nullopt) = 0;
  virtual AssemblyProxyHandle GetAssembly(const std::string& fullName, std::optional<bool> reload = std::nullopt) = 0;
  virtual void LoadAssembly(AssemblyProxyHandle assembly, bool reload) = 0;
  virtual TypeProxyHandle LoadType(AssemblyProxyHandle assembly, const std::optional<std::string>& ns,
                                   const std::string& name, bool isValueType,
                                   const std::vector<TypeDesc>& genericArguments) = 0;
  virtual TypeProxyHandle GetType(AssemblyProxyHandle assembly, const std::optional<std::string>& ns,
                                  const std::optional<std::string>& name, bool isValueType,
                                  const std::vector<TypeDesc>& genericArguments) = 0;
  virtual void LoadType(TypeProxyHandle type) = 0;
  virtual MethodProxyHandle GetMethod(TypeProxyHandle type, const std::string& name, bool isStatic,
                                      const std::vector<TypeDesc>& genericArguments,
                                      const std::vector<ParamDesc>& parameters, const ParamDesc& returnType) = 0;
  virtual void LoadMethod(MethodProxyHandle method) = 0;
  virtual void FreeTypeEntry(TypeProxyHandle type) = 0;
  virtual void FreeMethodEntry(MethodProxyHandle method) = 0;
  virtual void FreeObjectEntry(ObjectProxyHandle object) = 0;

  // Plain structures passed and returned by value; their bytes are the native records.
  template <typename TArg>
  void InvokeStaticMethod(MethodProxyHandle method, const TArg& arg) {
    // The argument crosses the interface as an untyped pointer and is then passed by value to a
    // native function, so it must be a plain block of bytes.
    static_assert(std::is_trivially_copyable_v<TArg>);
    // The lambda captures nothing and so converts to a StaticInvoker. It is the one place that
    // still knows TArg, which lets the virtual InvokeStatic stay free of templates.
    InvokeStatic(method, &arg, nullptr, [](const void* fn, const void* a, void*) {
      reinterpret_cast<void (*)(TArg)>(const_cast<void*>(fn))(*static_cast<const TArg*>(a));
    });
  }
  template <typename TArg, typename TResult>
  TResult InvokeStaticMethod(MethodProxyHandle method, const TArg& arg) {
    static_assert(std::is_trivially_copyable_v<TArg> && std::is_trivially_copyable_v<TResult>);
    // TResult must also be default-constructible: the invoker assigns the returned value over this
    // zero-initialised one.
    TResult result{};
    InvokeStatic(method, &arg, &result, [](const void* fn, const void* a, void* r) {
      *static_cast<TResult*>(r) = reinterpret_cast<TResult (*)(TArg)>(const_cast<void*>(fn))(*static_cast<const TArg*>(a));
    });
    return result;
  }

 protected:
  virtual void InvokeStatic(MethodProxyHandle method, const void* arg, void* result, StaticInvoker invoker) = 0;
};

// Keys of the method map: equal when type, name and the shapes of the argument lists are equal.
struct MethodSigKey {
  // The return type and the static flag are not part of the key, so two requests that differ only
  // in those share the first one's entry.
  TypeProxyHandle Type;
  std::string Name;
  std::vector<TypeDesc> GenericArguments;
  std::vector<ParamDesc> Parameters;
};

// Serves as both the equality and the hash of the method map. The two overloads must stay in step:
// whatever compares equal has to hash equal, so a field added to the hash must also be compared.
struct MethodSigComparer {
  bool operator()(const MethodSigKey& a, const MethodSigKey& b) const {
    if (a.Type != b.Type || a.Name != b.Name || a.GenericArguments.size() != b.GenericArguments.size() ||
        a.Parameters.size() != b.Parameters.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.GenericArguments.size(); ++i) {
      if (!a.GenericArguments[i].SameShape(b.GenericArguments[i])) return false;
    }
    for (std::size_t i = 0; i < a.Parameters.size(); ++i) {
      if (!(a.Parameters[i] == b.Parameters[i])) return false;
    }
    return true;
  }
  std::size_t operator()(const MethodSigKey& k) const noexcept {
    // Multiplication binds tighter than xor, so for type handle 2 the seed is 794 xor the hash of
    // the name. The loops multiply the running value before each step, which makes the order of
    // arguments count.
    std::uint32_t h = static_cast<std::uint32_t>(k.Type.Value) * 397u ^ StringHash(k.Name);
    for (const auto& g : k.GenericArguments) h = g.GetHashCode() ^ h * 397u;
    for (const auto& p : k.Parameters) h = p.Type.GetHashCode() * 397u ^ h * 397u ^ static_cast<std::uint32_t>(p.Modifier);
    return h;
  }
};

// Equality and hash for the lists of type arguments under one generic definition; both length and
// order matter.
struct GenericArgDescComparer {
  bool operator()(const std::vector<TypeDesc>& a, const std::vector<TypeDesc>& b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!a[i].SameShape(b[i])) return false;
    }
    return true;
  }
  std::size_t operator()(const std::vector<TypeDesc>& list) const noexcept {
    // Seeded with the length, so an empty list hashes to 0 and a single argument gives its own
    // hash xor 397.
    auto h = static_cast<std::uint32_t>(list.size());
    for (const auto& t : list) h = t.GetHashCode() ^ h * 397u;
    return h;
  }
};

struct TypeDescHash {
  std::size_t operator()(const TypeDesc& t) const noexcept { return t.GetHashCode(); }
};

// The assembly handle is part of the key, so equal names in two assemblies get separate entries.
// An absent namespace differs from an empty one, and whether the type is a value type is not
// compared.
struct TypeKey {
  std::optional<std::string> Namespace;
  std::optional<std::string> Name;
  AssemblyProxyHandle Assembly;
  bool operator==(const TypeKey&) const = default;
};
struct TypeKeyHash {
  std::size_t operator()(const TypeKey& k) const noexcept {
    return (StringHash(k.Namespace) * 397u ^ StringHash(k.Name)) * 397u ^ static_cast<std::uint32_t>(k.Assembly.Value);
  }
};

// The runtime data types must offer: assembly data `AssemblyName`, `AssemblyPath`; type data
// `Namespace`, `Name` (optional strings) built from (namespace, name, assembly name, assembly path);
// method data `Pointer`.
template <typename TAssemblyData, typename TTypeData, typename TMethodData, typename TObjectData>
class RuntimeProxyBase : public IRuntimeProxy, public IRuntimeProxyConfig {
 public:
  // Registered either by AssemblyName or by Path, and the one that is set decides how
  // LoadAssemblySteps proceeds. Name holds the given and the mapped identity and is filled only by
  // loading.
  struct AssemblyEntry {
    AssemblyProxyHandle Handle;
    Translated<AssemblyDesc> Name;
    std::optional<std::string> AssemblyName;
    std::optional<std::string> Path;
    std::optional<std::string> PdbPath;
    std::optional<std::string> LoadedPath;
    std::optional<std::string> LoadedPdbPath;
    std::optional<TAssemblyData> Data;
    // Permission to reload, fixed at registration; LoadAssembly refuses a reload request when it
    // is false.
    bool Reload = false;
    // Means that a load was attempted. Success is told by Data: Loaded without Data is a
    // remembered failure.
    bool Loaded = false;
    bool Loading = false;
    std::vector<TypeProxyHandle> Types;
  };
  // GenericDefinition is set only on constructed types, and GenericInstances is filled only on
  // definitions. Data is built from the mapped side of Desc, while new instances are derived from
  // the given side.
  struct TypeEntry {
    TypeProxyHandle Handle;
    TypeProxyHandle GenericDefinition;
    AssemblyProxyHandle Assembly;
    Translated<TypeDesc> Desc;
    std::optional<TTypeData> Data;
    bool Loaded = false;
    std::vector<MethodProxyHandle> Methods;
    std::vector<ObjectProxyHandle> Objects;
    std::unordered_map<std::vector<TypeDesc>, TypeProxyHandle, GenericArgDescComparer, GenericArgDescComparer>
        GenericInstances;
  };
  // Type is the declaring type. ReturnType stays 0 for void methods, and Data holds no usable
  // pointer until LoadMethod has succeeded.
  struct MethodEntry {
    MethodProxyHandle Handle;
    TypeProxyHandle Type;
    std::string Name;
    Translated<DelegateTypeDesc> Signature;
    TypeProxyHandle ReturnType;
    bool Loaded = false;
    TMethodData Data{};
  };
  struct ObjectEntry {
    ObjectProxyHandle Handle;
    TypeProxyHandle Type;
    bool Flag = false;
    TObjectData Data{};
  };

  explicit RuntimeProxyBase(Halyard::Core::Logger logger, std::optional<std::string> tempDirectory = std::nullopt)
      : logger_(std::move(logger)), copyHelper_(std::move(tempDirectory)) {}

  // ---- life cycle ----
  void Load() override {
    // The life cycle runs 0 (new), 1 (loaded), 2 (initialised) and has no way back, so a second
    // Load throws.
    if (state_ != 0) throw InvalidOperationException("");
    state_ = 1;
    logger_.debug("CoreCLR runtime loaded");
  }
  void Init(bool flag) override {
    if (state_ != 1) throw InvalidOperationException("");
    // The state advances before the hook runs, so if the hook throws, a further Init is refused
    // rather than tried again.
    state_ = 2;
    InitImpl(flag);
  }
  int State() const noexcept { return state_; }

  AssemblyRenameHelper& RenameHelper() noexcept { return renames_; }
  AssemblyCopyHelper& CopyHelper() noexcept { return copyHelper_; }
  ReloadPatternHelper& ReloadHelper() noexcept { return reloadHelper_; }

  // Copies of the entries, for inspection.
  AssemblyEntry Assembly(AssemblyProxyHandle h) const { return assemblies_.at(index(h, assemblies_.size())); }
  // Throws for a zero or out-of-range handle; a freed handle yields a blank entry whose own Handle
  // is 0.
  TypeEntry Type(TypeProxyHandle h) const { return types_.at(index(h, types_.size())); }
  MethodEntry Method(MethodProxyHandle h) const { return methods_.at(index(h, methods_.size())); }

  // ---- registration ----
  AssemblyProxyHandle GetAssemblyFromFile(const std::string& path, const std::optional<std::string>& pdbPath,
                                          std::optional<bool> reload = std::nullopt) override {
    if (path.empty()) throw InvalidOperationException("");
    std::string normalised = path;
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    // Only separators are unified, so "mods\a.dll" and "mods/a.dll" share one entry, but
    // "mods/./a.dll" would get another. For a known path the pdbPath and reload arguments are
    // ignored.
    if (const auto it = byPath_.find(normalised); it != byPath_.end()) return it->second;
    AssemblyEntry e;
    e.Handle = AssemblyProxyHandle{static_cast<std::int32_t>(assemblies_.size() + 1)};
    // An explicit choice by the caller wins, even an explicit false; the patterns decide only when
    // nothing was passed.
    e.Reload = reload ? *reload : reloadHelper_.ShouldReloadRawName(ReloadPatternHelper::GetRawFromPath(normalised));
    e.Path = normalised;
    e.PdbPath = pdbPath;
    byPath_.emplace(normalised, e.Handle);
    assemblies_.push_back(std::move(e));
    return assemblies_.back().Handle;
  }

  AssemblyProxyHandle GetAssembly(const std::string& fullName, std::optional<bool> reload = std::nullopt) override {
    // The whole string is compared, so the same assembly asked for with and without its version
    // part gets two entries.
    if (const auto it = byName_.find(fullName); it != byName_.end()) return it->second;
    AssemblyEntry e;
    e.Handle = AssemblyProxyHandle{static_cast<std::int32_t>(assemblies_.size() + 1)};
    e.Reload = reload ? *reload : reloadHelper_.ShouldReloadRawName(ReloadPatternHelper::GetRawFromName(fullName));
    e.AssemblyName = fullName;
    byName_.emplace(fullName, e.Handle);
    assemblies_.push_back(std::move(e));
    return assemblies_.back().Handle;
  }

  // ---- loading ----
  void LoadAssembly(AssemblyProxyHandle handle, bool reload) override {
    // State 1 is enough here; Init need not have run.
    RequireLoaded();
    const std::size_t i = index(handle, assemblies_.size());
    // A copy, because the steps below may append to the table and so invalidate any reference into
    // it.
    AssemblyEntry e = assemblies_[i];
    if (e.Loading) return;  // being loaded further up the stack
    // Answers repeated calls without touching the disk: the earlier result stands until a reload
    // is asked for.
    if (e.Loaded && !reload) {
      if (e.Data) return;
      throw InvalidOperationException("Failed to load: " + (e.AssemblyName ? *e.AssemblyName : e.Path.value_or("")));
    }
    if (reload && !e.Reload) throw InvalidOperationException("");
    // Both flags are set on the copy only; they reach the table when LoadAssemblySteps writes the
    // entry back.
    e.Loading = true;
    e.Loaded = true;
    try {
      LoadAssemblySteps(i, e, reload);
    } catch (...) {
      // A failed load must not look like one in progress: a repeat reports the failure.
      assemblies_[i].Loading = false;
      // Indexes the table afresh instead of storing `e`, so changes that were not yet written back
      // are dropped.
      assemblies_[i].Loaded = true;
      throw;
    }
  }

  TypeProxyHandle GetType(AssemblyProxyHandle assembly, const std::optional<std::string>& ns,
                          const std::optional<std::string>& name, bool isValueType,
                          const std::vector<TypeDesc>& genericArguments) override {
    // Works in two stages: find or register the definition by name, then find or register the
    // instance for these arguments under it.
    TypeProxyHandle definition;
    const TypeKey key{ns, name, assembly};
    if (const auto it = byType_.find(key); it != byType_.end()) {
      definition = it->second;
    } else {
      const std::size_t ai = index(assembly, assemblies_.size());
      // The descriptor below needs the assembly's Name, which exists only after loading. The check
      // applies to first registrations; a known type is returned without it.
      if (!assemblies_[ai].Loaded || !name) throw InvalidOperationException("");
      TypeDesc desc{assemblies_[ai].Name.Given, TypeDesc::kNamed, ns, name, isValueType, std::nullopt};
      TypeEntry t;
      t.Handle = TypeProxyHandle{static_cast<std::int32_t>(types_.size() + 1)};
      t.Assembly = assembly;
      // Keeps both names: the given one as the caller knows it, and the mapped one under which the
      // possibly renamed assembly carries the type.
      t.Desc = renames_.TranslateName(desc);
      definition = t.Handle;
      types_.push_back(std::move(t));
      byType_.emplace(key, definition);
      assemblies_[ai].Types.push_back(definition);
    }
    if (genericArguments.empty()) return definition;
    // This reference stays valid only until types_ grows, so everything needed from the definition
    // is taken before the append.
    TypeEntry& def = types_[index(definition, types_.size())];
    if (const auto it = def.GenericInstances.find(genericArguments); it != def.GenericInstances.end()) return it->second;
    TypeDesc desc = def.Desc.Given;
    desc.GenericArguments = genericArguments;
    TypeEntry t;
    t.Handle = TypeProxyHandle{static_cast<std::int32_t>(types_.size() + 1)};
    t.GenericDefinition = definition;
    t.Assembly = def.Assembly;
    t.Desc = renames_.TranslateName(desc);
    const TypeProxyHandle constructed = t.Handle;
    def.GenericInstances.emplace(genericArguments, constructed);  // `def` is used before the append below
    types_.push_back(std::move(t));
    // The owner is read from the new entry because `def` may dangle by now. Listing the instance
    // beside its definition lets a reload of the assembly free both.
    assemblies_[index(types_.back().Assembly, assemblies_.size())].Types.push_back(constructed);
    return constructed;
  }

  void LoadType(TypeProxyHandle handle) override {
    RequireLoaded();
    const std::size_t i = index(handle, types_.size());
    // Works on a copy and stores it by index, since the recursive call for the definition writes
    // to the same table.
    TypeEntry t = types_[i];
    if (t.Loaded) {
      // Both parts must be present, so a type without a namespace counts as failed.
      if (t.Data && t.Data->Namespace && t.Data->Name) return;
      throw InvalidOperationException("Type " + t.Desc.ToString() + " failed to load");
    }
    const TypeDesc& mapped = t.Desc.Mapped;
    if (mapped.Kind != TypeDesc::kNamed) throw InvalidOperationException("");
    if (mapped.GenericArguments && !mapped.GenericArguments->empty()) {
      if (!t.GenericDefinition) throw InvalidOperationException("");
      // A constructed type loads its definition first, so a definition that cannot be loaded fails
      // the instance too.
      LoadType(t.GenericDefinition);
    }
    const auto& assemblyData = assemblies_[index(t.Assembly, assemblies_.size())].Data;
    if (!assemblyData) throw InvalidOperationException("Type " + t.Desc.ToString() + " failed to load");
    // Names come from the mapped descriptor, but the assembly name and path come from what was
    // really loaded, so a cloned assembly is addressed by its own identity.
    t.Data = TTypeData{mapped.Namespace, mapped.Name, assemblyData->AssemblyName, assemblyData->AssemblyPath};
    t.Loaded = true;
    // Stored before the check, so a type with a missing name part is remembered as failed and the
    // next call throws at the top.
    types_[i] = t;
    if (!t.Data->Namespace || !t.Data->Name) throw InvalidOperationException("Type " + t.Desc.ToString() + " failed to load");
  }

  TypeProxyHandle LoadType(AssemblyProxyHandle assembly, const std::optional<std::string>& ns, const std::string& name,
                           bool isValueType, const std::vector<TypeDesc>& genericArguments) override {
    std::string suffixed = name;
    if (!genericArguments.empty()) {
      const std::string arity = "`" + std::to_string(genericArguments.size());
      // "Dictionary" with two arguments becomes "Dictionary`2"; a name that already ends that way
      // is left alone, so both spellings reach one entry.
      if (!suffixed.ends_with(arity)) suffixed += arity;
      // Arguments are loaded before the outer type, each with its own assembly, and nested ones
      // such as a list of lists by recursion. An argument that is not a named type with a full
      // assembly name stops the call before the outer type is registered.
      for (const auto& argument : genericArguments) {
        if (argument.Kind != TypeDesc::kNamed || !argument.Assembly.FullName || !argument.Name) {
          throw InvalidOperationException("");
        }
        const AssemblyProxyHandle argumentAssembly = GetAssembly(*argument.Assembly.FullName);
        LoadAssembly(argumentAssembly, false);
        LoadType(argumentAssembly, argument.Namespace, *argument.Name, argument.IsValueType,
                 argument.GenericArguments.value_or(std::vector<TypeDesc>{}));
      }
    }
    const TypeProxyHandle type = GetType(assembly, ns, suffixed, isValueType, genericArguments);
    LoadType(type);
    return type;
  }

  MethodProxyHandle GetMethod(TypeProxyHandle type, const std::string& name, bool isStatic,
                              const std::vector<TypeDesc>& genericArguments, const std::vector<ParamDesc>& parameters,
                              const ParamDesc& returnType) override {
    MethodSigKey key{type, name, genericArguments, parameters};
    // Looking up before the null check is harmless: no key with a null type is ever stored, so
    // such a request misses and reaches the error below.
    if (const auto it = byMethod_.find(key); it != byMethod_.end()) return it->second;
    if (!type) throw InvalidOperationException("Invalid null type handle while accessing " + name);
    // A freed type fails here as well, because its blank entry is not marked as loaded.
    if (!types_[index(type, types_.size())].Loaded) throw InvalidOperationException("");
    const DelegateTypeDesc signature{returnType, isStatic, parameters, genericArguments};
    MethodEntry m;
    m.Signature = renames_.TranslateName(signature);
    if (!returnType.IsVoid()) {
      // Return types are cached by descriptor, so methods that share one skip the assembly and
      // type lookups. Parameter types are only described in the signature, not loaded.
      if (const auto it = returnTypes_.find(returnType.Type); it != returnTypes_.end()) {
        m.ReturnType = it->second;
      } else {
        const TypeDesc& r = returnType.Type;
        if (r.Kind != TypeDesc::kNamed || !r.Assembly.FullName || !r.Name) throw InvalidOperationException("");
        const AssemblyProxyHandle a = GetAssembly(*r.Assembly.FullName);
        LoadAssembly(a, false);
        m.ReturnType = LoadType(a, r.Namespace, *r.Name, r.IsValueType, {});
        returnTypes_.emplace(r, m.ReturnType);
      }
    }
    // The entry is built and indexed only after the return type has loaded, so a failure above
    // leaves no half-registered method.
    m.Handle = MethodProxyHandle{static_cast<std::int32_t>(methods_.size() + 1)};
    m.Type = type;
    m.Name = name;
    const MethodProxyHandle handle = m.Handle;
    methods_.push_back(std::move(m));
    byMethod_.emplace(std::move(key), handle);
    // Indexed again rather than through a kept reference, because loading the return type may have
    // moved the table.
    types_[index(type, types_.size())].Methods.push_back(handle);
    return handle;
  }

  void LoadMethod(MethodProxyHandle handle) override {
    RequireLoaded();
    const std::size_t i = index(handle, methods_.size());
    MethodEntry m = methods_[i];
    // Captures the local copy by reference, so the message stays usable whatever happens to the
    // table.
    auto failed = [&m] {
      return InvalidOperationException("Method " + m.Name + " of type " + m.Signature.ToString() + " failed to load");
    };
    if (m.Loaded) {
      if (m.Data.Pointer) return;
      throw failed();
    }
    const TypeEntry& t = types_[index(m.Type, types_.size())];
    // The declaring type must already have been loaded; this method does not load it.
    if (!t.Data) throw failed();
    m.Data = GetMethodDataImpl(m.Name, *t.Data);
    m.Loaded = true;
    // Stored before the pointer is checked, so a null pointer is a lasting failure. If the hook
    // itself throws, nothing is stored and a later call tries again.
    methods_[i] = m;
    if (!m.Data.Pointer) throw failed();
  }

  // ---- freeing ----
  void FreeTypeEntry(TypeProxyHandle handle) override {
    const std::size_t i = checkedFreeIndex(handle, types_.size());
    // A handle that was never issued fails in the index check, while one that was already freed
    // fails here. Slots are not reused, so an old handle can never reach a newer entry.
    if (!types_[i].Handle) throw InvalidOperationException("");
    const TypeEntry t = types_[i];
    for (const auto m : t.Methods) {
      // Freeing a method does not remove it from its type's list, so those already freed have to
      // be skipped or the call would throw.
      if (methods_[index(m, methods_.size())].Handle) FreeMethodEntry(m);
    }
    for (const auto o : t.Objects) {
      if (objects_[index(o, objects_.size())].Handle) FreeObjectEntry(o);
    }
    // The keys go too, so a later registration of the same names gets a fresh entry.
    std::erase_if(byType_, [handle](const auto& kv) { return kv.second == handle; });
    // Without this, GetMethod could hand out the freed type as the return type of a new method.
    std::erase_if(returnTypes_, [handle](const auto& kv) { return kv.second == handle; });
    if (t.GenericDefinition) {
      // The definition may have been freed first, as when a whole assembly is reloaded. Its blank
      // entry is still there, and erasing from its empty map does nothing.
      auto& def = types_[index(t.GenericDefinition, types_.size())];
      std::erase_if(def.GenericInstances, [handle](const auto& kv) { return kv.second == handle; });
    }
    // The slot is blanked, not removed: erasing it would shift later entries and make their
    // handles name the wrong type.
    types_[i] = TypeEntry{};
  }
  void FreeMethodEntry(MethodProxyHandle handle) override {
    const std::size_t i = checkedFreeIndex(handle, methods_.size());
    if (!methods_[i].Handle) throw InvalidOperationException("");
    // The map is keyed by signature, so finding the handle means scanning it. Dropping the key
    // lets the same signature be registered anew.
    std::erase_if(byMethod_, [handle](const auto& kv) { return kv.second == handle; });
    methods_[i] = MethodEntry{};
  }
  void FreeObjectEntry(ObjectProxyHandle handle) override {
    const std::size_t i = checkedFreeIndex(handle, objects_.size());
    if (!objects_[i].Handle) throw InvalidOperationException("");
    objects_[i] = ObjectEntry{};
  }

 protected:
  // ---- hooks of the runtime-specific proxy ----
  virtual void InitImpl(bool flag) = 0;
  // Both load hooks report success by filling `data`; leaving it empty makes the caller throw.
  virtual void LoadAssemblyImpl(std::optional<TAssemblyData>& data, const std::string& fullName) = 0;
  virtual void LoadAssemblyFromFileImpl(std::optional<TAssemblyData>& data, const std::string& fullName,
                                        const std::string& path) = 0;
  // A null Pointer means the method was not found, and LoadMethod turns it into an error.
  virtual TMethodData GetMethodDataImpl(const std::string& methodName, const TTypeData& type) = 0;
  virtual void InvokeStaticMethodImpl(const TMethodData& data, const void* arg, void* result, StaticInvoker invoker) = 0;

  void InvokeStatic(MethodProxyHandle handle, const void* arg, void* result, StaticInvoker invoker) override {
    const std::size_t i = index(handle, methods_.size());
    // Calling never loads anything: LoadMethod must have succeeded for this handle beforehand.
    if (!methods_[i].Loaded || !methods_[i].Data.Pointer) throw InvalidOperationException("");
    // Copied so that the data stays valid for the whole call even if methods are registered
    // meanwhile.
    const TMethodData data = methods_[i].Data;
    InvokeStaticMethodImpl(data, arg, result, invoker);
  }

  Halyard::Core::Logger logger_;

 private:
  template <typename Tag>
  static std::size_t index(ProxyHandle<Tag> h, std::size_t size) {
    // Handle 1 is slot 0, so with three entries 1 to 3 are valid, and 0, 4 and negative values
    // throw.
    if (h.Value <= 0 || static_cast<std::size_t>(h.Value) > size) throw ArgumentOutOfRangeException("handle");
    return static_cast<std::size_t>(h.Value - 1);
  }
  template <typename Tag>
  static std::size_t checkedFreeIndex(ProxyHandle<Tag> h, std::size_t size) { return index(h, size); }

  void RequireLoaded() const {
    if (state_ < 1) throw InvalidOperationException("");
  }

  static bool isStale(const std::string& loaded, const std::string& source) {
    std::error_code a, b;
    const auto loadedTime = std::filesystem::last_write_time(loaded, a);
    const auto sourceTime = std::filesystem::last_write_time(source, b);
    if (a) return true;  // the copy is gone
    // Only a strictly newer source counts, so equal times keep the loaded copy. If the source's
    // time cannot be read, the copy is kept too.
    return !b && loadedTime < sourceTime;
  }

  // Takes one of three routes: a name resolved to a file borrows the result of that file's entry,
  // a path is cloned and loaded, and a bare name is left to the runtime. `e` is the caller's copy,
  // and each route that succeeds stores it back itself.
  void LoadAssemblySteps(std::size_t i, AssemblyEntry& e, bool reload) {
    std::optional<std::string> file, pdb;
    if (e.AssemblyName) {
      // Only reloadable names are searched for on disk; for the others `file` stays empty and the
      // runtime's own lookup by name is used.
      if (e.Reload) reloadHelper_.ResolveAsmNamePath(ReloadPatternHelper::GetRawFromName(*e.AssemblyName), file, pdb);
    } else {
      file = e.Path;
      pdb = e.PdbPath;
    }

    if (e.AssemblyName && file) {
      AssemblyProxyHandle fileHandle;
      if (const auto it = byPath_.find(*file); it != byPath_.end()) {
        // The file's load is already under way further up the stack. Returning leaves this entry
        // in the table untouched, so a later call starts over.
        if (assemblies_[index(it->second, assemblies_.size())].Loading) return;
        fileHandle = it->second;
      }
      // A file entry that has data is used as it is; otherwise it is registered if needed and
      // loaded, with symbols expected beside it: "mods/a.dll" pairs with "mods/a.pdb".
      if (!fileHandle || !assemblies_[index(fileHandle, assemblies_.size())].Data) {
        fileHandle = GetAssemblyFromFile(*file, std::filesystem::path(*file).replace_extension("pdb").string(), e.Reload);
        LoadAssembly(fileHandle, reload);
      }
      // Taken only after the nested load, which may have moved the table. The two entries share
      // data and name, but each keeps its own list of types.
      const AssemblyEntry& fileEntry = assemblies_[index(fileHandle, assemblies_.size())];
      e.Data = fileEntry.Data;
      e.Name = fileEntry.Name;
      e.Loading = false;
      assemblies_[i] = e;
      return;
    }

    if (!e.AssemblyName) {
      // LoadedPath is unset on a first load, so this matters on reloads: an unchanged source keeps
      // its data and types, and a newer one discards them.
      if (e.LoadedPath && isStale(*e.LoadedPath, *file)) {
        e.LoadedPath.reset();
        e.Data.reset();
        // These types were resolved against the old copy. Freeing them removes their keys, so the
        // next GetType registers fresh entries; those freed earlier are skipped.
        for (const auto t : e.Types) {
          if (types_[index(t, types_.size())].Handle) FreeTypeEntry(t);
        }
        e.Types.clear();
      }
      if (!e.Data) {
        AssemblyCloneResult clone = copyHelper_.CreateAssemblyClone(e.Reload, *file, pdb, renames_);
        e.LoadedPath = clone.LoadedPath;
        e.LoadedPdbPath = clone.LoadedPdbPath;
        // Without a full name there is nothing to translate or to hand to the hook.
        if (clone.FullName.empty()) throw InvalidOperationException("");
        e.Name = renames_.TranslateName(std::optional<std::string>(clone.FullName));
        // Publishes the entry with Loading set before the hook runs, so a nested request for the
        // same assembly returns at once instead of recursing.
        assemblies_[i] = e;
        // The runtime sees the name the file now carries: a clone's own.
        LoadAssemblyFromFileImpl(e.Data, *e.Name.Mapped.FullName, *e.LoadedPath);
      }
    } else {
      // No file was found for the name, so there is no source from which to load it again.
      if (reload) throw InvalidOperationException("");
      if (!e.Data) {
        LoadAssemblyImpl(e.Data, *e.AssemblyName);
        e.Name = renames_.TranslateName(e.AssemblyName);
      }
    }
    if (!e.Data) throw InvalidOperationException("Failed to load: " + (e.Path ? *e.Path : e.AssemblyName.value_or("")));
    // Clears the mark before the final write, which also carries the Loaded flag set by the caller
    // into the table.
    e.Loading = false;
    assemblies_[i] = e;
  }

  AssemblyRenameHelper renames_;
  AssemblyCopyHelper copyHelper_;
  ReloadPatternHelper reloadHelper_;
  // The tables only grow, which is what keeps handles valid as positions.
  std::vector<AssemblyEntry> assemblies_;
  // A name and a path for the same assembly lead to two different entries, joined only when the
  // name resolves to that file.
  std::unordered_map<std::string, AssemblyProxyHandle> byName_;
  std::unordered_map<std::string, AssemblyProxyHandle> byPath_;
  std::vector<TypeEntry> types_;
  std::unordered_map<TypeKey, TypeProxyHandle, TypeKeyHash> byType_;
  std::vector<MethodEntry> methods_;
  std::unordered_map<MethodSigKey, MethodProxyHandle, MethodSigComparer, MethodSigComparer> byMethod_;
  std::vector<ObjectEntry> objects_;
  std::unordered_map<TypeDesc, TypeProxyHandle, TypeDescHash> returnTypes_;
  int state_ = 0;
};

}  // namespace Halyard::Relay::Server::Mods::Runtime
