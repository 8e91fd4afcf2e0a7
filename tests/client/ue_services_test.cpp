// The game-thread job queue, function calls by name, the default-object cache, the ProcessEvent
// callback registry and the object liveness test, on the UE4SS stand-in and a fake image.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "client/engine/ue/AssetLoading.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UeJobQueue.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

namespace ue = hly::standin::ue;
using namespace RC::Unreal;
using Brig::Unreal::ReflectionCache;
using Brig::Unreal::UFunctionCaller;
using Keel::ProcessEventCallbackRegistry;

// Runs one service at a time against a world that the test builds through build_, then checks the
// answer, often together with the log lines it left. The fixture adds nothing to its base, and
// caches, queues and registries are mostly locals of the test. Some state is shared by the whole
// process, though: the engine version, the game base, the object array, the asset registry's
// availability and the hook lists. A test that changes one of these has to put it back, or the
// tests after it run in a different engine.
class UeServices : public hly::test::EngineWorldFixture {};

TEST_F(UeServices, TheJobQueueRunsWhatWasPostedBeforeTheDrainInOrderAndSurvivesThrowingJobs) {
  Keel::Core::UeJobQueue queue;
  queue.RunPending();  // empty: nothing
  std::vector<int> ran;
  // Jobs 1 to 3 surround a null job and two throwing ones, so the expected 1, 2, 3 shows that none
  // of those ends the drain. The null job leaves no log line either: just the two throws are
  // reported.
  queue.Post([&] { ran.push_back(1); });
  queue.Post(nullptr);
  queue.Post([] { throw std::runtime_error("job failed"); });
  queue.Post([&] {
    ran.push_back(2);
    queue.Post([&] { ran.push_back(4); });  // lands in the next drain
  });
  queue.Post([] { throw 7; });
  queue.Post([&] { ran.push_back(3); });
  queue.RunPending();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"4|[UEQ] Job threw std::exception: job failed",
                                               "4|[UEQ] Job threw unknown exception"}));
  // Only now does the job posted from inside job 2 run. If a drain also took in work posted
  // meanwhile, a job that reposts itself would keep it from ending.
  queue.RunPending();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(UeServices, FunctionsFoundOnAParentAreCachedForTheParentAndEachDerivedClass) {
  UClass* parent = build_.Class(engine_, u"Parent", nullptr);
  UClass* first = build_.Class(engine_, u"FirstChild", parent);
  UClass* second = build_.Class(engine_, u"SecondChild", parent);
  UFunction* ping = build_.Function(parent, u"Ping", {});
  // Starts empty, so Size counts just the entries this test causes: Parent and FirstChild after
  // the first lookup, SecondChild added by the next.
  ReflectionCache cache;
  UFunctionCaller caller(cache);
  EXPECT_EQ(caller.FindFunction(build_.Object(first, u"A"), u"Ping"), ping);
  EXPECT_EQ(cache.Size(), 2u) << "the declaring class and the object's class";
  EXPECT_EQ(caller.FindFunction(build_.Object(second, u"B"), u"Ping"), ping) << "through the super walk";
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(caller.FindFunction(build_.Object(first, u"C"), u"Missing"), nullptr);
  EXPECT_EQ(caller.FindFunction(nullptr, u"Ping"), nullptr);
  EXPECT_EQ(cache.Size(), 3u) << "misses are not cached";
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
}

// A call whose body throws a standard exception answers false (the call did not happen as asked);
// anything else passes to the caller.
TEST_F(UeServices, CallsAnswerFalseForNullMissingAndThrowingCalls) {
  UClass* cls = build_.Class(engine_, u"Caller", nullptr);
  int pings = 0;
  build_.Function(cls, u"Ping", {}, [&](UObject*, void*) { ++pings; });
  build_.Function(cls, u"Fail", {}, [](UObject*, void*) { throw std::runtime_error("bad state"); });
  // An int is not derived from std::exception, so Call lets it out, unlike the job queue, which
  // catches and logs such a throw.
  build_.Function(cls, u"Odd", {}, [](UObject*, void*) { throw 3; });
  // Value is the sole parameter and lies at offset 0, so the block can be used as the int itself.
  // CallWithParams is given the address of the caller's variable, and the result, 42 from 21,
  // comes back in that same variable.
  build_.Function(cls, u"Double", {{u"Value", ue::PropertyKind::Int32}},
                  [](UObject*, void* parms) { *static_cast<std::int32_t*>(parms) *= 2; });
  UObject* object = build_.Object(cls, u"Subject");
  ReflectionCache cache;
  UFunctionCaller caller(cache);
  EXPECT_TRUE(caller.Call(object, u"Ping"));
  EXPECT_EQ(pings, 1);
  std::int32_t value = 21;
  EXPECT_TRUE(caller.CallWithParams(object, u"Double", &value));
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(caller.Call(nullptr, u"Ping"));
  EXPECT_FALSE(caller.Call(object, u"Absent"));
  EXPECT_TRUE(Lines().empty()) << "null and missing are not logged";
  EXPECT_FALSE(caller.Call(object, u"Fail"));
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[UE] Invoke exception fn=Fail what=bad state"});
  EXPECT_THROW(caller.Call(object, u"Odd"), int);
}

TEST_F(UeServices, DefaultObjectPaths) {
  UClass* statics = build_.Class(engine_, u"GameplayStatics", nullptr);
  UFunction* levelName = build_.Function(statics, u"GetCurrentLevelName", {});
  RC::StringType path;
  // The owner's path is what stands before the colon, and Default__ goes in after its dot:
  // /Script/Engine.GameplayStatics:GetCurrentLevelName becomes
  // /Script/Engine.Default__GameplayStatics.
  ASSERT_TRUE(UFunctionCaller::BuildDefaultObjectPath(levelName, path));
  EXPECT_EQ(path, u"/Script/Engine.Default__GameplayStatics");
  UClass* loose = build_.Class(engine_, u"Loose", nullptr);
  EXPECT_FALSE(UFunctionCaller::BuildDefaultObjectPath(build_.Object(loose, u"NoColon"), path)) << "no colon";
  EXPECT_FALSE(UFunctionCaller::BuildDefaultObjectPath(nullptr, path));
  EXPECT_FALSE(UFunctionCaller::BuildDefaultObjectPath(build_.Object(loose, u"Owner:Fn"), path)) << "no dot";
}

TEST_F(UeServices, TheDefaultObjectCacheLooksAgainOnceItsObjectIsNoLongerLive) {
  UClass* statics = build_.Class(engine_, u"GameplayStatics", nullptr);
  UFunction* levelName = build_.Function(statics, u"GetCurrentLevelName", {});
  UObject* cdo = statics->GetClassDefaultObject();
  ReflectionCache cache;
  UFunctionCaller caller(cache);
  EXPECT_EQ(caller.ResolveCached(levelName), cdo);
  EXPECT_EQ(caller.ResolveCached(levelName), cdo);
  EXPECT_EQ(caller.ResolveCached(nullptr), nullptr);
  // The cached object is marked pending kill: looked up again, and the lookup no longer finds it.
  reinterpret_cast<std::uint8_t*>(cdo)[0xB] |= 0x20;
  // The pointer was resolved twice above, so answering from the cache without a liveness test
  // would hand out a destroyed object.
  ue::DestroyObject(cdo);
  EXPECT_EQ(caller.ResolveCached(levelName), nullptr);
}

TEST_F(UeServices, LivenessComparesTheArraysOwnEntryAndTheFlags) {
  UClass* thing = build_.Class(engine_, u"Thing", nullptr);
  UObject* live = build_.Object(thing, u"Live", engine_);
  EXPECT_TRUE(Keel::Control::IsLiveObject(live));
  EXPECT_FALSE(Keel::Control::IsLiveObject(nullptr));
  // A copy of the header elsewhere carries the same index, but the array holds the original.
  alignas(8) std::uint8_t copy[0x28];
  // These 0x28 bytes take in the flags and, at 0xC, the array index. The slot at that index holds
  // the address of live, not of copy, and comparing the two addresses is what rejects the copy.
  std::memcpy(copy, live, sizeof copy);
  EXPECT_FALSE(Keel::Control::IsLiveObject(reinterpret_cast<UObject*>(copy)));
  EXPECT_FALSE(Keel::Control::IsRegisteredObject(reinterpret_cast<UObject*>(copy)));
  // A negative index must be refused before it is used to find a slot.
  std::int32_t index = -1;
  std::memcpy(copy + 0xC, &index, 4);
  EXPECT_FALSE(Keel::Control::IsLiveObject(reinterpret_cast<UObject*>(copy)));
  index = ue::ObjectArray()->NumElements;
  std::memcpy(copy + 0xC, &index, 4);
  EXPECT_FALSE(Keel::Control::IsLiveObject(reinterpret_cast<UObject*>(copy))) << "index equal to the count";
  // In byte 0xB, the high byte of the flags, these are 0x20000000 and 0x40000000. Either one ends
  // liveness, while the object still counts as registered because its slot still holds it.
  for (std::uint8_t flag : {0x20, 0x40}) {
    UObject* marked = build_.Object(thing, u"Marked");
    reinterpret_cast<std::uint8_t*>(marked)[0xB] |= flag;
    EXPECT_FALSE(Keel::Control::IsLiveObject(marked)) << int(flag);
    EXPECT_TRUE(Keel::Control::IsRegisteredObject(marked));
  }
  // Index 65536 is the first item of the second chunk: a two-chunk array whose object sits there.
  {
    // The real chunk table and count are saved here and put back before the two EXPECTs, so
    // nothing after this block sees a table that lives on the stack. Index 65536 divided by 65536
    // items per chunk gives chunk 1, remainder 0, and the count has to be 65537 for that index to
    // be in range.
    FChunkedFixedUObjectArray* array = ue::ObjectArray();
    FUObjectItem** const chunks = array->Objects;
    const std::int32_t count = array->NumElements;
    std::vector<FUObjectItem> secondChunk(2);
    FUObjectItem* twoChunks[2] = {chunks[0], secondChunk.data()};
    alignas(8) std::uint8_t far[0x28] = {};
    index = 65536;
    std::memcpy(far + 0xC, &index, 4);
    secondChunk[0].Object = reinterpret_cast<UObject*>(far);
    array->Objects = twoChunks;
    array->NumElements = 65537;
    const bool found = Keel::Control::IsLiveObject(reinterpret_cast<UObject*>(far));
    secondChunk[0].Object = nullptr;
    // The same pointer is asked about again with its slot emptied, so a remembered position cannot
    // stand in for a fresh look at the slot.
    const bool gone = Keel::Control::IsLiveObject(reinterpret_cast<UObject*>(far));
    array->Objects = chunks;
    array->NumElements = count;
    EXPECT_TRUE(found) << "chunk 1, item 0";
    EXPECT_FALSE(gone) << "its slot holds another object now";
  }
  EXPECT_EQ(Keel::Control::GetObjectNameOrNull(live), u"Live");
  EXPECT_EQ(Keel::Control::GetObjectNameOrNull(nullptr), u"<null>");
  EXPECT_EQ(Keel::Control::GetObjectPathName(live), u"/Script/Engine.Live");
  EXPECT_EQ(Keel::Control::GetObjectPathName(nullptr), u"");
}

// Liveness remembers where it found an object: later answers must still follow the array and the flags.
TEST_F(UeServices, LivenessOfAnObjectSeenBeforeFollowsItsSlotAndFlags) {
  UClass* thing = build_.Class(engine_, u"Thing", nullptr);
  UObject* kept = build_.Object(thing, u"Kept", engine_);
  ue::AddToRoot(kept);
  UObject* dropped = build_.Object(thing, u"Dropped", engine_);
  UObject* marked = build_.Object(thing, u"Marked", engine_);
  ue::AddToRoot(marked);
  // The first question can record the position and the second can use it, so both routes are
  // covered before the state changes.
  for (UObject* object : {kept, dropped, marked}) {
    EXPECT_TRUE(Keel::Control::IsLiveObject(object));
    EXPECT_TRUE(Keel::Control::IsLiveObject(object)) << "asked again";
  }
  reinterpret_cast<std::uint8_t*>(marked)[0xB] |= 0x20;
  EXPECT_FALSE(Keel::Control::IsLiveObject(marked)) << "pending kill after it was seen live";
  EXPECT_TRUE(Keel::Control::IsRegisteredObject(marked));
  ue::CollectGarbage(true);
  EXPECT_TRUE(Keel::Control::IsLiveObject(kept));
  UObject* successor = build_.Object(thing, u"Successor", engine_);
  EXPECT_TRUE(Keel::Control::IsLiveObject(successor));
  // The allocator may place Successor at the old address. dropped would then point to a live
  // object and the checks would rightly answer true, so they are skipped in that case.
  if (successor != dropped) {
    EXPECT_FALSE(Keel::Control::IsLiveObject(dropped)) << "collected: its slot went to another object";
    EXPECT_FALSE(Keel::Control::IsRegisteredObject(dropped));
  }
  // Without the game module there is no object array: nothing is live, and nothing is read.
  const std::uint64_t base = Keel::Core::g_GameBase;
  Keel::Core::g_GameBase = 0;
  EXPECT_FALSE(Keel::Control::IsLiveObject(kept)) << "seen before, now without a game module";
  EXPECT_FALSE(Keel::Control::IsLivePinnedObject(kept));
  Keel::Core::g_GameBase = base;
}

TEST_F(UeServices, NameCachesKeepOneEntryPerNameAndCompareWholeRecords) {
  using Quenby::Native::Container::NativeString256;
  const FName torch(u"TorchBracket", RC::Unreal::FNAME_Add);
  const NativeString256* text = Keel::Control::CachedFNameToString(torch.GetComparisonIndex());
  // The same address, not merely equal text: the entry is kept, and callers get a pointer to it.
  EXPECT_EQ(text, Keel::Control::CachedFNameToString(torch.GetComparisonIndex()));
  EXPECT_EQ(text->form, 1);
  // The length is in bytes: 12 letters of two bytes each.
  EXPECT_EQ(text->length, 24);
  EXPECT_EQ(std::memcmp(text->payload, u"TorchBracket", 24), 0);
  NativeString256 record(std::string("TorchBracket"), true);
  const std::uint32_t* index = Keel::Control::CachedStringToFName(record);
  EXPECT_EQ(*index, torch.GetComparisonIndex());
  EXPECT_EQ(index, Keel::Control::CachedStringToFName(record)) << "the cached entry";
  // Byte 100 lies past the 24 bytes of text, yet changing it makes the record a second key with an
  // entry of its own. Both entries give the same name index. Records must therefore agree in the
  // bytes after the text as well if they are to share an entry.
  NativeString256 noisy = record;
  noisy.payload[100] = 0x7F;  // same text, other bytes after it: another key
  const std::uint32_t* other = Keel::Control::CachedStringToFName(noisy);
  EXPECT_NE(other, index);
  EXPECT_EQ(*other, *index);
}

// A name the record cannot hold is refused with the plug-in's own text, and nothing is cached for it.
TEST_F(UeServices, ANameBeyondTheRecordIsRefusedWithThePluginsText) {
  // 128 two-byte characters need 256 bytes, two more than the capacity of 254 in the message. The
  // message gives the length in characters, not bytes.
  const std::u16string text = std::u16string(127, u'N') + u'x';
  const FName longName(text.c_str(), RC::Unreal::FNAME_Add);
  // The second round must throw as the first did; an entry left behind by the failed call would
  // show up as an answer instead.
  for (int call = 0; call < 2; ++call) {
    try {
      Keel::Control::CachedFNameToString(longName.GetComparisonIndex());
      ADD_FAILURE() << "a 128-character name was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "wide byte sequence is too long for NativeString capacity: 254, length: 128, sequence: \"" +
                                           std::string(127, 'N') + "x\"");
    }
  }
}

TEST_F(UeServices, VectorsAreReadAsTheEngineVersionLaysThemOut) {
  // Each value fits a float exactly, 1e10 included (9765625 * 1024), so EXPECT_EQ can compare
  // without a tolerance.
  const double doubles[3] = {1.5, -2.25, 1e10};
  const float floats[3] = {3.0f, 4.0f, 5.0f};
  const auto majorBefore = Version::Major;
  // The version must match the array handed over: Y lies at byte 8 among doubles and at byte 4
  // among floats.
  Version::Major = 5;
  const Keel::Control::Point3f fromDoubles = Keel::Control::ToPoint3f(doubles);
  EXPECT_EQ(fromDoubles.X, 1.5f);
  EXPECT_EQ(fromDoubles.Y, -2.25f);
  EXPECT_EQ(fromDoubles.Z, 1e10f);
  EXPECT_EQ(Keel::Control::ToPoint2f(doubles).Y, -2.25f);
  Version::Major = 4;
  const Keel::Control::Point3f fromFloats = Keel::Control::ToPoint3f(floats);
  EXPECT_EQ(fromFloats.Z, 5.0f);
  EXPECT_EQ(Keel::Control::ToPoint2f(floats).X, 3.0f);
  Version::Major = majorBefore;
}

TEST_F(UeServices, AssetsLoadThroughTheRegistryOrDirectlyAndTheLookupUsesBoth) {
  namespace Assets = Keel::Control::AssetLoading;
  const std::u16string markerPath = u"/Game/Mods/CorvaleMP/BP_PlayerMarker.BP_PlayerMarker_C";
  int loads = 0;
  ue::AddAsset(markerPath, [&] {
    ++loads;
    return build_.Class(build_.Package(u"/Game/Mods/CorvaleMP/BP_PlayerMarker"), u"BP_PlayerMarker_C", nullptr);
  });
  ue::AddAsset(u"/Game/Direct/Only.Only", [&] { return build_.Object(build_.Class(engine_, u"Only", nullptr), u"Only"); },
                       /*inRegistry*/ false);
  const auto registered = Assets::load_asset_by_object_path(markerPath.c_str());
  ASSERT_NE(registered.Object, nullptr);
  EXPECT_TRUE(registered.Found && registered.Loaded);
  EXPECT_EQ(registered.Object->GetPathName(), markerPath);
  // The registry route does not fall back to a direct load, although that would find this asset,
  // as the next call shows.
  const auto missed = Assets::load_asset_by_object_path(u"/Game/Direct/Only.Only");
  EXPECT_FALSE(missed.Found || missed.Loaded || missed.Object != nullptr);
  const auto direct = Assets::LoadAssetDirectByObjectPath(u"/Game/Direct/Only.Only");
  EXPECT_TRUE(direct.Found && direct.Loaded && direct.Object != nullptr);
  const auto lines = Lines();
  // An ASSERT, because the lines below index into the vector. Where an object was loaded,
  // rfind(text, 0) == 0 tests for a prefix only, which leaves what follows obj= out of the
  // comparison.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("0|[ASSET] " + hly::Utf16ToUtf8(markerPath) + " | found=true loaded=true | obj=", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "3|[ASSET] Asset not found in registry: /Game/Direct/Only.Only");
  EXPECT_EQ(lines[2].rfind("0|[ASSET] LoadAssetDirectByObjectPath /Game/Direct/Only.Only | loaded=true | obj=", 0), 0u) << lines[2];
  ClearLines();

  // Split at the last dot: with two, the first belongs to the package (here it leads it).
  ue::AddAsset(u".Hall.Door", [&] { return build_.Object(build_.Class(engine_, u"Door", nullptr), u"Door"); },
               /*inRegistry*/ false);
  // Cut at its last dot, .Hall.Door gives .Hall and Door. A cut at the first dot would leave an
  // empty package, which is refused for .Leading below.
  EXPECT_TRUE(Assets::LoadAssetDirectByObjectPath(u".Hall.Door").Loaded);
  EXPECT_EQ(Lines().back().rfind("0|[ASSET] LoadAssetDirectByObjectPath .Hall.Door | loaded=true | obj=", 0), 0u);
  ClearLines();

  // No dot at all, an empty package and an empty asset. Each leaves one warning and no loaded=
  // line, since the path is refused before a load is tried.
  for (const char16_t* bad : {u"NoDot", u".Leading", u"Trailing."}) {
    EXPECT_EQ(Assets::LoadAssetDirectByObjectPath(bad).Object, nullptr);
  }
  EXPECT_FALSE(Assets::load_asset_by_object_path(u"").Found);
  EXPECT_FALSE(Assets::LoadAssetDirectByObjectPath(nullptr).Found);
  ue::SetAssetRegistryAvailable(false);
  EXPECT_FALSE(Assets::load_asset_by_object_path(markerPath.c_str()).Found);
  ue::SetAssetRegistryAvailable(true);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[ASSET] LoadAssetDirectByObjectPath: 'NoDot' is not a 'Package.Asset' object path",
                         "4|[ASSET] LoadAssetDirectByObjectPath: '.Leading' is not a 'Package.Asset' object path",
                         "4|[ASSET] LoadAssetDirectByObjectPath: 'Trailing.' is not a 'Package.Asset' object path",
                         "4|[ASSET] load_asset_by_object_path: empty path",
                         "4|[ASSET] LoadAssetDirectByObjectPath: empty path",
                         "4|[ASSET] AssetRegistry was nullptr"}));
  ClearLines();

  // The lookup: in memory without a word; a path nothing resolves, with its warnings.
  EXPECT_EQ(Keel::Control::ObjectLookup::Resolve(markerPath), registered.Object);
  EXPECT_EQ(Keel::Control::ObjectLookup::Resolve(u""), nullptr);
  EXPECT_TRUE(Lines().empty());
  // Both routes are tried in turn, registry then direct, and each leaves its own line before the
  // lookup gives up with null.
  EXPECT_EQ(Keel::Control::ObjectLookup::Resolve(u"/Game/Nowhere.Nothing"), nullptr);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "3|[ObjectLookup] Trying to load asset: /Game/Nowhere.Nothing",
                         "3|[ASSET] Asset not found in registry: /Game/Nowhere.Nothing",
                         "0|[ASSET] LoadAssetDirectByObjectPath /Game/Nowhere.Nothing | loaded=false | obj=<null>",
                         "3|[ObjectLookup] Failed to load asset: /Game/Nowhere.Nothing",
                         "3|[ObjectLookup] Could not resolve path: /Game/Nowhere.Nothing"}));
  // Resolving markerPath found the class in memory and did not run its callback a second time.
  EXPECT_EQ(loads, 1);

  // Before engine 5.1 the direct load names the asset by its whole object path.
  const auto minorBefore = Version::Minor;
  Version::Minor = 0;
  ue::AddAsset(u"/Game/Old/Asset.Asset", [&] { return build_.Object(build_.Class(engine_, u"Old", nullptr), u"Asset"); });
  EXPECT_TRUE(Assets::LoadAssetDirectByObjectPath(u"/Game/Old/Asset.Asset").Loaded);
  EXPECT_TRUE(Assets::load_asset_by_object_path(u"/Game/Old/Asset.Asset").Found);
  Version::Minor = minorBefore;
}

TEST_F(UeServices, CallbackIdsAreReusedAndDispatchFollowsTheLatestRegistration) {
  ProcessEventCallbackRegistry registry;
  UClass* cls = build_.Class(engine_, u"Dispatched", nullptr);
  UFunction* fn = build_.Function(cls, u"Tick", {});
  UObject* object = build_.Object(cls, u"Subject");
  std::vector<std::string> seen;
  const auto first = registry.AddPreCallback([&](UObject*, UFunction*, void*) { seen.push_back("first"); });
  const auto second = registry.AddPreCallback([&](UObject*, UFunction*, void*) { seen.push_back("second"); });
  const auto post = registry.AddPostCallback([&](UObject* o, UFunction* f, void*) {
    seen.push_back(o == object && f == fn ? "post" : "post?");
  });
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(post, 1u) << "ids of the two lists are independent";
  // Frees id 1. Removing it again, removing 0 and removing an id never given out must leave second
  // alone, and third then takes the freed 1.
  registry.RemovePreCallback(first);
  registry.RemovePreCallback(first);
  registry.RemovePreCallback(0);
  registry.RemovePreCallback(99);
  EXPECT_EQ(registry.AddPreCallback([&](UObject*, UFunction*, void*) { seen.push_back("third"); }), 1u);
  // Third runs after second although its id is lower: the order follows registration, not ids. The
  // post callback comes after both.
  object->ProcessEvent(fn, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"second", "third", "post"}));
}

// Another module's callbacks registered before the registry and removed since must not make the
// registry's teardown remove a neighbour's callback.
TEST_F(UeServices, DetachRemovesExactlyTheRegistrysOwnDispatchers) {
  auto& pre = Hook::StaticStorage::ProcessEventPreCallbacks;
  auto& postList = Hook::StaticStorage::ProcessEventPostCallbacks;
  int neighbour = 0;
  Hook::RegisterProcessEventPreCallback([](UObject*, UFunction*, void*) {});
  Hook::RegisterProcessEventPostCallback([](UObject*, UFunction*, void*) {});
  {
    // Its dispatchers land at position 1 in each list, behind the entry made above and ahead of
    // the neighbour's.
    ProcessEventCallbackRegistry registry;
    Hook::RegisterProcessEventPreCallback([&](UObject*, UFunction*, void*) { ++neighbour; });
    Hook::RegisterProcessEventPostCallback([&](UObject*, UFunction*, void*) { ++neighbour; });
    // The list goes from earlier, registry, neighbour to registry, neighbour. Position 1 now
    // belongs to the neighbour, so removal by recorded position would take the wrong entry.
    pre.erase(pre.begin());  // the earlier entries go: the recorded positions are stale now
    postList.erase(postList.begin());
    ASSERT_EQ(pre.size(), 2u);
    registry.Detach();
    // A second Detach, and the registry's destruction after it, must not remove anything more.
    registry.Detach();
  }
  ASSERT_EQ(pre.size(), 1u);
  ASSERT_EQ(postList.size(), 1u);
  pre[0](nullptr, nullptr, nullptr);
  postList[0](nullptr, nullptr, nullptr);
  EXPECT_EQ(neighbour, 2) << "the neighbours' callbacks stayed";
  // The remaining lambdas hold a reference to the local neighbour, so they must not outlive this
  // test.
  pre.clear();
  postList.clear();
}

}  // namespace
