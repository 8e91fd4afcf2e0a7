// Reflected properties, whole maps in the engine's script-map layout (checked with the stand-in's
// independent reader), gameplay tags and the animation accessors, on the UE4SS stand-in.
#include <gtest/gtest.h>

#include <stdexcept>

#include "client/engine/ue/AnimationAccessor.h"
#include "client/engine/ue/FMapAccessor.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UnrealValues.h"
#include "tests/client/ClientFixture.h"

namespace {

namespace ue = hly::standin::ue;
using namespace RC::Unreal;
using Brig::Unreal::FMapAccessor;
using ue::FScriptMap;  // the map memory as the stand-in reads it, independently of the client
using Brig::Unreal::FNameKey;
using Brig::Unreal::LinearColor;
using Kind = ue::PropertyKind;

class PropertyHelpers : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    ue::Reset();
    ue::SetGameThread();
    engine_ = build_.Package(u"/Script/Engine");
  }
  void TearDown() override {
    ue::Reset();
    ClientFixture::TearDown();
  }
  // The cast is unchecked, so the name must belong to a map property. A name that is not found
  // comes back as null.
  FMapProperty* MapProperty(UObject* object, const char16_t* name) {
    return static_cast<FMapProperty*>(object->GetPropertyByNameInChain(name));
  }
  // Gives a reference into the object's own memory, not a copy, so a later write to the map shows
  // through it.
  static FScriptMap& MapOf(FMapProperty* property, UObject* object) {
    return *property->ContainerPtrToValuePtr<FScriptMap>(object);
  }

  ue::WorldBuilder build_;
  UObject* engine_ = nullptr;
  // The two caches must stay declared above the accessors: members are initialised in declaration
  // order, and the accessors are constructed from them.
  Brig::Unreal::ReflectionCache properties_;
  Brig::Unreal::ReflectionCache functions_;
  Brig::Unreal::FPropertyAccessor accessor_{properties_};
  Brig::Unreal::UFunctionCaller caller_{functions_};
  FMapAccessor maps_{properties_};
};

// Covers object, bit-field and native bool properties, along with the answers for a null object,
// an unknown name and a property of the wrong kind.
TEST_F(PropertyHelpers, SinglePropertiesReadAndWriteInPlace) {
  UClass* cls = build_.Class(engine_, u"Holder", nullptr,
                             {{.name = u"Target", .kind = Kind::Object},
                              {.name = u"Count", .kind = Kind::Int32},
                              {.name = u"bFirst", .kind = Kind::BitBool, .bitMask = 0x01},
                              {.name = u"bSecond", .kind = Kind::BitBool, .bitMask = 0x04},
                              {.name = u"bNative", .kind = Kind::Bool}});
  UObject* holder = build_.Object(cls, u"Holder_0");
  UObject* target = build_.Object(cls, u"Holder_1");

  // Failure is -1 for an offset and null for a pointer. Zero would not do as a failure value for
  // an offset, since it is itself a possible offset.
  EXPECT_EQ(accessor_.GetOffset(holder, u"Missing"), -1);
  EXPECT_EQ(accessor_.GetOffset(nullptr, u"Count"), -1);
  EXPECT_EQ(accessor_.GetValuePtr(nullptr, u"Count"), nullptr);
  // The offset counts from the start of the object, so subtracting the object's address from the
  // value pointer must give the same number.
  EXPECT_EQ(static_cast<std::uint8_t*>(accessor_.GetValuePtr(holder, u"Count")) - reinterpret_cast<std::uint8_t*>(holder),
            accessor_.GetOffset(holder, u"Count"));

  // Starts out non-null so that the clearing is visible. False here means that the property exists
  // but holds null, and a caller that ignores the result is still not left with a stale pointer.
  UObject* out = target;
  EXPECT_FALSE(accessor_.TryGetObjectValue(holder, u"Target", out)) << "a null value";
  EXPECT_EQ(out, nullptr) << "out is cleared first";
  EXPECT_FALSE(accessor_.SetObjectValue(nullptr, u"Target", target));
  EXPECT_FALSE(accessor_.SetObjectValue(holder, u"Missing", target));
  EXPECT_TRUE(accessor_.SetObjectValue(holder, u"Target", target));
  EXPECT_TRUE(accessor_.TryGetObjectValue(holder, u"Target", out));
  EXPECT_EQ(out, target);

  // The empty optional keeps "not a boolean" apart from a boolean that is false. The write to the
  // same integer property is refused as well.
  EXPECT_FALSE(accessor_.GetBoolValue(holder, u"Count").has_value()) << "not a boolean";
  EXPECT_FALSE(accessor_.SetBoolValue(holder, u"Count", true));
  // bFirst and bSecond are bits 0x01 and 0x04 of one byte. Starting from 0xF0, both flags are
  // clear and their neighbours set, so a write to the whole byte would show: setting bSecond must
  // give 0xF0 | 0x04 = 0xF4, and clearing it must give 0xF0 again.
  auto* bits = static_cast<std::uint8_t*>(accessor_.GetValuePtr(holder, u"bFirst"));
  *bits = 0xF0;
  EXPECT_TRUE(accessor_.SetBoolValue(holder, u"bSecond", true));
  EXPECT_EQ(*bits, 0xF4) << "only its bit";
  EXPECT_EQ(accessor_.GetBoolValue(holder, u"bSecond"), true);
  // An empty optional does not compare equal to false, so this also proves that the property was
  // found and read.
  EXPECT_EQ(accessor_.GetBoolValue(holder, u"bFirst"), false);
  EXPECT_TRUE(accessor_.SetBoolValue(holder, u"bSecond", false));
  EXPECT_EQ(*bits, 0xF0);
  // A native bool owns its whole byte: true is written as 1 and false as 0, while a read accepts
  // other non-zero values such as 0x40.
  auto* native = static_cast<std::uint8_t*>(accessor_.GetValuePtr(holder, u"bNative"));
  EXPECT_TRUE(accessor_.SetBoolValue(holder, u"bNative", true));
  EXPECT_EQ(*native, 1);
  *native = 0x40;
  EXPECT_EQ(accessor_.GetBoolValue(holder, u"bNative"), true) << "any non-zero byte";
  EXPECT_TRUE(accessor_.SetBoolValue(holder, u"bNative", false));
  EXPECT_EQ(*native, 0);
}

// A property of a parent class asked for on two sibling subclasses: the first lookup caches it under
// the declaring class and the asking one; the sibling's adds only its own entry.
// The client builds a map's element layout from the key and value properties (the SDK has no layout
// accessor); the pair is padded to its own alignment before the set element's two links. The stand-in
// builds the same layout on its own.
TEST_F(PropertyHelpers, TheMapElementLayoutComesFromTheKeyAndValueProperties) {
  // One key and value pairing with the byte offsets expected inside a map element: the value, the
  // two set links after the pair, and the element's full size.
  struct Case {
    Kind key, value;
    std::int32_t valueOffset, hashNext, hashIndex, size;
  };
  // Name and Float: the key takes 8 bytes, the float sits at 8, the pair ends at 12, and two
  // 4-byte links make 20. Int64 and UInt8: the value at 8 ends at 9, but the pair is padded to 16
  // before the links, which gives 24. UInt8 and UInt8: the pair is 2 bytes long, and the first
  // link moves up to 4 to be aligned.
  const Case cases[] = {
      {Kind::Name, Kind::Float, 8, 12, 16, 20},   {Kind::UInt8, Kind::UInt8, 1, 4, 8, 12},
      {Kind::Int64, Kind::UInt8, 8, 16, 20, 24},  {Kind::Name, Kind::Object, 8, 16, 20, 24},
      {Kind::UInt8, Kind::Double, 8, 16, 20, 24}, {Kind::Int16, Kind::Int32, 4, 8, 12, 16},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Gives the classes distinct names, LayoutA, LayoutB and so on, within one package. The
    // counter moves on here, so the number in a failure message is one-based: 1 means the first
    // row of the table.
    const std::u16string name = u"Layout" + std::u16string(1, static_cast<char16_t>(u'A' + n++));
    UClass* cls = build_.Class(engine_, name, nullptr,
                               {{.name = u"Pairs", .kind = Kind::Map, .inner = c.key, .value = c.value}});
    FMapProperty* map = MapProperty(build_.Object(cls, name + u"_0"), u"Pairs");
    const Brig::Unreal::ScriptMapLayout layout = Brig::Unreal::ScriptMapLayoutOf(map);
    EXPECT_EQ(layout.ValueOffset, c.valueOffset) << n;
    EXPECT_EQ(layout.HashNextIdOffset, c.hashNext) << n;
    EXPECT_EQ(layout.HashIndexOffset, c.hashIndex) << n;
    EXPECT_EQ(layout.ElementSize, c.size) << n;
    const ue::FScriptMapLayout standIn = ue::MapLayoutOf(map);
    EXPECT_EQ(standIn.ValueOffset, c.valueOffset) << n;
    EXPECT_EQ(standIn.SetLayout.HashNextIdOffset, c.hashNext) << n;
    EXPECT_EQ(standIn.SetLayout.Size, c.size) << n;
  }
}

TEST_F(PropertyHelpers, APropertyOfTheParentIsCachedOnceForSiblingClasses) {
  UClass* parent = build_.Class(engine_, u"Base", nullptr, {{.name = u"Count", .kind = Kind::Int32}});
  UClass* first = build_.Class(engine_, u"LeftChild", parent);
  UClass* second = build_.Class(engine_, u"RightChild", parent);
  UObject* a = build_.Object(first, u"Left_0");
  UObject* b = build_.Object(second, u"Right_0");
  FProperty* viaFirst = accessor_.FindProperty(a, u"Count");
  // Must stop the test on null: two failed lookups would also compare equal below.
  ASSERT_NE(viaFirst, nullptr);
  EXPECT_EQ(properties_.Size(), 2u) << "the declaring class and the asking class";
  EXPECT_EQ(accessor_.FindProperty(b, u"Count"), viaFirst);
  EXPECT_EQ(properties_.Size(), 3u) << "the sibling, found through the super struct";
  EXPECT_EQ(accessor_.FindProperty(a, u"Absent"), nullptr);
  EXPECT_EQ(properties_.Size(), 3u) << "misses are not cached";
}

// Removing a pair leaves a free slot in the element array, so a reader has to consult the
// allocation flags instead of trusting the first N slots.
TEST_F(PropertyHelpers, ReadingAMapWithHolesGivesOnlyItsLivePairs) {
  UClass* cls = build_.Class(engine_, u"Weights", nullptr,
                             {{.name = u"ByName", .kind = Kind::Map, .inner = Kind::Name, .value = Kind::Float},
                              {.name = u"Plain", .kind = Kind::Int32}});
  UObject* o = build_.Object(cls, u"Weights_0");
  FMapProperty* map = MapProperty(o, u"ByName");
  const FName a(u"Alpha", RC::Unreal::FNAME_Add), b(u"Beta", RC::Unreal::FNAME_Add), g(u"Gamma", RC::Unreal::FNAME_Add);
  const float one = 1, two = 2, three = 3;
  ue::MapAdd(map, o, &a, &one);
  ue::MapAdd(map, o, &b, &two);
  ue::MapAdd(map, o, &g, &three);
  // Beta is the middle of three, so the hole lies between two live elements and a reader that
  // stops at the first free slot would lose Gamma.
  ASSERT_TRUE(ue::MapRemove(map, o, &b));

  // The stale entry under key 99 must be gone after the read; ReadMap replaces the contents and
  // does not merge into them.
  FMapAccessor::NativeMap<FNameKey, float> read{{FNameKey{99}, 9.0f}};
  ASSERT_TRUE(maps_.ReadMap(map, o, read));
  EXPECT_EQ(read, (FMapAccessor::NativeMap<FNameKey, float>{{FNameKey{a.GetComparisonIndex()}, 1.0f},
                                                            {FNameKey{g.GetComparisonIndex()}, 3.0f}}))
      << "cleared first, the hole skipped";
  EXPECT_EQ((maps_.ReadMap<FNameKey, float>(o, u"ByName")), read) << "by property name";
  // The by-name form returns the map itself, so a missing property, a property of another kind and
  // an empty map all look the same. The form that takes a property reports failure through its
  // bool.
  EXPECT_TRUE((maps_.ReadMap<FNameKey, float>(o, u"Missing")).empty());
  EXPECT_TRUE((maps_.ReadMap<FNameKey, float>(o, u"Plain")).empty()) << "not a map";
  EXPECT_FALSE(maps_.ReadMap(map, nullptr, read));
  EXPECT_FALSE(maps_.ReadMap(nullptr, o, read));
}

// Bucket counts follow the engine: one below four pairs, else the power of two not below n / 2 + 8.
TEST_F(PropertyHelpers, WrittenMapsAreOnesTheEngineReads) {
  // The same map is overwritten case after case, so every write also has to release what the
  // previous one allocated.
  UClass* cls = build_.Class(engine_, u"Slots", nullptr,
                             {{.name = u"ById", .kind = Kind::Map, .inner = Kind::UInt32, .value = Kind::Object}});
  UObject* o = build_.Object(cls, u"Slots_0");
  FMapProperty* map = MapProperty(o, u"ById");
  // Taken after the class and object exist, so the difference at the end counts map memory alone.
  const std::size_t blocksBefore = ue::LiveMemoryBlocks();
  struct Case {
    std::uint32_t pairs;
    std::int32_t buckets;
  };
  // The formula traced: 4 and 5 pairs both give 2 + 8 = 10, rounded up to 16; 48 gives 24 + 8 =
  // 32, already a power of two; 200 gives 108, rounded up to 128. The two-pair case must stay
  // last: it shrinks the map after the largest write, and the checks behind the loop depend on
  // that.
  for (const Case c : {Case{0, 1}, Case{3, 1}, Case{4, 16}, Case{5, 16}, Case{48, 32}, Case{200, 128}, Case{2, 1}}) {
    FMapAccessor::NativeMap<std::uint32_t, UObject*> in;
    // The values are made-up addresses that the test compares but does not follow. Keys start at
    // 1000, which leaves 5 free as the absent key.
    for (std::uint32_t i = 0; i < c.pairs; ++i) in[1000 + i * 7] = reinterpret_cast<UObject*>(0x1000 + 16 * i);
    ASSERT_TRUE(maps_.WriteMap(map, o, in));
    const FScriptMap& script = MapOf(map, o);
    EXPECT_EQ(script.Pairs.HashSize, c.buckets) << c.pairs;
    EXPECT_EQ(ue::MapNum(map, o), static_cast<std::int32_t>(c.pairs));
    for (const auto& [key, value] : in) {
      auto* found = static_cast<UObject**>(ue::MapFind(map, o, &key));
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(*found, value);
    }
    const std::uint32_t absent = 5;
    EXPECT_EQ(ue::MapFind(map, o, &absent), nullptr);
    // An empty map still has one bucket, and it must hold -1, the mark for no element. Otherwise a
    // lookup would follow it to an element that does not exist.
    if (c.pairs == 0) {
      EXPECT_EQ(script.Pairs.GetHash()[0], -1);
    }
    FMapAccessor::NativeMap<std::uint32_t, UObject*> back;
    ASSERT_TRUE(maps_.ReadMap(map, o, back));
    EXPECT_EQ(back, in);
  }
  EXPECT_EQ(MapOf(map, o).Pairs.Elements.AllocationFlags.SecondaryData, nullptr) << "bits back in their inline words";
  // A single bucket fits in the hash's inline word, so the separately allocated bucket array of
  // the larger cases must be gone.
  EXPECT_EQ(MapOf(map, o).Pairs.SecondaryHash, nullptr);
  EXPECT_EQ(ue::LiveMemoryBlocks(), blocksBefore + 1) << "only the elements of the last write stay";
}

// Runs the key and value combinations through a write and a read: names and bytes as keys;
// structs, objects and floats as values.
TEST_F(PropertyHelpers, EveryMapInstanceRoundTrips) {
  // The fields are declared in the order R, G, B, A to match the client's LinearColor, because the
  // values are compared as that type straight from map memory.
  UScriptStruct* color = build_.Struct(engine_, u"LinearColor",
                                       {{.name = u"R", .kind = Kind::Float}, {.name = u"G", .kind = Kind::Float},
                                        {.name = u"B", .kind = Kind::Float}, {.name = u"A", .kind = Kind::Float}});
  UClass* cls = build_.Class(engine_, u"Palette", nullptr,
                             {{.name = u"Colors", .kind = Kind::Map, .structType = color, .inner = Kind::Name,
                               .value = Kind::Struct},
                              {.name = u"Slots", .kind = Kind::Map, .structType = color, .inner = Kind::UInt8,
                               .value = Kind::Struct},
                              {.name = u"Parts", .kind = Kind::Map, .inner = Kind::Name, .value = Kind::Object},
                              {.name = u"Scales", .kind = Kind::Map, .inner = Kind::Name, .value = Kind::Float}});
  UObject* o = build_.Object(cls, u"Palette_0");
  const FName skin(u"Skin", RC::Unreal::FNAME_Add), hair(u"Hair", RC::Unreal::FNAME_Add);
  const FNameKey skinKey{skin.GetComparisonIndex()}, hairKey{hair.GetComparisonIndex()};
  const LinearColor red{1, 0, 0, 1}, dim{0.25f, 0.5f, 0.75f, 0.5f};

  const FMapAccessor::NativeMap<FNameKey, LinearColor> colors{{skinKey, red}, {hairKey, dim}};
  ASSERT_TRUE(maps_.WriteMap(MapProperty(o, u"Colors"), o, colors));
  // Looks up with the full engine name instead of the client's FNameKey, which is built from the
  // comparison index alone. The key is found only if the writer also filled in the number part.
  const auto* written = static_cast<LinearColor*>(ue::MapFind(MapProperty(o, u"Colors"), o, &hair));
  ASSERT_NE(written, nullptr) << "name keys are whole engine names (number 0)";
  EXPECT_EQ(*written, dim);
  EXPECT_EQ((maps_.ReadMap<FNameKey, LinearColor>(o, u"Colors")), colors);

  // Keys 0 and 255 are the ends of the byte range. The one-byte key also puts padding in front of
  // the color, unlike the name-keyed maps.
  const FMapAccessor::NativeMap<std::uint8_t, LinearColor> slots{{0, red}, {7, dim}, {255, red}};
  ASSERT_TRUE(maps_.WriteMap(MapProperty(o, u"Slots"), o, slots));
  EXPECT_EQ((maps_.ReadMap<std::uint8_t, LinearColor>(o, u"Slots")), slots);

  // A null object is a legitimate value: its pair must survive the round trip and not be dropped
  // as if it were missing.
  const FMapAccessor::NativeMap<FNameKey, UObject*> parts{{skinKey, o}, {hairKey, nullptr}};
  ASSERT_TRUE(maps_.WriteMap(MapProperty(o, u"Parts"), o, parts));
  EXPECT_EQ((maps_.ReadMap<FNameKey, UObject*>(o, u"Parts")), parts);

  const FMapAccessor::NativeMap<FNameKey, float> scales{{skinKey, 1.5f}};
  ASSERT_TRUE(maps_.WriteMap(MapProperty(o, u"Scales"), o, scales));
  EXPECT_EQ((maps_.ReadMap<FNameKey, float>(o, u"Scales")), scales);

  EXPECT_FALSE(maps_.WriteMap(MapProperty(o, u"Scales"), nullptr, scales));
  EXPECT_FALSE(FMapAccessor::FillMap(nullptr, o, 0, {}));
}

// A container keeps its own tags and their parent tags in separate lists, and HasTag searches both
// for an exact name.
TEST_F(PropertyHelpers, GameplayTagsAreFoundInEitherList) {
  Brig::Unreal::FGameplayTag own[] = {{FName(u"State.Sitting", RC::Unreal::FNAME_Add)}, {FName(u"State.Armed", RC::Unreal::FNAME_Add)}};
  Brig::Unreal::FGameplayTag parents[] = {{FName(u"State", RC::Unreal::FNAME_Add)}};
  Brig::Unreal::FGameplayTagContainer tags{{own, 2, 2}, {parents, 1, 4}};
  struct Case {
    FName name;
    bool has;
  };
  // State is present only in the parent list. State.Flying is absent even though its parent State
  // is there, so a parent does not vouch for its children.
  for (const Case& c : {Case{FName(u"State.Armed", RC::Unreal::FNAME_Add), true}, Case{FName(u"State", RC::Unreal::FNAME_Add), true},
                        Case{FName(u"State.Flying", RC::Unreal::FNAME_Add), false}, Case{NAME_None, false}}) {
    EXPECT_EQ(tags.HasTag(c.name), c.has) << hly::U8(c.name.ToString());
  }
  EXPECT_FALSE(tags.HasTag(FName(own[0].TagName.GetComparisonIndex(), 2))) << "the number is part of the name";
  // The count of 2 exceeds the capacity of 1. HasTag must throw instead of searching, even though
  // the backing array really does hold State.Armed at index 1.
  Brig::Unreal::FGameplayTagContainer corrupt{{own, 2, 1}, {nullptr, 0, 0}};
  try {
    corrupt.HasTag(FName(u"State.Armed", RC::Unreal::FNAME_Add));
    // Reached only when nothing was thrown; without it the test would pass silently in that case.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Array failed invariants check, ArrayNum exceeds ArrayMax.");
  }
}

// Adds a small animation class tree: a base instance class that answers the montage query, and two
// layer classes that inherit from it.
class Animation : public PropertyHelpers {
 protected:
  void SetUp() override {
    PropertyHelpers::SetUp();
    instanceClass_ = build_.Class(engine_, u"AnimInstance", nullptr);
    blockLayer_ = build_.Class(engine_, u"ABP_BlockLayer_C", instanceClass_);
    aimLayer_ = build_.Class(engine_, u"ABP_AimOffset_C", instanceClass_);
    montage_ = build_.Object(build_.Class(engine_, u"AnimMontage", nullptr), u"Swing");
    // The handler reads montage_ when it is called. The return value is the sole parameter, so it
    // sits at the start of the parameter block and can be written straight through parms.
    build_.Function(instanceClass_, u"GetCurrentActiveMontage", {{.name = u"ReturnValue", .kind = Kind::Object}},
                    [this](UObject*, void* parms) { *static_cast<UObject**>(parms) = montage_; }, u"ReturnValue");
  }

  UClass* instanceClass_ = nullptr;
  UClass* blockLayer_ = nullptr;
  UClass* aimLayer_ = nullptr;
  UObject* montage_ = nullptr;
  Brig::Unreal::AnimationAccessor animation_{accessor_, caller_};
};

// GetAnimInstance first finds the pawn's mesh, then asks the mesh's function, and falls back to
// the AnimScriptInstance property when the class has no such function.
TEST_F(Animation, TheInstanceComesFromTheMeshFunctionOrItsProperty) {
  UClass* scripted = build_.Class(engine_, u"ScriptedMesh", nullptr, {{.name = u"AnimScriptInstance", .kind = Kind::Object}});
  UObject* viaFunction = build_.Object(instanceClass_, u"ViaFunction");
  // Captures the local by reference, so setting viaFunction to null further down changes what the
  // function answers.
  build_.Function(scripted, u"GetAnimInstance", {{.name = u"ReturnValue", .kind = Kind::Object}},
                  [&](UObject*, void* parms) { *static_cast<UObject**>(parms) = viaFunction; }, u"ReturnValue");
  UClass* plain = build_.Class(engine_, u"PlainMesh", nullptr, {{.name = u"AnimScriptInstance", .kind = Kind::Object}});
  UClass* pawn = build_.Class(engine_, u"Pawn", nullptr,
                              {{.name = u"BodyMesh", .kind = Kind::Object}, {.name = u"CharacterMesh", .kind = Kind::Object}});
  UObject* viaProperty = build_.Object(instanceClass_, u"ViaProperty");

  UObject* meshA = build_.Object(plain, u"MeshA");
  accessor_.SetObjectValue(meshA, u"AnimScriptInstance", viaProperty);
  UObject* pawnA = build_.Object(pawn, u"PawnA");
  // BodyMesh is filled in and also declared first on the class, so finding meshA shows that the
  // accessor's own order of names decides.
  accessor_.SetObjectValue(pawnA, u"BodyMesh", build_.Object(plain, u"Ignored"));
  accessor_.SetObjectValue(pawnA, u"CharacterMesh", meshA);
  EXPECT_EQ(animation_.FindMeshComponent(pawnA), meshA) << "CharacterMesh comes before BodyMesh";
  EXPECT_EQ(animation_.GetAnimInstance(pawnA), viaProperty) << "no function: the property";

  UObject* meshB = build_.Object(scripted, u"MeshB");
  // The property holds a different instance from the one the function returns, so the result tells
  // which route was taken.
  accessor_.SetObjectValue(meshB, u"AnimScriptInstance", viaProperty);
  UObject* pawnB = build_.Object(pawn, u"PawnB");
  accessor_.SetObjectValue(pawnB, u"CharacterMesh", meshB);
  EXPECT_EQ(animation_.GetAnimInstance(pawnB), viaFunction);
  // Neither route may log on success, and that includes the fallback for a mesh class without the
  // function.
  EXPECT_TRUE(Lines().empty());

  viaFunction = nullptr;
  EXPECT_EQ(animation_.GetAnimInstance(pawnB), nullptr) << "a call that answers null is not retried by property";
  UObject* bare = build_.Object(pawn, u"Bare");
  EXPECT_EQ(animation_.GetAnimInstance(bare), nullptr);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"4|[ANIM] anim_instance not found/invalid on ScriptedMesh MeshB",
                                               "4|[ANIM] mesh not found/invalid on Pawn Bare"}));
}

// The text is looked for inside the class name of the linked instance: Block matches
// ABP_BlockLayer_C.
TEST_F(Animation, LinkedLayersAreMatchedByClassName) {
  UClass* mesh = build_.Class(engine_, u"Mesh", nullptr,
                              {{.name = u"LinkedInstances", .kind = Kind::Array, .inner = Kind::Object}});
  UClass* pawn = build_.Class(engine_, u"Pawn", nullptr, {{.name = u"Mesh", .kind = Kind::Object}});
  UObject* m = build_.Object(mesh, u"Mesh_0");
  UObject* p = build_.Object(pawn, u"Pawn_0");
  accessor_.SetObjectValue(p, u"Mesh", m);
  EXPECT_EQ(animation_.FindLinkedInstance(p, u"Block"), nullptr) << "no linked instances";

  UObject* aim = build_.Object(aimLayer_, u"Aim");
  UObject* block = build_.Object(blockLayer_, u"Block1");
  UObject* block2 = build_.Object(blockLayer_, u"Block2");
  auto& array = ue::FieldsOf(*static_cast<FScriptArray*>(accessor_.GetValuePtr(m, u"LinkedInstances")));
  array.Data = FMemory::Malloc(4 * sizeof(UObject*));
  array.ArrayNum = array.ArrayMax = 4;
  // The order matters: the null entry must be skipped, the aim layer must be passed over when
  // Block is asked for, and the first of the two block layers must win.
  UObject* items[] = {nullptr, aim, block, block2};
  std::memcpy(array.Data, items, sizeof items);
  EXPECT_EQ(animation_.FindLinkedInstance(p, u"Block"), block);
  EXPECT_EQ(animation_.FindLinkedInstance(p, u"AimOffset"), aim);
  EXPECT_EQ(animation_.FindLinkedInstance(p, u""), aim) << "an empty text takes the first non-null layer";
  EXPECT_EQ(animation_.FindLinkedInstance(p, u"SpellCast"), nullptr);
  EXPECT_EQ(animation_.FindLinkedInstance(build_.Object(pawn, u"NoMesh"), u"Block"), nullptr);
}

// Every failure ends in null plus one log line, so callers need no exception handling of their own
// around the query.
TEST_F(Animation, TheActiveMontageAndItsFailures) {
  UObject* instance = build_.Object(instanceClass_, u"Instance");
  EXPECT_EQ(animation_.GetCurrentActiveMontage(instance), montage_);
  EXPECT_EQ(animation_.GetCurrentActiveMontage(nullptr), nullptr);
  // This class does not derive from the instance class, so the function cannot be found through
  // its parents either.
  UObject* other = build_.Object(build_.Class(engine_, u"NotAnInstance", nullptr), u"Other");
  EXPECT_EQ(animation_.GetCurrentActiveMontage(other), nullptr);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[FuncCaller] Object is null",
                         "4|[FuncCaller] Failed to find function GetCurrentActiveMontage on object: NotAnInstance Other"}));
  // Drops the two lines already checked, so the next comparison sees just what the throwing
  // function causes.
  ClearLines();
  UClass* throwing = build_.Class(engine_, u"Throwing", nullptr);
  // An exception from inside the called function must stop at the caller: the result is null, and
  // the log line carries the function's name and the exception's text.
  build_.Function(throwing, u"GetCurrentActiveMontage", {{.name = u"ReturnValue", .kind = Kind::Object}},
                  [](UObject*, void*) { throw std::runtime_error("no skeleton"); }, u"ReturnValue");
  EXPECT_EQ(animation_.GetCurrentActiveMontage(build_.Object(throwing, u"T")), nullptr);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"4|[UE] Invoke exception fn=GetCurrentActiveMontage what=no skeleton"}));
}

}  // namespace
