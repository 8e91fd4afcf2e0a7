// Objects in the engine layout, the chunked object array, reflection, lookups, ProcessEvent with
// its callback vectors and script hooks, collection.
#if defined(_WIN32)
#include <Windows.h>
#else
#include <dlfcn.h>
#endif

#include <hly/standin/unreal_core.hpp>
#include <Unreal/World.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "hly/standin/ue4ss_widgets.h"
#include "hly/standin/ue4ss.h"
#include "hly/standin/violations.h"
#include "hly/text.h"

namespace RC::Unreal {

std::vector<Hook::ProcessEventCallback> Hook::StaticStorage::ProcessEventPreCallbacks;
std::vector<Hook::ProcessEventCallback> Hook::StaticStorage::ProcessEventPostCallbacks;
int32 Version::Major = 5;
int32 Version::Minor = 1;

// Reflection data hung on a UStruct. The raw pointers in properties refer to fields held by owned,
// so deleting this frees them all. The functions are not owned: they are objects in the array and
// are freed through FreeObject.
struct StructData {
  std::vector<FProperty*> properties;              // own, declaration order
  std::vector<std::unique_ptr<FField>> owned;      // properties and their inner fields
  std::vector<UFunction*> functions;
  hly::standin::ue::FunctionBody body;             // UFunction
};

// Writes the object header fields for the builder code. Init leaves InternalIndex alone, so it can
// run again on an object that already has its slot, as the bootstrap in M() does.
struct ObjectAccess {
  static void Init(UObjectBase* o, UClass* cls, FName name, UObject* outer, int32 flags) {
    o->ClassPrivate = cls;
    o->NamePrivate = name;
    o->OuterPrivate = outer;
    o->ObjectFlags = static_cast<EObjectFlags>(flags);
  }
  static void SetIndex(UObjectBase* o, int32 index) { o->InternalIndex = index; }
  static void SetFlags(UObjectBase* o, int32 flags) { o->ObjectFlags = static_cast<EObjectFlags>(flags); }
};

}  // namespace RC::Unreal

namespace hly::standin::ue {

using namespace RC::Unreal;
using RC::CharType;
using RC::StringType;
using RC::StringViewType;

namespace {

// Every object's virtual table: nothing calls through it here, but it is as long as the game's
// actor tables, whose entries the plug-in reads and patches (the melee-hit entry is slot 329).
alignas(16) void* g_vtable[512];

// The classes that other objects are typed by. A null object field means the bootstrap has not
// run, and Reset restores that state so that the next M() builds them anew.
struct Meta {
  UClass* object = nullptr;
  UClass* cls = nullptr;
  UClass* function = nullptr;
  UClass* scriptStruct = nullptr;
  UClass* package = nullptr;
  UObject* coreUObject = nullptr;
};

// One half of a RegisterHook call, run before or after the function body according to pre. The
// owner is a module path, empty when it could not be determined.
struct HookEntry {
  int32 id;
  bool pre;
  UnrealScriptFunctionCallable callable;
  void* customData;
  std::string owner;
};

// An engine-tick callback with the path of the module that registered it, by which
// DropTickCallbacksOf finds it.
struct TickEntry {
  Hook::EngineTickCallback callback;
  std::string owner;
};

// All process-wide engine state. The array pointer leads either to ownBlock or to a block given to
// UseObjectArrayBlock, so code must go through it and not through ownBlock. The serial and
// nextHookId carry on across Reset, which keeps old weak pointers and hook ids from matching new
// objects and hooks.
struct World {
  FChunkedFixedUObjectArray ownBlock{};
  FChunkedFixedUObjectArray* array = &ownBlock;
  std::vector<int32> freeSlots;
  int32 serial = 0;
  Meta meta;
  std::map<UFunction*, std::vector<HookEntry>> hooks;
  int32 nextHookId = 1;
  std::vector<TickEntry> ticks;
  UEngine* engine = nullptr;
  std::atomic<std::thread::id> gameThread{};
  int spawnFailures = 0;
  std::vector<UObject*> spawned;
};
// Never destroyed, so late calls during process exit still find the state.
World& W() {
  static World* w = new World;
  return *w;
}

// The quotient picks the chunk and the remainder the slot within it. A non-null result may still
// be a free slot, so callers must check Object as well.
FUObjectItem* Item(int32 index) {
  FChunkedFixedUObjectArray* a = W().array;
  if (index < 0 || index >= a->NumElements) return nullptr;
  return &a->Objects[index / FChunkedFixedUObjectArray::NumElementsPerChunk]
                    [index % FChunkedFixedUObjectArray::NumElementsPerChunk];
}

// Hands out the most recently freed slot first, and otherwise extends the array. A reused slot
// keeps its old serial number until Allocate overwrites it.
int32 NewSlot() {
  World& w = W();
  FChunkedFixedUObjectArray* a = w.array;
  if (!w.freeSlots.empty()) {
    const int32 index = w.freeSlots.back();
    w.freeSlots.pop_back();
    return index;
  }
  // NumElements never shrinks when objects die. Freed slots stay inside the range with a null
  // Object, which is why the scans over the array skip nulls.
  const int32 index = a->NumElements;
  const int32 chunk = index / FChunkedFixedUObjectArray::NumElementsPerChunk;
  // MaxChunks is 0 in a fresh block, so the very first object lands here and creates the table.
  // Later arrivals mean the table is used up.
  if (chunk >= a->MaxChunks) {
    // The chunk table is sized once; 64 chunks hold four million objects.
    if (a->Objects == nullptr) {
      a->MaxChunks = 64;
      a->MaxElements = a->MaxChunks * FChunkedFixedUObjectArray::NumElementsPerChunk;
      a->Objects = static_cast<FUObjectItem**>(std::calloc(a->MaxChunks, sizeof(FUObjectItem*)));
    } else {
      throw std::length_error("object array full");
    }
  }
  if (chunk >= a->NumChunks) {
    // Chunks are added one at a time and never moved, so item pointers stay valid as the array
    // grows. calloc makes each unused slot read as empty.
    a->Objects[chunk] = static_cast<FUObjectItem*>(
        std::calloc(FChunkedFixedUObjectArray::NumElementsPerChunk, sizeof(FUObjectItem)));
    a->NumChunks = chunk + 1;
  }
  ++a->NumElements;
  return index;
}

// Creates an object of a run-time size, which may exceed sizeof(T) because reflected properties
// lie behind the header, and registers it in the array. Property values are only zeroed here, so
// callers run InitializeValue where the class has properties.
template <class T>
T* Allocate(std::size_t size, UClass* cls, FName name, UObject* outer, int32 flags = RF_Public) {
  // The block is never smaller than the C++ type, and its size is rounded up to 16: 40 bytes
  // become 48.
  size = std::max(size, sizeof(T));
#if defined(_WIN32)
  void* block = _aligned_malloc((size + 15) / 16 * 16, 16);
#else
  void* block = std::aligned_alloc(16, (size + 15) / 16 * 16);
#endif
  std::memset(block, 0, size);
  // Construction comes first, since it may write the first word, which is then pointed at the
  // shared table.
  T* object = new (block) T();
  *reinterpret_cast<void**>(object) = g_vtable;
  ObjectAccess::Init(object, cls, name, outer, flags);
  const int32 index = NewSlot();
  ObjectAccess::SetIndex(object, index);
  FUObjectItem* item = Item(index);
  item->Object = object;
  item->Flags = 0;
  item->ClusterRootIndex = 0;
  // The first serial is 1, and each reuse of a slot gets a new number, which lets a weak pointer
  // tell the new occupant from the old one.
  item->SerialNumber = ++W().serial;
  return object;
}

UClass* MakeMetaClass(const CharType* name, UClass* super, int32 size);

// Returns the meta classes and builds them on the first call. Everything that creates classes,
// structs or functions gets its class pointer through here.
Meta& M() {
  Meta& m = W().meta;
  if (m.object == nullptr) {
    // Bootstrap: the meta classes are objects of class "Class" in /Script/CoreUObject.
    m.package = Allocate<UClass>(sizeof(UClass), nullptr, FName(STR("Package"), FNAME_Add), nullptr);
    // Package and Class cannot name their class yet, because Class is only now being made. Both
    // start with a null class and are completed below.
    m.cls = Allocate<UClass>(sizeof(UClass), nullptr, FName(STR("Class"), FNAME_Add), nullptr);
    m.coreUObject = Allocate<UObject>(sizeof(UObject), m.package, FName(STR("/Script/CoreUObject"), FNAME_Add), nullptr);
    m.object = Allocate<UClass>(sizeof(UClass), m.cls, FName(STR("Object"), FNAME_Add), m.coreUObject);
    // Closes the circle: Package and Class become instances of Class inside CoreUObject. Their
    // slots and names stay the same.
    for (UClass* c : {m.package, m.cls}) ObjectAccess::Init(c, m.cls, c->GetNamePrivate(), m.coreUObject, RF_Public);
    m.object->PropertiesSize = sizeof(UObject);
    m.object->Data = new StructData;
    m.package->SuperStruct = m.object;
    m.package->PropertiesSize = sizeof(UObject);
    m.package->Data = new StructData;
    m.cls->PropertiesSize = sizeof(UClass);
    m.cls->Data = new StructData;
    // Needs object, cls and coreUObject to be set already, since MakeMetaClass reads them from the
    // half-built Meta.
    m.function = MakeMetaClass(STR("Function"), m.object, sizeof(UFunction));
    m.scriptStruct = MakeMetaClass(STR("ScriptStruct"), m.object, sizeof(UScriptStruct));
    m.cls->SuperStruct = m.object;
  }
  return m;
}

// Reads W().meta directly because it runs inside the bootstrap. The new class has no properties of
// its own and gets no default object.
UClass* MakeMetaClass(const CharType* name, UClass* super, int32 size) {
  Meta& m = W().meta;
  UClass* c = Allocate<UClass>(sizeof(UClass), m.cls, FName(name, FNAME_Add), m.coreUObject);
  c->SuperStruct = super;
  c->PropertiesSize = size;
  c->Data = new StructData;
  return c;
}

bool IsPackage(const UObject* o) { return o != nullptr && o->GetClassPrivate() == M().package; }
bool IsCdo(const UObject* o) { return (o->GetObjectFlags() & RF_ClassDefaultObject) != 0; }

// Folds ASCII letters only, the same rule as the name table, but compares in place without
// building lowered copies.
bool EqualsIgnoreCase(StringViewType a, StringViewType b) {
  if (a.size() != b.size()) return false;
  auto lower = [](CharType c) { return c >= u'A' && c <= u'Z' ? static_cast<CharType>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The module (host path) whose code a return address or a callable's type lies in.
std::string ModuleOf(const void* address) {
#if defined(_WIN32)
  // The flag for an unchanged reference count matters: without it, asking for the owner would
  // itself keep the module loaded.
  HMODULE module = nullptr;
  char name[MAX_PATH];
  if (address == nullptr ||
      !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), &module)) {
    return {};
  }
  // A result of MAX_PATH means the path was cut off. An empty owner is returned then, as a
  // shortened path could not match the loader's.
  const DWORD n = GetModuleFileNameA(module, name, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::string(name, n) : std::string();
#else
  // The path is copied into a string, so the result does not depend on the module staying loaded.
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
#endif
}

// Walks the whole class chain, so inherited values are destroyed too. The classes and their
// StructData must still be alive, which is why Reset frees instances before reflection.
void DestroyProperties(UStruct* s, void* container) {
  for (UStruct* c = s; c != nullptr; c = c->GetSuperStruct()) {
    if (c->Data == nullptr) continue;
    for (FProperty* p : c->Data->properties) {
      // A property with an array dimension holds several values side by side, each of which needs
      // its own destruction.
      for (int32 i = 0; i < p->GetArrayDim(); ++i) p->DestroyValue(p->ContainerPtrToValuePtr<void>(container, i));
    }
  }
}

// Empties the slot, releases what the object holds and frees its memory. The slot can be reused at
// once, so a raw pointer or bare index kept elsewhere no longer identifies this object.
void FreeObject(UObject* o) {
  const int32 index = o->GetInternalIndex();
  if (FUObjectItem* item = Item(index)) {
    item->Object = nullptr;
    item->Flags = 0;
    W().freeSlots.push_back(index);
  }
  auto* s = reinterpret_cast<UStruct*>(o);
  const UClass* cls = o->GetClassPrivate();
  // Classes, functions and script structs own a StructData, while other instances hold property
  // values. The class pointer alone decides which, and an object with a null class has neither
  // released.
  const bool isStruct = cls != nullptr && (cls == W().meta.cls || cls == W().meta.function ||
                                           cls == W().meta.scriptStruct);
  if (isStruct) {
    delete s->Data;
  } else if (cls != nullptr) {
    DestroyProperties(const_cast<UClass*>(cls), o);
  }
#if defined(_WIN32)
  _aligned_free(o);
#else
  std::free(o);
#endif
}

StringType NameOf(const UObject* o) { return o->GetNamePrivate().ToString(); }

}  // namespace

namespace detail {
UClass* ClassClass() { return M().cls; }
UClass* FunctionClass() { return M().function; }
UClass* ScriptStructClass() { return M().scriptStruct; }
}  // namespace detail

// ---- Test control ----
void SetGameThread() { W().gameThread.store(std::this_thread::get_id()); }
// While no game thread has been set, the stored id is the default one and every thread passes.
bool OnGameThread() {
  const std::thread::id id = W().gameThread.load();
  return id == std::thread::id() || id == std::this_thread::get_id();
}

// Passing null goes back to the built-in block. The switch is refused once the array has elements,
// because their indices refer to the current block. The bootstrap creates objects too, so this has
// to come before the first use of M().
void UseObjectArrayBlock(void* block) {
  World& w = W();
  if (w.array->NumElements != 0) {
    ReportViolation("UE4SS: the object-array block changed while objects exist");
    return;
  }
  w.array = block != nullptr ? static_cast<FChunkedFixedUObjectArray*>(block) : &w.ownBlock;
}
FChunkedFixedUObjectArray* ObjectArray() { return W().array; }
UObject* ObjectAt(int32 index) {
  FUObjectItem* item = Item(index);
  return item != nullptr ? item->Object : nullptr;
}

// Only marks the object. Lookups, IsReal and weak pointers treat it as gone at once, while its
// memory stays until CollectGarbage runs.
void DestroyObject(UObject* object) {
  if (FUObjectItem* item = object != nullptr ? Item(object->GetInternalIndex()) : nullptr) {
    item->Flags |= PendingKill;
    ObjectAccess::SetFlags(object, object->GetObjectFlags() | RF_BeginDestroyed);
  }
}
void AddToRoot(UObject* object) {
  if (FUObjectItem* item = object != nullptr ? Item(object->GetInternalIndex()) : nullptr) item->Flags |= RootSet;
}

// Frees objects marked PendingKill, rooted or not, and with everythingUnrooted also ordinary
// instances outside the root set. Returns how many were freed. Victims are gathered first and
// freed afterwards, so the scan never reads a slot that is being emptied.
std::size_t CollectGarbage(bool everythingUnrooted) {
  World& w = W();
  std::vector<UObject*> doomed;
  for (int32 i = 0; i < w.array->NumElements; ++i) {
    FUObjectItem* item = Item(i);
    UObject* o = item->Object;
    if (o == nullptr) continue;
    if ((item->Flags & PendingKill) != 0) {
      doomed.push_back(o);
      continue;
    }
    const UClass* cls = o->GetClassPrivate();
    // Reflection objects, packages, default objects and the engine survive the unrooted sweep
    // without being rooted, since the rest of the world is built on them. A PendingKill mark has
    // already been handled above and overrides this.
    const bool structural = cls == nullptr || cls == w.meta.cls || cls == w.meta.function ||
                            cls == w.meta.scriptStruct || cls == w.meta.package || IsCdo(o) || o == w.engine;
    if (everythingUnrooted && !structural && (item->Flags & RootSet) == 0) doomed.push_back(o);
  }
  for (UObject* o : doomed) FreeObject(o);
  return doomed.size();
}

void CallFromScript(UObject* object, UFunction* function, void* parms);

// The tick callbacks' list: the loader's event thread drops and adds a mod's while the game thread
// ticks. Never held while a callback runs (one may register another, or uninstall its mod).
std::mutex& TickListLock() {
  static std::mutex lock;
  return lock;
}

void Tick(float deltaSeconds) {
  UEngine* engine = WorldBuilder().Engine();
  // Callbacks may register more; new ones run from the next tick.
  std::unique_lock lock(TickListLock());
  // The count is fixed before the first callback, which holds back those added during this tick.
  // The second bound covers removals: with n = 3, if the first callback drops two entries, the
  // size is 1 and the loop ends at i = 1.
  const std::size_t n = W().ticks.size();
  for (std::size_t i = 0; i < n && i < W().ticks.size(); ++i) {
    // A copy, because the list may be reallocated or shortened while the lock is released for the
    // call.
    auto callback = W().ticks[i].callback;
    lock.unlock();
    callback(engine, deltaSeconds);
    lock.lock();
  }
}

// Lists what a module still has registered, one text per registration. A single RegisterHook call
// therefore shows up twice, once for its pre entry and once for its post entry. The path must be
// spelled as ModuleOf reports it, since it is compared exactly.
std::vector<std::string> RegistrationsOwnedBy(const std::string& hostPath) {
  std::vector<std::string> found;
  auto check = [&](const Hook::ProcessEventCallback& cb, const char* what) {
    // ProcessEvent callbacks carry no recorded owner, so the module is found from where the type
    // information of the stored callable lies.
    if (cb && ModuleOf(&cb.target_type()) == hostPath) found.emplace_back(what);
  };
  for (const auto& cb : Hook::StaticStorage::ProcessEventPreCallbacks) check(cb, "ProcessEvent pre-callback");
  for (const auto& cb : Hook::StaticStorage::ProcessEventPostCallbacks) check(cb, "ProcessEvent post-callback");
  for (const auto& [fn, entries] : W().hooks) {
    for (const HookEntry& e : entries) {
      if (e.owner == hostPath) found.push_back("script hook on " + hly::Utf16ToUtf8(fn->GetFullName()));
    }
  }
  std::lock_guard lock(TickListLock());
  for (const TickEntry& t : W().ticks) {
    if (t.owner == hostPath) found.emplace_back("engine-tick callback");
  }
  return found;
}

// Returns the number of callbacks removed. Only engine-tick callbacks go, and script hooks and
// ProcessEvent callbacks of the module stay.
std::size_t DropTickCallbacksOf(const std::string& hostPath) {
  std::lock_guard lock(TickListLock());
  return std::erase_if(W().ticks, [&](const TickEntry& t) { return t.owner == hostPath; });
}

// Brings the world back to its state before the first object. Registrations are dropped first
// because the hooks are keyed by function objects, and the slots are released last because
// FreeObject still writes to them.
void Reset() {
  ResetAssets();
  ResetEngineLibrary();
  ResetWidgetLibrary();
  World& w = W();
  Hook::StaticStorage::ProcessEventPreCallbacks.clear();
  Hook::StaticStorage::ProcessEventPostCallbacks.clear();
  w.hooks.clear();
  {
    std::lock_guard lock(TickListLock());
    w.ticks.clear();
  }
  // Gathered into a separate list so that the objects can be reordered before they are freed.
  std::vector<UObject*> all;
  for (int32 i = 0; i < w.array->NumElements; ++i) {
    if (UObject* o = Item(i)->Object) all.push_back(o);
  }
  // Instances first (their property layouts live in their classes), then the reflection.
  std::stable_partition(all.begin(), all.end(), [&](UObject* o) {
    const UClass* c = o->GetClassPrivate();
    return !(c == w.meta.cls || c == w.meta.function || c == w.meta.scriptStruct || c == nullptr);
  });
  for (UObject* o : all) FreeObject(o);
  // Only now are the chunks unused, since FreeObject cleared its item in them.
  for (int32 c = 0; c < w.array->NumChunks; ++c) std::free(w.array->Objects[c]);
  std::free(w.array->Objects);
  *w.array = {};
  // An outside block is left zeroed but not freed, and the world returns to its own block.
  // UseObjectArrayBlock has to be called again to go back to the outside one.
  w.array = &w.ownBlock;
  // FreeObject has just put every index in here. Left in place, NewSlot would hand out slots of
  // chunks that no longer exist.
  w.freeSlots.clear();
  w.meta = {};
  w.engine = nullptr;
  w.spawnFailures = 0;
  w.spawned.clear();
  w.gameThread.store(std::thread::id());
}

// ---- Builder ----
namespace {

// Size and alignment in bytes of one element of a property.
struct KindInfo {
  int32 size;
  int32 align;
};
// Gives the element size and alignment that Layout places properties by. For containers this is
// the header in the object, not the elements: an array takes 16 bytes whatever its inner kind.
KindInfo InfoOf(const PropertySpec& spec) {
  switch (spec.kind) {
    case PropertyKind::Int8: case PropertyKind::UInt8: case PropertyKind::Bool: case PropertyKind::BitBool:
      return {1, 1};
    case PropertyKind::Int16: case PropertyKind::UInt16: return {2, 2};
    case PropertyKind::Int32: case PropertyKind::UInt32: case PropertyKind::Float: return {4, 4};
    case PropertyKind::Int64: case PropertyKind::UInt64: case PropertyKind::Double: case PropertyKind::Object:
    case PropertyKind::Class: return {8, 8};
    case PropertyKind::Name: case PropertyKind::WeakObject: return {8, 4};
    case PropertyKind::Str: case PropertyKind::Array: return {16, 8};
    case PropertyKind::Text: return {24, 8};
    case PropertyKind::Map: return {80, 8};
    case PropertyKind::Struct:
      // A known struct type brings its own size and alignment. Without one, the spec's structSize
      // is used with an alignment of 8.
      if (spec.structType != nullptr) return {spec.structType->GetPropertiesSize(), spec.structType->GetMinAlignment()};
      return {spec.structSize, 8};
  }
  // The alignment is 1 and not 0, because alignments serve as divisors when offsets are rounded.
  return {0, 1};
}

// Builds the field for one spec and leaves its offset to Layout. The caller owns the result, but
// inner fields of arrays and maps go straight to the owner, so owner->Data must exist before the
// call.
std::unique_ptr<FProperty> MakeProperty(UStruct* owner, const PropertySpec& spec) {
  const FName name(hly::FromU16(spec.name).c_str(), FNAME_Add);
  std::unique_ptr<FProperty> p;
  switch (spec.kind) {
    case PropertyKind::Int8: p = std::make_unique<FInt8Property>(owner, name); break;
    case PropertyKind::Int16: p = std::make_unique<FInt16Property>(owner, name); break;
    case PropertyKind::Int32: p = std::make_unique<FIntProperty>(owner, name); break;
    case PropertyKind::Int64: p = std::make_unique<FInt64Property>(owner, name); break;
    case PropertyKind::UInt8: p = std::make_unique<FByteProperty>(owner, name); break;
    case PropertyKind::UInt16: p = std::make_unique<FUInt16Property>(owner, name); break;
    case PropertyKind::UInt32: p = std::make_unique<FUInt32Property>(owner, name); break;
    case PropertyKind::UInt64: p = std::make_unique<FUInt64Property>(owner, name); break;
    case PropertyKind::Float: p = std::make_unique<FFloatProperty>(owner, name); break;
    case PropertyKind::Double: p = std::make_unique<FDoubleProperty>(owner, name); break;
    case PropertyKind::Name: p = std::make_unique<FNameProperty>(owner, name); break;
    case PropertyKind::Str: p = std::make_unique<FStrProperty>(owner, name); break;
    case PropertyKind::Text: p = std::make_unique<FTextProperty>(owner, name); break;
    case PropertyKind::Bool:
    case PropertyKind::BitBool: {
      auto b = std::make_unique<FBoolProperty>(owner, name);
      // A bit flag touches only its own bit of a shared byte, so both masks are that bit. A plain
      // bool takes the whole byte, with 1 as its true value and 0xFF as its field mask.
      if (spec.kind == PropertyKind::BitBool) b->ByteMask = b->FieldMask = spec.bitMask;
      else b->ByteMask = 1, b->FieldMask = 0xFF;
      p = std::move(b);
      break;
    }
    case PropertyKind::Object: {
      auto o = std::make_unique<FObjectProperty>(owner, name);
      o->PropertyClass = spec.objectClass;
      p = std::move(o);
      break;
    }
    case PropertyKind::Class: {
      auto o = std::make_unique<FClassProperty>(owner, name);
      // The value is itself a class, so PropertyClass is the class of classes, and the spec's
      // class goes into MetaClass.
      o->PropertyClass = M().cls;
      o->MetaClass = spec.objectClass;
      p = std::move(o);
      break;
    }
    case PropertyKind::WeakObject: {
      auto o = std::make_unique<FWeakObjectProperty>(owner, name);
      o->PropertyClass = spec.objectClass;
      p = std::move(o);
      break;
    }
    case PropertyKind::Struct: {
      auto s = std::make_unique<FStructProperty>(owner, name);
      s->Struct = spec.structType;
      p = std::move(s);
      break;
    }
    case PropertyKind::Array: {
      auto a = std::make_unique<FArrayProperty>(owner, name);
      // The element type is described by a spec of its own and built by the same function, which
      // takes its kind from spec.inner.
      PropertySpec inner;
      inner.name = spec.name + u"_Inner";
      inner.kind = spec.inner;
      inner.objectClass = spec.objectClass;
      inner.structType = spec.structType;
      a->Inner = MakeProperty(owner, inner).release();
      // The owner holds the inner field while the array property keeps a plain pointer. The field
      // is not added to properties, so property look-ups and DestroyProperties do not see it as a
      // member of its own.
      owner->Data->owned.emplace_back(a->Inner);
      p = std::move(a);
      break;
    }
    case PropertyKind::Map: {
      auto m = std::make_unique<FMapProperty>(owner, name);
      // spec.inner gives the key kind and spec.value the value kind. Both share objectClass, while
      // the struct type and size apply to the value alone.
      PropertySpec key, value;
      key.name = spec.name + u"_Key";
      key.kind = spec.inner;
      key.objectClass = spec.objectClass;
      value.name = spec.name + u"_Value";
      value.kind = spec.value;
      value.objectClass = spec.objectClass;
      value.structType = spec.structType;
      value.structSize = spec.structSize;
      m->KeyProp = MakeProperty(owner, key).release();
      m->ValueProp = MakeProperty(owner, value).release();
      owner->Data->owned.emplace_back(m->KeyProp);
      owner->Data->owned.emplace_back(m->ValueProp);
      p = std::move(m);
      break;
    }
  }
  const KindInfo info = InfoOf(spec);
  p->ElementSize = info.size;
  p->Alignment = info.align;
  p->PropertyFlags = static_cast<EPropertyFlags>(spec.flags);
  return p;
}

// Lays properties out from `cursor`; returns the end.
int32 Layout(UStruct* owner, const std::vector<PropertySpec>& specs, int32 cursor, uint64 extraFlags) {
  // The previous field and its spec are kept for two things: the Next chain in declaration order,
  // and the packing of neighbouring bit flags. previousSpec points into specs, which must not
  // change during the loop.
  FProperty* previous = nullptr;
  const PropertySpec* previousSpec = nullptr;
  for (const PropertySpec& spec : specs) {
    std::unique_ptr<FProperty> p = MakeProperty(owner, spec);
    p->PropertyFlags = static_cast<EPropertyFlags>(p->PropertyFlags | extraFlags);
    // An offset given in the spec is used as it stands, without any alignment.
    if (spec.offset >= 0) {
      p->Offset_Internal = spec.offset;
    } else if (spec.kind == PropertyKind::BitBool && previousSpec != nullptr &&
               previousSpec->kind == PropertyKind::BitBool && previousSpec->bitMask < spec.bitMask) {
      // Bits share a byte as long as the masks rise. Masks 1, 2, 4 and then 1 put three flags in
      // one byte and start a second byte for the last.
      p->Offset_Internal = previous->GetOffset_Internal();  // the next bit of the same byte
    } else {
      // Rounds the cursor up to the property's alignment: a cursor of 5 with alignment 4 gives
      // offset 8, and a four-byte value then moves the cursor to 12.
      p->Offset_Internal = (cursor + p->GetMinAlignment() - 1) / p->GetMinAlignment() * p->GetMinAlignment();
    }
    // The max keeps the end from moving back when an explicit offset or a shared bit byte lies
    // before the cursor.
    cursor = std::max(cursor, p->GetOffset_Internal() + p->GetSize());
    owner->MinAlignment = std::max(owner->MinAlignment, p->GetMinAlignment());
    if (previous != nullptr) previous->Next = p.get();
    previous = p.get();
    previousSpec = &spec;
    // The plain pointer is recorded before the next line moves ownership of the field away from p.
    owner->Data->properties.push_back(p.get());
    owner->Data->owned.push_back(std::move(p));
  }
  return cursor;
}

}  // namespace

// Returns the existing top-level package if the path matches in any letter case, so repeated calls
// share one object. Only a package without an outer can match.
UObject* WorldBuilder::Package(const std::u16string& path) {
  M();
  for (int32 i = 0; i < W().array->NumElements; ++i) {
    UObject* o = Item(i)->Object;
    if (o != nullptr && IsPackage(o) && o->GetOuterPrivate() == nullptr && EqualsIgnoreCase(NameOf(o), hly::FromU16(path))) return o;
  }
  return Allocate<UObject>(sizeof(UObject), M().package, FName(hly::FromU16(path).c_str(), FNAME_Add), nullptr);
}

// Builds a class together with its default object. SuperStruct, Data and the starting alignment
// must be set before Layout, and the default object can only be allocated once PropertiesSize is
// known. Existing names are not looked up, so a second call makes a second class.
UClass* WorldBuilder::Class(UObject* package, const std::u16string& name, UClass* super,
                            const std::vector<PropertySpec>& properties) {
  Meta& m = M();
  if (super == nullptr) super = m.object;
  UClass* c = Allocate<UClass>(sizeof(UClass), m.cls, FName(hly::FromU16(name).c_str(), FNAME_Add), package);
  c->SuperStruct = super;
  c->Data = new StructData;
  // Starts from the parent's alignment, as Layout only ever raises it.
  c->MinAlignment = super->GetMinAlignment();
  // The unaligned end, as the engine keeps it: a subclass continues right after it.
  c->PropertiesSize = Layout(c, properties, super->GetPropertiesSize(), 0);
  UObject* cdo = Allocate<UObject>(static_cast<std::size_t>(c->PropertiesSize), c,
                                   FName(hly::FromU16((u"Default__" + name)).c_str(), FNAME_Add), package, RF_Public | RF_ClassDefaultObject);
  // The whole chain is walked, since the default object holds the inherited properties as well as
  // the class's own.
  for (UStruct* s = c; s != nullptr; s = s->GetSuperStruct()) {
    for (FProperty* p : s->GetOwnProperties()) p->InitializeValue(p->ContainerPtrToValuePtr<void>(cdo));
  }
  c->ClassDefaultObject = cdo;
  return c;
}

// Lays the members out from offset 0 with no parent.
UScriptStruct* WorldBuilder::Struct(UObject* package, const std::u16string& name,
                                    const std::vector<PropertySpec>& properties) {
  UScriptStruct* s = Allocate<UScriptStruct>(sizeof(UScriptStruct), M().scriptStruct, FName(hly::FromU16(name).c_str(), FNAME_Add), package);
  s->Data = new StructData;
  s->MinAlignment = 1;
  s->PropertiesSize = Layout(s, properties, 0, 0);
  // Unlike a class, a struct is padded to its alignment, so that copies placed one after another
  // stay aligned: an end of 10 with alignment 4 gives 12.
  s->PropertiesSize = (s->PropertiesSize + s->MinAlignment - 1) / s->MinAlignment * s->MinAlignment;
  return s;
}

// Adds a function whose parameters form one block from offset 0, in the given order. ParmsSize
// keeps 16 bits and NumParms 8, so the block must stay below 65536 bytes and the list below 256
// entries.
UFunction* WorldBuilder::Function(UClass* owner, const std::u16string& name, const std::vector<PropertySpec>& parameters,
                                  FunctionBody body, const std::u16string& returnParameter) {
  UFunction* f = Allocate<UFunction>(sizeof(UFunction), M().function, FName(hly::FromU16(name).c_str(), FNAME_Add), owner);
  f->Data = new StructData;
  f->MinAlignment = 1;
  const int32 end = Layout(f, parameters, 0, CPF_Parm);
  f->ParmsSize = static_cast<uint16>(end);
  f->PropertiesSize = end;
  f->NumParms = static_cast<uint8>(parameters.size());
  for (FProperty* p : f->Data->properties) {
    // The return value is an ordinary parameter picked out by name. When none is named,
    // ReturnValueOffset keeps its initial value, and CallFromScript takes 0xFFFF to mean no return
    // value.
    if (!returnParameter.empty() && p->GetName() == hly::FromU16(returnParameter)) {
      p->PropertyFlags = static_cast<EPropertyFlags>(p->PropertyFlags | CPF_ReturnParm | CPF_OutParm);
      f->ReturnValueOffset = static_cast<uint16>(p->GetOffset_Internal());
    }
  }
  f->Data->body = std::move(body);
  // Look-ups by name go through this list and not through the object array, so the owner must
  // already have its Data.
  owner->Data->functions.push_back(f);
  return f;
}

// Makes an instance and initialises every property from the class up to its root, the counterpart
// of DestroyProperties. The class must not be null, and the name is not checked for duplicates.
UObject* WorldBuilder::Object(UClass* cls, const std::u16string& name, UObject* outer) {
  UObject* o = Allocate<UObject>(static_cast<std::size_t>(cls->GetPropertiesSize()), cls, FName(hly::FromU16(name).c_str(), FNAME_Add), outer);
  for (UStruct* s = cls; s != nullptr; s = s->GetSuperStruct()) {
    for (FProperty* p : s->GetOwnProperties()) p->InitializeValue(p->ContainerPtrToValuePtr<void>(o));
  }
  return o;
}

// Creates the engine object with its two classes on first use and returns the same one until
// Reset. Tick calls this, so a first tick adds these objects to the array.
UEngine* WorldBuilder::Engine() {
  World& w = W();
  if (w.engine == nullptr) {
    UObject* package = Package(u"/Script/Engine");
    UClass* engine = Class(package, u"Engine", nullptr);
    UClass* gameEngine = Class(package, u"GameEngine", engine);
    UObject* transient = Package(u"/Engine/Transient");
    w.engine = static_cast<UEngine*>(Object(gameEngine, u"GameEngine", transient));
    AddToRoot(w.engine);
  }
  return w.engine;
}

// ---- Script hooks and calls ----
void CallFromScript(UObject* object, UFunction* function, void* parms) {
  // The frame carries the parameter block as its locals, so hooks read and change the same bytes
  // that the body gets.
  FFrame frame{};
  frame.Fields.Node = function;
  frame.Fields.Object = object;
  frame.Fields.Locals = static_cast<uint8*>(parms);
  // The result pointer leads into the parameter block, and is null when the function returns
  // nothing or no block was passed.
  void* result = function->GetReturnValueOffset() != 0xFFFF && parms != nullptr
                     ? static_cast<uint8*>(parms) + function->GetReturnValueOffset()
                     : nullptr;
  UnrealScriptFunctionCallableContext context{object, frame, result};
  auto run = [&](bool pre) {
    // The hooks are looked up anew for each pass, so one that the body or a pre hook adds or
    // removes already counts for the post pass. Within a pass the copy decides, and a hook removed
    // there still runs.
    auto it = W().hooks.find(function);
    if (it == W().hooks.end()) return;
    const std::vector<HookEntry> entries = it->second;  // a hook may unregister itself
    for (const HookEntry& e : entries) {
      if (e.pre == pre && e.callable) e.callable(context, e.customData);
    }
  };
  run(true);
  // A function without a body is allowed, and then only its hooks run.
  if (function->Data != nullptr && function->Data->body) function->Data->body(object, parms);
  run(false);
}

}  // namespace hly::standin::ue

namespace RC::Unreal {

using hly::standin::ue::M;
using hly::standin::ue::W;

// ---- Objects ----
bool UObjectBase::IsA(UClass* cls) const {
  return ClassPrivate != nullptr && cls != nullptr && ClassPrivate->IsChildOf(cls);
}

StringType UObject::GetName() const { return NamePrivate.ToString(); }

// Builds the path from the outermost object inwards, leaving out stopOuter and what lies above it.
// An actor in a level of a map reads "/Game/Map.Map:Level.Actor": a dot after the package, a colon
// after the top-level asset and dots from there on.
StringType UObject::GetPathName(const UObject* stopOuter) const {
  StringType out;
  const UObject* outer = OuterPrivate;
  if (outer != nullptr && outer != stopOuter) {
    out = outer->GetPathName(stopOuter);
    // A subobject of a top-level asset is separated by ':', everything else by '.'.
    const bool subobject = !hly::standin::ue::IsPackage(outer) && outer->OuterPrivate != nullptr &&
                           hly::standin::ue::IsPackage(outer->OuterPrivate);
    out += subobject ? STR(":") : STR(".");
  }
  out += GetName();
  return out;
}

// The class name, a space and the path, for instance "World /Game/Map.Map".
StringType UObject::GetFullName(const UObject* stopOuter) const {
  return (ClassPrivate != nullptr ? ClassPrivate->GetName() : StringType(STR("None"))) + STR(" ") +
         GetPathName(stopOuter);
}

void UObjectBase::SetRootSet() {
  if (FUObjectItem* item = hly::standin::ue::Item(InternalIndex)) item->Flags |= RootSet;
}
void UObjectBase::ClearRootSet() {
  if (FUObjectItem* item = hly::standin::ue::Item(InternalIndex)) item->Flags &= ~RootSet;
}
bool UObjectBase::IsRooted() const {
  const FUObjectItem* item = hly::standin::ue::Item(InternalIndex);
  return item != nullptr && (item->Flags & RootSet) != 0;
}

// Callers may ask about any readable address (the crash handler asks about register values after a
// guarded read of the header): the index is read unchecked, and an address sanitizer must not report
// the read of a poisoned stack or heap redzone that merely holds no object.
__attribute__((no_sanitize("address"))) bool UObject::IsReal(const void* rawObject) {
  if (rawObject == nullptr) return false;
  // Whatever number lies where the index would be is range-checked by Item. Only a slot that
  // points back to this very address counts, so a stray value gives false.
  const FUObjectItem* item = hly::standin::ue::Item(static_cast<const UObject*>(rawObject)->InternalIndex);
  return item != nullptr && item->Object == rawObject && (item->Flags & PendingKill) == 0;
}

// FNAME_Find keeps a failed query from adding to the name table. An unknown name comes back as
// None and ends the search, since no property can bear a name that was never added.
FProperty* UObject::GetPropertyByNameInChain(const CharType* name) {
  if (ClassPrivate == nullptr) return nullptr;
  const FName key(name, FNAME_Find);
  return key == NAME_None ? nullptr : ClassPrivate->FindProperty(key);
}

// Searches from the object's own class upwards, so a function of a subclass hides one of the same
// name in its parent.
UFunction* UObject::GetFunctionByNameInChain(FName name) const {
  for (const UStruct* s = ClassPrivate; s != nullptr; s = s->GetSuperStruct()) {
    if (s->Data == nullptr) continue;
    for (UFunction* f : s->Data->functions) {
      if (f->GetNamePrivate() == name) return f;
    }
  }
  return nullptr;
}
UFunction* UObject::GetFunctionByNameInChain(const CharType* name) const {
  const FName key(name, FNAME_Find);
  return key == NAME_None ? nullptr : GetFunctionByNameInChain(key);
}

void* UObject::GetValuePtrByPropertyNameInChain(const CharType* name) {
  FProperty* p = GetPropertyByNameInChain(name);
  return p != nullptr ? p->ContainerPtrToValuePtr<void>(this) : nullptr;
}

// Runs the pre-callbacks, then the hooks and the body through CallFromScript, then the
// post-callbacks. A call off the game thread is reported but still carried out. Code that calls
// CallFromScript directly gets the hooks without these callbacks.
void UObject::ProcessEvent(UFunction* function, void* parms) {
  if (!hly::standin::ue::OnGameThread()) {
    hly::standin::ReportViolation("UE4SS: ProcessEvent of " + hly::Utf16ToUtf8(function->GetName()) +
                                  " off the game thread");
  }
  auto& pre = Hook::StaticStorage::ProcessEventPreCallbacks;
  for (std::size_t i = 0; i < pre.size(); ++i) pre[i](this, function, parms);
  hly::standin::ue::CallFromScript(this, function, parms);
  auto& post = Hook::StaticStorage::ProcessEventPostCallbacks;
  for (std::size_t i = 0; i < post.size(); ++i) post[i](this, function, parms);
}

bool UObject::ProcessConsoleExec(const CharType* command, FOutputDevice&, UObject*) {
  if (!hly::standin::ue::OnGameThread()) hly::standin::ReportViolation("UE4SS: ProcessConsoleExec off the game thread");
  if (command == nullptr) return false;
  StringType word(command);
  // The text up to the first space names the function, and anything after it is ignored. A command
  // that starts with a space gives an empty word and is refused.
  word = word.substr(0, word.find(STR(' ')));
  if (word.empty()) return false;
  UFunction* function = GetFunctionByNameInChain(FName(word.c_str(), FNAME_Find));
  if (function == nullptr || (function->GetFunctionFlags() & FUNC_Exec) == 0) return false;
  // Parameters are passed as zeroes. The 16 spare bytes keep the pointer non-null even when the
  // function takes none.
  std::vector<std::uint8_t> parms(function->GetParmsSize() + 16u, 0);
  ProcessEvent(function, parms.data());
  return true;
}

// ---- Structs ----
const std::vector<FProperty*>& UStruct::GetOwnProperties() const {
  // A shared empty list, so that a reference can be returned even for a struct without Data.
  static const std::vector<FProperty*> none;
  return Data != nullptr ? Data->properties : none;
}
// Starts at the parent and leaves out the struct itself. The walk is lazy, so the chain must stay
// alive while the generator is in use.
Generator<UStruct*> UStruct::ForEachSuperStruct() {
  for (UStruct* s = SuperStruct; s != nullptr; s = s->SuperStruct) co_yield s;
}
// Yields the struct's own properties only. For inherited ones, combine it with ForEachSuperStruct.
Generator<FProperty*> UStruct::ForEachProperty() {
  for (FProperty* p : GetOwnProperties()) co_yield p;
}
// A struct counts as a child of itself, and a null argument gives false.
bool UStruct::IsChildOf(const UStruct* other) const {
  for (const UStruct* s = this; s != nullptr; s = s->SuperStruct) {
    if (s == other) return true;
  }
  return false;
}
// The struct's own properties come first and then each parent's, so the nearest one wins when a
// name occurs twice.
FProperty* UStruct::FindProperty(FName name) {
  for (const UStruct* s = this; s != nullptr; s = s->SuperStruct) {
    for (FProperty* p : s->GetOwnProperties()) {
      if (p->GetFName() == name) return p;
    }
  }
  return nullptr;
}
UClass* UClass::StaticClass() { return M().cls; }
UClass* UFunction::StaticClass() { return M().function; }
UClass* UScriptStruct::StaticClass() { return M().scriptStruct; }
FProperty* UFunction::GetReturnProperty() const {
  for (FProperty* p : GetOwnProperties()) {
    if (p->HasAnyPropertyFlags(CPF_ReturnParm)) return p;
  }
  return nullptr;
}

// ---- Weak pointers ----
void FWeakObjectPtr::operator=(UObject* object) {
  // Binds only to an object whose slot points back to it. Null or an unregistered object resets
  // the pointer instead.
  const FUObjectItem* item = object != nullptr ? hly::standin::ue::Item(object->GetInternalIndex()) : nullptr;
  if (item == nullptr || item->Object != object) {
    Reset();
  } else {
    ObjectIndex = object->GetInternalIndex();
    ObjectSerialNumber = item->SerialNumber;
  }
}
// The index finds the slot and the serial number proves the occupant. If slot 7 was stored with
// serial 40 and has since been reused with serial 41, the result is null.
UObject* FWeakObjectPtr::Get() const {
  const FUObjectItem* item = hly::standin::ue::Item(ObjectIndex);
  if (item == nullptr || item->Object == nullptr || item->SerialNumber != ObjectSerialNumber) return nullptr;
  if ((item->Flags & PendingKill) != 0) return nullptr;
  return item->Object;
}

// Keeps the function in a weak pointer and searches by path only when that is empty or its target
// has gone. A failed search stores null, so the next call tries again.
UFunction* ReflectedFunctionBase::Resolve() {
  if (UObject* held = Function.Get()) return static_cast<UFunction*>(held);
  if (FunctionFullNameNoType == nullptr) return nullptr;
  UFunction* found = UObjectGlobals::StaticFindObject<UFunction*>(UFunction::StaticClass(), nullptr, FunctionFullNameNoType);
  Function = found;
  return found;
}

// ---- Lookups ----
namespace UObjectGlobals {

UObject* FindObject(UClass* cls, UObject* outer, const CharType* name, bool exactClass, ObjectSearcher* searcher) {
  if (name == nullptr) return nullptr;
  return FindObject(cls, outer, StringViewType(name), exactClass, searcher);
}

// Scans the array in slot order and returns the first match, so among equals the lowest index
// wins. The cost grows with the number of objects, and each candidate builds its name or path as
// text.
UObject* FindObject(UClass* cls, UObject* outer, StringViewType wanted, bool exactClass, ObjectSearcher*) {
  auto& w = W();
  for (int32 i = 0; i < w.array->NumElements; ++i) {
    const FUObjectItem* item = hly::standin::ue::Item(i);
    UObject* o = item->Object;
    if (o == nullptr || (item->Flags & PendingKill) != 0) continue;
    // A default object answers its own path ("/Script/Engine.Default__GameplayStatics"), as the
    // engine's does, but never a search by class.
    if (cls != nullptr && o->HasAnyFlags(RF_ClassDefaultObject)) continue;
    // With exactClass the class itself must match, and otherwise any subclass will do.
    if (cls != nullptr && (exactClass ? o->GetClassPrivate() != cls : !o->IsA(cls))) continue;
    bool match;
    // ANY_PACKAGE is compared before outer is treated as an object. It accepts a full path or a
    // bare name, a real outer accepts only its direct children by name, and a null outer demands
    // the full path.
    if (outer == ANY_PACKAGE) {
      match = hly::standin::ue::EqualsIgnoreCase(o->GetPathName(), wanted) ||
              hly::standin::ue::EqualsIgnoreCase(o->GetName(), wanted);
    } else if (outer != nullptr) {
      match = o->GetOuterPrivate() == outer && hly::standin::ue::EqualsIgnoreCase(o->GetName(), wanted);
    } else {
      match = hly::standin::ue::EqualsIgnoreCase(o->GetPathName(), wanted);
    }
    if (match) return o;
  }
  return nullptr;
}

namespace {
// Compares names along the whole class chain, so "Actor" also matches instances of its subclasses.
bool OfShortClass(const UObject* o, StringViewType shortName) {
  for (const UStruct* s = o->GetClassPrivate(); s != nullptr; s = s->GetSuperStruct()) {
    if (hly::standin::ue::EqualsIgnoreCase(s->GetName(), shortName)) return true;
  }
  return false;
}
}  // namespace

// Collects every match and returns the one with the lowest slot index, so it costs a full scan
// even when the first object fits.
UObject* FindFirstOf(StringViewType shortClassName) {
  std::vector<UObject*> all;
  FindAllOf(shortClassName, all);
  return all.empty() ? nullptr : all.front();
}

UObject* FindFirstOf(const CharType* shortClassName) {
  return shortClassName == nullptr ? nullptr : FindFirstOf(StringViewType(shortClassName));
}
UObject* FindFirstOf(const StringType& shortClassName) { return FindFirstOf(StringViewType(shortClassName)); }
void FindAllOf(const CharType* shortClassName, std::vector<UObject*>& out) {
  if (shortClassName != nullptr) FindAllOf(StringViewType(shortClassName), out);
}
void FindAllOf(const StringType& shortClassName, std::vector<UObject*>& out) {
  FindAllOf(StringViewType(shortClassName), out);
}

// Appends to out without clearing it first. Objects marked for destruction and default objects are
// left out.
void FindAllOf(StringViewType shortClassName, std::vector<UObject*>& out) {
  auto& w = W();
  for (int32 i = 0; i < w.array->NumElements; ++i) {
    const FUObjectItem* item = hly::standin::ue::Item(i);
    UObject* o = item->Object;
    if (o == nullptr || (item->Flags & PendingKill) != 0 || o->HasAnyFlags(RF_ClassDefaultObject)) continue;
    if (OfShortClass(o, shortClassName)) out.push_back(o);
  }
}

// Adds a pre and a post entry under two consecutive ids, the first call giving 1 and 2. Both are
// stored even if one callable is empty, and CallFromScript skips the empty one.
std::pair<CallbackId, CallbackId> RegisterHook(UFunction* function, const UnrealScriptFunctionCallable& pre,
                                               const UnrealScriptFunctionCallable& post, void* customData) {
  if (function == nullptr) throw std::runtime_error("RegisterHook: no such function");
  // The return address lies in the caller's code and so tells which module registers.
  const std::string owner = hly::standin::ue::ModuleOf(__builtin_return_address(0));
  auto& entries = W().hooks[function];
  const CallbackId preId = W().nextHookId++;
  const CallbackId postId = W().nextHookId++;
  entries.push_back({preId, true, pre, customData, owner});
  entries.push_back({postId, false, post, customData, owner});
  return {preId, postId};
}

std::pair<CallbackId, CallbackId> RegisterHook(StringViewType functionPath, const UnrealScriptFunctionCallable& pre,
                                               const UnrealScriptFunctionCallable& post, void* customData) {
  auto* function = StaticFindObject<UFunction*>(UFunction::StaticClass(), nullptr, functionPath);
  if (function == nullptr) {
    throw std::runtime_error("RegisterHook: no function " + hly::Utf16ToUtf8(functionPath));
  }
  // Taken here because the inner call would see a return address in this function and record this
  // module as the owner. The loop below puts the real caller into both entries.
  const std::string owner = hly::standin::ue::ModuleOf(__builtin_return_address(0));
  auto ids = RegisterHook(function, pre, post, customData);
  for (auto& e : W().hooks[function]) {
    if (e.id == ids.first || e.id == ids.second) e.owner = owner;
  }
  return ids;
}

// Removes both halves of the registration, and ids that are not present do nothing. The function's
// key goes with its last entry, so the map holds no functions without hooks.
void UnregisterHook(UFunction* function, std::pair<CallbackId, CallbackId> ids) {
  auto it = W().hooks.find(function);
  if (it == W().hooks.end()) return;
  std::erase_if(it->second, [&](const auto& e) { return e.id == ids.first || e.id == ids.second; });
  if (it->second.empty()) W().hooks.erase(it);
}

void UnregisterHook(StringViewType functionPath, std::pair<CallbackId, CallbackId> ids) {
  // A path that no longer resolves gives null, for which there is no entry, and the call has no
  // effect.
  UnregisterHook(StaticFindObject<UFunction*>(UFunction::StaticClass(), nullptr, functionPath), ids);
}

}  // namespace UObjectGlobals

namespace Hook {
void RegisterProcessEventPreCallback(const ProcessEventCallback& callback) {
  StaticStorage::ProcessEventPreCallbacks.push_back(callback);
}
void RegisterProcessEventPostCallback(const ProcessEventCallback& callback) {
  StaticStorage::ProcessEventPostCallbacks.push_back(callback);
}
void RegisterEngineTickPostCallback(const EngineTickCallback& callback) {
  // The owner is taken from this function's own return address, so a wrapper in this module would
  // turn up as the owner instead of its caller.
  std::string owner = hly::standin::ue::ModuleOf(__builtin_return_address(0));
  std::lock_guard lock(hly::standin::ue::TickListLock());
  W().ticks.push_back({callback, std::move(owner)});
}
}  // namespace Hook

// ---- Worlds ----
UWorld* UObject::GetWorld() const {
  // Climbs from the object itself through its outers to the first one whose class, or a parent of
  // it, is named World. An object outside a world gives null.
  for (const UObject* o = this; o != nullptr; o = o->GetOuterPrivate()) {
    for (const UStruct* c = o->GetClassPrivate(); c != nullptr; c = c->GetSuperStruct()) {
      if (c->GetName() == STR("World")) return static_cast<UWorld*>(const_cast<UObject*>(o));
    }
  }
  return nullptr;
}

// Creates an actor inside this world. The position and rotation are ignored. A call off the game
// thread is reported but goes on.
AActor* UWorld::SpawnActor(UClass* cls, const FVector*, const FRotator*) {
  if (!hly::standin::ue::OnGameThread()) hly::standin::ReportViolation("UE4SS: SpawnActor off the game thread");
  auto& w = W();
  if (cls == nullptr) return nullptr;
  // Tested after the class, so a call with a null class does not use up one of the failures set by
  // FailSpawns.
  if (w.spawnFailures > 0) {
    --w.spawnFailures;
    return nullptr;
  }
  // The list only grows until Reset, so the suffix does not repeat. With three actors spawned, the
  // next "Door" becomes "Door_3", which the name table keeps as "Door" with number 4.
  const StringType name = cls->GetName() + STR("_") + hly::Utf8ToUtf16(std::to_string(w.spawned.size()));
  UObject* actor = hly::standin::ue::Allocate<UObject>(static_cast<std::size_t>(cls->GetPropertiesSize()), cls,
                                                       FName(name.c_str(), FNAME_Add), this);
  for (UStruct* s = cls; s != nullptr; s = s->GetSuperStruct()) {
    for (FProperty* p : s->GetOwnProperties()) p->InitializeValue(p->ContainerPtrToValuePtr<void>(actor));
  }
  w.spawned.push_back(actor);
  return static_cast<AActor*>(actor);
}

}  // namespace RC::Unreal

namespace hly::standin::ue {
// Makes the next n spawns that have a class return null. A new call replaces the remaining count
// and does not add to it.
void FailSpawns(int n) { W().spawnFailures = n; }
std::vector<U::UObject*> SpawnedActors() { return W().spawned; }
}  // namespace hly::standin::ue
