// The entity schema: the process-wide catalogue of component, tag and script types. Every C++
// component type and every runtime-declared (mod) component gets one ComponentType record: struct
// index, size, alignment and value operations, so that one column machinery serves both.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "native/errors.hpp"
#include "server/store/ecs/bit_set.hpp"

namespace Halyard::Relay::Ecs {

class StructHeap;
class EntityStore;
class AbstractComponentIndex;
class BatchComponent;
class Entity;

// ---- type identity ---------------------------------------------------------------------------

using TypeId = const void*;
namespace detail {
template <class T>
inline const char typeIdTag = 0;

template <class T>
constexpr std::string_view rawTypeName() {
  return __PRETTY_FUNCTION__;
}
std::string_view fullNameFromPretty(std::string_view pretty);
std::string_view shortName(std::string_view fullName);
}  // namespace detail

template <class T>
TypeId typeIdOf() {
  return &detail::typeIdTag<T>;
}

// Qualified C++ name of T ("Halyard::Relay::Ecs::Position").
template <class T>
std::string_view fullTypeName() {
  return detail::fullNameFromPretty(detail::rawTypeName<T>());
}

// Name shown in texts: T::TypeName when declared, else the unqualified C++ name.
template <class T>
std::string_view typeName() {
  if constexpr (requires { std::string_view(T::TypeName); }) {
    return T::TypeName;
  } else {
    return detail::shortName(fullTypeName<T>());
  }
}

// A component type that owns memory outside its bytes and releases it with Dispose(), or with
// DisposeCreated() when it has one. The store prefers DisposeCreated(): a Dispose() that stops at
// the first collection never created would leave the created ones after it unreleased.
template <class T>
concept DisposableComponent = requires(T& component) { component.Dispose(); } ||
                              requires(T& component) { component.DisposeCreated(); };

// Shared declaring type of every mod component: the server has no type behind them.
struct ModComponentMarker {};

// ---- descriptors -----------------------------------------------------------------------------

enum class SchemaTypeKind : uint8_t { Component = 0, Script = 1, Tag = 2 };
enum class EntitySchemaSource : int32_t { NotCreated = 0, RegisteredTypes = 1, LoadedAssemblies = 2 };
enum class BlittableType : int32_t { Blittable = 0, NonBlittable = 1, Unknown = 2 };
const char* ToString(EntitySchemaSource source);

// Value operations of a component type that is not plain bytes. Null for blittable types: their
// rows are copied with memcpy and their default is all zero.
struct ComponentOps {
  void (*construct)(void* dst, int32_t count);  // default-construct count values
  void (*destroy)(void* dst, int32_t count);
  void (*copy)(void* dst, const void* src);  // copy-assign
  void (*move)(void* dst, void* src);        // move-assign
  void (*reset)(void* dst);                  // assign the default value
};

using IndexFactory = std::unique_ptr<AbstractComponentIndex> (*)(EntityStore& store,
                                                                 const class ComponentType& type);

class SchemaType {
 public:
  virtual ~SchemaType() = default;
  virtual std::string ToString() const = 0;

  std::optional<std::string> componentKey;
  TypeId type = nullptr;
  std::string name;
  std::string fullName;
  std::string symbolName;
  uint32_t symbolColor = 0;
  SchemaTypeKind kind = SchemaTypeKind::Component;
};

class ComponentType : public SchemaType {
 public:
  std::string ToString() const override;
  virtual bool IsModComponent() const { return false; }
  // The archetype column of this type with `capacity` default rows.
  virtual std::unique_ptr<StructHeap> CreateHeap(int32_t capacity) const;
  virtual std::unique_ptr<BatchComponent> CreateBatchComponent() const;
  int CompareTo(const ComponentType& other) const { return nameSortOrder - other.nameSortOrder; }

  bool indexed = false;           // has a value index
  bool indexValueIsEntity = false;  // a link component
  bool isRelation = false;
  bool relationKeyIsEntity = false;
  IndexFactory indexFactory = nullptr;
  int32_t structIndex = 0;
  int32_t structSize = 0;
  int32_t alignment = 1;
  int32_t nameSortOrder = 0;
  bool isBlittable = true;
  ComponentOps ops{};
  // Native-init hook for components that own native memory; the world store calls it on creation.
  void (*nativeInit)(void* component) = nullptr;
  // Releases what a component value owns (native lists and dictionaries); null for types without
  // a Dispose(). The store calls it when the value leaves the store: its entity is deleted, the
  // component is removed, or the store is destroyed. It never runs when a row merely moves between
  // archetypes, nor when AddComponent or a set overwrites a value: a caller that replaces a value
  // owning native memory disposes the old one first. Values are shallow copies, so every entity
  // must own its collections (create them per entity, never share one between entities).
  void (*dispose)(void* component) = nullptr;
};

// Mod runtime hand-over: eight 64-bit words. Word 0: stride (low 32 bits), blittable flag in byte 4;
// word 1: allocation function; words 2-5: serialization functions; the rest is for the mod bridge.
struct ModComponentInfo {
  uint64_t words[8] = {};
  int32_t Stride() const { return static_cast<int32_t>(words[0] & 0xffffffffu); }
  bool IsBlittable() const { return ((words[0] >> 32) & 0xffu) != 0; }
  bool IsNetworked() const { return words[2] && words[3] && words[4] && words[5]; }
};

// Fills the eight-slot heap block for a new column of `capacity` rows.
using AllocHeapDelegate = void (*)(int32_t capacity, uint64_t* block);

class ModComponentType : public ComponentType {
 public:
  std::string ToString() const override;
  bool IsModComponent() const override { return true; }
  std::unique_ptr<StructHeap> CreateHeap(int32_t capacity) const override;
  std::unique_ptr<BatchComponent> CreateBatchComponent() const override;

  ModComponentInfo info;
  AllocHeapDelegate allocHeap = nullptr;
};

class TagType : public SchemaType {
 public:
  std::string ToString() const override { return "tag: [#" + tagName + "]"; }
  int CompareTo(const TagType& other) const { return nameSortOrder - other.nameSortOrder; }
  std::string tagName;
  int32_t tagIndex = 0;
  int32_t nameSortOrder = 0;
};

class ScriptType : public SchemaType {
 public:
  std::string ToString() const override { return "Script: [*" + name + "]"; }
  int32_t scriptIndex = 0;
};

// ---- schema ----------------------------------------------------------------------------------

class EntitySchema {
 public:
  std::vector<ComponentType*> components;  // by struct index; slot 0 empty
  std::vector<ScriptType*> scripts;        // by script index; slot 0 empty
  std::vector<TagType*> tags;              // by tag index; slot 0 empty
  std::unordered_map<std::string, SchemaType*> schemaTypeByKey;
  std::unordered_map<TypeId, ComponentType*> componentTypeByType;
  std::unordered_map<TypeId, ScriptType*> scriptTypeByType;
  std::unordered_map<TypeId, TagType*> tagTypeByType;
  std::unordered_map<std::string, TagType*> tagTypeByName;
  int32_t maxStructIndex = 1;
  int32_t maxIndexedStructIndex = 1;
  ComponentTypes nonRelationComponents;
  ComponentTypes relationTypes;
  ComponentTypes indexedComponents;
  ComponentTypes linkComponents;
  ComponentTypes linkRelations;

  int32_t CheckStructIndex(std::string_view typeName, int32_t structIndex) const;
  std::string ToString() const;

  // Owners of every descriptor above.
  std::vector<std::unique_ptr<SchemaType>> owned;
};

// Process-wide holder. Readers never lock once the schema is set.
class EntitySchemaHolder {
 public:
  static const EntitySchema& Schema();  // the Unusable error while none exists
  static const EntitySchema* TryGetSchema() { return schema_.load(std::memory_order_acquire); }
  static EntitySchemaSource Source();
  static const EntitySchema& Initialize(EntitySchemaSource schemaSource,
                                        const std::function<std::string()>& describeCandidate,
                                        const std::function<void()>& sealSchema);
  static void Set(std::unique_ptr<EntitySchema> entitySchema, EntitySchemaSource schemaSource);
  static StructHeap* const* DefaultHeapMap();
  // Incremented by every Set; lets per-type caches notice a new schema (only tests create more).
  static uint64_t Generation() { return generation_.load(std::memory_order_acquire); }

  static InvalidOperationException Unusable();
  static InvalidOperationException AlreadyCreated(EntitySchemaSource attempted);
  static std::string DescribeShape(const EntitySchema& schema);

  // Test support only: drops the schema so that a test can create another one.
  static void ResetForTesting();

 private:
  static std::atomic<const EntitySchema*> schema_;
  static std::atomic<uint64_t> generation_;
};

// ---- per-type lookups ------------------------------------------------------------------------

struct SchemaTypeUtils {
  static int32_t GetStructIndex(TypeId type, std::string_view fullName);
  static int32_t GetTagIndex(TypeId type, std::string_view fullName);
  static const ComponentType& GetComponentType(int32_t structIndex);
};

template <class T>
struct StructInfo {
  static int32_t Index() {
    const uint64_t generation = EntitySchemaHolder::Generation();
    // cached_ starts at a value no generation takes, so the first call (and any call before a
    // schema exists, generation 0) looks the index up.
    if (cached_.load(std::memory_order_acquire) != generation) [[unlikely]] return lookUp(generation);
    return index_;
  }
  static bool HasIndex() {
    Index();
    return indexed_;
  }

 private:
  // Out of line, so that Index() stays a compare and a load wherever it is inlined.
  [[gnu::noinline]] static int32_t lookUp(uint64_t generation) {
    index_ = SchemaTypeUtils::GetStructIndex(typeIdOf<T>(), fullTypeName<T>());
    indexed_ = SchemaTypeUtils::GetComponentType(index_).indexed;
    cached_.store(generation, std::memory_order_release);
    return index_;
  }

  inline static int32_t index_ = 0;
  inline static bool indexed_ = false;
  inline static std::atomic<uint64_t> cached_{~uint64_t{0}};
};

template <class T>
struct TagInfo {
  static int32_t Index() {
    const uint64_t generation = EntitySchemaHolder::Generation();
    // cached_ starts at a value no generation takes, so the first call (and any call before a
    // schema exists, generation 0) looks the index up.
    if (cached_.load(std::memory_order_acquire) != generation) [[unlikely]] return lookUp(generation);
    return index_;
  }

 private:
  [[gnu::noinline]] static int32_t lookUp(uint64_t generation) {
    index_ = SchemaTypeUtils::GetTagIndex(typeIdOf<T>(), fullTypeName<T>());
    cached_.store(generation, std::memory_order_release);
    return index_;
  }

  inline static int32_t index_ = 0;
  inline static std::atomic<uint64_t> cached_{~uint64_t{0}};
};

// ---- registration ----------------------------------------------------------------------------

namespace detail {
template <class T>
void constructN(void* dst, int32_t n) {
  T* p = static_cast<T*>(dst);
  for (int32_t i = 0; i < n; ++i) new (p + i) T{};
}
template <class T>
void destroyN(void* dst, int32_t n) {
  T* p = static_cast<T*>(dst);
  for (int32_t i = 0; i < n; ++i) p[i].~T();
}
template <class T>
void copyOne(void* dst, const void* src) {
  *static_cast<T*>(dst) = *static_cast<const T*>(src);
}
template <class T>
void moveOne(void* dst, void* src) {
  *static_cast<T*>(dst) = std::move(*static_cast<T*>(src));
}
template <class T>
void resetOne(void* dst) {
  *static_cast<T*>(dst) = T{};
}
template <class T>
void disposeOne(void* component) {
  try {
    if constexpr (requires(T& c) { c.DisposeCreated(); }) {
      static_cast<T*>(component)->DisposeCreated();
    } else {
      static_cast<T*>(component)->Dispose();
    }
  } catch (const InvalidOperationException&) {
    // A collection that was never created (or is already disposed) holds nothing to release.
  }
}

template <class T>
std::string_view declaredOr(std::string_view fallback, int which) {
  if (which == 0) {
    if constexpr (requires { std::string_view(T::ComponentKey); }) return T::ComponentKey;
  } else if (which == 1) {
    if constexpr (requires { std::string_view(T::Symbol); }) return T::Symbol;
  } else if (which == 2) {
    if constexpr (requires { std::string_view(T::SymbolColor); }) return T::SymbolColor;
  } else if (which == 3) {
    if constexpr (requires { std::string_view(T::TagName); }) return T::TagName;
  }
  return fallback;
}

// Raw facts of a C++ type, filled by templates and turned into descriptors by the registrar.
struct TypeFacts {
  TypeId type = nullptr;
  std::string fullName;
  std::string name;
  std::optional<std::string> key;
  std::string symbol;
  std::string color;
  int32_t size = 0;
  int32_t alignment = 1;
  bool blittable = true;
  ComponentOps ops{};
  void (*nativeInit)(void*) = nullptr;
  void (*dispose)(void*) = nullptr;
};

template <class T>
TypeFacts componentFacts() {
  static_assert(std::is_default_constructible_v<T> && std::is_copy_assignable_v<T>,
                "components are default-constructible values");
  TypeFacts f;
  f.type = typeIdOf<T>();
  f.fullName = std::string(fullTypeName<T>());
  f.name = std::string(typeName<T>());
  if constexpr (requires { std::string_view(T::ComponentKey); }) {
    f.key = std::string(T::ComponentKey);
  } else {
    f.key = f.name;
  }
  f.symbol = std::string(declaredOr<T>({}, 1));
  f.color = std::string(declaredOr<T>({}, 2));
  f.size = static_cast<int32_t>(sizeof(T));
  f.alignment = static_cast<int32_t>(alignof(T));
  f.blittable = std::is_trivially_copyable_v<T>;
  if (!f.blittable) {
    f.ops = {&constructN<T>, &destroyN<T>, &copyOne<T>, &moveOne<T>, &resetOne<T>};
  }
  if constexpr (requires(T& t) { T::NativeInit(t); }) {
    f.nativeInit = [](void* p) { T::NativeInit(*static_cast<T*>(p)); };
  }
  if constexpr (DisposableComponent<T>) f.dispose = &disposeOne<T>;
  return f;
}

template <class T>
TypeFacts tagFacts() {
  TypeFacts f;
  f.type = typeIdOf<T>();
  f.fullName = std::string(fullTypeName<T>());
  f.name = std::string(typeName<T>());
  f.key = std::string(declaredOr<T>(f.name, 3));
  f.symbol = std::string(declaredOr<T>({}, 1));
  f.color = std::string(declaredOr<T>({}, 2));
  return f;
}
}  // namespace detail

// Index factories for indexed component types, filled by the indexed registrations.
struct ComponentIndexUtils {
  static std::unordered_map<TypeId, IndexFactory>& Factories();
};

// The index factory of (T, V): defined in value_index.hpp, which callers of the indexed
// registrations include (an "incomplete type" error here means it is missing).
template <class T, class V, bool ClassValue>
struct IndexFactoryFor;

// Records the types of one schema creation, in call order; a type registered twice is ignored.
class TypeRegistrar {
 public:
  TypeRegistrar() = default;

  template <class T>
  void RegisterComponent() {
    registerBuiltins();
    addComponent(detail::componentFacts<T>(), false, false, nullptr);
  }
  template <class T>
  void RegisterTag() {
    registerBuiltins();
    addTag(detail::tagFacts<T>());
  }
  template <class T, class V>
  void RegisterIndexedComponentStruct() {
    registerBuiltins();
    addComponent(detail::componentFacts<T>(), true, std::is_same_v<V, Entity>,
                 IndexFactoryFor<T, V, false>::value);
  }
  template <class T, class V>
  void RegisterIndexedComponentClass() {
    registerBuiltins();
    addComponent(detail::componentFacts<T>(), true, false, IndexFactoryFor<T, V, true>::value);
  }
  // A script class (derived from Script): entities hold at most one script of each class.
  template <class T>
  void RegisterScript() {
    registerBuiltins();
    addScript(detail::tagFacts<T>());
  }
  // Mod hosting: a component declared by the mod runtime; takes the next struct index.
  ModComponentType& RegisterModComponent(const std::string& name, const ModComponentInfo& info);

  // Writes "TypeRegistrar.CreateSchema()" to the console, builds the schema and installs it.
  const EntitySchema& CreateSchema();
  std::string DescribeRegisteredTypes() const;

  // Link types: indexed types whose value is an entity. Declared here for the link indexes.
  template <class T>
  void RegisterLinkComponent() {
    registerBuiltins();
    addComponent(detail::componentFacts<T>(), true, true, IndexFactoryFor<T, Entity, false>::value);
  }

 private:
  struct PendingComponent {
    detail::TypeFacts facts;
    bool indexed = false;
    bool linkValue = false;
    IndexFactory factory = nullptr;
  };
  void registerBuiltins();
  void addComponent(detail::TypeFacts facts, bool indexed, bool linkValue, IndexFactory factory);
  void addTag(detail::TypeFacts facts);
  void addScript(detail::TypeFacts facts);

  std::unordered_set<TypeId> registered_;
  bool builtinsRegistered_ = false;
  std::vector<PendingComponent> components_;
  std::vector<detail::TypeFacts> tags_;
  std::vector<detail::TypeFacts> scripts_;
  std::vector<std::unique_ptr<ModComponentType>> modComponents_;
};

struct SchemaBootstrap {
  static const EntitySchema& InitializeFromRegisteredTypes(TypeRegistrar* aot);
  static const EntitySchema& InitializeFromLoadedAssemblies();
};

// Whether the process runs inside a host game engine's runtime; never in the server.
struct Platform {
  static constexpr bool RunsInHostEngine = false;
};

// Display colour text "r,g,b" packed as 1 + r*256 + g*65536 + b*16777216; 0 when malformed.
uint32_t packSymbolColor(std::string_view text);
// Up to three leading characters, trimmed; the first character of the name when empty.
std::string makeSymbolName(std::string_view declared, std::string_view name);

}  // namespace Halyard::Relay::Ecs
