// Test control of the UE4SS stand-in. Client code never includes this.
#pragma once

#include <DynamicOutput/DynamicOutput.hpp>
#include <Mod/CppUserModBase.hpp>
#include <UE4SSProgram.hpp>
#include <hly/standin/unreal_core.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hly::standin::ue {

struct CapturedLine {
  std::int32_t level;  // -1 for a plain device
  RC::StringType text;
  bool operator==(const CapturedLine&) const = default;
};

// Records what reaches it; level-aware unless built plain.
class HLY_STANDIN_API CaptureDevice : public RC::Output::OutputDevice {
 public:
  explicit CaptureDevice(bool levelAware = true) : levelAware_(levelAware) {}
  bool has_optional_arg() const override { return levelAware_; }
  void receive(RC::StringViewType text) const override;
  void receive_with_optional_arg(RC::StringViewType text, std::int32_t level) const override;
  std::vector<CapturedLine> Lines() const;
  void Clear();

 private:
  bool levelAware_;
  mutable std::mutex lock_;
  mutable std::vector<CapturedLine> lines_;
};

// Puts devices on the default list for a scope (front to back as given) and takes them off after.
class HLY_STANDIN_API ScopedDevices {
 public:
  explicit ScopedDevices(std::vector<CaptureDevice*> devices);
  ~ScopedDevices();
  ScopedDevices(const ScopedDevices&) = delete;
  ScopedDevices& operator=(const ScopedDevices&) = delete;

 private:
  std::vector<CaptureDevice*> devices_;
};

// Loads a mod library the way the loader does: a fresh copy per load, dlopen'ed privately, and
// drives its exports. Unload checks the copy really left the address space and that the mod left
// no registration behind (violations otherwise).
class HLY_STANDIN_API ModLoader {
 public:
  ModLoader() = default;
  ~ModLoader();
  ModLoader(const ModLoader&) = delete;
  ModLoader& operator=(const ModLoader&) = delete;

  // False (and the reason in Error()) when the copy or the load fails. With a Windows path, the
  // copy reports it through GetModuleFileNameW.
  bool Load(const std::string& libraryPath);
  bool Load(const std::string& libraryPath, const std::u16string& windowsPath);
  void* Symbol(const char* name) const;
  // True when the old copy is unmapped afterwards, or stays mapped because it pinned itself (as
  // Windows keeps a pinned module); a copy left mapped otherwise is also a violation.
  bool Unload();
  bool Loaded() const { return handle_ != nullptr; }
  const std::string& CopyPath() const { return copy_; }
  const std::string& Error() const { return error_; }

  // start_mod (or start_mod_with_handoff with the record), then on_program_start. Null on failure.
  RC::CppUserModBase* Start(const std::vector<std::uint8_t>* handoff = nullptr);
  RC::CppUserModBase* Mod() const { return mod_; }
  // One engine tick: the world, then the engine-tick callbacks.
  void Tick(float deltaSeconds);
  // uninstall_mod, then Unload. The mod's tick callbacks stay registered, as the release's loader
  // has no way to remove one: a copy that leaves any registration must have pinned itself (a
  // violation otherwise, and the copy stays mapped). True when all of that held.
  bool Stop();
  // The reload protocol: begin_cleanup_before_unload, poll is_cleanup_before_unload_complete (a
  // tick between polls), save_mod_state(null, 0), save_mod_state(buffer), Stop, load the next copy,
  // Start with the record, poll is_restore_after_load_complete (ticks between).
  bool Reload(const std::string& libraryPath, const std::u16string& windowsPath = {}, int maxPolls = 100);
  // The record the last reload handed over.
  const std::vector<std::uint8_t>& LastRecord() const { return record_; }
  // Stop or Reload on the loader's own event-loop thread, where the loader runs its hot reload
  // (from a key callback), while the caller goes on as the game thread: ticking, dispatching
  // ProcessEvent. Between polls the event thread waits for the game thread's ticks instead of
  // ticking. EventThreadBusy() until it is done; FinishEventThread() joins it and gives its result.
  void StopOnEventThread();
  void ReloadOnEventThread(const std::string& libraryPath, const std::u16string& windowsPath = {}, int maxPolls = 100);
  bool EventThreadBusy() const { return eventBusy_.load(std::memory_order_acquire); }
  bool FinishEventThread();
  // Fires the bindings of a key on an input thread and waits for them, as the loader's input
  // handler does: only those whose own modifiers are exactly the ones held (in any order; a
  // binding without modifiers fires only while none is held).
  void PressKey(RC::Input::Key key, const std::vector<RC::Input::ModifierKey>& held = {});
  // The exports called, in order ("start_mod", "save_mod_state(null,0)", ...).
  const std::vector<std::string>& Protocol() const { return protocol_; }

 private:
  // Copies the library to a fresh name in `folder` (a temporary folder when empty) and loads it.
  bool LoadInto(const std::string& libraryPath, const std::u16string& folder);

  // Between the reload's polls: a tick on the game thread, or on the event thread a wait for one.
  void BetweenPolls();
  void OnEventThread(std::function<bool()> work);

  std::thread event_;
  std::atomic<bool> eventBusy_{false};
  std::atomic<std::uint64_t> ticks_{0};
  bool eventResult_ = false;
  bool onEventThread_ = false;
  void* handle_ = nullptr;
  std::string copy_;
  std::string error_;
  RC::CppUserModBase* mod_ = nullptr;
  std::vector<std::uint8_t> record_;
  std::vector<std::string> protocol_;
};

// The loader program object's byte at 3297 the client reads.
HLY_STANDIN_API void SetProgramByte(std::uint8_t value);

// The program's key bindings that a C++ mod made (custom data 2, a record naming the mod), in order.
HLY_STANDIN_API std::vector<RC::UE4SSProgram::KeyBinding> KeyBindingsOf(const RC::CppUserModBase* mod);

// ---- Objects and reflection ----
namespace U = RC::Unreal;

// Kinds of properties the builder makes.
enum class PropertyKind {
  Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float, Double, Name, Str, Text, Bool, BitBool,
  Object, Class, WeakObject, Struct, Array, Map
};

struct PropertySpec {
  std::u16string name;
  PropertyKind kind = PropertyKind::Int32;
  std::int32_t offset = -1;       // -1: the next natural offset
  std::uint8_t bitMask = 0x01;    // BitBool: the bit within its byte
  U::UClass* objectClass = nullptr;  // Object/Class/WeakObject
  U::UScriptStruct* structType = nullptr;  // Struct
  PropertyKind inner = PropertyKind::Int32;  // Array inner, Map key
  PropertyKind value = PropertyKind::Int32;  // Map value
  std::int32_t structSize = 0;     // Struct without a type: its size
  std::uint64_t flags = 0;         // CPF_* (parameters get CPF_Parm)
};

// A native body of a script function: the object and the parameter block.
using FunctionBody = std::function<void(U::UObject* self, void* parms)>;

// Builds reflection and objects in the engine layouts. Everything built lives until Reset().
class HLY_STANDIN_API WorldBuilder {
 public:
  // "/Script/Engine", "/Game/Maps/Level"...
  U::UObject* Package(const std::u16string& path);
  // A class in a package with its properties laid out after the super's; makes its CDO "Default__X".
  U::UClass* Class(U::UObject* package, const std::u16string& name, U::UClass* super,
                   const std::vector<PropertySpec>& properties = {});
  U::UScriptStruct* Struct(U::UObject* package, const std::u16string& name, const std::vector<PropertySpec>& properties);
  // A function of a class; parameters laid out in declaration order (ParmsSize from them).
  U::UFunction* Function(U::UClass* owner, const std::u16string& name, const std::vector<PropertySpec>& parameters,
                         FunctionBody body = {}, const std::u16string& returnParameter = {});
  U::UObject* Object(U::UClass* cls, const std::u16string& name, U::UObject* outer = nullptr);
  // The engine object tick callbacks receive (class "GameEngine" under /Script/Engine).
  U::UEngine* Engine();
};

// The engine's script-function libraries the client calls through ProcessEvent, with small real
// effects: each lives on its class default object under /Script/Engine, parameter blocks in the
// engine's layout. Installed into a world; the effects are test data.
class HLY_STANDIN_API EngineLibrary {
 public:
  // GameplayStatics (GetWorldDeltaSeconds, Get/SetEnableWorldRendering, GetCurrentLevelName),
  // KismetInternationalizationLibrary:GetCurrentCulture and KismetSystemLibrary:ExecuteConsoleCommand and
  // IsValid.
  static void Install(WorldBuilder& world);
  static void SetDeltaSeconds(double seconds);
  static void SetLevelName(std::u16string name);  // as the engine names it, with its prefix
  static void SetCulture(std::u16string culture);
  static bool WorldRendering();
  // Console commands executed, in order.
  static std::vector<std::u16string> ConsoleTranscript();
  // GameplayStatics:GetPlayerController answers this for index 0 (null for others).
  static void SetPlayerController(U::UObject* controller);
  // GameplayStatics:BeginDeferredActorSpawnFromClass makes "<class>_<n>" of the class (identity
  // transform: 48 bytes of floats below engine 5, 96 of doubles from 5 on); FinishSpawningActor
  // completes it. The actors whose spawning was finished, in order.
  static std::vector<U::UObject*> SpawnedActors();
};
// The library's effects back to their defaults (Reset does this too).
HLY_STANDIN_API void ResetEngineLibrary();

// KismetRenderingLibrary:ImportFileAsTexture2D: for a PNG file that exists (a Windows path, found
// through the Windows stand-in's sandbox; only its signature is read) a new object of `textureClass`
// ("/Script/Engine.Texture2D", made without fields when null) named "Texture2D_<n>"; null for a
// missing file. Other formats are not modelled: null and a violation. A call without a world
// context is a violation. The engine gives a texture it imports its platform data and rendering
// resource before answering; their layout is the game image's, so `makeResource` (the image's
// engine) does that for each new texture. Without it the texture has neither.
class HLY_STANDIN_API RenderingLibrary {
 public:
  using ResourceMaker = std::function<void(U::UObject* texture)>;
  static void Install(WorldBuilder& world, U::UClass* textureClass = nullptr, ResourceMaker makeResource = {});
  // The file names asked for, in order.
  static std::vector<std::u16string> Imports();
};

// Game-thread affinity: ProcessEvent elsewhere is a violation. The thread that calls this.
HLY_STANDIN_API void SetGameThread();
HLY_STANDIN_API bool OnGameThread();
// Uses an image's object-array block (chunk table @0, NumElements @0x14) instead of the stand-in's own;
// only before any object exists. Null returns to the own block.
HLY_STANDIN_API void UseObjectArrayBlock(void* block);
HLY_STANDIN_API U::FChunkedFixedUObjectArray* ObjectArray();
HLY_STANDIN_API U::UObject* ObjectAt(std::int32_t index);

// Marks pending kill (the object stays in its slot until collected).
HLY_STANDIN_API void DestroyObject(U::UObject* object);
// The next n UWorld::SpawnActor calls answer null; the actors spawned since Reset, in order.
HLY_STANDIN_API void FailSpawns(int n);
HLY_STANDIN_API std::vector<U::UObject*> SpawnedActors();
HLY_STANDIN_API void AddToRoot(U::UObject* object);
// Frees pending-kill objects, and with `everythingUnrooted` every object not rooted, not a class,
// function, package or CDO; their slots are reused with a new serial number.
HLY_STANDIN_API std::size_t CollectGarbage(bool everythingUnrooted = false);

// Calls a function's script hooks and body as the script VM would, without the ProcessEvent vectors.
HLY_STANDIN_API void CallFromScript(U::UObject* object, U::UFunction* function, void* parms);

// The script array's fields, which the SDK keeps protected (fixtures fill and corrupt arrays).
struct ScriptArrayFields {
  void* Data;
  std::int32_t ArrayNum;
  std::int32_t ArrayMax;
};
HLY_STANDIN_API ScriptArrayFields& FieldsOf(U::FScriptArray& array);

// The engine's script-map memory, which the SDK does not declare: a sparse array of set elements
// (the pair, then the hash-next id and the bucket index), its allocation bits, then the hash.
struct FScriptBitArray {
  std::uint32_t InlineData[4];
  std::uint32_t* SecondaryData;
  std::int32_t NumBits;
  std::int32_t MaxBits;
  const std::uint32_t* GetData() const { return SecondaryData != nullptr ? SecondaryData : InlineData; }
  std::uint32_t* GetData() { return SecondaryData != nullptr ? SecondaryData : InlineData; }
};
struct FScriptSparseArray {
  ScriptArrayFields Data;
  FScriptBitArray AllocationFlags;
  std::int32_t FirstFreeIndex;
  std::int32_t NumFreeIndices;
};
struct FScriptSet {
  FScriptSparseArray Elements;
  std::int32_t InlineHash;     // the hash's one inline bucket
  std::int32_t Padding;
  std::int32_t* SecondaryHash; // the buckets when more than one
  std::int32_t HashSize;
  std::int32_t Padding2;
  const std::int32_t* GetHash() const { return SecondaryHash != nullptr ? SecondaryHash : &InlineHash; }
  std::int32_t* GetHash() { return SecondaryHash != nullptr ? SecondaryHash : &InlineHash; }
};
struct FScriptMap {
  FScriptSet Pairs;
};
static_assert(sizeof(FScriptBitArray) == 32 && sizeof(FScriptSparseArray) == 56);
static_assert(sizeof(FScriptMap) == 80 && offsetof(FScriptSet, HashSize) == 72);
struct FScriptSetLayout {
  std::int32_t HashNextIdOffset;
  std::int32_t HashIndexOffset;
  std::int32_t Size;
  std::int32_t Alignment;
};
struct FScriptMapLayout {
  std::int32_t ValueOffset;
  FScriptSetLayout SetLayout;
};
// The layout the engine builds from the key's and the value's size and alignment.
HLY_STANDIN_API FScriptMapLayout MapLayoutOf(const U::FMapProperty* property);

// Script maps, read independently of the client: the value address for a key, or null.
HLY_STANDIN_API void* MapFind(const U::FMapProperty* property, void* container, const void* key);
// Adds or replaces a pair (fixtures).
HLY_STANDIN_API void MapAdd(const U::FMapProperty* property, void* container, const void* key, const void* value);
// Removes a pair, leaving a hole in the sparse array (fixtures).
HLY_STANDIN_API bool MapRemove(const U::FMapProperty* property, void* container, const void* key);
HLY_STANDIN_API std::int32_t MapNum(const U::FMapProperty* property, void* container);

// FMemory blocks live now (wrong-kind frees are violations).
HLY_STANDIN_API std::size_t LiveMemoryBlocks();
// How many name texts the calling thread built (FName::ToString, and the names read through it).
HLY_STANDIN_API std::uint64_t NameTextsBuiltOnThisThread();

// Drops every object, class, name-independent registration and callback (names stay: their indices
// are process-wide, as in the engine).
HLY_STANDIN_API void Reset();

// Runs the world tick hooks, then the engine-tick callbacks, with the engine object.
HLY_STANDIN_API void Tick(float deltaSeconds);

// Registrations (ProcessEvent vectors, script hooks, tick callbacks) whose code lies in a module.
HLY_STANDIN_API std::vector<std::string> RegistrationsOwnedBy(const std::string& hostPath);
// Drops the tick callbacks whose code lies in a module (the loader's job at unload).
HLY_STANDIN_API std::size_t DropTickCallbacksOf(const std::string& hostPath);

// The asset registry: whether GetAssetRegistry answers, and the assets it can load by object path
// ("/Game/Pkg/Asset.Asset_C"). An asset outside the registry still loads directly from its data.
using AssetLoader = std::function<U::UObject*()>;
HLY_STANDIN_API void SetAssetRegistryAvailable(bool available);
HLY_STANDIN_API void AddAsset(const std::u16string& objectPath, AssetLoader load, bool inRegistry = true);
// Object paths loaded through UAssetRegistryHelpers::GetAsset, in order.
HLY_STANDIN_API std::vector<std::u16string> AssetLoads();
HLY_STANDIN_API void ResetAssets();

// True when a file path appears in the process's mappings.
HLY_STANDIN_API bool IsMapped(const std::string& path);

}  // namespace hly::standin::ue
