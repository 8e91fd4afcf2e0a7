// Classes by name, loaded assets, the engine's gameplay-statics and system libraries, and console
// variables, on the UE4SS stand-in and a fake image holding the console manager.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UClassCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "hly/platform.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

namespace ue = hly::standin::ue;
using namespace RC::Unreal;
using Quenby::Native::Container::NativeString256;

// The console manager: its virtual slot 23 finds a variable by name.
struct ConsoleVariable {
  // Starts at -1, a value no test sets, so reading 0 after a set to 0 proves that the setter ran.
  std::int32_t value = -1;
  std::uint32_t setBy = 0;
};
// The fake manager hands out addresses of entries in this map. Entries of a std::map stay where
// they are when others are added, so a found pointer holds until SetUp assigns the map anew for
// the next test.
std::map<std::u16string, ConsoleVariable> g_variables;

// The first parameter is the manager itself, which a virtual call passes ahead of the declared
// arguments. An unknown name answers null, and that null is what SetConsoleVariable turns into its
// "not found" line.
void* GAME_CALL FakeFindConsoleVariable(void*, const char16_t* name, bool track) {
  EXPECT_TRUE(track);
  auto it = g_variables.find(name);
  return it != g_variables.end() ? &it->second : nullptr;
}
// Gets back the untyped pointer that FakeFindConsoleVariable returned, so the cast holds only for
// pointers from that lookup.
void GAME_CALL FakeSetConsoleVariableInt(void* variable, std::int32_t value, std::uint32_t setBy) {
  static_cast<ConsoleVariable*>(variable)->value = value;
  static_cast<ConsoleVariable*>(variable)->setBy = setBy;
}
// 24 entries make index 23, the one slot SetUp fills, the last valid one. The others stay null, so
// a call through a different slot would crash instead of passing unnoticed.
const void* g_consoleVtable[24] = {};
// Only the table pointer matters. It has to be the first member, because a virtual call reads the
// table's address from the start of the object.
struct FakeConsoleManager {
  const void* const* vtable = g_consoleVtable;
} g_consoleManager;

class EngineLibraries : public hly::test::EngineWorldFixture {
 protected:
  void SetUp() override {
    // The library lookups are kept for the whole process, so a result from an earlier test, found
    // or missing, would decide this one. They are dropped before the world is set up and again
    // after it is torn down.
    Keel::Control::ForgetEngineLibraryLookupsForTesting();
    g_variables = {{u"Slate.AllowBackgroundBlurWidgets", {}}};
    g_consoleVtable[23] = reinterpret_cast<const void*>(&FakeFindConsoleVariable);
    EngineWorldFixture::SetUp();
  }
  // The console manager's pointer and the console variable setter, where the client looks for them.
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    // Null at first, so each test starts without a console manager; the console variable test
    // stores the fake's address here itself.
    image.Global<void*>(0x9007F28, nullptr);
    image.Function(0x24E8110, reinterpret_cast<const void*>(&FakeSetConsoleVariableInt));
  }
  void TearDown() override {
    EngineWorldFixture::TearDown();
    Keel::Control::ForgetEngineLibraryLookupsForTesting();
  }
};

TEST_F(EngineLibraries, ClassesAreRememberedByNameAndOnlyClassesAreTakenFromTheEngine) {
  Brig::Unreal::UClassCache classes;
  UClass* pawn = build_.Class(engine_, u"CachePawn", nullptr);
  // The only object of class CachePawn so far. Find asks the engine for an object of the named
  // class and accepts it only if it is a class itself, so this instance must be turned down.
  build_.Object(pawn, u"CachePawn_0");
  EXPECT_EQ(classes.Find(FName(u"CachePawn", RC::Unreal::FNAME_Add)), nullptr) << "the first CachePawn object is an instance, not a class";
  EXPECT_EQ(classes.Find(NAME_None), nullptr);
  // A null class is ignored and adds no entry.
  classes.Remember(nullptr);
  classes.Remember(pawn);
  EXPECT_EQ(classes.Find(FName(u"CachePawn", RC::Unreal::FNAME_Add)), pawn);
  UClass* other = build_.Class(engine_, u"CachePawn", nullptr);
  classes.Remember(other);
  EXPECT_EQ(classes.Find(FName(u"CachePawn", RC::Unreal::FNAME_Add)), pawn) << "an existing entry stays";

  // A class whose objects are classes: the engine's first object of it is one.
  UClass* generated = build_.Class(engine_, u"CacheGeneratedClass", UClass::StaticClass());
  // The answer is the object of the class, not the class that bears the name: looking up
  // CacheGeneratedClass gives BP_Door_C. It passes where CachePawn_0 failed because its own class
  // derives from UClass.
  UObject* door = build_.Object(generated, u"BP_Door_C");
  EXPECT_EQ(classes.Find(FName(u"CacheGeneratedClass", RC::Unreal::FNAME_Add)), door);
}

TEST_F(EngineLibraries, LoadedAssetsAreFoundInAnyPackageAndNothingIsLoaded) {
  UObject* package = build_.Package(u"/Game/Anim/Swing");
  UObject* montage = build_.Object(build_.Class(engine_, u"AnimMontage", nullptr), u"Swing", package);
  // The callback would build the asset if the engine were asked to load this path. The lookup
  // further down must leave it uncalled, which the empty AssetLoads list confirms.
  ue::AddAsset(u"/Game/Anim/Idle.Idle", [&] { return build_.Object(build_.Class(engine_, u"AnimSequence", nullptr), u"Idle"); });
  EXPECT_EQ(Keel::Control::FindLoadedAsset(u"/Game/Anim/Swing.Swing"), montage);
  EXPECT_EQ(Keel::Control::FindLoadedAsset(u"Swing"), montage) << "by its own name";
  EXPECT_EQ(Keel::Control::FindLoadedAsset(nullptr), nullptr);
  EXPECT_EQ(Keel::Control::FindLoadedAsset(u""), nullptr);
  // Null and empty names answer null without a log line; only a real path that finds nothing is
  // reported.
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(Keel::Control::FindLoadedAsset(u"/Game/Anim/Idle.Idle"), nullptr);
  EXPECT_TRUE(ue::AssetLoads().empty());
  EXPECT_EQ(Lines(), std::vector<std::string>{"3|[ANIM] Asset not currently loaded."});

  // The same path as a native string must lead to the same object as the wide-character lookup
  // above.
  const NativeString256 path("/Game/Anim/Swing.Swing", true);
  EXPECT_EQ(Keel::Control::ObjectLookup::ResolveNative(path), montage);
}

TEST_F(EngineLibraries, GameplayStaticsCallTheEnginesLibrary) {
  ue::EngineLibrary::Install(build_);
  UObject* world = build_.Object(build_.Class(build_.Package(u"/Game/Maps"), u"World", nullptr), u"Level");
  Brig::Unreal::ReflectionCache functions;
  Brig::Unreal::UFunctionCaller caller(functions);
  ue::EngineLibrary::SetDeltaSeconds(0.025);
  // Exact comparison is fine here, since the double is handed through without arithmetic.
  EXPECT_EQ(Keel::Control::GetWorldDeltaSeconds(world), 0.025);
  EXPECT_TRUE(Keel::Control::GetEnableWorldRendering(world));
  Keel::Control::SetEnableWorldRendering(nullptr, false);
  EXPECT_TRUE(ue::EngineLibrary::WorldRendering()) << "no context: nothing";
  Keel::Control::SetEnableWorldRendering(world, false);
  EXPECT_FALSE(ue::EngineLibrary::WorldRendering());
  EXPECT_FALSE(Keel::Control::GetEnableWorldRendering(world));
  // Rendering was switched off just above, so this true can only be the default for a missing
  // context, not the library's answer.
  EXPECT_TRUE(Keel::Control::GetEnableWorldRendering(nullptr)) << "no context: rendering assumed on";
  ue::EngineLibrary::SetLevelName(u"UEDPIE_0_Harbour");
  EXPECT_EQ(Keel::Control::GetCurrentLevelName(world, caller), u"UEDPIE_0_Harbour") << "the prefix is kept";
  EXPECT_TRUE(Lines().empty());
}

// Looked up once per process: a library missing on first use stays missing, and the wrappers answer
// with their defaults; only the level name looks its default object up again.
TEST_F(EngineLibraries, ALibraryMissingOnFirstUseStaysMissing) {
  UObject* world = build_.Object(build_.Class(build_.Package(u"/Game/Maps"), u"World", nullptr), u"Level");
  Brig::Unreal::ReflectionCache functions;
  Brig::Unreal::UFunctionCaller caller(functions);
  // Caught by hand instead of with EXPECT_THROW so that the message can be compared too;
  // ADD_FAILURE catches the case where nothing is thrown.
  try {
    Keel::Control::GetWorldDeltaSeconds(world);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to find GameplayStatics object");
  }
  EXPECT_TRUE(Keel::Control::GetEnableWorldRendering(world));
  Keel::Control::SetEnableWorldRendering(world, false);
  EXPECT_EQ(Keel::Control::GetCurrentLevelName(world, caller), u"");
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[Area] Failed to call GetCurrentLevelName, cannot get current level name."});

  // The library exists from here on, but the failed lookup is remembered: the delta time still
  // throws, and the setter does nothing, so the rendering flag keeps its initial true.
  ue::EngineLibrary::Install(build_);
  EXPECT_THROW(Keel::Control::GetWorldDeltaSeconds(world), std::runtime_error);
  Keel::Control::SetEnableWorldRendering(world, false);
  EXPECT_TRUE(ue::EngineLibrary::WorldRendering());
}

TEST_F(EngineLibraries, ALibraryWithoutTheFunctionIsAnError) {
  build_.Class(engine_, u"GameplayStatics", nullptr);
  try {
    // The class exists here but has no functions, so the error names the function and not the
    // object. The null world does not matter, because the function lookup fails first.
    Keel::Control::GetWorldDeltaSeconds(nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to find GetWorldDeltaSeconds function");
  }
}

TEST_F(EngineLibraries, TheLevelNameCallLogsAThrowingCall) {
  UClass* statics = build_.Class(engine_, u"GameplayStatics", nullptr);
  // The body throws, so the call itself fails after a successful lookup. That gives two lines: the
  // caller names the function and the exception, then the wrapper reports its own failure and
  // answers an empty name.
  build_.Function(statics, u"GetCurrentLevelName",
                  {{u"WorldContextObject", ue::PropertyKind::Object}, {u"bRemovePrefixString", ue::PropertyKind::Bool},
                   {u"ReturnValue", ue::PropertyKind::Str}},
                  [](UObject*, void*) { throw std::runtime_error("no world"); }, u"ReturnValue");
  Brig::Unreal::ReflectionCache functions;
  Brig::Unreal::UFunctionCaller caller(functions);
  EXPECT_EQ(Keel::Control::GetCurrentLevelName(nullptr, caller), u"");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"4|[UE] Invoke exception fn=GetCurrentLevelName what=no world",
                                               "4|[Area] Failed to call GetCurrentLevelName, cannot get current level name."}));
}

TEST_F(EngineLibraries, TheSystemLibrarysValidityTestIsLookedUpUntilFound) {
  UClass* thing = build_.Class(engine_, u"Thing", nullptr);
  UObject* live = build_.Object(thing, u"Live");
  // Without the library even a live object counts as not valid. Unlike the gameplay statics, this
  // miss is not remembered, so the same call succeeds once the library is installed.
  EXPECT_FALSE(Keel::Control::KismetSystemLibraryCall(live));
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|Was unable to locate KismetSystemLibrary"});
  ue::EngineLibrary::Install(build_);
  EXPECT_TRUE(Keel::Control::KismetSystemLibraryCall(live));
  EXPECT_FALSE(Keel::Control::KismetSystemLibraryCall(nullptr));
  UObject* doomed = build_.Object(thing, u"Doomed");
  ue::DestroyObject(doomed);
  EXPECT_FALSE(Keel::Control::KismetSystemLibraryCall(doomed)) << "pending kill";
  // Still the one line from the missing library: null and a destroyed object answer false without
  // logging.
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(EngineLibraries, ConsoleVariablesAreSetThroughTheConsoleManager) {
  // The variable is already in the map, so this failure comes from the null manager pointer alone,
  // and it is silent.
  EXPECT_FALSE(Keel::Control::SetConsoleVariable(u"Slate.AllowBackgroundBlurWidgets", 0)) << "no console manager";
  EXPECT_TRUE(Lines().empty());
  *image_->At<void*>(0x9007F28) = &g_consoleManager;
  EXPECT_FALSE(Keel::Control::SetConsoleVariable(u"r.Missing", 1));
  EXPECT_TRUE(Keel::Control::SetConsoleVariable(u"Slate.AllowBackgroundBlurWidgets", 0));
  // SetUp put this entry in the map, so the index operator finds it and adds nothing.
  const ConsoleVariable& set = g_variables[u"Slate.AllowBackgroundBlurWidgets"];
  EXPECT_EQ(set.value, 0);
  // The field starts at 0, so this shows that the client's third argument reached the setter.
  EXPECT_EQ(set.setBy, 0x0A000000u);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"3|[CVar] Console variable r.Missing not found.",
                                               "0|[CVar] Slate.AllowBackgroundBlurWidgets = 0."}));
}

}  // namespace
