// The native component registry and the start-up check against the managed fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "client/controls/FormMaterialization.h"
#include "client/ecs/Components.h"
#include "client/managed/EntityDeleteHooks.h"
#include "client/managed/GameEvents.h"
#include "client/managed/NativeComponentRegistry.h"
#include "client/sync/AiSyncSystem.h"
#include "client/sync/AnimationComponents.h"
#include "client/sync/DialogueSync.h"
#include "client/sync/FormMaterializationSystems.h"
#include "client/sync/JournalSync.h"
#include "client/sync/ParentCellSync.h"
#include "client/managed/SyncComponents.h"
#include "client/sync/TimeWeatherSync.h"
#include "client/sync/WorldObjectSync.h"
#include "client/sync/WorldStateSync.h"
#include "hly/standin/nativehost.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace nh = hly::standin::nativehost;
using Hly::ECS::Registry::NativeComponentRegistry;
using Hly::ECS::Registry::NativeComponentTypeId;
namespace Check = Hly::ECS::Registry::NativeComponentCheck;
using Component = hly::test::FakeManagedClient::Component;

using hly::test::kDir;

// A bare byte array has alignment 1 and no padding, so sizeof(Block<N>) is exactly N and the sizes
// below can be compared with the managed sizes digit for digit.
template <int N>
struct Block {
  std::uint8_t Bytes[N];
};
// Three separate types rather than aliases of Block: NativeComponentTypeId is a variable per type,
// so each of them has an id of its own even if two had the same size.
struct Alpha : Block<40> {};
struct Beta : Block<8> {};
struct Gamma : Block<12> {};

using hly::test::FreshNativeHost;

// Fixture for the check: a fake managed client answers the calls, the loader reaches it, and
// registry_ holds three small native types. Tests that need a clean or differently filled registry
// build a local one and leave registry_ alone.
class ComponentCheck : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // Both files are in the sandbox before the loader is built, because the settings handed to it
    // name them by these paths.
    sandbox_.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
    DotNetSettings settings{kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", true,
                            u"AlcBootstrap.dll", u"AlcBootstrap.AlcHost, AlcBootstrap"};
    // The loader is an optional so that it can be built here, after the base set-up and the files,
    // and destroyed at a chosen point in TearDown.
    loader_.emplace(settings, nullptr);
    // The ids are process-wide and outlive a test. Starting from -1 means that an index seen later
    // was assigned by this test, and a -1 was not hidden by an index left over from the one
    // before.
    NativeComponentTypeId<Alpha> = NativeComponentTypeId<Beta> = NativeComponentTypeId<Gamma> = -1;
    // Registered out of order: the registry sorts by managed name.
    registry_.RegisterCppComponent<Gamma>(u"Gamma", u"Test.Gamma, Test");
    registry_.RegisterCppComponent<Alpha>(u"Alpha", u"Test.Alpha, Test");
    registry_.RegisterCppComponent<Beta>(u"Beta", u"Test.Beta, Test");
  }
  // The loader goes before the base fixture is torn down. Left to its destructor it would live
  // until after ClientFixture::TearDown, since members are destroyed later than that.
  void TearDown() override {
    loader_.reset();
    ClientFixture::TearDown();
  }
  void Load() { Check::LoadManagedComponents(registry_, *loader_, u"CorvaleMpClientMod.dll", u"CorvaleMpClientMod.EntryPoint, CorvaleMpClientMod"); }
  std::string LoadError() {
    try {
      Load();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }

  // Members are built in this order and destroyed in reverse, so the fresh host is there before
  // the managed fake and the loader, and outlives both.
  FreshNativeHost fresh_;
  hly::test::FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
  std::optional<DotNetLoader> loader_;
  NativeComponentRegistry registry_;
};

TEST_F(ComponentCheck, MatchedTypesGetTheirManagedIndexAndTheReportListsBothSides) {
  // Beta's managed name resolves to the managed registry's own spelling.
  managed_.SetResolvedName(u"Test.Beta, Test", u"Test.Renamed.Beta, Test");
  // An id is the position in this list. The unpaired entry takes position 1 although no native
  // type claims it, so Alpha gets 2 and not 1, and Beta gets 3 through its renamed spelling.
  managed_.SetComponents({{u"Test.Gamma, Test", 12, true},
                          {u"Test.Unpaired, Test", 4, false},
                          {u"Test.Alpha, Test", 40, true},
                          {u"Test.Renamed.Beta, Test", 8, true}});
  // Report with a loader does the whole job: it loads the managed list, which sets the ids checked
  // below, and then writes the lines. WriteReport, used further down, does the second half alone.
  Check::Report(registry_, *loader_);
  EXPECT_EQ(NativeComponentTypeId<Gamma>, 0);
  EXPECT_EQ(NativeComponentTypeId<Alpha>, 2);
  EXPECT_EQ(NativeComponentTypeId<Beta>, 3);
  std::vector<std::u16string> order;
  for (const auto& e : registry_.GetNativeComponents()) order.push_back(e.NativeName);
  // Sorted by the name as registered, Beta would stand second. Its resolved name
  // "Test.Renamed.Beta, Test" comes after "Test.Gamma, Test", so it ends up last.
  EXPECT_EQ(order, (std::vector<std::u16string>{u"Alpha", u"Gamma", u"Beta"})) << "sorted by resolved name";
  // The native lines come first and the managed ones after them, both sorted by name: Alpha heads
  // the managed lines although its index is 2. The complaint about the non-blittable type follows
  // that type's own line, carries 4 instead of 0, and does not affect the ids.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[NativeComponent] C++ Alpha (size: 40, managed: Test.Alpha, Test, resolved: Test.Alpha, Test)",
                         "0|[NativeComponent] C++ Gamma (size: 12, managed: Test.Gamma, Test, resolved: Test.Gamma, Test)",
                         "0|[NativeComponent] C++ Beta (size: 8, managed: Test.Beta, Test, resolved: Test.Renamed.Beta, Test)",
                         "0|[NativeComponent] C#  Test.Alpha, Test (size: 40, blittable: true)",
                         "0|[NativeComponent] C#  Test.Gamma, Test (size: 12, blittable: true)",
                         "0|[NativeComponent] C#  Test.Renamed.Beta, Test (size: 8, blittable: true)",
                         "0|[NativeComponent] C#  Test.Unpaired, Test (size: 4, blittable: false)",
                         "4|[NativeComponent] Non-blittable C# component: Test.Unpaired, Test",
                     }));
}

// A managed twin of another size would have the plug-in read and write beyond its struct: the
// lines stay, but the type gets no id and is marked unusable.
TEST_F(ComponentCheck, ASizeMismatchIsReportedAndTheTypeWithheld) {
  // Alpha is 48 bytes here against 40 in C++; the other two agree on both sides and serve as the
  // control.
  managed_.SetComponents({{u"Test.Alpha, Test", 48, true}, {u"Test.Beta, Test", 8, true}, {u"Test.Gamma, Test", 12, true}});
  EXPECT_NO_THROW(Check::Report(registry_, *loader_));
  // Alpha still occupies index 0 in the managed list. Withholding it does not shift the others, so
  // Beta keeps index 1.
  EXPECT_EQ(NativeComponentTypeId<Alpha>, -1);
  EXPECT_EQ(NativeComponentTypeId<Beta>, 1);
  // The comparison covers both directions at once: Alpha must be unusable, and Beta and Gamma must
  // not be.
  for (const auto& e : registry_.GetNativeComponents()) EXPECT_EQ(e.Usable, e.NativeName != u"Alpha") << hly::U8(e.NativeName);
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "4|[NativeComponent] Size mismatch for component Test.Alpha, Test: C++ 40 != 48 C#");
}

// A native component the managed side does not list is withheld (id -1, unusable) and the check goes
// on with the rest; the report that follows names it.
TEST_F(ComponentCheck, AMissingTwinIsWithheldAndTheCheckGoesOn) {
  const std::vector<Component> all = {{u"Test.Alpha, Test", 40}, {u"Test.Beta, Test", 8}, {u"Test.Gamma, Test", 12}};
  // The managed list for one round and the native names that must come out unusable with it.
  struct Case {
    std::vector<Component> components;
    std::vector<std::u16string> withheld;
  };
  // Two rounds: an empty managed list, where no type has a twin, and a list without Beta, where
  // Alpha takes index 0 and Gamma index 1. The ids are not reset between the rounds, so the empty
  // list goes first, while Alpha still has its -1 from SetUp.
  const Case cases[] = {{{}, {u"Alpha", u"Beta", u"Gamma"}}, {{all[0], all[2]}, {u"Beta"}}};
  for (const Case& c : cases) {
    // Each round gets its own registry, since the check records its outcome in the entries; a type
    // withheld in the first round would otherwise carry that state into the second.
    NativeComponentRegistry registry;
    registry.RegisterCppComponent<Gamma>(u"Gamma", u"Test.Gamma, Test");
    registry.RegisterCppComponent<Alpha>(u"Alpha", u"Test.Alpha, Test");
    registry.RegisterCppComponent<Beta>(u"Beta", u"Test.Beta, Test");
    managed_.SetComponents(c.components);
    EXPECT_NO_THROW(Check::LoadManagedComponents(registry, *loader_, u"CorvaleMpClientMod.dll",
                                                 u"CorvaleMpClientMod.EntryPoint, CorvaleMpClientMod"));
    for (const auto& e : registry.GetNativeComponents()) {
      const bool withheld = std::find(c.withheld.begin(), c.withheld.end(), e.NativeName) != c.withheld.end();
      EXPECT_EQ(e.Usable, !withheld) << hly::U8(e.NativeName);
    }
    EXPECT_EQ(NativeComponentTypeId<Beta>, -1);
    // One withheld name means the round without Beta, where Alpha is found at index 0. Three
    // withheld names mean the empty list, where Alpha has no index either.
    EXPECT_EQ(NativeComponentTypeId<Alpha>, c.withheld.size() == 1 ? 0 : -1) << "the next one still resolves";
    ClearLines();
    // This takes no loader: the report is written from what the load left in the registry. The
    // lines were cleared just before, so what is searched below comes from this call alone.
    Check::WriteReport(registry);
    const auto lines = Lines();
    // Searched for anywhere in the output, because the line's position depends on how many other
    // types are missing in the round.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "4|[NativeComponent] Missing C# component: Test.Beta, Test"), lines.end());
  }
}

// Unlike a missing twin or a wrong size, a managed call that returns non-zero ends the check with
// an exception. The text names the call and its code, and for the last two also the index or the
// component being handled.
TEST_F(ComponentCheck, ManagedFailuresStopTheCheckWithTheirTexts) {
  struct Case {
    const char* method;
    int code;
    std::vector<Component> components;
    std::string error;
  };
  const std::vector<Component> all = {{u"Test.Alpha, Test", 40}, {u"Test.Beta, Test", 8}, {u"Test.Gamma, Test", 12}};
  // The calls are listed in the order the check makes them. The resolve error names Alpha although
  // Gamma is registered first, because the sorted registry begins with Alpha.
  const std::vector<Case> cases = {
      {"GetNativeComponentCount", 5, all, "GetNativeComponentCount returned non-zero: 5"},
      {"GetNativeComponentEntry", 2, all, "GetNativeComponentEntry returned non-zero for index 0: 2"},
      {"ResolveNativeComponentName", 3, all, "ResolveNativeComponentName returned non-zero for component Test.Alpha, Test: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    NativeComponentRegistry registry;
    registry.RegisterCppComponent<Gamma>(u"Gamma", u"Test.Gamma, Test");
    registry.RegisterCppComponent<Alpha>(u"Alpha", u"Test.Alpha, Test");
    registry.RegisterCppComponent<Beta>(u"Beta", u"Test.Beta, Test");
    managed_.SetComponents(c.components);
    // The fake keeps its results between rounds, so they are all set back to 0 first. Otherwise
    // the count call's 5 from round one would stop round two before GetNativeComponentEntry is
    // reached.
    managed_.SetResult("GetNativeComponentCount", 0);
    managed_.SetResult("GetNativeComponentEntry", 0);
    managed_.SetResult("ResolveNativeComponentName", 0);
    if (*c.method != 0) managed_.SetResult(c.method, c.code);
    try {
      Check::LoadManagedComponents(registry, *loader_, u"CorvaleMpClientMod.dll",
                                   u"CorvaleMpClientMod.EntryPoint, CorvaleMpClientMod");
      // Reached only when the check returns normally. The failure is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The lines are not cleared inside the loop, so this one look covers all three failing rounds.
  // Reporting the error is left to the caller that catches the exception.
  EXPECT_TRUE(Lines().empty()) << "the check itself logs nothing";
}

TEST_F(ComponentCheck, TheFirstOfTwoSameNamedManagedEntriesWins) {
  // Beta is listed at 0 and again at 3 with the same name and size, so the index is the only thing
  // that tells the two entries apart.
  managed_.SetComponents({{u"Test.Beta, Test", 8}, {u"Test.Alpha, Test", 40}, {u"Test.Gamma, Test", 12}, {u"Test.Beta, Test", 8}});
  Load();
  EXPECT_EQ(NativeComponentTypeId<Beta>, 0);
  // The lookup by name must agree with the assigned id; if one took the first entry and the other
  // the last, they would give 0 and 3.
  EXPECT_EQ(registry_.FindManagedComponent(u"Test.Beta, Test")->Index, 0);
}

TEST_F(ComponentCheck, AMissingTwinOnAPreparedRegistryIsReportedNotThrown) {
  NativeComponentRegistry registry;
  // The resolved name is filled in by hand, because no managed call runs in this test: both sides
  // are added directly and WriteReport pairs them by name.
  registry.AddNativeComponent({u"Lone", u"Test.Lone, Test", u"Test.Lone, Test", 16, nullptr, true});
  registry.AddManagedComponent(u"Test.Other, Test", 4, 0, true);
  Check::WriteReport(registry);
  // The missing twin is reported right after the native line it belongs to, before the managed
  // lines begin. A managed type without a native partner gets no complaint.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[NativeComponent] C++ Lone (size: 16, managed: Test.Lone, Test, resolved: Test.Lone, Test)",
                         "4|[NativeComponent] Missing C# component: Test.Lone, Test",
                         "0|[NativeComponent] C#  Test.Other, Test (size: 4, blittable: true)",
                     }));
  // With nothing on either side the report merely has to return; no lines are checked after it.
  NativeComponentRegistry empty;
  Check::WriteReport(empty);
}

// The managed side writes the name lengths: one outside its record's 2048 units is refused rather
// than read past the record.
TEST_F(ComponentCheck, NameLengthsOutsideTheRecordAreRefused) {
  // Each call is tried below zero and above the limit, and 2049 is the first value past it. The
  // two calls word their errors differently, so the text shows which length was refused.
  const struct {
    const char* method;
    std::int32_t units;
    std::string error;
  } cases[] = {
      {"GetNativeComponentEntry", -1, "component name length -1 is outside 0..2048"},
      {"GetNativeComponentEntry", 2049, "component name length 2049 is outside 0..2048"},
      {"ResolveNativeComponentName", -3, "resolved name length -3 is outside 0..2048"},
      {"ResolveNativeComponentName", 4097, "resolved name length 4097 is outside 0..2048"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    managed_.SetComponents({{u"Test.Alpha, Test", 40}, {u"Test.Beta, Test", 8}, {u"Test.Gamma, Test", 12}});
    // Lengths set in earlier rounds would stay in force. The 2049 for GetNativeComponentEntry
    // would stop the third round before a name is resolved, and the resolve length would not be
    // tested.
    managed_.ClearNameLengths();
    managed_.SetNameLength(c.method, c.units);
    NativeComponentRegistry registry;
    // One native type is enough: the check stops at the first bad length, be it in a managed entry
    // or in Alpha's resolved name.
    registry.RegisterCppComponent<Alpha>(u"Alpha", u"Test.Alpha, Test");
    try {
      Check::LoadManagedComponents(registry, *loader_, u"CorvaleMpClientMod.dll",
                                   u"CorvaleMpClientMod.EntryPoint, CorvaleMpClientMod");
      ADD_FAILURE() << "no error";
    } catch (const std::length_error& e) {
      // A bad length arrives as std::length_error, which is a logic_error and not a runtime_error.
      // Code that catches only the runtime_error of a failed call does not catch this one.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(ComponentNames, TheInterpolationNameCarriesItsArgument) {
  // The argument goes in double brackets straight after the arity mark `1 and before the comma
  // that starts the assembly name. The argument's own comma is protected by the brackets.
  EXPECT_EQ(Hly::ECS::Registry::GenericManagedName(
                u"CorvaleMpClientMod.ECS.Components.LocalInterpolationComponent`1, CorvaleMpClientMod",
                u"Halyard.Relay.Common.Corvale.ECS.Components.TransformComponent, Halyard.Relay.Common.Corvale"),
            u"CorvaleMpClientMod.ECS.Components.LocalInterpolationComponent`1[[Halyard.Relay.Common.Corvale.ECS."
            u"Components.TransformComponent, Halyard.Relay.Common.Corvale]], CorvaleMpClientMod");
  // Only the first `1 takes the argument: A`1`1, B becomes A`1[[C, D]]`1, B and the second mark
  // stays as it was.
  EXPECT_EQ(Hly::ECS::Registry::GenericManagedName(u"A`1`1, B", u"C, D"), u"A`1[[C, D]]`1, B");
}

// What the plug-in registers at load, and what later work still registers.
TEST(ComponentRegistrations, EveryDocumentedTypeIsRegisteredWithItsManagedNameAndSize) {
  using Named = std::pair<std::u16string, std::int32_t>;
  std::vector<Named> registered;
  for (const auto& e : NativeComponentRegistry::Instance().GetNativeComponents()) {
    // Stored before the event types are skipped, so they are left out of the name comparison but
    // still count in the totals and positions below.
    registered.emplace_back(e.ManagedName, e.Size);
    // A component's native name is its namespace and bare name; its managed name carries the same.
    if (e.ManagedName.find(u".GameEvents.") != std::u16string::npos) continue;
    const std::u16string prefix = u"Hly::ECS::Components::";
    // rfind with position 0 matches at the very start or not at all. It is an assertion because
    // the substr below cuts off the prefix by length without looking at it.
    ASSERT_EQ(e.NativeName.rfind(prefix, 0), 0u) << hly::U8(e.NativeName);
    const std::u16string bare = e.NativeName.substr(prefix.size());
    const std::size_t open = bare.find(u'<');
    if (open != std::u16string::npos) {
      // A generic's argument: its own namespace and bare name, in the managed name's brackets.
      ASSERT_EQ(bare.back(), u'>') << hly::U8(e.NativeName);
      // The 2 stands for the opening and the closing angle bracket. For X<Ab> the size is 5 and
      // open is 1, so the argument starts at 2 and is 5 - 1 - 2 = 2 characters long: Ab.
      const std::u16string argument = bare.substr(open + 1, bare.size() - open - 2);
      ASSERT_EQ(argument.rfind(prefix, 0), 0u) << hly::U8(e.NativeName);
      EXPECT_NE(e.ManagedName.find(u"." + bare.substr(0, open) + u"`1[[Halyard.Relay.Common.Corvale.ECS.Components." +
                                   argument.substr(prefix.size()) + u", Halyard.Relay.Common.Corvale]], "),
                std::u16string::npos)
          << hly::U8(e.ManagedName);
      // The bare name still contains its angle brackets, which the managed spelling does not have,
      // so the plain comparison below would fail for a generic.
      continue;
    }
    // The dot in front and the text behind pin down the whole name: ".EquipmentComponent, " is not
    // found in "LocalEquipmentComponent, ". MappingComponent is no template in C++ but a generic
    // on the managed side, hence its different ending.
    EXPECT_NE(e.ManagedName.find(u"." + bare + (bare == u"MappingComponent" ? u"`1[[" : u", ")), std::u16string::npos)
        << hly::U8(e.ManagedName);
  }
  // The sum follows the sorted order: 11 client components at 0 to 10, 18 events at 11 to 28, the
  // mapping component at 29, 4 multiplayer types at 30 to 33 and 30 shared ones at 34 to 63. A new
  // registration moves the positions behind it, so the fixed indices below must move along.
  ASSERT_EQ(registered.size(), 11u + 18u + 1u + 4u + 30u);
  EXPECT_EQ(registered.front(), (Named{u"CorvaleMpClientMod.ECS.Components.LocalAiIntentComponent, CorvaleMpClientMod", 32}));
  EXPECT_EQ(registered[11], (Named{u"CorvaleMpClientMod.GameEvents.BowReleaseEvent, CorvaleMpClientMod", 48}));
  EXPECT_EQ(registered[29],
            (Named{u"Halyard.Api.ECS.Components.MappingComponent`1[[System.IntPtr, System.Private.CoreLib]], Halyard.Api", 8}));
  EXPECT_EQ(registered[30], (Named{u"Halyard.Api.Multiplayer.ECS.Components.AreaScopeComponent, Halyard.Api.Multiplayer", 260}));
  EXPECT_EQ(registered[31], (Named{u"Halyard.Api.Multiplayer.ECS.Components.LocallyCreatedEntityTag, Halyard.Api.Multiplayer", 1}));
  EXPECT_EQ(registered[32], (Named{u"Halyard.Api.Multiplayer.ECS.Components.MetadataComponent, Halyard.Api.Multiplayer", 9}));
  EXPECT_EQ(registered[33], (Named{u"Halyard.Api.Multiplayer.ECS.Components.ScopeEntityTag, Halyard.Api.Multiplayer", 1}));
  EXPECT_EQ(registered[34], (Named{u"Halyard.Relay.Common.Corvale.ECS.Components.AiIntentComponent, Halyard.Relay.Common.Corvale", 32}));
  EXPECT_EQ(registered.back(),
            (Named{u"Halyard.Relay.Common.Corvale.ECS.Components.WorldStateComponent, Halyard.Relay.Common.Corvale", 32}));
  // Every registered type is one the managed client lists, with its size.
  const auto declared = hly::test::FakeManagedClient::DefaultComponents();
  // The comparison runs one way: each registered type must be in the managed list with the same
  // size, while the managed list may hold types that no native code registers.
  for (const auto& entry : registered) {
    auto it = std::find_if(declared.begin(), declared.end(), [&](const Component& c) { return c.name == entry.first; });
    ASSERT_NE(it, declared.end()) << hly::U8(entry.first);
    EXPECT_EQ(it->size, entry.second) << hly::U8(entry.first);
  }
  // A pair compares name and size together, so the right name with another size is not found
  // either.
  for (const Named& named : {Named{u"Halyard.Relay.Common.Corvale.ECS.Components.MainCharacterComponent, Halyard.Relay.Common.Corvale", 4},
                             Named{u"Halyard.Relay.Common.Corvale.ECS.Components.ScalingComponent, Halyard.Relay.Common.Corvale", 8}}) {
    EXPECT_NE(std::find(registered.begin(), registered.end(), named), registered.end()) << hly::U8(named.first);
  }
  EXPECT_NE(std::find(registered.begin(), registered.end(),
                      Named{u"CorvaleMpClientMod.GameEvents.PlayerConsumeEvent, CorvaleMpClientMod", 16}),
            registered.end())
      << "the item hooks register the consume record";
  // An unassigned id is -1, which reads as 0xFFFFFFFF when taken as unsigned 32 bits. The event
  // ids are process-wide, so this also relies on tests that assign them putting them back.
  EXPECT_EQ(Keel::GameEvents::EventTypeId<Keel::GameEvents::MeleeHitEvent>(), 0xFFFFFFFFu) << "no id before the check";
}

// The load-time registrations against the managed client's own list: each mirror the sync systems
// read learns the index of its own managed type, not -1 and not a neighbour's.
class RegisteredMirrors : public ComponentCheck {
 protected:
  // Ties a managed name to the id variable of its native mirror. The pointer leads to the
  // process-wide variable itself, so reading through it after a check shows what the check
  // assigned.
  struct Slot {
    const char16_t* managedName;
    std::int32_t* typeId;
  };
  template <class T>
  static Slot SlotOf(const char16_t* managedName) {
    return {managedName, &NativeComponentTypeId<T>};
  }
  void SetUp() override {
    ComponentCheck::SetUp();
    namespace C = Hly::ECS::Components;
    namespace E = Hly::ECS;
// One token gives both the C++ type and, through #type, the end of the managed name, so the two
// cannot drift apart. The namespace argument affects the C++ side alone. The narrow pieces join
// the u"" literal and the result is a char16_t string.
#define HLY_SHARED_SLOT(ns, type) \
  SlotOf<ns::type>(u"Halyard.Relay.Common.Corvale.ECS.Components." #type ", Halyard.Relay.Common.Corvale")
#define HLY_CLIENT_SLOT(ns, type) SlotOf<ns::type>(u"CorvaleMpClientMod.ECS.Components." #type ", CorvaleMpClientMod")
    // Types whose managed name is not one of the two prefixes plus the bare name are written out:
    // the multiplayer ones, the mapping component and the two interpolation generics.
    slots_ = {
        HLY_SHARED_SLOT(C, AppearanceComponent),        HLY_SHARED_SLOT(C, CharacterIdentityComponent),
        HLY_SHARED_SLOT(E, DialogueComponent),          HLY_SHARED_SLOT(E, DifficultyComponent),
        HLY_SHARED_SLOT(E, DroppedItemExtraDataComponent), HLY_SHARED_SLOT(C, EffectsAttributesComponent),
        HLY_SHARED_SLOT(C, EquipmentComponent),         HLY_SHARED_SLOT(E, FloraComponent),
        HLY_SHARED_SLOT(E, JournalComponent),           HLY_SHARED_SLOT(E, ParentCellComponent),
        HLY_SHARED_SLOT(C, MainCharacterComponent),     HLY_SHARED_SLOT(C, ScalingComponent),
        HLY_SHARED_SLOT(C, PlayerActivityComponent),    HLY_SHARED_SLOT(C, QuiverComponent),
        HLY_SHARED_SLOT(C, SkillAttributesComponent),   HLY_SHARED_SLOT(C, SocialAttributesComponent),
        HLY_SHARED_SLOT(E, SpokenTopicsComponent),      HLY_SHARED_SLOT(E, StackCountComponent),
        HLY_SHARED_SLOT(E, TimeComponent),              HLY_SHARED_SLOT(C, VitalsComponent),
        HLY_SHARED_SLOT(E, WeatherComponent),           HLY_SHARED_SLOT(E, WorldStateComponent),
        SlotOf<E::AreaScopeComponent>(u"Halyard.Api.Multiplayer.ECS.Components.AreaScopeComponent, Halyard.Api.Multiplayer"),
        SlotOf<E::MetadataComponent>(u"Halyard.Api.Multiplayer.ECS.Components.MetadataComponent, Halyard.Api.Multiplayer"),
        SlotOf<E::LocallyCreatedEntityTag>(
            u"Halyard.Api.Multiplayer.ECS.Components.LocallyCreatedEntityTag, Halyard.Api.Multiplayer"),
        SlotOf<E::ScopeEntityTag>(u"Halyard.Api.Multiplayer.ECS.Components.ScopeEntityTag, Halyard.Api.Multiplayer"),
        SlotOf<C::MappingComponent>(
            u"Halyard.Api.ECS.Components.MappingComponent`1[[System.IntPtr, System.Private.CoreLib]], Halyard.Api"),
        HLY_CLIENT_SLOT(C, LocalAnimationComponent),    HLY_CLIENT_SLOT(C, LocalAppearanceComponent),
        HLY_CLIENT_SLOT(C, LocalCharacterIdentityComponent), HLY_CLIENT_SLOT(E, LocalContainerItemsComponent),
        HLY_CLIENT_SLOT(E, LocalDynamicFormComponent),  HLY_CLIENT_SLOT(C, LocalEquipmentComponent),
        HLY_CLIENT_SLOT(C, LocalRefIdComponent),
        HLY_SHARED_SLOT(C, AiIntentComponent),          HLY_SHARED_SLOT(C, AiStateComponent),
        HLY_SHARED_SLOT(E, AlchemyFormComponent),       HLY_SHARED_SLOT(C, AnimationMovementComponent),
        HLY_SHARED_SLOT(C, AnimationStateComponent),    HLY_SHARED_SLOT(E, EnchantedItemFormComponent),
        HLY_SHARED_SLOT(E, SpellFormComponent),         HLY_SHARED_SLOT(C, TransformComponent),
        HLY_CLIENT_SLOT(C, LocalAiIntentComponent),     HLY_CLIENT_SLOT(C, LocalVisibilityComponent),
        SlotOf<C::LocalInterpolationComponent<C::TransformComponent>>(
            u"CorvaleMpClientMod.ECS.Components.LocalInterpolationComponent`1[[Halyard.Relay.Common.Corvale.ECS."
            u"Components.TransformComponent, Halyard.Relay.Common.Corvale]], CorvaleMpClientMod"),
        SlotOf<C::LocalInterpolationComponent<C::AnimationMovementComponent>>(
            u"CorvaleMpClientMod.ECS.Components.LocalInterpolationComponent`1[[Halyard.Relay.Common.Corvale.ECS."
            u"Components.AnimationMovementComponent, Halyard.Relay.Common.Corvale]], CorvaleMpClientMod"),
    };
#undef HLY_SHARED_SLOT
#undef HLY_CLIENT_SLOT
    // The process-wide registry stays as loaded: the check runs on a copy of its entries, whose
    // callbacks still set the process-wide type ids (restored afterwards for the other tests).
    for (const auto& e : NativeComponentRegistry::Instance().GetNativeComponents()) loaded_.AddNativeComponent(e);
    // The exchange stores the old id and sets -1 in one step, so a mirror that the check passes
    // over shows -1 and not an index from before.
    for (const Slot& s : slots_) saved_.emplace_back(s.typeId, std::exchange(*s.typeId, -1));
// The copied registry holds the event entries too, so a check overwrites their ids as well. They
// are saved but not set to -1, because the tests here make no claim about them.
#define HLY_SAVE_EVENT_TYPE_ID(record) \
  saved_.emplace_back(&NativeComponentTypeId<Keel::GameEvents::record>, NativeComponentTypeId<Keel::GameEvents::record>);
    HLY_GAME_EVENT_RECORDS(HLY_SAVE_EVENT_TYPE_ID)
    HLY_SAVE_EVENT_TYPE_ID(PlayerConsumeEvent)  // registered by the item-use hook, outside the table
#undef HLY_SAVE_EVENT_TYPE_ID
  }
  void TearDown() override {
    // The mirrors and the events go back to what they held before SetUp. Without this, a later
    // test that expects events to have no id would find an index.
    for (const auto& [slot, value] : saved_) *slot = value;
    ComponentCheck::TearDown();
  }
  // Turns the outcome into text, so that a failed comparison prints the check's own message.
  // Another exception type, such as the length_error of a bad name length, passes through and
  // fails the test.
  std::string CheckError() {
    try {
      Check::LoadManagedComponents(loaded_, *loader_, u"CorvaleMpClientMod.dll",
                                   u"CorvaleMpClientMod.EntryPoint, CorvaleMpClientMod");
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "<no error>";
  }

  std::vector<Slot> slots_;
  std::vector<std::pair<std::int32_t*, std::int32_t>> saved_;  // mirrors' and events' ids
  NativeComponentRegistry loaded_;
};

TEST_F(RegisteredMirrors, EachGetsTheIndexOfItsManagedTypeFromTheManagedList) {
  const auto declared = hly::test::FakeManagedClient::DefaultComponents();
  // Taken from the back: no mirror's index is its position by accident.
  std::vector<Component> reversed(declared.rbegin(), declared.rend());
  managed_.SetComponents(reversed);
  EXPECT_EQ(CheckError(), "<no error>");
  for (const Slot& s : slots_) {
    // The expected index is looked up in the very list given to the fake, so nothing here needs
    // changing when the managed list grows. The search stops at the first match, which is also the
    // entry the check prefers among equal names.
    const auto it = std::find_if(reversed.begin(), reversed.end(), [&](const Component& c) { return c.name == s.managedName; });
    ASSERT_NE(it, reversed.end()) << hly::U8(s.managedName);
    EXPECT_EQ(*s.typeId, static_cast<std::int32_t>(it - reversed.begin())) << hly::U8(s.managedName);
  }
}

// Neither a native mirror the managed side does not list nor one whose size differs stops the check:
// the first is withheld here, the second by the report that follows.
TEST_F(RegisteredMirrors, AMirrorWithoutAManagedTwinIsWithheldASizeDifferenceIsLeftToTheReport) {
  const std::u16string dialogue = u"Halyard.Relay.Common.Corvale.ECS.Components.DialogueComponent, Halyard.Relay.Common.Corvale";
  const std::u16string vitals = u"Halyard.Relay.Common.Corvale.ECS.Components.VitalsComponent, Halyard.Relay.Common.Corvale";
  // drop removes the named type from the managed list; without it the type stays but is made 4
  // bytes larger.
  const struct {
    std::u16string changed;
    bool drop;
    std::string error;
  } cases[] = {
      {dialogue, true, "<no error>"},
      {vitals, false, "<no error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<Component> components;
    // Taken by value, since the size may be changed before the entry is stored.
    for (Component m : hly::test::FakeManagedClient::DefaultComponents()) {
      if (m.name == c.changed && c.drop) continue;
      if (m.name == c.changed) m.size += 4;
      components.push_back(m);
    }
    managed_.SetComponents(components);
    NativeComponentRegistry registry;
    // A new copy for each round, so that the dialogue type withheld in the first does not start
    // the second as unusable.
    for (const auto& e : NativeComponentRegistry::Instance().GetNativeComponents()) registry.AddNativeComponent(e);
    try {
      Check::LoadManagedComponents(registry, *loader_, u"CorvaleMpClientMod.dll",
                                   u"CorvaleMpClientMod.EntryPoint, CorvaleMpClientMod");
      EXPECT_EQ("<no error>", c.error);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    for (const auto& e : registry.GetNativeComponents()) {
      if (e.ManagedName == c.changed) {
        // The dropped dialogue type must be unusable. The enlarged vitals type must still be
        // usable, because the load does not act on sizes; Report does that afterwards.
        EXPECT_EQ(e.Usable, !c.drop) << "withheld only when it has no twin";
      }
    }
  }
}

}  // namespace
