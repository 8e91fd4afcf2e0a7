// UE4SS stand-in: names, engine memory, objects and lookups, ProcessEvent order, script maps and
// the loader's protocol.
#include <Unreal/FAssetData.hpp>
#include <Unreal/Core/HAL/UnrealMemory.hpp>
#include <Unreal/FProperty.hpp>
#include <Unreal/FString.hpp>
#include <Unreal/FWeakObjectPtr.hpp>
#include <Unreal/Hooks.hpp>
#include <Unreal/NameTypes.hpp>
#include <Unreal/Property/FBoolProperty.hpp>
#include <Unreal/Property/FMapProperty.hpp>
#include <Unreal/Property/FNumericProperty.hpp>
#include <Unreal/UAssetRegistry.hpp>
#include <Unreal/UAssetRegistryHelpers.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UFunctionStructs.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UObjectArray.hpp>
#include <Unreal/UObjectGlobals.hpp>
#include <Unreal/UnrealVersion.hpp>
#include <Unreal/FText.hpp>
#include <UE4SSProgram.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <thread>
#include <vector>

#include "hly/standin/ue4ss.h"
#include "hly/standin/ue4ss_widgets.h"
#include "hly/standin/violations.h"
#include "hly/standin/win32.h"
#include "hly/text.h"
#include "tests/support/beside_program.hpp"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace ue = hly::standin::ue;
using namespace RC::Unreal;
using ue::FScriptMap;
using ue::FScriptMapLayout;
using ue::PropertyKind;
using ue::PropertySpec;

class Ue4ss : public ::testing::Test {
 protected:
  void SetUp() override {
    ue::Reset();
    ue::SetGameThread();
  }
  void TearDown() override {
    ue::Reset();
    EXPECT_TRUE(hly::standin::Violations().empty());
    hly::standin::ClearViolations();
  }
  ue::WorldBuilder build;
};

TEST_F(Ue4ss, NamesSplitTheirNumberAndCompareWithoutCase) {
  // The stored number is the suffix plus one, so that 0 can mean no number: Actor_12 becomes the
  // text Actor with number 13. ToString puts the suffix back, and the comparison index covers the
  // text alone, which is why ACTOR shares it.
  const FName actor(STR("Actor_12"), RC::Unreal::FNAME_Add);
  EXPECT_EQ(actor.GetNumber(), 13u);
  EXPECT_EQ(actor.ToString(), STR("Actor_12"));
  EXPECT_EQ(FName(STR("ACTOR"), RC::Unreal::FNAME_Add).GetComparisonIndex(), actor.GetComparisonIndex());
  EXPECT_EQ(FName(STR("Actor_012"), RC::Unreal::FNAME_Add).GetNumber(), 0u);  // a leading zero keeps the digits in the text
  // A find does not add, so a text that is not in the name table yet gives NAME_None.
  EXPECT_TRUE(FName(STR("NeverSeenBefore"), FNAME_Find) == NAME_None);
  EXPECT_TRUE(FName(STR("None"), RC::Unreal::FNAME_Add) == NAME_None);
  // The text constructors add by default.
  const FName added(STR("AddedWithoutAMode"));
  EXPECT_FALSE(added == NAME_None);
  EXPECT_TRUE(FName(STR("AddedWithoutAMode"), FNAME_Find) == added);
  EXPECT_FALSE(FName(RC::StringViewType(STR("AlsoAddedWithoutAMode"))) == NAME_None);
}

TEST_F(Ue4ss, FMemoryQuantizesAndRefusesForeignBlocks) {
  EXPECT_EQ(FMemory::QuantizeSize(1), 16u);
  EXPECT_EQ(FMemory::QuantizeSize(33), 48u);
  const std::size_t before = ue::LiveMemoryBlocks();
  {
    FString s(STR("héllo"));
    EXPECT_EQ(s.Len(), 5);
    EXPECT_EQ(std::u16string(s.GetCharArray()), u"héllo");
    EXPECT_EQ(ue::LiveMemoryBlocks(), before + 1);
  }
  EXPECT_EQ(ue::LiveMemoryBlocks(), before);
  int local = 0;
  FMemory::Free(&local);
  EXPECT_EQ(hly::standin::TakeViolations("did not allocate").size(), 1u);
}

TEST_F(Ue4ss, ObjectsSitInTheChunkedArrayWithEngineHeadersAndPaths) {
  UObject* engine = build.Package(u"/Script/Engine");
  UClass* actor = build.Class(engine, u"Actor", nullptr, {{u"Health", PropertyKind::Float}});
  UClass* pawn = build.Class(engine, u"Pawn", actor, {{u"Speed", PropertyKind::Int32}});
  UObject* level = build.Package(u"/Game/Maps/Level");
  UObject* world = build.Object(build.Class(engine, u"World", nullptr), u"Level", level);
  UObject* p = build.Object(pawn, u"Pawn_3", world);

  // The engine header, read raw.
  const auto* raw = reinterpret_cast<const std::uint8_t*>(p);
  EXPECT_EQ(*reinterpret_cast<UClass* const*>(raw + 0x10), pawn);
  EXPECT_EQ(*reinterpret_cast<UObject* const*>(raw + 0x20), world);
  const std::int32_t index = *reinterpret_cast<const std::int32_t*>(raw + 0xC);
  FChunkedFixedUObjectArray* array = ue::ObjectArray();
  // Objects[0] is the first chunk. The few objects of this test lie in it, so the index can be
  // used there without being divided by a chunk size.
  EXPECT_EQ(array->Objects[0][index].Object, p);
  EXPECT_GT(array->NumElements, index);

  // A dot separates the package from the object directly in it, and a colon introduces what lies
  // inside that object: Pawn_3 is in the world Level, which is in the package. The full name puts
  // the class name in front.
  EXPECT_EQ(p->GetPathName(), u"/Game/Maps/Level.Level:Pawn_3");
  EXPECT_EQ(p->GetFullName(), u"Pawn /Game/Maps/Level.Level:Pawn_3");
  EXPECT_EQ(actor->GetPathName(), u"/Script/Engine.Actor");
  EXPECT_EQ(UObjectGlobals::StaticFindObject<UClass*>(nullptr, nullptr, STR("/Script/Engine.Pawn")), pawn);
  // Paths are matched without regard to case. The true in the next call asks for the exact class:
  // Pawn_3 is a Pawn, so looking for it as an Actor finds nothing.
  EXPECT_EQ(UObjectGlobals::FindObject(pawn, nullptr, STR("/game/maps/level.level:pawn_3")), p);
  EXPECT_EQ(UObjectGlobals::FindObject(actor, nullptr, STR("/Game/Maps/Level.Level:Pawn_3"), true), nullptr);
  // Subclasses count; CDOs never.
  EXPECT_EQ(UObjectGlobals::FindFirstOf(STR("Actor")), p);
  EXPECT_EQ(actor->GetClassDefaultObject()->GetName(), u"Default__Actor");
  EXPECT_EQ(UObjectGlobals::FindObject(nullptr, nullptr, STR("/Script/Engine.Default__Actor")),
            actor->GetClassDefaultObject()) << "a CDO is found by its path";
  std::vector<UObject*> all;
  UObjectGlobals::FindAllOf(STR("Actor"), all);
  EXPECT_EQ(all, std::vector<UObject*>{p});

  // Properties: the subclass's after the parent's, reachable by name through the chain.
  FProperty* health = p->GetPropertyByNameInChain(STR("Health"));
  FProperty* speed = p->GetPropertyByNameInChain(STR("Speed"));
  ASSERT_NE(health, nullptr);
  ASSERT_NE(speed, nullptr);
  // Actor's first property starts at 0x28, right behind the object header. Health is a 4-byte
  // float, so Speed, declared by the subclass, follows at 0x2C.
  EXPECT_EQ(health->GetOffset_Internal(), 0x28);
  EXPECT_EQ(speed->GetOffset_Internal(), 0x2C);
  EXPECT_TRUE(health->IsA<FFloatProperty>());
  EXPECT_EQ(health->GetOutermostOwner(), actor);
  EXPECT_EQ(p->GetPropertyByNameInChain(STR("Missing")), nullptr);
}

// The SDK's walks are generators: the supers nearest first without the struct itself, the struct's
// own properties in declaration order; leaving the loop early ends the walk.
TEST_F(Ue4ss, StructWalksYieldSupersNearestFirstAndOwnPropertiesInOrder) {
  UObject* engine = build.Package(u"/Script/Engine");
  UClass* base = build.Class(engine, u"WalkBase", nullptr, {{u"Root", PropertyKind::Int32}});
  UClass* middle = build.Class(engine, u"WalkMiddle", base, {{u"Mid", PropertyKind::Float}});
  UClass* leaf = build.Class(engine, u"WalkLeaf", middle,
                             {{u"First", PropertyKind::Int8}, {u"Second", PropertyKind::Name}, {u"Third", PropertyKind::Str}});
  std::vector<UStruct*> supers;
  for (UStruct* s : leaf->ForEachSuperStruct()) supers.push_back(s);
  ASSERT_GE(supers.size(), 2u);
  EXPECT_EQ(supers[0], middle);
  EXPECT_EQ(supers[1], base);
  EXPECT_EQ(supers.back()->GetSuperStruct(), nullptr) << "to the root";
  // The builder may put a root class above one made with no parent. The count allows for both: two
  // supers when WalkBase is the top, three when something lies above it.
  EXPECT_EQ(supers.size(), 2u + (base->GetSuperStruct() != nullptr ? 1u : 0u)) << "the builder's root class";
  UStruct* root = supers.back();
  EXPECT_TRUE(root->ForEachSuperStruct().begin() == root->ForEachSuperStruct().end()) << "the root has none";

  std::vector<RC::StringType> names;
  for (FProperty* p : leaf->ForEachProperty()) names.push_back(p->GetName());
  EXPECT_EQ(names, (std::vector<RC::StringType>{STR("First"), STR("Second"), STR("Third")}));
  names.clear();
  for (FProperty* p : leaf->ForEachProperty()) {
    names.push_back(p->GetName());
    if (names.size() == 2) break;
  }
  EXPECT_EQ(names.size(), 2u);
  // FindProperty searches the supers too: Root is declared by WalkBase, two levels up, and did not
  // turn up in the own-property walk above.
  EXPECT_EQ(leaf->FindProperty(FName(STR("Root"), RC::Unreal::FNAME_Find))->GetOwnerStruct(), base);
}

TEST_F(Ue4ss, WeakPointersDieWithCollectionAndSlotsComeBackWithANewSerial) {
  UClass* thing = build.Class(build.Package(u"/Script/Game"), u"Thing", nullptr);
  UObject* a = build.Object(thing, u"A");
  FWeakObjectPtr weak;
  weak = a;
  const std::int32_t slot = a->GetInternalIndex();
  // Destroying marks the object, and the collection below reclaims it. The weak pointer and the
  // lookup ignore it from the mark on, before its slot is free again.
  ue::DestroyObject(a);
  EXPECT_EQ(weak.Get(), nullptr);                          // pending kill
  EXPECT_EQ(UObjectGlobals::FindFirstOf(STR("Thing")), nullptr);
  EXPECT_EQ(ue::CollectGarbage(), 1u);
  UObject* b = build.Object(thing, u"B");
  EXPECT_EQ(b->GetInternalIndex(), slot);                  // reused
  EXPECT_EQ(weak.Get(), nullptr);                          // new serial
  FWeakObjectPtr weakB;
  weakB = b;
  EXPECT_EQ(weakB.Get(), b);
  // B is rooted and C is not. The collection with true also takes objects that were not destroyed
  // first, so C goes and B stays.
  ue::AddToRoot(b);
  UObject* c = build.Object(thing, u"C");
  FWeakObjectPtr weakC;
  weakC = c;
  ue::CollectGarbage(true);
  EXPECT_EQ(weakC.Get(), nullptr);
  EXPECT_EQ(weakB.Get(), b);
}

TEST_F(Ue4ss, BoolPropertiesCarryTheirMasks) {
  UClass* c = build.Class(build.Package(u"/Script/Game"), u"Flags", nullptr,
                          {{u"bNative", PropertyKind::Bool},
                           {.name = u"bFirst", .kind = PropertyKind::BitBool, .bitMask = 0x01},
                           {.name = u"bSecond", .kind = PropertyKind::BitBool, .bitMask = 0x04}});
  UObject* o = build.Object(c, u"F");
  auto* first = static_cast<FBoolProperty*>(o->GetPropertyByNameInChain(STR("bFirst")));
  auto* second = static_cast<FBoolProperty*>(o->GetPropertyByNameInChain(STR("bSecond")));
  auto* native = static_cast<FBoolProperty*>(o->GetPropertyByNameInChain(STR("bNative")));
  ASSERT_TRUE(first->IsA(FBoolProperty::StaticClass()));
  EXPECT_EQ(first->GetOffset_Internal(), second->GetOffset_Internal());  // one byte, two bits
  // A bit property's field mask is its own bit. A native bool owns the whole byte, so its field
  // mask is 0xFF, while its byte mask is 1.
  EXPECT_EQ(second->GetFieldMask(), 0x04);
  EXPECT_EQ(native->GetFieldMask(), 0xFF);
  EXPECT_EQ(native->GetByteMask(), 0x01);
  // Setting one bit must leave its neighbour alone. The shared byte reads 0x04 afterwards, and
  // bFirst, which tests 0x01, is still false.
  second->SetPropertyValue(second->ContainerPtrToValuePtr<void>(o), true);
  EXPECT_EQ(*first->ContainerPtrToValuePtr<std::uint8_t>(o), 0x04);
  EXPECT_FALSE(first->GetPropertyValue(first->ContainerPtrToValuePtr<void>(o)));
}

TEST_F(Ue4ss, ProcessEventRunsVectorsHooksAndBodyInOrderOnTheGameThread) {
  std::vector<std::string> order;
  UClass* c = build.Class(build.Package(u"/Script/Game"), u"Npc", nullptr);
  UFunction* f = build.Function(
      c, u"GetValue", {{u"In", PropertyKind::Int32}, {u"ReturnValue", PropertyKind::Int32}},
      [&](UObject*, void* parms) {
        order.push_back("body");
        // The block is two 4-byte integers, In at offset 0 and ReturnValue at offset 4, so p[1] is
        // the return value: 21 gives 42.
        auto* p = static_cast<std::int32_t*>(parms);
        p[1] = p[0] * 2;
      },
      u"ReturnValue");
  UObject* npc = build.Object(c, u"Npc_1");
  EXPECT_EQ(f->GetParmsSize(), 8);
  EXPECT_EQ(f->GetReturnValueOffset(), 4);
  EXPECT_EQ(npc->GetFunctionByNameInChain(STR("GetValue")), f);

  // These callbacks are not tied to a function, so this one picks out the call under test by
  // object and function.
  Hook::RegisterProcessEventPreCallback([&](UObject* o, UFunction* fn, void*) {
    if (o == npc && fn == f) order.push_back("pre vector");
  });
  // It puts the second integer into its text, so the 42 in the expected order also proves that the
  // body has already written its result by now.
  Hook::RegisterProcessEventPostCallback([&](UObject*, UFunction*, void* parms) {
    order.push_back("post vector " + std::to_string(static_cast<std::int32_t*>(parms)[1]));
  });
  // A hook is bound to one function by its path. The last argument comes back as data on the call,
  // checked here by address, and the returned ids are what UnregisterHook needs later.
  auto ids = UObjectGlobals::RegisterHook(
      STR("/Script/Game.Npc:GetValue"),
      [&](UnrealScriptFunctionCallableContext& ctx, void* data) {
        EXPECT_EQ(ctx.Context, npc);
        EXPECT_EQ(ctx.TheStack.Node(), f);
        EXPECT_EQ(data, &order);
        order.push_back("script pre");
      },
      [&](UnrealScriptFunctionCallableContext& ctx, void*) {
        order.push_back("script post " + std::to_string(*static_cast<std::int32_t*>(ctx.RESULT_DECL)));
      },
      &order);
  std::int32_t parms[2] = {21, 0};
  npc->ProcessEvent(f, parms);
  EXPECT_EQ(order, (std::vector<std::string>{"pre vector", "script pre", "body", "script post 42", "post vector 42"}));

  // From script: hooks and body, no vectors.
  order.clear();
  ue::CallFromScript(npc, f, parms);
  EXPECT_EQ(order, (std::vector<std::string>{"script pre", "body", "script post 42"}));

  order.clear();
  UObjectGlobals::UnregisterHook(f, ids);
  // The call from another thread still runs in full but is reported once. Joining at once lets the
  // main thread read order without a race, and with the hook unregistered the vectors and the body
  // are left.
  std::thread([&] { npc->ProcessEvent(f, parms); }).join();
  EXPECT_EQ(order, (std::vector<std::string>{"pre vector", "body", "post vector 42"}));
  EXPECT_EQ(hly::standin::TakeViolations("off the game thread").size(), 1u);
}

// A map written the way the client writes one (the engine's container rules, typed from them
// here): empty, append elements, set their bits, rebuild the hash.
void WriteMapLikeTheClient(const FMapProperty* p, void* container, const std::vector<std::pair<FName, float>>& pairs) {
  auto* map = p->ContainerPtrToValuePtr<FScriptMap>(container);
  const FScriptMapLayout layout = ue::MapLayoutOf(p);
  // The test writes the same map repeatedly, so the earlier contents are released before the
  // fields are overwritten.
  p->DestroyValue(map);
  auto& e = map->Pairs.Elements;
  const auto n = static_cast<std::int32_t>(pairs.size());
  // Taken from FMemory so that the map can later release it through the same allocator, which
  // refuses foreign blocks.
  e.Data.Data = FMemory::Malloc(FMemory::QuantizeSize(static_cast<std::size_t>(n) * layout.SetLayout.Size));
  e.Data.ArrayMax = n;
  for (std::int32_t i = 0; i < n; ++i) {
    auto* element = static_cast<std::uint8_t*>(e.Data.Data) + i * layout.SetLayout.Size;
    p->GetKeyProp()->InitializeValue(element);
    p->GetValueProp()->InitializeValue(element + layout.ValueOffset);
    std::memcpy(element, &pairs[i].first, 8);
    std::memcpy(element + layout.ValueOffset, &pairs[i].second, 4);
    // One bit for each element, 32 to a word: element 37 sets bit 5 of word 1.
    e.AllocationFlags.InlineData[i / 32] |= 1u << (i % 32);
  }
  e.Data.ArrayNum = n;
  e.AllocationFlags.NumBits = n;
  e.AllocationFlags.MaxBits = 128;
  // Below 4 elements one bucket does. From there it is half the count plus 8, rounded up to a
  // power of two: 5 gives 2 + 8 = 10 and so 16, 40 gives 28 and so 32.
  const std::int32_t buckets = n < 4 ? 1 : static_cast<std::int32_t>(std::bit_ceil(static_cast<std::uint32_t>(n / 2 + 8)));
  map->Pairs.HashSize = buckets;
  // A single bucket needs no block of its own. HashSize and SecondaryHash are set before GetHash
  // is called, which has to return either the inline bucket or the block.
  if (buckets > 1) map->Pairs.SecondaryHash = static_cast<std::int32_t*>(FMemory::Malloc(4 * buckets));
  std::int32_t* hash = map->Pairs.GetHash();
  // -1 marks the end of a chain, so an empty bucket is a chain that ends at once.
  for (std::int32_t b = 0; b < buckets; ++b) hash[b] = -1;
  for (std::int32_t i = 0; i < n; ++i) {
    auto* element = static_cast<std::uint8_t*>(e.Data.Data) + i * layout.SetLayout.Size;
    // The mask works as a remainder because the bucket count is a power of two: 16 buckets keep
    // the low four bits, and a single bucket sends every key to 0.
    const std::int32_t b = static_cast<std::int32_t>(p->GetKeyProp()->GetValueTypeHash(element) & (buckets - 1));
    // The new element takes over the bucket's old head before it becomes the head itself; the
    // other way round it would point at itself. If elements 0 and 1 share a bucket, the bucket
    // holds 1, element 1 leads to 0, and 0 holds -1.
    std::memcpy(element + layout.SetLayout.HashNextIdOffset, &hash[b], 4);
    std::memcpy(element + layout.SetLayout.HashIndexOffset, &b, 4);
    hash[b] = i;
  }
}

TEST_F(Ue4ss, ScriptMapWrittenByOneRoutineIsFoundByTheIndependentReader) {
  UClass* c = build.Class(build.Package(u"/Script/Game"), u"Palette", nullptr,
                          {{.name = u"Weights", .kind = PropertyKind::Map, .inner = PropertyKind::Name,
                            .value = PropertyKind::Float}});
  UObject* o = build.Object(c, u"P");
  auto* prop = static_cast<FMapProperty*>(o->GetPropertyByNameInChain(STR("Weights")));
  ASSERT_TRUE(prop->IsA<FMapProperty>());
  const FScriptMapLayout layout = ue::MapLayoutOf(prop);
  // An element is the 8-byte name, the 4-byte float at 8, the next index at 12 and the bucket
  // index at 16, 20 bytes together.
  EXPECT_EQ(layout.ValueOffset, 8);
  EXPECT_EQ(layout.SetLayout.HashNextIdOffset, 12);
  EXPECT_EQ(layout.SetLayout.Size, 20);

  struct Case {
    int pairs;
    std::int32_t buckets;
  };
  // The counts sit on both sides of the rules: nothing, the last size with a single bucket, a size
  // with a hash block, and one past 32, which needs a second word of flags.
  for (const Case& k : {Case{0, 1}, Case{3, 1}, Case{5, 16}, Case{40, 32}}) {
    std::vector<std::pair<FName, float>> pairs;
    for (int i = 0; i < k.pairs; ++i) {
      // Keys that share a text differ by number, as "Key_0" and "Key_1" would.
      const FName base((u"Key" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26))).c_str(), RC::Unreal::FNAME_Add);
      // After 26 letters the text repeats and the number moves on: entry 0 is KeyA with number 0,
      // entry 26 is KeyA with number 1. A reader that compared the text alone could return the
      // wrong value.
      pairs.emplace_back(FName(base.GetComparisonIndex(), static_cast<std::uint32_t>(i / 26)), static_cast<float>(i));
    }
    WriteMapLikeTheClient(prop, o, pairs);
    auto* map = prop->ContainerPtrToValuePtr<FScriptMap>(o);
    EXPECT_EQ(map->Pairs.HashSize, k.buckets) << k.pairs;
    EXPECT_EQ(ue::MapNum(prop, o), k.pairs);
    for (const auto& [key, value] : pairs) {
      auto* found = static_cast<float*>(ue::MapFind(prop, o, &key));
      ASSERT_NE(found, nullptr) << k.pairs;
      EXPECT_EQ(*found, value);
    }
    // Added to the name table so that it is a real name that this map lacks. A find could have
    // given NAME_None instead.
    const FName absent(STR("Absent"), RC::Unreal::FNAME_Add);
    EXPECT_EQ(ue::MapFind(prop, o, &absent), nullptr);
  }

  // The fixture writer leaves holes the way the engine does; a raw walk skips them.
  const FName a(STR("Alpha"), RC::Unreal::FNAME_Add), b(STR("Beta"), RC::Unreal::FNAME_Add), g(STR("Gamma"), RC::Unreal::FNAME_Add);
  const float one = 1, two = 2, three = 3;
  WriteMapLikeTheClient(prop, o, {});
  ue::MapAdd(prop, o, &a, &one);
  ue::MapAdd(prop, o, &b, &two);
  ue::MapAdd(prop, o, &g, &three);
  ASSERT_TRUE(ue::MapRemove(prop, o, &b));
  auto* map = prop->ContainerPtrToValuePtr<FScriptMap>(o);
  EXPECT_EQ(map->Pairs.Elements.NumFreeIndices, 1);
  float sum = 0;
  // ArrayNum counts holes as well, so it is still 3 after Beta is removed, and the bit of each
  // slot decides whether it may be read. Alpha and Gamma are left: 1 + 3 = 4.
  for (std::int32_t i = 0; i < map->Pairs.Elements.Data.ArrayNum; ++i) {
    if ((map->Pairs.Elements.AllocationFlags.GetData()[i / 32] >> (i % 32) & 1u) == 0) continue;
    float v;
    std::memcpy(&v, static_cast<std::uint8_t*>(map->Pairs.Elements.Data.Data) + i * layout.SetLayout.Size + 8, 4);
    sum += v;
  }
  EXPECT_EQ(sum, 4.0f);
  ue::MapAdd(prop, o, &b, &two);  // reuses the hole
  EXPECT_EQ(map->Pairs.Elements.Data.ArrayNum, 3);
  EXPECT_EQ(*static_cast<float*>(ue::MapFind(prop, o, &b)), 2.0f);
}

TEST_F(Ue4ss, TheImagesObjectArrayBlockIsTheArrayObjectsLiveIn) {
  hly::test::GameImageBuilder image(hly::test::ImagePlacement::Anywhere);
  image.ObjectArrayBlock();
  image.Seal();
  // The object is built after the image is sealed and still has to be found through it, which
  // shows that the block leads to the live array and not to an earlier copy.
  UObject* o = build.Object(build.Class(build.Package(u"/Script/Game"), u"Thing", nullptr), u"T");
  // Read through the image as the client does: chunk table @+0, NumElements @+0x14.
  auto* block = image.At<std::uint8_t>(0x9112A70);
  const std::int32_t count = *reinterpret_cast<std::int32_t*>(block + 0x14);
  // Two steps: the block's first field points at the chunk table, and the table's first entry
  // points at chunk 0.
  auto* chunk0 = *reinterpret_cast<std::uint8_t**>(*reinterpret_cast<std::uint8_t***>(block));
  EXPECT_GT(count, o->GetInternalIndex());
  // An array entry takes 24 bytes and begins with the object pointer.
  EXPECT_EQ(*reinterpret_cast<UObject**>(chunk0 + 24 * o->GetInternalIndex()), o);
}

TEST_F(Ue4ss, ProgramByteIsReadByOffset) {
  // The byte is read at a fixed distance from the program object's address, not through a member.
  // It is set back to 0 so that the 7 does not outlast the test.
  ue::SetProgramByte(7);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&RC::UE4SSProgram::get_program())[3297], 7);
  ue::SetProgramByte(0);
}

class ModLoaderProtocol : public Ue4ss {};

// The release's loader keeps an unloaded copy's tick callback: the copy pinned itself, so it stays
// mapped and its callback keeps being called.
TEST_F(ModLoaderProtocol, ReloadHandsTheRecordOverAndKeepsThePinnedOldCopyWithItsTickCallback) {
  ue::ModLoader loader;
  ASSERT_TRUE(loader.Load(hly::test::besideProgram(HLY_TEST_MOD_SO), u"C:\\Game\\Mods\\TestMod\\dlls\\main.dll")) << loader.Error();
  ASSERT_NE(loader.Start(), nullptr) << loader.Error();
  loader.Tick(0.016f);
  loader.Tick(0.016f);
  auto ticks = reinterpret_cast<int (*)()>(loader.Symbol("test_mod_ticks"));
  EXPECT_EQ(ticks(), 2);
  loader.PressKey(RC::Input::F5);
  EXPECT_EQ(reinterpret_cast<int (*)()>(loader.Symbol("test_mod_keys"))(), 1);

  // Path and pointer are taken before the reload, while the loader still answers for the first
  // copy. The pointer may be called afterwards only because that copy pins itself in uninstall_mod
  // and stays mapped.
  const std::string first = loader.CopyPath();
  auto oldLateTicks = reinterpret_cast<int (*)()>(loader.Symbol("test_mod_late_ticks"));
  ASSERT_TRUE(loader.Reload(hly::test::besideProgram(HLY_TEST_MOD_SO))) << loader.Error();
  EXPECT_TRUE(ue::IsMapped(first));
  EXPECT_EQ(loader.LastRecord().size(), 4u);
  // The 2 shows that the second copy came in through start_mod_with_handoff, which adds one to the
  // recorded 1. A copy begun by start_mod would report 1.
  EXPECT_EQ(reinterpret_cast<std::uint32_t (*)()>(loader.Symbol("test_mod_generation"))(), 2u);
  // Both copies' tick callbacks run, the old one's after its uninstall.
  ticks = reinterpret_cast<int (*)()>(loader.Symbol("test_mod_ticks"));
  const int before = ticks();
  const int lateBefore = oldLateTicks();
  // The new copy reports its restore as complete only after its own first tick, so ticks have to
  // run while the loader polls. The old copy was already marked as uninstalled by then and counted
  // them as late.
  EXPECT_GE(lateBefore, 1) << "the restore polls ticked";
  loader.Tick(0.016f);
  EXPECT_EQ(ticks(), before + 1);
  EXPECT_EQ(oldLateTicks(), lateBefore + 1);
  // save_mod_state appears twice because it is asked for the size first, with no buffer, and then
  // for the data. The restore is polled twice as well: the first answer is no, a tick follows, and
  // the second is yes.
  EXPECT_EQ(loader.Protocol(),
            (std::vector<std::string>{"start_mod", "on_program_start", "begin_cleanup_before_unload",
                                      "is_cleanup_before_unload_complete", "save_mod_state(null,0)",
                                      "save_mod_state(buffer)", "uninstall_mod", "start_mod_with_handoff",
                                      "on_program_start", "is_restore_after_load_complete",
                                      "is_restore_after_load_complete"}));
  EXPECT_TRUE(loader.Stop());
}

// What an unloaded copy leaves registered can still be called: only a pinned copy may leave it.
TEST_F(ModLoaderProtocol, ARegistrationLeftByAnUnpinnedModIsReportedAndAPinnedOneStaysMapped) {
  for (const bool pin : {false, true}) {
    SCOPED_TRACE(pin ? "pinned" : "not pinned");
    ue::ModLoader loader;
    ASSERT_TRUE(loader.Load(hly::test::besideProgram(HLY_TEST_MOD_SO))) << loader.Error();
    // Both switches are set between Load and Start: on_program_start reads the first one when it
    // registers, and uninstall_mod reads the second.
    reinterpret_cast<void (*)(bool)>(loader.Symbol("test_mod_leave_callback"))(true);
    reinterpret_cast<void (*)(bool)>(loader.Symbol("test_mod_pin"))(pin);
    ASSERT_NE(loader.Start(), nullptr);
    const std::string copy = loader.CopyPath();
    EXPECT_EQ(loader.Stop(), pin);
    EXPECT_TRUE(ue::IsMapped(copy));
    // Without the pin both registrations are reported once: the ProcessEvent callback switched on
    // above, and the tick callback that the mod registers on each start.
    EXPECT_EQ(hly::standin::TakeViolations("left a registration: ProcessEvent pre-callback").size(), pin ? 0u : 1u);
    EXPECT_EQ(hly::standin::TakeViolations("left a registration: engine-tick callback").size(), pin ? 0u : 1u);
    ue::Reset();  // the copy's callbacks, before the next round registers its own
  }
}

// A binding fires only when the modifiers held are exactly its own, whatever their order in its
// list and however many of its entries are unused; one without modifiers only while none is held.
TEST_F(ModLoaderProtocol, AKeyFiresOnlyTheBindingsWhoseModifiersAreExactlyTheHeldOnes) {
  using RC::Input::ALT;
  using RC::Input::CONTROL;
  using RC::Input::MOD_KEY_START_OF_ENUM;
  using RC::Input::SHIFT;
  using Held = std::vector<RC::Input::ModifierKey>;
  ue::ModLoader loader;
  ASSERT_TRUE(loader.Load(hly::test::besideProgram(HLY_TEST_MOD_SO))) << loader.Error();
  ASSERT_NE(loader.Start(), nullptr) << loader.Error();
  auto& program = RC::UE4SSProgram::get_program();
  const std::size_t before = program.KeyBindings().size();
  int plain = 0, control = 0, controlAlt = 0;
  program.register_keydown_event(RC::Input::F6, RC::Input::ModifierKeyArray{}, [&] { ++plain; });
  program.register_keydown_event(RC::Input::F6, RC::Input::ModifierKeyArray{CONTROL}, [&] { ++control; });
  // MOD_KEY_START_OF_ENUM marks an unused entry. It comes first here, and the two real modifiers
  // are in the opposite order to one of the cases below, so that a comparison by position would
  // fail.
  program.register_keydown_event(RC::Input::F6, RC::Input::ModifierKeyArray{MOD_KEY_START_OF_ENUM, ALT, CONTROL},
                                 [&] { ++controlAlt; });
  struct Case {
    Held held;
    int plain, control, controlAlt;
  } cases[] = {
      {{}, 1, 0, 0},
      {{SHIFT}, 0, 0, 0},
      {{CONTROL}, 0, 1, 0},
      {{CONTROL, SHIFT}, 0, 0, 0},
      {{CONTROL, ALT}, 0, 0, 1},
      {{ALT, CONTROL, MOD_KEY_START_OF_ENUM}, 0, 0, 1},
      {{ALT}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    plain = control = controlAlt = 0;
    loader.PressKey(RC::Input::F6, c.held);
    EXPECT_EQ(plain, c.plain) << c.held.size();
    EXPECT_EQ(control, c.control) << c.held.size();
    EXPECT_EQ(controlAlt, c.controlAlt) << c.held.size();
  }
  // The test mod's own F5 binding has none: a held modifier keeps it from firing.
  auto keys = reinterpret_cast<int (*)()>(loader.Symbol("test_mod_keys"));
  const int seen = keys();
  loader.PressKey(RC::Input::F5, {SHIFT});
  EXPECT_EQ(keys(), seen);
  loader.PressKey(RC::Input::F5);
  EXPECT_EQ(keys(), seen + 1);
  // Drops the three F6 bindings: their callbacks refer to counters on this test's stack and must
  // not outlive it. The mod's own binding was there before the count was taken and stays.
  program.KeyBindings().resize(before);
  EXPECT_TRUE(loader.Stop());
}

TEST_F(Ue4ss, FTextSharesItsTextAndAZeroFilledOneIsEmpty) {
  const std::size_t before = ue::LiveMemoryBlocks();
  // Raw zeroed bytes with no constructor run. The class has to treat a null Data as an empty text,
  // both when read and when it is the target of the assignment below.
  alignas(FText) std::uint8_t entry[sizeof(FText)] = {};  // as in a new map entry
  FText& inEntry = *reinterpret_cast<FText*>(entry);
  EXPECT_EQ(inEntry.Data, nullptr);
  EXPECT_TRUE(inEntry.IsEmpty());
  EXPECT_EQ(inEntry.ToString(), STR(""));
  {
    FText text(STR("Halyard"));
    inEntry = text;
    FText copy = text;
    EXPECT_EQ(copy.ToString(), STR("Halyard"));
    EXPECT_EQ(ue::LiveMemoryBlocks(), before + 2) << "one text block and its string, shared by every copy";
  }
  EXPECT_EQ(inEntry.ToString(), STR("Halyard")) << "the entry keeps the text alive";
  // The byte array has no destructor that would do this, so the entry is destroyed by hand; as the
  // last holder it releases both blocks.
  inEntry.~FText();
  EXPECT_EQ(ue::LiveMemoryBlocks(), before);
}

TEST_F(Ue4ss, AssetRegistryAnswersAndLoadsByTheFieldsOfTheEngineVersion) {
  // The version numbers are global to the process and the loop below overwrites them, so they are
  // kept for the last line.
  const int32 major = Version::Major, minor = Version::Minor;
  UClass* blueprint = build.Class(build.Package(STR("/Script/Engine")), STR("BlueprintGeneratedClass"), nullptr);
  UObject* package = build.Package(STR("/Game/Mods/CorvaleMP/BP_PlayerMarker"));
  int loads = 0;
  ue::AddAsset(u"/Game/Mods/CorvaleMP/BP_PlayerMarker.BP_PlayerMarker_C", [&]() -> UObject* {
    ++loads;
    return build.Object(blueprint, STR("BP_PlayerMarker_C"), package);
  });
  ue::AddAsset(u"/Game/Direct/Only.Only_C", [&] { return build.Object(blueprint, STR("Only_C"), package); },
               /*inRegistry*/ false);
  struct Case {
    int32 major, minor;
    bool objectPath;  // whether the registry fills the object path
  };
  // For 5.0 the registry fills the object path and an asset is loaded by it. For 5.1 and 5.3 that
  // field stays empty, and the package and asset names decide.
  for (const Case c : {Case{5, 0, true}, Case{5, 1, false}, Case{5, 3, false}}) {
    Version::Major = c.major, Version::Minor = c.minor;
    auto* registry = static_cast<UAssetRegistry*>(UAssetRegistryHelpers::GetAssetRegistry().ObjectPointer);
    ASSERT_NE(registry, nullptr);
    FAssetData data =
        registry->GetAssetByObjectPath(FName(STR("/Game/Mods/CorvaleMP/BP_PlayerMarker.BP_PlayerMarker_C"), RC::Unreal::FNAME_Add), false);
    EXPECT_EQ(data.PackageName().ToString(), STR("/Game/Mods/CorvaleMP/BP_PlayerMarker")) << c.minor;
    EXPECT_EQ(data.AssetName().ToString(), STR("BP_PlayerMarker_C"));
    EXPECT_EQ(data.ObjectPath() != NAME_None, c.objectPath);
    UObject* marker = UAssetRegistryHelpers::GetAsset(data);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->GetName(), STR("BP_PlayerMarker_C"));
    EXPECT_TRUE(registry->GetAssetByObjectPath(FName(STR("/Game/Direct/Only.Only_C"), RC::Unreal::FNAME_Add)).PackageName() == NAME_None)
        << "an asset outside the registry is not answered";
    EXPECT_TRUE(registry->GetAssetByObjectPath(FName(STR("/Game/Nothing.Nothing"), RC::Unreal::FNAME_Add)).PackageName() == NAME_None);
    // Data that names the asset only through a field this version lacks loads nothing.
    FAssetData wrong;
    // The data is filled with the fields of the other scheme on purpose: names alone for 5.0, a
    // path alone for 5.1 and 5.3. The asset itself can be loaded, so null has to come from the
    // choice of field.
    if (c.objectPath) {
      wrong.SetPackageName(FName(STR("/Game/Direct/Only"), RC::Unreal::FNAME_Add)), wrong.SetAssetName(FName(STR("Only_C"), RC::Unreal::FNAME_Add));
    } else {
      wrong.SetObjectPath(FName(STR("/Game/Direct/Only.Only_C"), RC::Unreal::FNAME_Add));
    }
    EXPECT_EQ(UAssetRegistryHelpers::GetAsset(wrong), nullptr);
  }
  EXPECT_EQ(loads, 1) << "a loaded asset is found in memory afterwards";
  // A direct load of an asset the registry does not list, from data built by hand (5.1 fields).
  FAssetData direct;
  // The loop leaves the version at 5.3, so the two names are the fields that count here.
  direct.SetPackageName(FName(STR("/Game/Direct/Only"), RC::Unreal::FNAME_Add));
  direct.SetAssetName(FName(STR("Only_C"), RC::Unreal::FNAME_Add));
  EXPECT_NE(UAssetRegistryHelpers::GetAsset(direct), nullptr);
  // Real loads are listed in order: the marker once in spite of three rounds, then the direct
  // asset, with no trace of the failed attempts.
  EXPECT_EQ(ue::AssetLoads(), (std::vector<std::u16string>{u"/Game/Mods/CorvaleMP/BP_PlayerMarker.BP_PlayerMarker_C",
                                                            u"/Game/Direct/Only.Only_C"}));
  ue::SetAssetRegistryAvailable(false);
  EXPECT_EQ(UAssetRegistryHelpers::GetAssetRegistry().ObjectPointer, nullptr);
  Version::Major = major, Version::Minor = minor;
}

// The script libraries as the client calls them: CDO and function found by path, a parameter
// block in the engine's layout (transcribed here from the engine's declarations), ProcessEvent.
TEST_F(Ue4ss, EngineLibraryAnswersThroughProcessEventWithEngineParameterBlocks) {
  ue::EngineLibrary::Install(build);
  UObject* context = build.Object(build.Class(build.Package(STR("/Game/Maps")), STR("World"), nullptr), STR("Level"));
  // The caller states the size that the function should report. That size ends with the last
  // parameter and leaves out trailing padding, so a pointer and a flag make 9, although the struct
  // around them takes 16.
  auto call = [&](const char16_t* cdo, const char16_t* function, void* parms, uint16 parmsSize) {
    UObject* self = UObjectGlobals::StaticFindObject<UObject*>(nullptr, nullptr, cdo);
    auto* fn = UObjectGlobals::StaticFindObject<UFunction*>(nullptr, nullptr, function);
    ASSERT_NE(self, nullptr);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn->GetParmsSize(), parmsSize) << hly::Utf16ToUtf8(function);
    self->ProcessEvent(fn, parms);
  };
  constexpr const char16_t* kStatics = STR("/Script/Engine.Default__GameplayStatics");

  struct {
    UObject* context;
    double result;
  } delta{context, 0};
  ue::EngineLibrary::SetDeltaSeconds(0.25);
  call(kStatics, STR("/Script/Engine.GameplayStatics:GetWorldDeltaSeconds"), &delta, 16);
  EXPECT_EQ(delta.result, 0.25);

  struct {
    UObject* context;
    std::uint8_t flag;
  } rendering{context, 0};
  call(kStatics, STR("/Script/Engine.GameplayStatics:SetEnableWorldRendering"), &rendering, 9);
  EXPECT_FALSE(ue::EngineLibrary::WorldRendering());
  // Preset to the opposite of the expected answer, so that the 0 below must have been written by
  // the getter.
  rendering.flag = 1;
  call(kStatics, STR("/Script/Engine.GameplayStatics:GetEnableWorldRendering"), &rendering, 9);
  EXPECT_EQ(rendering.flag, 0);

  ue::EngineLibrary::SetLevelName(u"UEDPIE_0_Altar");
  for (const auto& [removePrefix, expected] : {std::pair{0, u"UEDPIE_0_Altar"}, std::pair{1, u"Altar"}}) {
    // The flag sits at offset 8 and the string needs an 8-byte boundary, so it starts at 16 and
    // the block is 32 bytes.
    struct {
      UObject* context;
      std::uint8_t removePrefix;
      FString result;
    } level{context, static_cast<std::uint8_t>(removePrefix), {}};
    call(kStatics, STR("/Script/Engine.GameplayStatics:GetCurrentLevelName"), &level, 32);
    EXPECT_EQ(std::u16string(level.result.GetCharArray()), expected);
  }

  ue::EngineLibrary::SetCulture(u"fr-FR");
  FString culture;
  call(STR("/Script/Engine.Default__KismetInternationalizationLibrary"),
       STR("/Script/Engine.KismetInternationalizationLibrary:GetCurrentCulture"), &culture, 16);
  EXPECT_EQ(std::u16string(culture.GetCharArray()), u"fr-FR");

  struct {
    UObject* context;
    FString command;
    UObject* player;
  } console{context, FString(STR("fx.Niagara.Culling 0")), nullptr};
  call(STR("/Script/Engine.Default__KismetSystemLibrary"), STR("/Script/Engine.KismetSystemLibrary:ExecuteConsoleCommand"),
       &console, 32);
  EXPECT_EQ(ue::EngineLibrary::ConsoleTranscript(), std::vector<std::u16string>{u"fx.Niagara.Culling 0"});

  // A call without a world context is the caller's fault.
  delta.context = nullptr;
  call(kStatics, STR("/Script/Engine.GameplayStatics:GetWorldDeltaSeconds"), &delta, 16);
  EXPECT_EQ(hly::standin::TakeViolations("without a world context").size(), 1u);
}

// The widget library as the widget controls call it: a widget made for a blueprint class, added to
// the viewport, made visible and focused, and removed.
TEST_F(Ue4ss, WidgetLibraryMakesWidgetsForTheViewportThroughProcessEvent) {
  // Install hands back the widget base class. Create accepts a class that descends from it, which
  // notAWidget, built without a parent, does not.
  UClass* userWidget = ue::WidgetLibrary::Install(build);
  UClass* blueprint = build.Class(build.Package(STR("/Game/Mods/CorvaleMP/WBP_Test")), STR("WBP_Test_C"), userWidget);
  UClass* notAWidget = build.Class(build.Package(STR("/Game/Other")), STR("Other_C"), nullptr);
  UObject* context = build.Object(build.Class(build.Package(STR("/Game/Maps")), STR("World"), nullptr), STR("Level"));
  auto function = [](const char16_t* path) {
    auto* fn = UObjectGlobals::StaticFindObject<UFunction*>(nullptr, nullptr, path);
    EXPECT_NE(fn, nullptr) << hly::Utf16ToUtf8(path);
    return fn;
  };
  UObject* library =
      UObjectGlobals::StaticFindObject<UObject*>(nullptr, nullptr, STR("/Script/UMG.Default__WidgetBlueprintLibrary"));
  ASSERT_NE(library, nullptr);
  auto* create = function(STR("/Script/UMG.WidgetBlueprintLibrary:Create"));
  EXPECT_EQ(create->GetParmsSize(), 32);
  struct {
    UObject* context;
    UObject* type;
    UObject* player;
    UObject* result;
  } made{context, blueprint, nullptr, nullptr};
  library->ProcessEvent(create, &made);
  ASSERT_NE(made.result, nullptr);
  UObject* widget = made.result;
  EXPECT_TRUE(widget->IsA(blueprint));
  EXPECT_EQ(std::u16string(widget->GetName()), u"WBP_Test_C_0");

  // Not a widget class, or no world: nothing is made.
  made = {context, notAWidget, nullptr, reinterpret_cast<UObject*>(1)};
  library->ProcessEvent(create, &made);
  EXPECT_EQ(made.result, nullptr);
  made = {nullptr, blueprint, nullptr, nullptr};
  library->ProcessEvent(create, &made);
  EXPECT_EQ(made.result, nullptr);
  EXPECT_EQ(hly::standin::TakeViolations("Create without a world context").size(), 1u);

  std::int32_t zOrder = 1000;
  widget->ProcessEvent(function(STR("/Script/UMG.UserWidget:AddToViewport")), &zOrder);
  // A second add changes nothing: the widget is listed once and keeps its first order of 1000.
  zOrder = 5;
  widget->ProcessEvent(function(STR("/Script/UMG.UserWidget:AddToViewport")), &zOrder);  // already there
  EXPECT_EQ(ue::WidgetLibrary::Viewport(), (std::vector<ue::WidgetLibrary::InViewport>{{widget, 1000}}));
  std::uint8_t answer = 0;
  widget->ProcessEvent(function(STR("/Script/UMG.UserWidget:IsInViewport")), &answer);
  EXPECT_EQ(answer, 1);

  std::uint8_t visibility = 4;  // SelfHitTestInvisible
  widget->ProcessEvent(function(STR("/Script/UMG.Widget:SetVisibility")), &visibility);
  EXPECT_EQ(ue::WidgetLibrary::Visibility(widget), 4);
  answer = 0;
  widget->ProcessEvent(function(STR("/Script/UMG.Widget:GetVisibility")), &answer);
  EXPECT_EQ(answer, 4);

  widget->ProcessEvent(function(STR("/Script/UMG.Widget:SetKeyboardFocus")), nullptr);
  EXPECT_EQ(ue::WidgetLibrary::KeyboardFocus(), widget);
  widget->ProcessEvent(function(STR("/Script/UMG.Widget:HasKeyboardFocus")), &answer);
  EXPECT_EQ(answer, 1);
  library->ProcessEvent(function(STR("/Script/UMG.WidgetBlueprintLibrary:SetFocusToGameViewport")), nullptr);
  EXPECT_EQ(ue::WidgetLibrary::KeyboardFocus(), nullptr);

  // Focused again because the call above gave the focus away, and the removal is to be seen taking
  // it from the widget.
  widget->ProcessEvent(function(STR("/Script/UMG.Widget:SetKeyboardFocus")), nullptr);
  widget->ProcessEvent(function(STR("/Script/UMG.Widget:RemoveFromParent")), nullptr);
  EXPECT_TRUE(ue::WidgetLibrary::Viewport().empty());
  EXPECT_EQ(ue::WidgetLibrary::KeyboardFocus(), nullptr) << "a removed widget loses the focus";
  widget->ProcessEvent(function(STR("/Script/UMG.UserWidget:IsInViewport")), &answer);
  EXPECT_EQ(answer, 0);
  widget->ProcessEvent(function(STR("/Script/UMG.Widget:RemoveFromParent")), nullptr);  // nowhere: nothing
}

// The engine's image import makes a texture for a PNG file that exists and nothing for one that does
// not; other formats are not modelled.
TEST_F(Ue4ss, TheImageImportMakesATextureOnlyForAPngThatExists) {
  hly::test::Sandbox sandbox;
  sandbox.Write(u"C:\\Game\\seed.png", std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR");
  sandbox.Write(u"C:\\Game\\seed.jpg", "\xFF\xD8\xFF\xE0");
  ue::RenderingLibrary::Install(build);
  UObject* context = build.Object(build.Class(build.Package(STR("/Game/Maps")), STR("World"), nullptr), STR("Level"));
  auto* import = UObjectGlobals::StaticFindObject<UFunction*>(nullptr, nullptr, STR("/Script/Engine.KismetRenderingLibrary:ImportFileAsTexture2D"));
  auto* library =
      UObjectGlobals::StaticFindObject<UObject*>(nullptr, nullptr, STR("/Script/Engine.Default__KismetRenderingLibrary"));
  ASSERT_NE(import, nullptr);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(import->GetParmsSize(), 32);
  // The engine string borrows the caller's characters: count and capacity include the terminator.
  auto importFile = [&](const std::u16string& path) {
    struct {
      UObject* context;
      const char16_t* characters;
      std::int32_t count;
      std::int32_t capacity;
      UObject* texture;
    } block{context, path.c_str(), static_cast<std::int32_t>(path.size() + 1),
            static_cast<std::int32_t>(path.size() + 1), reinterpret_cast<UObject*>(1)};
    library->ProcessEvent(import, &block);
    return block.texture;
  };
  const std::u16string present = u"C:\\Game\\seed.png";
  const std::u16string missing = u"C:\\Game\\none.png";
  const std::u16string jpeg = u"C:\\Game\\seed.jpg";
  UObject* texture = importFile(present);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(std::u16string(texture->GetName()), u"Texture2D_0");
  EXPECT_EQ(std::u16string(texture->GetClassPrivate()->GetName()), u"Texture2D");
  EXPECT_EQ(importFile(missing), nullptr);
  EXPECT_EQ(importFile(jpeg), nullptr);
  // The missing file fails without a report, while the JPEG, which exists, is reported. The
  // teardown would catch a report for the missing one.
  EXPECT_EQ(hly::standin::TakeViolations("not a PNG image").size(), 1u);
  // Attempts are listed in call order, failed ones included.
  EXPECT_EQ(ue::RenderingLibrary::Imports(), (std::vector<std::u16string>{present, missing, jpeg}));
}

}  // namespace
