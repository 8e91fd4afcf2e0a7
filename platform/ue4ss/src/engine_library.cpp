// The engine's script-function libraries: classes with their default objects and functions whose
// native bodies read and write the engine's parameter blocks.
#include <hly/standin/unreal_core.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "hly/standin/ue4ss.h"
#include "hly/text.h"
#include "hly/standin/violations.h"
#include "hly/standin/win32.h"

namespace hly::standin::ue {

namespace {

// One state shared by the native bodies and the static setters and getters below. Every access to
// a field takes lock first. The initial values are repeated in ResetEngineLibrary, so a changed
// default has to be changed in both places.
struct LibraryState {
  std::mutex lock;
  double deltaSeconds = 1.0 / 60.0;
  std::u16string levelName = u"UEDPIE_0_MainMenu";
  std::u16string culture = u"en";
  bool worldRendering = true;
  std::vector<std::u16string> console;
  std::vector<std::u16string> imports;
  // Counts successful imports only and supplies the number in the next texture's name.
  std::uint32_t textures = 0;
  U::UObject* playerController = nullptr;
  // Actors wait here between BeginDeferredActorSpawnFromClass and FinishSpawningActor, which moves
  // them to spawned.
  std::vector<U::UObject*> begun;
  std::vector<U::UObject*> spawned;
};
// Created on first use and never deleted, so native bodies that run late in shutdown still find a
// live mutex and state.
LibraryState& L() {
  static LibraryState* s = new LibraryState;
  return *s;
}

// Views the bytes at an offset of a parameter block as a T. Neither type nor bounds are checked,
// so each offset must agree with the layout of the parameter list declared beside the body that
// uses it.
template <typename T>
T& At(void* parms, std::size_t offset) {
  return *reinterpret_cast<T*>(static_cast<std::uint8_t*>(parms) + offset);
}

// The engine strips the play-in-editor prefix ("UEDPIE_<n>_") when asked.
std::u16string WithoutPrefix(const std::u16string& name) {
  if (name.rfind(u"UEDPIE_", 0) != 0) return name;
  // The search starts at 7, the length of "UEDPIE_", to find the underscore after the number. In
  // UEDPIE_0_MainMenu that is index 8, so the result starts at 9 and is MainMenu. If there is no
  // second underscore the name is returned unchanged.
  const std::size_t underscore = name.find(u'_', 7);
  return underscore == std::u16string::npos ? name : name.substr(underscore + 1);
}

// Reports a null context but does not tell the caller, so the native bodies carry on and still
// fill in their results.
void RequireContext(const char* function, U::UObject* context) {
  if (context == nullptr) hly::standin::ReportViolation(std::string("UE4SS: ") + function + " without a world context");
}

}  // namespace

// Builds the classes first and hangs functions on them. Each body receives one raw block holding
// the parameters in declared order, with the return value last, and reads its settings from the
// shared state at call time. Setters called after installation therefore take effect on the next
// call.
void EngineLibrary::Install(WorldBuilder& world) {
  using K = PropertyKind;
  U::UObject* engine = world.Package(u"/Script/Engine");
  U::UClass* library = world.Class(engine, u"BlueprintFunctionLibrary", nullptr);

  U::UClass* statics = world.Class(engine, u"GameplayStatics", library);
  // The context pointer fills bytes 0 to 7, so the double result starts at 8.
  world.Function(statics, u"GetWorldDeltaSeconds",
                 {{u"WorldContextObject", K::Object}, {u"ReturnValue", K::Double}},
                 [](U::UObject*, void* p) {
                   RequireContext("GetWorldDeltaSeconds", At<U::UObject*>(p, 0));
                   std::lock_guard lock(L().lock);
                   At<double>(p, 8) = L().deltaSeconds;
                 },
                 u"ReturnValue");
  world.Function(statics, u"GetEnableWorldRendering",
                 {{u"WorldContextObject", K::Object}, {u"ReturnValue", K::Bool}},
                 [](U::UObject*, void* p) {
                   RequireContext("GetEnableWorldRendering", At<U::UObject*>(p, 0));
                   std::lock_guard lock(L().lock);
                   // The bool is written as a whole byte holding 0 or 1, and the setter below
                   // accepts any nonzero byte as true.
                   At<std::uint8_t>(p, 8) = L().worldRendering ? 1 : 0;
                 },
                 u"ReturnValue");
  world.Function(statics, u"SetEnableWorldRendering", {{u"WorldContextObject", K::Object}, {u"bEnable", K::Bool}},
                 [](U::UObject*, void* p) {
                   RequireContext("SetEnableWorldRendering", At<U::UObject*>(p, 0));
                   std::lock_guard lock(L().lock);
                   L().worldRendering = At<std::uint8_t>(p, 8) != 0;
                 });
  world.Function(statics, u"GetCurrentLevelName",
                 {{u"WorldContextObject", K::Object}, {u"bRemovePrefixString", K::Bool}, {u"ReturnValue", K::Str}},
                 [](U::UObject*, void* p) {
                   RequireContext("GetCurrentLevelName", At<U::UObject*>(p, 0));
                   std::u16string name;
                   {
                     // The lock covers only the copy of the name; the conversion to an engine
                     // string happens after it is released.
                     std::lock_guard lock(L().lock);
                     name = At<std::uint8_t>(p, 8) != 0 ? WithoutPrefix(L().levelName) : L().levelName;
                   }
                   // The bool at 8 takes one byte, but the string holds a pointer and is aligned
                   // to 8, which puts the result at 16.
                   At<U::FString>(p, 16) = U::FString(hly::FromU16(name).c_str());
                 },
                 u"ReturnValue");

  world.Function(statics, u"GetPlayerController",
                 {{u"WorldContextObject", K::Object}, {u"PlayerIndex", K::Int32}, {u"ReturnValue", K::Object}},
                 [](U::UObject*, void* p) {
                   RequireContext("GetPlayerController", At<U::UObject*>(p, 0));
                   std::lock_guard lock(L().lock);
                   // Only player 0 has a controller; any other index, negative ones included,
                   // gives null. The 32-bit index at 8 is followed by four bytes of padding, so
                   // the result is at 16.
                   At<U::UObject*>(p, 16) = At<std::int32_t>(p, 8) == 0 ? L().playerController : nullptr;
                 },
                 u"ReturnValue");
  // FTransform: rotation, translation, scale, each padded to four components.
  const std::int32_t transformSize = U::Version::IsBelow(5, 0) ? 48 : 96;
  // Offsets come from the laid-out parameters, filled in once the functions exist.
  struct SpawnOffsets {
    std::size_t beginContext, beginClass, beginReturn, finishActor, finishReturn;
  };
  // Both spawn bodies capture this shared pointer before the offsets are known. They see the
  // values assigned further down because they share the one struct, and it lives as long as either
  // body does.
  auto offsets = std::make_shared<SpawnOffsets>();
  // The transform is 12 components: 48 bytes as floats before 5.0 and 96 as doubles from then on.
  // Everything after it shifts with the version, which is why this function and the next look
  // offsets up instead of using constants.
  U::UFunction* begin = world.Function(
      statics, u"BeginDeferredActorSpawnFromClass",
      {{u"WorldContextObject", K::Object},
       {u"ActorClass", K::Class},
       {u"SpawnTransform", K::Struct, -1, 1, nullptr, nullptr, K::Int32, K::Int32, transformSize},
       {u"CollisionHandlingOverride", K::UInt8},
       {u"Owner", K::Object},
       {u"ReturnValue", K::Object}},
      [offsets](U::UObject*, void* p) {
        // Cleared before any check, so the early exit for a null class leaves a null result and
        // not whatever the block held before.
        At<U::UObject*>(p, offsets->beginReturn) = nullptr;
        RequireContext("BeginDeferredActorSpawnFromClass", At<U::UObject*>(p, offsets->beginContext));
        auto* cls = At<U::UClass*>(p, offsets->beginClass);
        if (cls == nullptr) return;
        std::size_t n;
        {
          std::lock_guard lock(L().lock);
          // Finishing an actor moves it from one list to the other, so the sum does not drop and
          // numbers are not reused until a reset. The count spans all classes: a first actor of
          // class Door is Door_0, and a Lamp begun next is Lamp_1.
          n = L().begun.size() + L().spawned.size();
        }
        // Built with the lock released, because std::mutex is not recursive and any code run here
        // that came back to this state would deadlock.
        U::UObject* made = WorldBuilder{}.Object(cls, hly::ToU16(cls->GetName() + STR("_") + hly::Utf8ToUtf16(std::to_string(n))));
        std::lock_guard lock(L().lock);
        L().begun.push_back(made);
        At<U::UObject*>(p, offsets->beginReturn) = made;
      },
      u"ReturnValue");
  U::UFunction* finish = world.Function(
      statics, u"FinishSpawningActor",
      {{u"Actor", K::Object},
       {u"SpawnTransform", K::Struct, -1, 1, nullptr, nullptr, K::Int32, K::Int32, transformSize},
       {u"ReturnValue", K::Object}},
      [offsets](U::UObject*, void* p) {
        U::UObject* actor = At<U::UObject*>(p, offsets->finishActor);
        At<U::UObject*>(p, offsets->finishReturn) = nullptr;
        std::lock_guard lock(L().lock);
        auto begun = std::find(L().begun.begin(), L().begun.end(), actor);
        // Finishing the same actor twice also lands here, since the first call took it off the
        // begun list. The result stays null.
        if (actor == nullptr || begun == L().begun.end()) {
          hly::standin::ReportViolation("UE4SS: FinishSpawningActor of an actor whose spawning was not begun");
          return;
        }
        L().begun.erase(begun);
        L().spawned.push_back(actor);
        At<U::UObject*>(p, offsets->finishReturn) = actor;
      },
      u"ReturnValue");
  // Finds a parameter's offset by name. The result of the lookup is dereferenced directly, so the
  // name must match one in the declared list exactly.
  auto offsetOf = [](U::UFunction* function, const char16_t* name) {
    return static_cast<std::size_t>(
        function->FindProperty(U::FName(reinterpret_cast<const RC::CharType*>(name)))->GetOffset_Internal());
  };
  *offsets = {offsetOf(begin, u"WorldContextObject"), offsetOf(begin, u"ActorClass"), offsetOf(begin, u"ReturnValue"),
              offsetOf(finish, u"Actor"), offsetOf(finish, u"ReturnValue")};

  U::UClass* i18n = world.Class(engine, u"KismetInternationalizationLibrary", library);
  world.Function(i18n, u"GetCurrentCulture", {{u"ReturnValue", K::Str}},
                 [](U::UObject*, void* p) {
                   std::lock_guard lock(L().lock);
                   At<U::FString>(p, 0) = U::FString(hly::FromU16(L().culture).c_str());
                 },
                 u"ReturnValue");

  U::UClass* system = world.Class(engine, u"KismetSystemLibrary", library);
  world.Function(system, u"ExecuteConsoleCommand",
                 {{u"WorldContextObject", K::Object}, {u"Command", K::Str}, {u"SpecificPlayer", K::Object}},
                 [](U::UObject*, void* p) {
                   RequireContext("ExecuteConsoleCommand", At<U::UObject*>(p, 0));
                   std::lock_guard lock(L().lock);
                   // The command is only recorded, never carried out, and SpecificPlayer is
                   // ignored. Tests of a caller can read the text back through ConsoleTranscript.
                   L().console.push_back(hly::ToU16(At<U::FString>(p, 8).GetCharArray()));
                 });
  // The engine's own validity test: not null and not pending kill.
  world.Function(system, u"IsValid", {{u"Object", K::Object}, {u"ReturnValue", K::Bool}},
                 [](U::UObject*, void* p) {
                   // Null is passed on as an argument, not called through, so this function needs
                   // no null check of its own. It takes no world context either.
                   U::UObject* object = At<U::UObject*>(p, 0);
                   At<std::uint8_t>(p, 8) = RC::Unreal::UObject::IsReal(object) ? 1 : 0;
                 },
                 u"ReturnValue");
}

// Uses the caller's texture class, or creates Texture2D when given null. Both the class and
// makeResource are captured by the import body, so they must stay usable for as long as the
// function can be called.
void RenderingLibrary::Install(WorldBuilder& world, U::UClass* textureClass, ResourceMaker makeResource) {
  using K = PropertyKind;
  U::UObject* engine = world.Package(u"/Script/Engine");
  if (textureClass == nullptr) textureClass = world.Class(engine, u"Texture2D", nullptr);
  U::UClass* rendering = world.Class(engine, u"KismetRenderingLibrary", nullptr);
  // The engine string borrows the caller's characters: pointer at 8, count and capacity after it.
  world.Function(rendering, u"ImportFileAsTexture2D",
                 {{u"WorldContextObject", K::Object}, {u"Filename", K::Str}, {u"ReturnValue", K::Object}},
                 [textureClass, makeResource](U::UObject*, void* p) {
                   // The string takes 16 bytes from 8, a pointer and two 32-bit counts, which puts
                   // the result at 24. It is nulled first because the failure paths below simply
                   // return.
                   At<U::UObject*>(p, 24) = nullptr;
                   RequireContext("ImportFileAsTexture2D", At<U::UObject*>(p, 0));
                   const char16_t* characters = At<const char16_t*>(p, 8);
                   // Building a string from a null pointer is undefined, so null is replaced
                   // first. Characters are read up to the terminator; the stored count is not
                   // consulted.
                   const std::u16string name = characters != nullptr ? characters : u"";
                   std::uint32_t n;
                   {
                     std::lock_guard lock(L().lock);
                     // Recorded before the file is looked at, so Imports also lists attempts that
                     // failed.
                     L().imports.push_back(name);
                     n = L().textures;
                   }
                   const std::string host = hly::standin::win32::HostPath(name);
                   std::ifstream file(host, std::ios::binary);
                   // A path that does not map to the host or a file that cannot be opened gives
                   // null without a violation, unlike a readable file with the wrong contents.
                   if (host.empty() || !file) return;
                   // Only PNG is modelled: anything else would need a decoder the stand-in lacks.
                   static constexpr char kPng[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
                   char head[8] = {};
                   file.read(head, sizeof head);
                   // A file shorter than eight bytes fails on gcount. Only the signature is
                   // compared, so a damaged image behind a correct one still passes.
                   if (file.gcount() != sizeof head || std::memcmp(head, kPng, sizeof head) != 0) {
                     hly::standin::ReportViolation("UE4SS: ImportFileAsTexture2D of a file that is not a PNG image");
                     return;
                   }
                   {
                     std::lock_guard lock(L().lock);
                     // Counted only after the signature check, so a rejected file uses up no
                     // number: after one good and one bad import the next texture is Texture2D_1.
                     ++L().textures;
                   }
                   std::u16string object = u"Texture2D_";
                   for (char c : std::to_string(n)) object.push_back(static_cast<char16_t>(c));
                   U::UObject* texture = WorldBuilder{}.Object(textureClass, object);
                   // The hook is optional and runs before the texture is stored as the result, so
                   // the caller receives it with its resource already made.
                   if (makeResource) makeResource(texture);
                   At<U::UObject*>(p, 24) = texture;
                 },
                 u"ReturnValue");
}

// Returns a copy taken under the lock, so the caller can walk it while further imports are
// recorded.
std::vector<std::u16string> RenderingLibrary::Imports() {
  std::lock_guard lock(L().lock);
  return L().imports;
}

void EngineLibrary::SetDeltaSeconds(double seconds) {
  std::lock_guard lock(L().lock);
  L().deltaSeconds = seconds;
}
// Give the name with its play-in-editor prefix if callers should see one; it is stored as it is
// and stripped only on request.
void EngineLibrary::SetLevelName(std::u16string name) {
  std::lock_guard lock(L().lock);
  L().levelName = std::move(name);
}
void EngineLibrary::SetCulture(std::u16string culture) {
  std::lock_guard lock(L().lock);
  L().culture = std::move(culture);
}
// Reflects the last SetEnableWorldRendering call, or true if there has been none since the start
// or a reset.
bool EngineLibrary::WorldRendering() {
  std::lock_guard lock(L().lock);
  return L().worldRendering;
}
std::vector<std::u16string> EngineLibrary::ConsoleTranscript() {
  std::lock_guard lock(L().lock);
  return L().console;
}

// Keeps only the pointer, so the controller must outlive its use here or be replaced with null.
void EngineLibrary::SetPlayerController(U::UObject* controller) {
  std::lock_guard lock(L().lock);
  L().playerController = controller;
}

// Lists finished actors in the order they were finished; those begun but not finished are left
// out.
std::vector<U::UObject*> EngineLibrary::SpawnedActors() {
  std::lock_guard lock(L().lock);
  return L().spawned;
}

// Restores the starting values but leaves installed functions in place, as they fetch the state on
// each call. Actors are dropped from the lists, not destroyed, and both name counters start again
// from 0.
void ResetEngineLibrary() {
  std::lock_guard lock(L().lock);
  L().playerController = nullptr;
  L().begun.clear();
  L().spawned.clear();
  L().deltaSeconds = 1.0 / 60.0;
  L().levelName = u"UEDPIE_0_MainMenu";
  L().culture = u"en";
  L().worldRendering = true;
  L().console.clear();
  L().imports.clear();
  L().textures = 0;
}

}  // namespace hly::standin::ue
