// The appearance control and sync system over the UE4SS stand-in: a pawn with its phenotype object,
// pairing components and base form mirror, the look read into the component and applied back, and
// objects of the wrong class refused when another player's paths name them.
#include <gtest/gtest.h>

#include <Unreal/NameTypes.hpp>
#include <Unreal/Property/FMapProperty.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UObject.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/controls/AppearanceControl.h"
#include "client/ecs/SessionState.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ue/FMapAccessor.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/sync/AppearanceSyncSystem.h"
#include "hly/standin/ue4ss.h"
#include "hly/text.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/sync/ScriptedPolicy.h"

namespace {

namespace ue = hly::standin::ue;
using Kind = ue::PropertyKind;
using Brig::Unreal::FNameKey;
using Brig::Unreal::LinearColor;
using Hly::ECS::Components::AppearanceComponent;
using Hly::ECS::Components::LocalAppearanceComponent;
using Hly::ECS::Components::MappingComponent;
using hly::test::ScriptedPolicy;
using Keel::Control::AppearanceControl;
using Quenby::Native::Container::NativeString256;
using RC::Unreal::FMapProperty;
using RC::Unreal::FName;
using RC::Unreal::UClass;
using RC::Unreal::UObject;

// The copy routine placed in the game image is a plain function pointer with no room for a
// fixture, so it finds the running test's call list through this pointer. It is valid only between
// SetUp and TearDown; a copy made outside that span would dereference null.
std::vector<std::string>* g_appearanceCalls = nullptr;
// Records the direction of the copy and moves no data, with the destination as the first argument.
// A test can therefore check who was copied onto whom, but not that the mirror's phenotype now
// holds the pawn's values.
void GAME_CALL CopyPhenotype(void* destination, void* source) {
  g_appearanceCalls->push_back("copy " + hly::U8(static_cast<UObject*>(source)->GetName()) + " -> " +
                               hly::U8(static_cast<UObject*>(destination)->GetName()));
}

// Run passes owner 0 unless told otherwise, which differs from this id, so a test must hand this
// value over explicitly to act as the local player's entity.
constexpr std::uint16_t kAppearanceLocalPlayer = 2;

// Fixture that builds the reflected classes first and then the objects made from them. Races,
// meshes, the material and both pairing components are shared by all pawns of a test, while each
// pawn gets a phenotype of its own. The scripted functions and the native copy append to one list,
// so comparing calls_ checks the order of calls as well as their arguments.
class Appearance : public hly::test::EngineWorldFixture {
 protected:
  // Runs from within the base fixture's SetUp, before the rest of this fixture's SetUp, so the
  // copy routine is already at its offset when the control first needs it.
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    image.Function(Keel::Game::Offsets::PhenotypeDataCopy, reinterpret_cast<const void*>(&CopyPhenotype));
  }
  void SetUp() override {
    EngineWorldFixture::SetUp();
    g_appearanceCalls = &calls_;
    UObject* look = build_.Package(u"/Game/Look");
    // Race, material and mesh each get a class of their own. The refusal tests depend on this: an
    // object of one class is offered to a property that declares another.
    raceClass_ = build_.Class(engine_, u"CharacterRace", nullptr);
    materialClass_ = build_.Class(engine_, u"MaterialInterface", nullptr);
    meshClass_ = build_.Class(engine_, u"SkeletalMesh", nullptr);
    // The bone scaling map sits inside this struct and not directly on the phenotype, so reaching
    // it takes one more step: phenotype, then BodyProperties, then the map. The body struct must
    // exist before the phenotype class that embeds it.
    auto* body = build_.Struct(engine_, u"CharacterBodyProperties",
                               {{.name = u"Height", .kind = Kind::Float},
                                {.name = u"BoneScalingMap", .kind = Kind::Map, .inner = Kind::Name, .value = Kind::Float}});
    // SkinParameterDefinitions is the one object property here without an objectClass. The class
    // check has nothing to compare against there, and one test relies on it taking an object of
    // any class.
    std::vector<ue::PropertySpec> phenotype = {
        {.name = u"EyeMaterial", .kind = Kind::Object, .objectClass = materialClass_},
        {.name = u"FaceMorphsSource", .kind = Kind::Object, .objectClass = meshClass_},
        {.name = u"FaceBaseMesh", .kind = Kind::Object, .objectClass = meshClass_},
        {.name = u"SkinParameterDefinitions", .kind = Kind::Object},
        {.name = u"Hair", .kind = Kind::Object, .objectClass = meshClass_},
        {.name = u"Eyebrows", .kind = Kind::Object, .objectClass = meshClass_},
        {.name = u"Mustache", .kind = Kind::Object, .objectClass = meshClass_},
        {.name = u"Beard", .kind = Kind::Object, .objectClass = meshClass_}};
    for (const char16_t* name : {u"SenescenceLevel", u"CustomisationEyeMaterialIndex", u"CustomisationHairIndex",
                                 u"CustomisationEyebrowsIndex", u"CustomisationMustacheIndex", u"CustomisationBeardIndex"}) {
      phenotype.push_back({.name = name, .kind = Kind::Int32});
    }
    for (const char16_t* name : {u"FaceMorphValuesMap", u"SkinParametersMap"}) {
      phenotype.push_back({.name = name, .kind = Kind::Map, .inner = Kind::Name, .value = Kind::Float});
    }
    // The value size of 16 bytes is four floats, which matches the LinearColor values that the
    // tests store and read back.
    phenotype.push_back(
        {.name = u"SkinColorsMapL", .kind = Kind::Map, .inner = Kind::Name, .value = Kind::Struct, .structSize = 16});
    phenotype.push_back({.name = u"BodyProperties", .kind = Kind::Struct, .structType = body});
    // For a map the objectClass describes the values and not the keys, so an override that is not
    // a material can be recognised entry by entry.
    phenotype.push_back({.name = u"FaceMaterialSlotOverrides", .kind = Kind::Map, .objectClass = materialClass_,
                         .inner = Kind::Name, .value = Kind::Object});
    phenotype.push_back(
        {.name = u"HairColorsL", .kind = Kind::Map, .inner = Kind::UInt8, .value = Kind::Struct, .structSize = 16});
    phenotypeClass_ = build_.Class(engine_, u"PhenotypeData", nullptr, phenotype);

    // The pairing functions only report that they were called. The tests can then check which ones
    // a refresh reaches and in what order, without any real rebuilding of the body.
    UClass* bodyPairing = build_.Class(engine_, u"CharacterBodyPairingComponent", nullptr);
    build_.Function(bodyPairing, u"RefreshBodyParts", {}, [this](UObject*, void*) { calls_.push_back("RefreshBodyParts"); });
    UClass* appearancePairing = build_.Class(engine_, u"CharacterAppearancePairingComponent", nullptr);
    build_.Function(appearancePairing, u"RefreshCharacterAppearance", {},
                    [this](UObject*, void*) { calls_.push_back("RefreshCharacterAppearance"); });
    // The function has a single byte parameter, which lies at the start of the parameter block, so
    // the block pointer can be read directly as that byte.
    build_.Function(appearancePairing, u"ReapplyPhenotypeData", {{.name = u"Flags", .kind = Kind::UInt8}},
                    [this](UObject*, void* parms) {
                      calls_.push_back("ReapplyPhenotypeData " + std::to_string(*static_cast<std::uint8_t*>(parms)));
                    });
    // The mirror repeats the pawn's race, sex and phenotype under its own names: the race is
    // InheritedRace here and Race on the pawn. The form id decides whether the mirror is written
    // at all.
    mirrorClass_ = build_.Class(engine_, u"KSRFormMirror", nullptr,
                                {{.name = u"m_formID", .kind = Kind::UInt32},
                                 {.name = u"InheritedRace", .kind = Kind::Object, .objectClass = raceClass_},
                                 {.name = u"Sex", .kind = Kind::UInt8},
                                 {.name = u"CharacterPhenotypeData", .kind = Kind::Object, .objectClass = phenotypeClass_}});
    // The mirror is not a direct property of the pawn. It is reached through the pawn's
    // KSRRefComponent and then that component's KSRForm.
    UClass* refClass = build_.Class(engine_, u"KSRRefComponent", nullptr, {{.name = u"KSRForm", .kind = Kind::Object}});
    // Sex and race live on the pawn itself, while hair, materials, indices and maps live on the
    // phenotype object. That is why a pawn with no phenotype can still be given a sex and a race.
    pawnClass_ = build_.Class(engine_, u"CharacterPawn", nullptr,
                              {{.name = u"Sex", .kind = Kind::UInt8},
                               {.name = u"Race", .kind = Kind::Object, .objectClass = raceClass_},
                               {.name = u"PhenotypeData", .kind = Kind::Object, .objectClass = phenotypeClass_},
                               {.name = u"CharacterBodyPairingComponent", .kind = Kind::Object},
                               {.name = u"CharacterAppearancePairingComponent", .kind = Kind::Object},
                               {.name = u"KSRRefComponent", .kind = Kind::Object}});
    // Besides logging the call, the function stores the byte in the pawn's property, so a later
    // GetSex sees what SetSex wrote.
    build_.Function(pawnClass_, u"SetSex", {{.name = u"NewSex", .kind = Kind::UInt8}}, [this](UObject* self, void* parms) {
      calls_.push_back("SetSex " + std::to_string(*static_cast<std::uint8_t*>(parms)));
      Put<std::uint8_t>(self, u"Sex", *static_cast<std::uint8_t*>(parms));
    });
    build_.Function(pawnClass_, u"SetRace", {{.name = u"NewRace", .kind = Kind::Object}}, [this](UObject* self, void* parms) {
      // The object parameter is dereferenced for its name on the next line. A null race must be
      // turned away by the control before the function is called, or this handler would crash.
      UObject* race = *static_cast<UObject**>(parms);
      calls_.push_back("SetRace " + hly::U8(race->GetName()));
      properties_.SetObjectValue(self, u"Race", race);
    });
    // One component of each kind serves every pawn, so the recorded names alone don't tell which
    // pawn was refreshed; the log lines do.
    bodyPairing_ = build_.Object(bodyPairing, u"BodyPairing");
    appearancePairing_ = build_.Object(appearancePairing, u"AppearancePairing");
    refClass_ = refClass;
    raceA_ = build_.Object(raceClass_, u"Race_Highland", look);
    raceB_ = build_.Object(raceClass_, u"Race_Coastal", look);
    hairA_ = build_.Object(meshClass_, u"Hair_Braided", look);
    hairB_ = build_.Object(meshClass_, u"Hair_Short", look);
    material_ = build_.Object(materialClass_, u"Eye_Grey", look);
    session_.LocalPlayerId = kAppearanceLocalPlayer;
  }
  // The global pointer is cleared before the base fixture is taken down, because the list it
  // points at dies with this object.
  void TearDown() override {
    g_appearanceCalls = nullptr;
    EngineWorldFixture::TearDown();
  }
  // A pawn with a phenotype object and, as asked, its pairing components and a base form mirror.
  UObject* MakePawn(const char16_t* name, bool pairing = true, std::uint32_t mirrorFormId = 0) {
    UObject* pawn = build_.Object(pawnClass_, name);
    // The phenotype takes the pawn's name as a prefix, so a recorded copy such as "copy
    // Player_Phenotype -> Player_MirrorPhenotype" shows which object stood on which side.
    UObject* phenotype = build_.Object(phenotypeClass_, (std::u16string(name) + u"_Phenotype").c_str());
    properties_.SetObjectValue(pawn, u"PhenotypeData", phenotype);
    if (pairing) {
      properties_.SetObjectValue(pawn, u"CharacterBodyPairingComponent", bodyPairing_);
      properties_.SetObjectValue(pawn, u"CharacterAppearancePairingComponent", appearancePairing_);
    }
    // Zero means no mirror: the pawn then has no reference component either, and the lookup ends
    // at its first step. Any other id builds the whole chain from pawn to mirror.
    if (mirrorFormId != 0) {
      UObject* ref = build_.Object(refClass_, (std::u16string(name) + u"_Ref").c_str());
      UObject* mirror = build_.Object(mirrorClass_, (std::u16string(name) + u"_Mirror").c_str());
      Put<std::uint32_t>(mirror, u"m_formID", mirrorFormId);
      // The mirror starts with a phenotype separate from the pawn's. Sharing one object would hide
      // the copy, since the control skips a copy of an object onto itself.
      properties_.SetObjectValue(mirror, u"CharacterPhenotypeData",
                                 build_.Object(phenotypeClass_, (std::u16string(name) + u"_MirrorPhenotype").c_str()));
      properties_.SetObjectValue(ref, u"KSRForm", mirror);
      properties_.SetObjectValue(pawn, u"KSRRefComponent", ref);
    }
    return pawn;
  }
  // Copies the raw bytes of the value into the property's storage. Nothing checks T against the
  // property, so the caller must name a type of exactly the property's size, as with std::uint8_t
  // for Sex and std::uint32_t for m_formID.
  template <class T>
  void Put(UObject* object, const char16_t* name, T value) {
    std::memcpy(properties_.GetValuePtr(object, name), &value, sizeof value);
  }
  UObject* PhenotypeOf(UObject* pawn) { return properties_.GetObjectValue(pawn, u"PhenotypeData"); }
  // The cast is unchecked, so the name must belong to a map property of the object's class.
  FMapProperty* Map(UObject* object, const char16_t* name) {
    return static_cast<FMapProperty*>(object->GetPropertyByNameInChain(name));
  }
  // The encoding is part of what gets compared: an empty UTF-16 string differs from an all-zero
  // string, and the dirty mask test depends on that difference. Expected values must therefore be
  // built through this helper.
  static NativeString256 Utf16(const std::string& text) { return NativeString256(text, true); }
  // Builds the path with the control's own GetObjectPathName, so the expected text has the same
  // form as the one a read stores in the component.
  static NativeString256 PathOf(const UObject* object) {
    return Utf16(hly::U8(Keel::Control::GetObjectPathName(object)));
  }
  // A zeroed component has no dictionaries yet, and the sync step fails on it. This must run
  // before Run in every test that expects the look to be read or applied.
  void CreateDictionaries(AppearanceComponent& c) {
    constexpr auto kCpp = Quenby::Native::LowLevel::AllocatorKind::Cpp;
    c._faceMorph.TryCreate(kCpp);
    c._skinParam.TryCreate(kCpp);
    c._skinColor.TryCreate(kCpp);
    c._boneScaling.TryCreate(kCpp);
    c._faceMatOverride.TryCreate(kCpp);
    c._hairColor.TryCreate(kCpp);
  }
  // Counterpart of CreateDictionaries. A test that creates the dictionaries gives them back here
  // once it has finished with the component.
  void DisposeDictionaries(AppearanceComponent& c) {
    c._faceMorph.Dispose();
    c._skinParam.Dispose();
    c._skinColor.Dispose();
    c._boneScaling.Dispose();
    c._faceMatOverride.Dispose();
    c._hairColor.Dispose();
  }
  // Drives one pass of the system over one entity. The system is built anew for each call, so
  // whatever has to last from pass to pass must live in the components or in control_, as the
  // request to read again does.
  void Run(ScriptedPolicy& policy, UObject* actor, AppearanceComponent& appearance, LocalAppearanceComponent& local,
           std::uint16_t owner = 0) {
    Hly::MappingPolicy* slot = &policy;
    Hly::ECS::Systems::AppearanceSyncSystem system(control_, slot, session_);
    Hly::ECS::Systems::AppearanceSyncSystem::NativeBinding block{};
    // The system is called through its binding block, by function pointer and context, and not as
    // a C++ method. Exceptions from the step are thus met at the same entry point that a native
    // caller would use.
    system.GetNativeBinding(&block);
    MappingComponent mapping{actor};
    Hly::ECS::MetadataComponent metadata{};
    // The log prints this id with the player first, as "NetworkId[PlayerId[6], 41]", and the 9
    // passed to Update below appears as "RawEntity[9]". Expected log lines depend on both.
    metadata.NetId = {41, 6};
    metadata.Owner = owner;
    block.Update(block.Context, &metadata, &mapping, &appearance, &local, 9);
  }

  // Members are initialised in the order they are declared, so the caches must stay above the
  // accessors built on them, and the accessors above control_.
  Brig::Unreal::ReflectionCache propertyCache_, functionCache_;
  Brig::Unreal::FPropertyAccessor properties_{propertyCache_};
  Brig::Unreal::FMapAccessor maps_{propertyCache_};
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  AppearanceControl control_{properties_, maps_, functions_};
  Hly::SessionStateBlock session_{};
  std::vector<std::string> calls_;
  UClass *raceClass_ = nullptr, *materialClass_ = nullptr, *meshClass_ = nullptr, *phenotypeClass_ = nullptr;
  UClass *pawnClass_ = nullptr, *mirrorClass_ = nullptr, *refClass_ = nullptr;
  UObject *bodyPairing_ = nullptr, *appearancePairing_ = nullptr;
  UObject *raceA_ = nullptr, *raceB_ = nullptr, *hairA_ = nullptr, *hairB_ = nullptr, *material_ = nullptr;
};

// --- the control ---

TEST_F(Appearance, RowsReadAndWriteTheLivePawn) {
  UObject* pawn = MakePawn(u"Pawn");
  EXPECT_TRUE(control_.SetSex(pawn, 1));
  EXPECT_EQ(control_.GetSex(pawn), 1);
  EXPECT_TRUE(control_.SetRace(pawn, raceB_));
  EXPECT_EQ(control_.GetRace(pawn), raceB_);
  // Race and hair treat null differently. A null race is refused before the pawn's function is
  // called, whereas a null hair is a valid value that empties the property.
  EXPECT_FALSE(control_.SetRace(pawn, nullptr));
  EXPECT_EQ(control_.GetRace(pawn), raceB_) << "a null race changes nothing";
  EXPECT_TRUE(control_.SetHair(pawn, hairA_));
  EXPECT_TRUE(control_.SetEyeMaterial(pawn, material_));
  EXPECT_EQ(control_.GetHair(pawn), hairA_);
  EXPECT_EQ(control_.GetEyeMaterial(pawn), material_);
  EXPECT_TRUE(control_.SetHair(pawn, nullptr)) << "null is stored";
  EXPECT_EQ(control_.GetHair(pawn), nullptr);
  // A negative index must survive the round trip, so the property has to be handled as signed and
  // without clamping.
  EXPECT_TRUE(control_.SetCustomisationBeardIndex(pawn, -4));
  EXPECT_EQ(control_.GetCustomisationBeardIndex(pawn), -4);
  EXPECT_EQ(calls_, (std::vector<std::string>{"SetSex 1", "SetRace Race_Coastal"}));
  // A null actor yields zero or false and writes no log line, which the empty Lines check below
  // confirms.
  EXPECT_EQ(control_.GetSex(nullptr), 0);
  EXPECT_FALSE(control_.SetSex(nullptr, 1));
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

// Class checks are made by the setters, before anything is written. A single object of the wrong
// class leaves the property as it was and returns false; inside a map only the offending entry is
// affected.
TEST_F(Appearance, ObjectsOfAnotherClassAreRefused) {
  UObject* pawn = MakePawn(u"Pawn");
  control_.SetRace(pawn, raceA_);
  control_.SetHair(pawn, hairA_);
  // Drops the SetRace call made while preparing the pawn, so that an empty list later proves that
  // the refused race never reached the pawn's function.
  calls_.clear();
  EXPECT_FALSE(control_.SetRace(pawn, hairB_));
  EXPECT_FALSE(control_.SetHair(pawn, raceB_));
  EXPECT_FALSE(control_.SetEyeMaterial(pawn, hairB_));
  EXPECT_TRUE(control_.SetSkinParameterDefinitions(pawn, raceB_)) << "a property of no particular class takes any";
  // One wrong and one right object share the map, which separates refusing an entry from refusing
  // the whole write. Iris receives a mesh and is stored as null; Sclera receives the material and
  // keeps it. The setter still returns true.
  AppearanceControl::NameObjectMap overrides{{FNameKey{FName(u"Iris", RC::Unreal::FNAME_Add).GetComparisonIndex()}, hairB_},
                                             {FNameKey{FName(u"Sclera", RC::Unreal::FNAME_Add).GetComparisonIndex()}, material_}};
  EXPECT_TRUE(control_.SetFaceMaterialSlotOverrides(pawn, overrides));
  EXPECT_TRUE(calls_.empty()) << "SetRace was not called";
  EXPECT_EQ(control_.GetRace(pawn), raceA_);
  EXPECT_EQ(control_.GetHair(pawn), hairA_);
  AppearanceControl::NameObjectMap read;
  control_.GetFaceMaterialSlotOverrides(pawn, read);
  EXPECT_EQ(read, (AppearanceControl::NameObjectMap{{FNameKey{FName(u"Iris", RC::Unreal::FNAME_Add).GetComparisonIndex()}, nullptr},
                                                    {FNameKey{FName(u"Sclera", RC::Unreal::FNAME_Add).GetComparisonIndex()}, material_}}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"3|[APPEAR] Refused Hair_Short for Race: it is not a CharacterRace.",
                                               "3|[APPEAR] Refused Race_Coastal for Hair: it is not a SkeletalMesh.",
                                               "3|[APPEAR] Refused Hair_Short for EyeMaterial: it is not a MaterialInterface.",
                                               "3|[APPEAR] Refused Hair_Short for FaceMaterialSlotOverrides: it is not a MaterialInterface."}));
}

// Five of the calls below need the phenotype: two plain getters, two map getters and SetHair. Each
// logs its own line, with no suppression of repeats. SetSex and SetRace work on the pawn and add
// none.
TEST_F(Appearance, APawnWithoutPhenotypeGivesNothingAndSaysSoEachTime) {
  UObject* pawn = build_.Object(pawnClass_, u"Bare");
  EXPECT_EQ(control_.GetHair(pawn), nullptr);
  EXPECT_EQ(control_.GetSenescenceLevel(pawn), 0);
  // The map is handed over with an entry in it, so the test sees that a failed read clears the
  // caller's map and does not leave stale values behind.
  AppearanceControl::NameFloatMap morphs{{FNameKey{3}, 1.0f}};
  control_.GetFaceMorphValuesMap(pawn, morphs);
  EXPECT_TRUE(morphs.empty());
  EXPECT_FALSE(control_.SetHair(pawn, hairA_));
  AppearanceControl::NameFloatMap bones{{FNameKey{3}, 1.0f}};
  control_.GetBoneScalingMap(pawn, bones);
  EXPECT_TRUE(bones.empty());
  EXPECT_TRUE(control_.SetSex(pawn, 1));
  EXPECT_TRUE(control_.SetRace(pawn, raceA_));
  EXPECT_EQ(Lines(), std::vector<std::string>(5, "0|[APPEAR] PhenotypeData not found on actor."));
}

// An FNameKey holds only a name's comparison index, not its number. Names that differ only in
// number therefore collapse into one entry when read, and a write replaces everything the game's
// map held.
TEST_F(Appearance, MapsKeepOneEntryPerNameAndAreReplacedWhole) {
  UObject* pawn = MakePawn(u"Pawn");
  UObject* phenotype = PhenotypeOf(pawn);
  FMapProperty* morphs = Map(phenotype, u"FaceMorphValuesMap");
  const FName brow(u"Brow", RC::Unreal::FNAME_Add), browNumbered(u"Brow_2", RC::Unreal::FNAME_Add), jaw(u"Jaw", RC::Unreal::FNAME_Add);
  // The collapse can only be observed if both names really share an index, so the test stops here
  // if they don't.
  ASSERT_EQ(brow.GetComparisonIndex(), browNumbered.GetComparisonIndex());
  const float a = 0.25f, b = 0.5f, c = 0.75f;
  // The entries go straight into the game's map, past the control, because the control's own map
  // type could not hold Brow and Brow_2 side by side. The game now has three entries: 0.25, 0.5
  // and 0.75.
  ue::MapAdd(morphs, phenotype, &brow, &a);
  ue::MapAdd(morphs, phenotype, &browNumbered, &b);
  ue::MapAdd(morphs, phenotype, &jaw, &c);
  AppearanceControl::NameFloatMap read;
  control_.GetFaceMorphValuesMap(pawn, read);
  EXPECT_EQ(read, (AppearanceControl::NameFloatMap{{FNameKey{brow.GetComparisonIndex()}, 0.5f},
                                                   {FNameKey{jaw.GetComparisonIndex()}, 0.75f}}))
      << "the later pair wins";
  // Three entries were read as two, and two are written back: Brow with number 0 holding 0.5, and
  // Jaw. The numbered Brow_2 is gone, because its number was lost in the read.
  ASSERT_TRUE(control_.SetFaceMorphValuesMap(pawn, read));
  EXPECT_EQ(ue::MapNum(morphs, phenotype), 2);
  EXPECT_NE(ue::MapFind(morphs, phenotype, &brow), nullptr) << "written back with number 0";
  EXPECT_EQ(ue::MapFind(morphs, phenotype, &browNumbered), nullptr);
  // Writing an empty map empties the game's map; it is not taken as a request to leave things
  // alone.
  ASSERT_TRUE(control_.SetFaceMorphValuesMap(pawn, {}));
  EXPECT_EQ(ue::MapNum(morphs, phenotype), 0);

  // Bone scales live inside the body properties struct; colours are copied whole.
  const AppearanceControl::NameFloatMap bones{{FNameKey{jaw.GetComparisonIndex()}, 1.5f}};
  ASSERT_TRUE(control_.SetBoneScalingMap(pawn, bones));
  AppearanceControl::NameFloatMap bonesBack;
  control_.GetBoneScalingMap(pawn, bonesBack);
  EXPECT_EQ(bonesBack, bones);
  const AppearanceControl::ByteColorMap hair{{2, LinearColor{0.1f, 0.2f, 0.3f, 1.0f}}};
  ASSERT_TRUE(control_.SetHairColorsL(pawn, hair));
  AppearanceControl::ByteColorMap hairBack;
  control_.GetHairColorsL(pawn, hairBack);
  EXPECT_EQ(hairBack, hair);
}

// The refresh calls body parts first, then the appearance, then the reapply with the given flags.
// A missing component is skipped without stopping the rest.
TEST_F(Appearance, RefreshAsksThePairingComponentsThatExist) {
  control_.RefreshAppearance(MakePawn(u"Paired"), 15);
  EXPECT_EQ(calls_, (std::vector<std::string>{"RefreshBodyParts", "RefreshCharacterAppearance", "ReapplyPhenotypeData 15"}));
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[APPEAR] Refreshed appearance for actor Paired."});
  ClearLines();
  calls_.clear();
  // With neither pairing component present, only the body component's absence is reported, and the
  // closing line still says refreshed. A null actor ends the call early with a line of its own.
  control_.RefreshAppearance(MakePawn(u"Unpaired", false), 15);
  control_.RefreshAppearance(nullptr, 15);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[APPEAR] CharacterBodyPairingComponent not found on actor.",
                                               "0|[APPEAR] Refreshed appearance for actor Unpaired.",
                                               "0|[APPEAR] Cannot refresh appearance: actor is null."}));
}

// Only the mirror with form id 7 is written. Race and sex are stored in its properties, while the
// phenotype goes through the game's native copy.
TEST_F(Appearance, TheBaseFormMirrorTakesThePlayersLookOnly) {
  UObject* player = MakePawn(u"Player", true, 7);
  control_.SetRace(player, raceB_);
  control_.SetSex(player, 1);
  calls_.clear();
  UObject* mirror = properties_.GetObjectValue(properties_.GetObjectValue(player, u"KSRRefComponent"), u"KSRForm");
  control_.MirrorToBaseForm(player);
  EXPECT_EQ(calls_, std::vector<std::string>{"copy Player_Phenotype -> Player_MirrorPhenotype"});
  EXPECT_EQ(properties_.GetObjectValue(mirror, u"InheritedRace"), raceB_);
  EXPECT_EQ(*static_cast<std::uint8_t*>(properties_.GetValuePtr(mirror, u"Sex")), 1);

  calls_.clear();
  // Both sides now point at the same phenotype object. The control must notice this and skip the
  // native copy.
  properties_.SetObjectValue(mirror, u"CharacterPhenotypeData", PhenotypeOf(player));
  control_.MirrorToBaseForm(player);
  EXPECT_TRUE(calls_.empty()) << "the same phenotype object is not copied onto itself";
  // This pawn has a complete mirror, but its form id is 0x1234. The empty log covers every mirror
  // call so far, so the two successful ones were silent too.
  control_.MirrorToBaseForm(MakePawn(u"Npc", true, 0x1234));
  EXPECT_EQ(Lines(), std::vector<std::string>{}) << "another base form: nothing, silently";
  // With its phenotype missing, the mirror has no target for the copy. The control reports which
  // side was absent and makes no call. The two pawns after it have no mirror at all and get a
  // different message.
  properties_.SetObjectValue(mirror, u"CharacterPhenotypeData", nullptr);
  control_.MirrorToBaseForm(player);
  control_.MirrorToBaseForm(MakePawn(u"Unmirrored"));
  control_.MirrorToBaseForm(nullptr);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[APPEAR] Mirror Player_Mirror kept its phenotype: pawn phenotype set, mirror phenotype missing.",
                         "0|[APPEAR] No base form mirror on Unmirrored, the next spawn takes the loaded save's look.",
                         "0|[APPEAR] No base form mirror on <null>, the next spawn takes the loaded save's look."}));
}

// --- the sync system ---

TEST_F(Appearance, TheLookIsReadOnceAndAppliedToAnotherPawnWhole) {
  // The source gets values of several kinds, while its skin parameters and bone scales stay empty.
  // The mask expected after the read accordingly leaves bits 17 and 19 clear.
  UObject* source = MakePawn(u"Source");
  control_.SetSex(source, 1);
  control_.SetRace(source, raceA_);
  control_.SetHair(source, hairA_);
  control_.SetEyeMaterial(source, material_);
  control_.SetCustomisationHairIndex(source, 3);
  const FName brow(u"Brow", RC::Unreal::FNAME_Add), iris(u"Iris", RC::Unreal::FNAME_Add);
  control_.SetFaceMorphValuesMap(source, {{FNameKey{brow.GetComparisonIndex()}, 0.5f}});
  control_.SetSkinColorsMapL(source, {{FNameKey{brow.GetComparisonIndex()}, LinearColor{1, 0.5f, 0.25f, 1}}});
  control_.SetFaceMaterialSlotOverrides(source, {{FNameKey{iris.GetComparisonIndex()}, material_}});
  control_.SetHairColorsL(source, {{1, LinearColor{0.2f, 0.2f, 0.2f, 1}}});

  // The component starts zeroed apart from its dictionaries, so every value found in the game that
  // isn't zero shows up as a change against it.
  AppearanceComponent look{};
  CreateDictionaries(look);
  LocalAppearanceComponent local{};
  // With these answers the policy permits only the step from game to component. The later policy
  // in this test answers yes to the opposite step as well.
  ScriptedPolicy read({false}, {false}, {true});
  Run(read, source, look, local);
  EXPECT_EQ(local.Synced, 1);
  EXPECT_EQ(look._sex, 1);
  EXPECT_EQ(look._racePath, PathOf(raceA_));
  EXPECT_EQ(look._hairPath, PathOf(hairA_));
  EXPECT_EQ(look._beardPath, Utf16("")) << "an absent object is the empty UTF-16 string";
  EXPECT_EQ(look._customisationHairIndex, 3);
  EXPECT_EQ(look._faceMorph.TryGetValue(Utf16("Brow")), std::optional<float>(0.5f));
  EXPECT_EQ(look._skinColor.TryGetValue(Utf16("Brow")), std::optional<Halyard::Vector4>(Halyard::Vector4{1, 0.5f, 0.25f, 1}));
  EXPECT_EQ(look._faceMatOverride.TryGetValue(Utf16("Iris")), std::optional<NativeString256>(PathOf(material_)));
  EXPECT_EQ(look._hairColor.Count(), 1);
  // Changed: sex and the nine paths (the absent ones from all zero to the empty UTF-16 string), the
  // hair index, and the four maps the game holds entries in.
  EXPECT_EQ(look._dirtyMask, 0x3FFu | 1u << 12 | 1u << 16 | 1u << 18 | 1u << 20 | 1u << 21);

  // Read once: a later pass with the game changed reads nothing.
  control_.SetCustomisationHairIndex(source, 4);
  look._dirtyMask = 0;
  // The policy would still allow a read, but local.Synced is already 1, so the pass leaves the
  // component alone. The index stays 3 although the game now holds 4.
  Run(read, source, look, local);
  EXPECT_EQ(look._customisationHairIndex, 3);

  // Applied to another pawn: everything, then the refresh and the mirror.
  UObject* target = MakePawn(u"Target");
  // The target starts with values that differ from the component's, so each check afterwards
  // proves either a write or a deliberate refusal to write.
  control_.SetHair(target, hairB_);
  control_.SetMustache(target, hairB_);
  control_.SetRace(target, raceB_);
  const FName jaw(u"Jaw", RC::Unreal::FNAME_Add);
  control_.SetFaceMorphValuesMap(target, {{FNameKey{jaw.GetComparisonIndex()}, 0.1f}});
  // Emptying two paths shows the exception for the race. An empty mustache path clears the
  // property, while an empty race path keeps the race, since a pawn cannot be left without one
  // through SetRace.
  look._mustachePath = Utf16("");
  look._racePath = Utf16("");
  calls_.clear();
  ClearLines();
  LocalAppearanceComponent remote{};
  // Both directions are permitted here. The component is written to the pawn first, and the read
  // must then be skipped in the same pass, or it would take the freshly applied pawn for new
  // input.
  ScriptedPolicy apply({true}, {false}, {true});
  Run(apply, target, look, remote);
  EXPECT_EQ(remote.Synced, 1);
  EXPECT_EQ(control_.GetRace(target), raceB_) << "an empty race path leaves the race";
  EXPECT_EQ(control_.GetHair(target), hairA_);
  EXPECT_EQ(control_.GetMustache(target), nullptr) << "an empty path clears the property";
  EXPECT_EQ(control_.GetCustomisationHairIndex(target), 3);
  AppearanceControl::NameFloatMap morphs;
  control_.GetFaceMorphValuesMap(target, morphs);
  EXPECT_EQ(morphs, (AppearanceControl::NameFloatMap{{FNameKey{brow.GetComparisonIndex()}, 0.5f}}))
      << "the game's own entry is gone";
  AppearanceControl::NameObjectMap overrides;
  control_.GetFaceMaterialSlotOverrides(target, overrides);
  EXPECT_EQ(overrides, (AppearanceControl::NameObjectMap{{FNameKey{iris.GetComparisonIndex()}, material_}}));
  // SetSex comes before the three refresh calls, so the pairing components rebuild from the
  // finished look. No SetRace appears because the race path was empty.
  EXPECT_EQ(calls_, (std::vector<std::string>{"SetSex 1", "RefreshBodyParts", "RefreshCharacterAppearance",
                                              "ReapplyPhenotypeData 15"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[SYNC] SyncAppearance: copying appearance from data to game for netId=NetworkId[PlayerId[6], 41]...",
                         "0|[APPEAR] Refreshed appearance for actor Target.",
                         "0|[APPEAR] No base form mirror on Target, the next spawn takes the loaded save's look."}))
      << "applied, and then not read back in the same call";
  DisposeDictionaries(look);
}

// The pawn has no pairing components, so a refresh adds no calls. A SetSex entry is then the only
// trace of an apply, and an empty list means that none took place.
TEST_F(Appearance, TheApplyWaitsForDirtyFieldsAndTheApiMaskIsSpent) {
  UObject* pawn = MakePawn(u"Remote", false);
  struct Case {
    const char* name;
    std::vector<bool> e, a, g;
    std::uint32_t dirty, api;
    std::uint8_t synced;
    bool applied;
    std::uint32_t apiAfter;
    std::string asked;
  };
  // The asked string pins the order of the policy's questions as well as their number. In the
  // fourth row a permitted API write has no dirty field to apply, yet its mask goes from 0x40 to
  // 0. In the last row the policy write leaves the API mask at 0x40 and the third question is
  // never asked, although its answer would be yes.
  const Case cases[] = {
      {"synced and clean: nothing", {true}, {false}, {false}, 0, 0, 1, false, 0, "EAG"},
      {"never synced: applied", {true}, {false}, {false}, 0, 0, 0, true, 0, "EAG"},
      {"dirty: applied", {true}, {false}, {false}, 0x40, 0, 1, true, 0, "EAG"},
      {"API write with nothing dirty: mask spent", {false}, {true}, {false}, 0, 0x40, 1, false, 0, "EAAG"},
      {"policy write keeps the API mask and blocks the read", {true}, {true}, {true}, 0x40, 0x40, 1, true, 0x40, "EA"},
  };
  for (const Case& c : cases) {
    // Each row gets a new component and a new local state, so neither the masks nor the synced
    // flag carry over from the row before.
    AppearanceComponent look{};
    CreateDictionaries(look);
    look._dirtyMask = c.dirty;
    look._apiMask = c.api;
    LocalAppearanceComponent local{c.synced, 0};
    ScriptedPolicy policy(c.e, c.a, c.g);
    calls_.clear();
    Run(policy, pawn, look, local);
    // An apply sets the sex even when it is 0, so any recorded call is enough to tell that the row
    // was applied.
    EXPECT_EQ(!calls_.empty(), c.applied) << c.name;
    EXPECT_EQ(look._apiMask, c.apiAfter) << c.name;
    EXPECT_EQ(policy.asked, c.asked) << c.name;
    DisposeDictionaries(look);
  }
}

// A synced entity is not normally read again. The request set on the control overrides this once,
// and only for the entity owned by the session's local player.
TEST_F(Appearance, AcceptingTheRaceMenuMakesTheLocalPlayerReadAgain) {
  UObject* pawn = MakePawn(u"Local", false);
  AppearanceComponent look{};
  CreateDictionaries(look);
  LocalAppearanceComponent local{1, 0};
  ScriptedPolicy read({false}, {false}, {true});
  Run(read, pawn, look, local, kAppearanceLocalPlayer);
  EXPECT_EQ(Lines(), std::vector<std::string>{}) << "synced: not read";
  control_.SetAppearanceChanged();
  // Owner 5 is not the local player. The pass must neither read nor use up the request, or the
  // local player's own pass would find nothing waiting.
  Run(read, pawn, look, local, 5);
  EXPECT_EQ(Lines(), std::vector<std::string>{}) << "another player's entity leaves the request";
  // Changes the game's value after the last read, so that _sex becoming 1 proves the new read took
  // place and not merely that a line was logged.
  control_.SetSex(pawn, 1);
  Run(read, pawn, look, local, kAppearanceLocalPlayer);
  EXPECT_EQ(look._sex, 1);
  EXPECT_EQ(local.RecapturePending, 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "0|[SYNC] SyncAppearance: copying appearance from game to data for netId=NetworkId[PlayerId[6], 41] (recapture)..."});
  ClearLines();
  Run(read, pawn, look, local, kAppearanceLocalPlayer);
  EXPECT_EQ(Lines(), std::vector<std::string>{}) << "the request was consumed";
  DisposeDictionaries(look);
}

// The failure surfaces as an exception that Update catches, so it never crosses the native entry
// point. Synced stays 0, which leaves the entity due for another attempt.
TEST_F(Appearance, DictionariesThatWereNeverCreatedStopTheStepAndAreReported) {
  UObject* pawn = MakePawn(u"Remote", false);
  AppearanceComponent look{};
  LocalAppearanceComponent local{};
  ScriptedPolicy apply({true}, {false}, {false});
  Run(apply, pawn, look, local);
  EXPECT_EQ(local.Synced, 0) << "tried again next pass";
  ASSERT_EQ(Lines().size(), 2u);
  // A search limited to position 0 makes this a prefix check. The text after the entity is left
  // open, so the exception's own wording may change.
  EXPECT_EQ(Lines()[1].rfind("4|[AppearanceSyncSystem] Exception in Update for entity RawEntity[9]: ", 0), 0u) << Lines()[1];
}

}  // namespace

namespace {

// The paths resolve to real objects, so the lookup succeeds and only the class check stands in the
// way. Race and hair keep their values, while the map entry is written with null, just as when the
// setters are called directly.
TEST_F(Appearance, AnotherPlayersPathsNamingObjectsOfTheWrongClassChangeNothing) {
  UObject* pawn = MakePawn(u"Remote", false);
  control_.SetRace(pawn, raceA_);
  control_.SetHair(pawn, hairA_);
  AppearanceComponent look{};
  CreateDictionaries(look);
  look._racePath = PathOf(hairB_);
  look._hairPath = PathOf(raceB_);
  look._faceMatOverride.Set(Utf16("Iris"), PathOf(raceB_));
  // A state that was never synced makes the apply run although no dirty bit was set on the
  // component.
  LocalAppearanceComponent local{};
  ScriptedPolicy apply({true}, {false}, {false});
  calls_.clear();
  Run(apply, pawn, look, local);
  EXPECT_EQ(control_.GetRace(pawn), raceA_);
  EXPECT_EQ(control_.GetHair(pawn), hairA_);
  AppearanceControl::NameObjectMap overrides;
  control_.GetFaceMaterialSlotOverrides(pawn, overrides);
  EXPECT_EQ(overrides, (AppearanceControl::NameObjectMap{{FNameKey{FName(u"Iris", RC::Unreal::FNAME_Add).GetComparisonIndex()}, nullptr}}));
  EXPECT_EQ(calls_, std::vector<std::string>{"SetSex 0"}) << "SetRace is not called with a mesh";
  std::size_t refused = 0;
  // Counts only the refusal lines, since the pass also logs its normal progress. Three are
  // expected: race, hair and the Iris override.
  for (const std::string& line : Lines()) refused += line.rfind("3|[APPEAR] Refused ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(refused, 3u);
  DisposeDictionaries(look);
}

}  // namespace

namespace {

// A read compares each map exactly: any float difference, a NaN, or an entry the game dropped marks
// the map dirty; an equal map does not.
TEST_F(Appearance, AMapReadMarksEveryDifferenceAndANaNEachTime) {
  // A NaN never equals itself, so an exact comparison reports a change on every read, even when
  // both sides hold the same bits.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The next float above 0.5 is the smallest possible difference. A comparison with any tolerance
  // would miss it.
  const float justAbove = std::nextafter(0.5f, 1.0f);
  const FName brow(u"Brow", RC::Unreal::FNAME_Add), jaw(u"Jaw", RC::Unreal::FNAME_Add);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, float>> component;
    std::vector<std::pair<const FName*, float>> game;
    bool dirty;
    int countAfter;
  };
  // Each row is judged by the first pass. In the last row the game lacks Jaw, so the component's
  // map must shrink from two entries to one; comparing only the entries present in the game would
  // call it unchanged.
  const Case cases[] = {
      {"equal", {{"Brow", 0.5f}}, {{&brow, 0.5f}}, false, 1},
      {"one step apart", {{"Brow", 0.5f}}, {{&brow, justAbove}}, true, 1},
      {"a NaN", {{"Brow", nan}}, {{&brow, nan}}, true, 1},
      {"dropped in the game", {{"Brow", 0.5f}, {"Jaw", 0.1f}}, {{&brow, 0.5f}}, true, 1},
  };
  for (const Case& c : cases) {
    // The pawn has no pairing components, since nothing is applied to it here. Its map is filled
    // through the control and then read through the sync system.
    UObject* pawn = MakePawn(u"Reader", false);
    AppearanceControl::NameFloatMap game;
    for (const auto& entry : c.game) game.emplace(FNameKey{entry.first->GetComparisonIndex()}, entry.second);
    ASSERT_TRUE(control_.SetFaceMorphValuesMap(pawn, game));
    AppearanceComponent look{};
    CreateDictionaries(look);
    for (const auto& entry : c.component) look._faceMorph.TryAdd(Utf16(entry.first), entry.second);
    // Read twice, as a never-synced entity each time.
    for (int pass = 0; pass < 2; ++pass) {
      LocalAppearanceComponent local{};
      // The mask is cleared before each pass, so the bit checked below can only come from this
      // read.
      look._dirtyMask = 0;
      ScriptedPolicy read({false}, {false}, {true});
      Run(read, pawn, look, local);
      const bool dirty = (look._dirtyMask >> 16 & 1u) != 0;
      // After the first pass the component equals the game, so the second finds no change, except
      // for the NaN row, which is dirty again. The check looks at the first game entry, so each
      // row must have at least one.
      EXPECT_EQ(dirty, pass == 0 ? c.dirty : std::isnan(c.game[0].second)) << c.name << ", pass " << pass;
      EXPECT_EQ(look._faceMorph.Count(), c.countAfter) << c.name;
    }
    DisposeDictionaries(look);
  }
}

}  // namespace
