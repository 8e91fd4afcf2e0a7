// The Unreal classes of created items on the UE4SS stand-in: reading them from the game's object of
// a dynamic form, writing them with retries through the game-thread queue, and loading classes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/controls/UeItemClasses.h"
#include "client/engine/ue/FMapAccessor.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UeJobQueue.h"
#include "hly/text.h"
#include "tests/client/EngineWorldFixture.h"

namespace {

namespace ue = hly::standin::ue;
using namespace RC::Unreal;
using Keel::Control::UeItemClasses;
using Keel::Control::UeItemClassesControl;
using Kind = ue::PropertyKind;

// Builds a small reflected world in which UeItemClassesControl can run without a game. SetUp lays
// out the classes and the load function by name; the control then goes from the subsystem object
// to its FormSync object, and from the DynamicForms map there to a form's object. Dynamic adds
// such an object, QueueWrite posts work, and Drain runs the queue one round at a time, so a test
// decides how many tries a write gets. The tests then compare the properties, the recorded loads
// and the log lines.
class UeItemClassesTest : public hly::test::EngineWorldFixture {
 protected:
  void SetUp() override {
    EngineWorldFixture::SetUp();
    UObject* engine = engine_;
    UObject* game = build_.Package(u"/Script/Corvale");
    // Must be built before item_ and the load function, which both name it as their struct type.
    // Two 8-byte names and a 16-byte string give 32 bytes, the size that the raw buffers and the
    // return value's offset below rely on.
    softPath_ = build_.Struct(engine, u"SoftClassPath",
                              {{.name = u"PackageName", .kind = Kind::Name},
                               {.name = u"AssetName", .kind = Kind::Name},
                               {.name = u"SubPathString", .kind = Kind::Str}});
    biped_ = build_.Class(game, u"BipedModel", nullptr, {{.name = u"BodyPartActorClass", .kind = Kind::Class}});
    item_ = build_.Class(game, u"DynamicItem", nullptr,
                         {{.name = u"BlueprintClass", .kind = Kind::Struct, .structType = softPath_},
                          {.name = u"InheritedBipedModel", .kind = Kind::Object}});
    bare_ = build_.Class(game, u"BareItem", nullptr);
    sync_ = build_.Class(game, u"KSRSync", nullptr,
                         {{.name = u"DynamicForms", .kind = Kind::Map, .inner = Kind::UInt32, .value = Kind::Object}});
    subsystemClass_ = build_.Class(game, u"VCorvaleGameInstanceSubSystem", nullptr,
                                   {{.name = u"FormSync", .kind = Kind::Object}});
    UClass* library = build_.Class(engine, u"KismetSystemLibrary", nullptr);
    // Plays the engine's blocking load: each path asked for is recorded, but only the robe's
    // yields a class. Other paths return null, which is how a failed load is played.
    build_.Function(library, u"LoadClassAsset_Blocking",
                    {{.name = u"AssetClass", .kind = Kind::Struct, .structType = softPath_},
                     {.name = u"ReturnValue", .kind = Kind::Class}},
                    [this](UObject*, void* parms) {
                      const std::string path = UeItemClassesControl::FormatSoftClassPath(parms);
                      loads_.push_back(path);
                      UObject* result = nullptr;
                      if (path == "/Game/Body/BP_Robe.BP_Robe_C") {  // made by the load
                        robe_ = build_.Class(build_.Package(u"/Game/Body/BP_Robe"), u"BP_Robe_C", nullptr);
                        result = robe_;
                      }
                      // ReturnValue follows the 32-byte AssetClass in the parameter block, hence
                      // offset 32; a change to SoftClassPath's fields would move it.
                      std::memcpy(static_cast<std::uint8_t*>(parms) + 32, &result, sizeof result);
                    },
                    u"ReturnValue");
    formSync_ = build_.Object(sync_, u"KSRSync_0");
    subsystem_ = build_.Object(subsystemClass_, u"VCorvaleGameInstanceSubSystem_0");
    accessor_.SetObjectValue(subsystem_, u"FormSync", formSync_);
  }
  // A dynamic form's object, known to the FormSync map under the form id.
  UObject* Dynamic(std::uint32_t formId, UClass* cls = nullptr, UObject* biped = nullptr) {
    // The letter only varies the name: 0xFF000010 % 26 is 24, giving Dyn_Y. Ids that are 26 apart
    // get the same name.
    UObject* object = build_.Object(cls != nullptr ? cls : item_, u"Dyn_" + std::u16string(1, u'A' + (formId % 26)));
    if (biped != nullptr) accessor_.SetObjectValue(object, u"InheritedBipedModel", biped);
    forms_[formId] = object;
    auto* map = static_cast<FMapProperty*>(formSync_->GetPropertyByNameInChain(u"DynamicForms"));
    // forms_ keeps what earlier calls added and is handed over whole, so forms made before stay in
    // what is written.
    EXPECT_TRUE(maps_.WriteMap(map, formSync_, forms_));
    return object;
  }
  UClass* LoadedClass(const std::u16string& package, const std::u16string& name) {
    return build_.Class(build_.Package(package), name, nullptr);
  }
  std::string Blueprint(UObject* object) {
    return UeItemClassesControl::FormatSoftClassPath(accessor_.GetValuePtr(object, u"BlueprintClass"));
  }
  UObject* BodyClass(UObject* biped) { return accessor_.GetObjectValue(biped, u"BodyPartActorClass"); }
  void Drain(int times = 1) {
    for (int i = 0; i < times; ++i) queue_.RunPending();
  }

  UScriptStruct* softPath_ = nullptr;
  UClass *biped_ = nullptr, *item_ = nullptr, *bare_ = nullptr, *sync_ = nullptr, *subsystemClass_ = nullptr;
  UObject *formSync_ = nullptr, *subsystem_ = nullptr;
  std::unordered_map<std::uint32_t, UObject*> forms_;
  std::vector<std::string> loads_;
  UObject* robe_ = nullptr;
  // Members are constructed in this order, so the caches and the queue must stand before the
  // objects built from them. control_ comes last and is therefore destroyed first, while the queue
  // and the accessors still exist.
  Brig::Unreal::ReflectionCache properties_, functions_;
  Brig::Unreal::FPropertyAccessor accessor_{properties_};
  Brig::Unreal::FMapAccessor maps_{properties_};
  Brig::Unreal::UFunctionCaller caller_{functions_};
  Keel::Core::UeJobQueue queue_;
  UeItemClassesControl control_{accessor_, maps_, caller_, queue_};
};

TEST_F(UeItemClassesTest, AssetPathsParseIntoPackageAssetAndSubPath) {
  struct Case {
    const char* text;
    UeItemClassesControl::AssetPath path;
  };
  // The first dot ends the package, so BP.Sword.X gives the asset Sword.X, and a colon starts the
  // sub-path, whose own dots are kept. A missing dot, an empty asset or a missing leading slash
  // empties the whole result, not just the faulty part: BP.:Sub loses its package and its sub-path
  // too.
  const std::vector<Case> cases = {
      {"/Game/Items/BP_Sword.BP_Sword_C", {"/Game/Items/BP_Sword", "BP_Sword_C", ""}},
      {"/Game/Items/BP.Sword.X", {"/Game/Items/BP", "Sword.X", ""}},
      {"/Game/Map.Map:Persistent.Actor", {"/Game/Map", "Map", "Persistent.Actor"}},
      {"/Game/Items/BP.:Sub", {}},
      {"/Game/Items/BP.", {}},
      {"/Game/Items/BP", {}},
      {"Game/Items/BP.BP_C", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const auto path = UeItemClassesControl::ParseAssetPath(c.text);
    EXPECT_EQ(path.package, c.path.package) << c.text;
    EXPECT_EQ(path.asset, c.path.asset) << c.text;
    EXPECT_EQ(path.subPath, c.path.subPath) << c.text;
  }
  std::uint8_t value[32] = {};
  EXPECT_TRUE(UeItemClassesControl::AssignSoftClassPath(value, "/Game/A/B.B_C"));
  EXPECT_EQ(UeItemClassesControl::FormatSoftClassPath(value), "/Game/A/B.B_C");
  EXPECT_FALSE(UeItemClassesControl::AssignSoftClassPath(value, "/Game/Map.Map:Sub")) << "a sub-path is no class";
  const std::uint8_t empty[32] = {};
  EXPECT_EQ(UeItemClassesControl::FormatSoftClassPath(empty), "");
}

TEST_F(UeItemClassesTest, ClassesAreReadFromTheFormsObject) {
  UObject* body = LoadedClass(u"/Game/Body/BP_Greaves", u"BP_Greaves_C");
  UObject* biped = build_.Object(biped_, u"Biped_0");
  accessor_.SetObjectValue(biped, u"BodyPartActorClass", body);
  UObject* armor = Dynamic(0xFF000010, item_, biped);
  ASSERT_TRUE(UeItemClassesControl::AssignSoftClassPath(accessor_.GetValuePtr(armor, u"BlueprintClass"),
                                                        "/Game/Items/BP_Greaves.BP_Greaves_C"));
  Dynamic(0xFF000011, bare_);
  struct Case {
    std::uint32_t formId;
    std::uint8_t type;
    // No value means that no object was found; a pair of empty strings means that the object is
    // there but carries no classes.
    std::optional<std::pair<std::string, std::string>> classes;
    std::vector<std::string> lines;
  };
  // The first two rows read the same object: type 20 also follows the biped model to the body
  // class, type 33 leaves it out although the biped has one. The third row is an object without
  // the property, which is logged, and the last is an id missing from the map, which is not.
  const std::vector<Case> cases = {
      {0xFF000010, 20, std::pair<std::string, std::string>{"/Game/Items/BP_Greaves.BP_Greaves_C", "/Game/Body/BP_Greaves.BP_Greaves_C"}, {}},
      {0xFF000010, 33, std::pair<std::string, std::string>{"/Game/Items/BP_Greaves.BP_Greaves_C", ""}, {}},
      {0xFF000011, 22, std::pair<std::string, std::string>{"", ""},
       {"4|[UeItemClasses] The UObject of form FF000011 has no BlueprintClass"}},
      {0xFF000012, 33, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formId);
    ClearLines();
    const auto classes = control_.ReadClasses(c.formId, c.type);
    ASSERT_EQ(classes.has_value(), c.classes.has_value());
    if (classes) {
      EXPECT_EQ(classes->blueprintClassPath, c.classes->first);
      EXPECT_EQ(classes->bodyPartActorClassPath, c.classes->second);
    }
    EXPECT_EQ(Lines(), c.lines);
  }

  // Without the subsystem nothing is found and nothing is said; a FormSync object without the map is named.
  for (UObject* gone : {subsystem_, formSync_}) {
    // Byte 0xB is the high byte of the 32-bit flags at offset 8, so 0x20 here sets 0x20000000.
    reinterpret_cast<std::uint8_t*>(gone)[0xB] |= 0x20;  // pending kill, as the engine marks it
    ue::DestroyObject(gone);
  }
  ClearLines();
  // This form was found in the first row, so an answer now would come from a pointer kept past its
  // object's end.
  EXPECT_FALSE(control_.ReadClasses(0xFF000010, 20).has_value());
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  UObject* other = build_.Object(subsystemClass_, u"VCorvaleGameInstanceSubSystem_1");
  accessor_.SetObjectValue(other, u"FormSync", build_.Object(bare_, u"NotASync"));
  EXPECT_FALSE(control_.ReadClasses(0xFF000010, 20).has_value());
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[UeItemClasses] UKSRSync has no DynamicForms map"});
}

TEST_F(UeItemClassesTest, AQueuedWriteWaitsForTheObjectAndGivesUpAfter601Tries) {
  const UeItemClasses sword{"/Game/Items/BP_Sword.BP_Sword_C", ""};
  control_.QueueWrite(0xFF000020, 33, sword);
  Drain(2);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  UObject* object = Dynamic(0xFF000020);
  Drain();
  EXPECT_EQ(Blueprint(object), "/Game/Items/BP_Sword.BP_Sword_C");
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[UeItemClasses] Form FF000020: BlueprintClass "
                                              "'/Game/Items/BP_Sword.BP_Sword_C', BodyPartActorClass ''"});
  Drain(3);
  EXPECT_EQ(Lines().size(), 1u) << "written once";

  ClearLines();
  control_.QueueWrite(0xFF000021, 33, sword);
  // Tries 1 to 600 stay silent; the next round makes the 601st, which logs.
  Drain(600);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  Drain();
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "4|[UeItemClasses] UE never made a UObject for form FF000021; it keeps placeholder actors"});
  // Having given up, the job must not post itself again, or the warning would repeat.
  Drain(5);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(UeItemClassesTest, WritesStillQueuedWhenTheControlGoesDoNothing) {
  auto control = std::make_unique<UeItemClassesControl>(accessor_, maps_, caller_, queue_);
  control->QueueWrite(0xFF000040, 33, {"/Game/I/BP.BP_C", ""});
  control->QueueWrite(0xFF000041, 33, {"/Game/I/BP.BP_C", ""});
  UObject* object = Dynamic(0xFF000040);
  Drain();  // the first is written; the second waits for its object
  EXPECT_EQ(Blueprint(object), "/Game/I/BP.BP_C");
  control.reset();
  // The object exists now, so a job that still acted would succeed and leave a path. The empty
  // path shows that it did nothing once the control was gone.
  UObject* late = Dynamic(0xFF000041);
  ClearLines();
  Drain(3);
  EXPECT_EQ(Blueprint(late), "");
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

TEST_F(UeItemClassesTest, WritesFailWithTheirReasonAndOnlyAWholeWriteIsReported) {
  UObject* greaves = LoadedClass(u"/Game/Body/BP_Greaves", u"BP_Greaves_C");
  UObject* none = nullptr;
  struct Case {
    const char* name;
    std::uint8_t type;
    bool withBiped;
    UClass* cls;
    UeItemClasses classes;
    std::string blueprint;   // afterwards
    // A pointer to the expected pointer, because robe_ is null while the cases are built and is
    // set only when the load runs. Holding &robe_ lets the check read the value afterwards.
    UObject** body;          // afterwards
    std::vector<std::string> loads;
    std::vector<std::string> lines;
  };
  // A prefix without its closing quote: the cases that expect success add the body class and the
  // quote. {id} is filled in once the form id is known.
  const std::string ok = "0|[UeItemClasses] Form {id}: BlueprintClass '/Game/I/BP.BP_C', BodyPartActorClass '";
  std::vector<Case> cases;
  cases.push_back({"a loaded body class", 20, true, item_, {"/Game/I/BP.BP_C", "/Game/Body/BP_Greaves.BP_Greaves_C"},
                   "/Game/I/BP.BP_C", &greaves, {}, {ok + "/Game/Body/BP_Greaves.BP_Greaves_C'"}});
  cases.push_back({"a body class to load", 22, true, item_, {"/Game/I/BP.BP_C", "/Game/Body/BP_Robe.BP_Robe_C"},
                   "/Game/I/BP.BP_C", &robe_, {"/Game/Body/BP_Robe.BP_Robe_C"}, {ok + "/Game/Body/BP_Robe.BP_Robe_C'"}});
  // The blueprint path is written although the body class fails, and it stays written. The success
  // line is missing because one half failed.
  cases.push_back({"a class nothing loads", 20, true, item_, {"/Game/I/BP.BP_C", "/Game/Body/BP_None.BP_None_C"},
                   "/Game/I/BP.BP_C", &none, {"/Game/Body/BP_None.BP_None_C"},
                   {"4|[UeItemClasses] Could not load the class '/Game/Body/BP_None.BP_None_C'"}});
  // Type 33 is handled as having no biped model even though this object has one, so nothing is
  // loaded and the property stays null.
  cases.push_back({"a weapon with a body class", 33, true, item_, {"/Game/I/BP.BP_C", "/Game/Body/BP_Robe.BP_Robe_C"},
                   "/Game/I/BP.BP_C", &none, {},
                   {"4|[UeItemClasses] Form {id} has a body part actor class but its UObject has no biped model"}});
  // A bad blueprint path does not stop the other half: the body class is still set, yet the
  // success line is held back.
  cases.push_back({"no class path", 20, true, item_, {"/Game/I/BP", "/Game/Body/BP_Greaves.BP_Greaves_C"}, "", &greaves,
                   {}, {"4|[UeItemClasses] '/Game/I/BP' is not a class path"}});
  cases.push_back({"no BlueprintClass", 20, false, bare_, {"/Game/I/BP.BP_C", ""}, "", &none, {},
                   {"4|[UeItemClasses] A dynamic item's UObject has no BlueprintClass"}});
  std::uint32_t id = 0xFF000030;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    loads_.clear();
    UObject* biped = c.withBiped ? build_.Object(biped_, u"Biped_" + std::u16string(1, u'a' + (id % 26))) : nullptr;
    UObject* object = Dynamic(id, c.cls, biped);
    ClearLines();
    control_.QueueWrite(id, c.type, c.classes);
    Drain();
    if (c.cls == item_) {
      EXPECT_EQ(Blueprint(object), c.blueprint);
    }
    if (biped != nullptr) {
      EXPECT_EQ(BodyClass(biped), *c.body);
    }
    EXPECT_EQ(loads_, c.loads);
    std::vector<std::string> lines = c.lines;
    for (auto& line : lines) {
      // The four characters {id} become eight hex digits, for example FF000031 in the first case.
      if (auto at = line.find("{id}"); at != std::string::npos) line.replace(at, 4, fmt::format("{:08X}", id));
    }
    EXPECT_EQ(Lines(), lines);
  }
}

}  // namespace
