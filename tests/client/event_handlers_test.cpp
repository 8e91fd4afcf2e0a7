// The in-game event handlers: registration through the managed fake, and the melee hit on a pawn
// paired with the older engine (form lookup and dynamic cast are fakes in the image).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "client/controls/CultureControl.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/events/CorvaleEventHandlers.h"
#include "client/managed/GameEvents.h"
#include "hly/platform.h"
#include "hly/standin/nativehost.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace nh = hly::standin::nativehost;
namespace ue = hly::standin::ue;
namespace Events = Keel::GameEvents;
using namespace RC::Unreal;

using hly::test::kDir;
// The ids choose between the outcomes of the pairing check: this one finds a form that casts to an
// actor, the next finds a form the cast refuses, and an id such as 0x2A finds no form at all.
constexpr std::uint32_t kPairedRef = 0x0001A2B3;
constexpr std::uint32_t kNotAnActorRef = 0x0000BEEF;

// The older engine's forms: one actor, one other form.
std::uint8_t g_actorForm[16];
// The contents of the two buffers do not matter. The fakes compare addresses only, so the buffers
// just have to be distinct.
std::uint8_t g_otherForm[16];
// Kept at file level because the fakes are plain functions whose addresses are put into the image,
// so they cannot capture the fixture.
std::uintptr_t g_base = 0;
// Goes false on the first cast with a wrong descriptor and stays so until the next SetUp, so one
// check at the end of a test covers all its casts.
bool g_castSawTheDescriptors = true;

// Stands in for the engine's form lookup. An id it does not know gives null, which the handler has
// to treat as a hit without a pairing.
void* GAME_CALL FakeLookupFormById(std::uint32_t id) {
  if (id == kPairedRef) return g_actorForm;
  if (id == kNotAnActorRef) return g_otherForm;
  return nullptr;
}
// Answers like a dynamic cast: the same pointer when the object is the actor form, null for the
// other form and for null itself.
void* GAME_CALL FakeDynamicCast(void* object, std::int32_t, void* source, void* target, std::int32_t) {
  // The descriptors are expected at fixed offsets from the image's base, so the check holds
  // wherever the image was placed.
  g_castSawTheDescriptors &= reinterpret_cast<std::uintptr_t>(source) == g_base + 0x8FE4BC8 &&
                             reinterpret_cast<std::uintptr_t>(target) == g_base + 0x8FE4B18;
  return object == g_actorForm ? object : nullptr;
}

using hly::test::FreshNativeHost;

std::string EventObjectName(const UObject* object) { return hly::U8(Keel::Control::GetObjectNameOrNull(object)); }

// The arguments of one call to the pawn's hit function, copied out of the parameter block while
// the call is running.
struct SentHit {
  UObject* self;
  UObject* struck;
  std::uint8_t power;
  float multiplier;
};

// Builds what the handlers need around a fake game image: the loader and event manager for the
// managed side, reflection caches for the game side, and a pawn class whose hit function records
// into sent_. handlers_ is built without a control set, so tests about controls construct a second
// handler object with one.
class EventHandlers : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    ue::Reset();
    ue::SetGameThread();
    image_.emplace(hly::test::ImagePlacement::Anywhere);
    image_->ObjectArrayBlock();
    // Both fakes are placed before the image is sealed, and its base is published only after that.
    image_->Function(0x66114B0, reinterpret_cast<const void*>(&FakeLookupFormById));
    image_->Function(0x6BFC4D6, reinterpret_cast<const void*>(&FakeDynamicCast));
    image_->Seal();
    // The code under test and the descriptor check must use the same base, so both variables are
    // set in one statement. A new image is built for each test, hence the assignment here.
    Keel::Core::g_GameBase = g_base = image_->Base();
    g_castSawTheDescriptors = true;

    // The loader settings below name these two files, so they are written into the sandbox before
    // the loader is built. Their contents are only placeholders.
    sandbox_.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
    DotNetSettings settings{kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", true,
                            u"AlcBootstrap.dll", u"AlcBootstrap.AlcHost, AlcBootstrap"};
    // The event manager takes the loader and the handlers take the event manager, so the three are
    // built in this order and released in reverse by TearDown.
    loader_.emplace(settings, nullptr);
    events_.emplace(*loader_, &closures_);
    // Only the address counts: the registration test expects it as the first argument of every
    // registration call.
    events_->SetManagedBinding(&managedContext_);
    handlers_.emplace(*events_, closures_, caller_, accessor_, actionIndices_);

    UObject* script = build_.Package(u"/Script/Game");
    // The pairing is read in two steps, from the pawn's KSRRefComponent property to the component
    // and from there to its FormIDInstance, so both classes have to declare their property by
    // name.
    UClass* refComponent = build_.Class(script, u"KSRRefComponent", nullptr, {{u"FormIDInstance", ue::PropertyKind::UInt32}});
    pawnClass_ = build_.Class(script, u"PairedPawn", nullptr,
                              {{u"KSRRefComponent", ue::PropertyKind::Object, -1, 0x01, refComponent}});
    build_.Function(pawnClass_, u"SendMeleeHitOnPairedPawn",
                    {{u"Struck", ue::PropertyKind::Object}, {u"bPowerAttack", ue::PropertyKind::UInt8},
                     {u"SneakDamageMultiplier", ue::PropertyKind::Float}},
                    [this](UObject* self, void* parms) {
                      SentHit hit{self, nullptr, 0, 0};
                      auto* p = static_cast<std::uint8_t*>(parms);
                      // The offsets follow the declared parameters: the object pointer takes bytes
                      // 0 to 7, the power byte is at 8, and the float is aligned to 4 and so
                      // begins at 12, leaving 9 to 11 as padding.
                      std::memcpy(&hit.struck, p, 8);
                      hit.power = p[8];
                      std::memcpy(&hit.multiplier, p + 12, 4);
                      sent_.push_back(hit);
                    });
    refComponentClass_ = refComponent;
  }
  void TearDown() override {
    // Reverse order of construction, because the handlers refer to the event manager and that one
    // to the loader. The image goes after them and the fake engine is reset last.
    handlers_.reset();
    events_.reset();
    loader_.reset();
    image_.reset();
    ue::Reset();
    ClientFixture::TearDown();
  }
  // A pawn whose reference component carries the reference id.
  UObject* Pawn(const std::u16string& name, std::optional<std::uint32_t> refId) {
    UObject* pawn = build_.Object(pawnClass_, name);
    // Without an id the pawn gets no component at all, and a hit on it is reported with refId
    // 0x00000000.
    if (refId) {
      UObject* component = build_.Object(refComponentClass_, name + u"_Ref", pawn);
      // The id is written straight into the component at the offset reflection reports, so the
      // handler finds it by the same property lookup.
      std::memcpy(reinterpret_cast<std::uint8_t*>(component) + accessor_.GetOffset(component, u"FormIDInstance"), &*refId, 4);
      accessor_.SetObjectValue(pawn, u"KSRRefComponent", component);
    }
    return pawn;
  }

  FreshNativeHost fresh_;
  hly::test::FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
  std::optional<hly::test::GameImageBuilder> image_;
  ue::WorldBuilder build_;
  std::optional<DotNetLoader> loader_;
  int managedContext_ = 0;
  Hly::Interop::ClosureStore closures_;
  std::optional<Keel::GameEvents::NativeMappedEventManager> events_;
  Brig::Unreal::ReflectionCache functions_;
  Brig::Unreal::ReflectionCache properties_;
  Brig::Unreal::UFunctionCaller caller_{functions_};
  Brig::Unreal::FPropertyAccessor accessor_{properties_};
  Hly::State::ActionIndexCounter actionIndices_;
  // Not connected to handlers_; a test has to pass the set from here to handlers of its own.
  hly::test::FakeControls controls_;
  // Optional so that SetUp can build it once the image and loader exist and TearDown can release
  // it before them.
  std::optional<Hly::GameEvents::CorvaleEventHandlers> handlers_;
  UClass* pawnClass_ = nullptr;
  UClass* refComponentClass_ = nullptr;
  std::vector<SentHit> sent_;
};

TEST_F(EventHandlers, ElevenTypesAreRegisteredInOrderWithTheirTypeIds) {
  // Ids are handed out in the order of the record list, which takes 100 to 116; PlayerConsumeEvent
  // is set separately afterwards and gets 117. Registration follows another order, which is why
  // the expected list below jumps from 101 to 115 and ends with 117, 112.
  std::uint32_t next = 100;
#define HLY_SET_ID(record) Hly::ECS::Registry::NativeComponentTypeId<Events::record> = static_cast<std::int32_t>(next++);
  HLY_GAME_EVENT_RECORDS(HLY_SET_ID)
  HLY_SET_ID(PlayerConsumeEvent)
#undef HLY_SET_ID
  handlers_->RegisterEventHandlers();
  std::vector<std::uint64_t> ids;
  // Argument 0 of each recorded call is the bound context and argument 1 the event's type id.
  for (const auto& call : managed_.TypedCalls("RegisterNativeGameEventHandler")) {
    EXPECT_EQ(call.args[0], reinterpret_cast<std::uint64_t>(&managedContext_));
    ids.push_back(call.args[1]);
  }
  // MeleeHit, CharacterDied, Dock, Undock, CharacterRebirth, SpellCast, SpellReleaseCast,
  // ProjectileAimUpdate, BowRelease, PlayerConsume, GroupTimeSkipResult.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{100, 101, 115, 116, 104, 105, 106, 109, 110, 117, 112}));
  // One closure is kept for each registered type. The managed side calls back through them, so the
  // store has to outlive the registrations.
  EXPECT_EQ(closures_.Size(), 11u);

  // Through the managed side: a hit on a paired pawn reaches the attacker's function.
  UObject* attacker = Pawn(u"Attacker", std::nullopt);
  UObject* struck = Pawn(u"Struck", kPairedRef);
  // Goes the whole way from type id to closure to handler. The struck pawn carries the paired id,
  // and 2.5 is a multiplier that is passed on unchanged.
  Events::MeleeHitEvent record{attacker, struck, 1, {}, 2.5f, 7, {}};
  managed_.InvokeGameEventHandler(100, &record);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].self, attacker);
  // The other handlers get their records' fields.
  int ragdolls = 0;
  // Adds up the Mode byte instead of counting calls, so one call with mode 3 gives the 3 expected
  // below. The function is added to the pawn class in this test; elsewhere these pawns have no
  // ragdoll.
  build_.Function(pawnClass_, u"DoRagdoll", {{u"Mode", ue::PropertyKind::UInt8}},
                  [&](UObject*, void* parms) { ragdolls += *static_cast<std::uint8_t*>(parms); });
  Events::CharacterDiedEvent died{struck};
  managed_.InvokeGameEventHandler(101, &died);
  EXPECT_EQ(ragdolls, 3);
  // The comparison below is against the complete log, so lines from the earlier events are dropped
  // first.
  ClearLines();
  Events::DockEvent dock{attacker, struck, 1, 2, 4, {}};
  managed_.InvokeGameEventHandler(115, &dock);
  Events::GroupTimeSkipResultEvent skip{13.5f, 2.0f, 20.0f, 0, 2, {}};
  managed_.InvokeGameEventHandler(112, &skip);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                                  "0|Received dock: dockingActor='Attacker' target='Struck' sitSleepState=4",
                                  "0|[GroupTimeSkip] rejected (reason=2)."}));
// The type ids are static and outlive the test, so they go back to -1 to keep these numbers from
// reaching the tests that run next.
#define HLY_RESET_ID(record) Hly::ECS::Registry::NativeComponentTypeId<Events::record> = -1;
  HLY_GAME_EVENT_RECORDS(HLY_RESET_ID)
  HLY_RESET_ID(PlayerConsumeEvent)
#undef HLY_RESET_ID
}

// The owner's numbers of a released spell (kind 0) and an arrow shot (kind 3) are kept for the
// caster, so the replayed action carries them; the shared counters are not advanced.
TEST_F(EventHandlers, ReleasesAndShotsRecordTheOwnersActionIndex) {
  UObject* caster = Pawn(u"Caster", std::nullopt);
  UObject* archer = Pawn(u"Archer", std::nullopt);
  const Events::Vector3f zero{0, 0, 0};
  handlers_->OnSpellReleaseCast(caster, 1, zero, 41);
  handlers_->OnBowRelease(Events::BowReleaseEvent{archer, zero, zero, 0.5f, 0, {}, 77, {}});
  // A release without a caster must leave no entry behind; the lookup with null further down
  // checks that 99 was not kept.
  handlers_->OnSpellReleaseCast(nullptr, 1, zero, 99);
  std::uint32_t value = 0;
  EXPECT_TRUE(actionIndices_.TryGet(caster, 0, &value));
  EXPECT_EQ(value, 41u);
  // Entries are kept per pawn and kind: the caster's 41 is stored under kind 0 and must not turn
  // up under kind 3.
  EXPECT_FALSE(actionIndices_.TryGet(caster, 3, &value));
  EXPECT_TRUE(actionIndices_.TryGet(archer, 3, &value));
  EXPECT_EQ(value, 77u);
  EXPECT_FALSE(actionIndices_.TryGet(nullptr, 0, &value));
  // The first number handed out for kind 0 is still 1 although 41 was recorded for that kind, so
  // received numbers and the local sequence stay apart.
  EXPECT_EQ(actionIndices_.Next(nullptr, 0), 1u) << "receiving a number does not advance the kind's counter";
}

// Remote casts and releases reach the magic control, the release's aim and bow shots the aim store
// first.
TEST_F(EventHandlers, RemoteAimsAndBowShotsAreStoredBeforeTheReplay) {
  UObject* caster = Pawn(u"Caster", std::nullopt);
  // The handlers get a pointer to this set, so it is a named local declared before them and
  // outlives them.
  const Keel::Control::ControlSet set = controls_.Set();
  Hly::GameEvents::CorvaleEventHandlers handlers(*events_, closures_, caller_, accessor_, actionIndices_, &set);
  // One list shared by the aim store, the bow control and the magic control, so that the order of
  // calls across them can be compared, not just the calls within each.
  std::vector<std::string> calls;
  auto vec = [](double x, double y, double z) { return fmt::format("({}, {}, {})", x, y, z); };
  controls_.ProjectileAimStore.OnStoreRemoteSpellAim = [&](UObject* p, double x, double y, double z) {
    calls.push_back("aim " + std::string(p == caster ? "caster " : "? ") + vec(x, y, z));
  };
  controls_.ProjectileAimStore.OnStoreRemoteAimUpdate = [&](UObject*, double x, double y, double z) {
    calls.push_back("spawn " + vec(x, y, z));
  };
  // The six doubles are the record's two vectors one after the other: {0, 1, 0} fills the first
  // three and {7, 8, 9} the last three.
  controls_.ProjectileAimStore.OnStoreRemoteBowShot = [&](UObject*, bool bow, const double* six) {
    calls.push_back(fmt::format("shot {} ", bow) + vec(six[0], six[1], six[2]) + vec(six[3], six[4], six[5]));
  };
  controls_.BowControl.OnSendBowAttack = [&](UObject*, float value, bool flag) {
    calls.push_back(fmt::format("bow {} {}", value, flag));
  };
  controls_.MagicControl.OnSendSpellReleaseCast = [&](UObject*, bool flag) { calls.push_back(fmt::format("release {}", flag)); };
  controls_.MagicControl.OnCastSpellOnActor = [&](UObject*, std::uint32_t id) { calls.push_back(fmt::format("cast {:X}", id)); };
  handlers.OnSpellCast(caster, 0xABC);
  handlers.OnSpellReleaseCast(caster, 1, {1, 2, 3}, 5);
  // The vectors are used in reverse order: the second one, (0, 0, 1), is stored as the aim first,
  // and then the first one, (10, 20, 30), as the spawn position.
  handlers.OnProjectileAimUpdate(caster, {10, 20, 30}, {0, 0, 1});
  // The record's byte 1 arrives as the shot's true, and 0.75 is passed to the bow attack after the
  // shot has been stored.
  handlers.OnBowRelease(Events::BowReleaseEvent{caster, {0, 1, 0}, {7, 8, 9}, 0.75f, 1, {}, 6, {}});
  EXPECT_EQ(calls, (std::vector<std::string>{"cast ABC", "aim caster (1, 2, 3)", "release true", "aim caster (0, 0, 1)", "spawn (10, 20, 30)",
                                             "shot true (0, 1, 0)(7, 8, 9)", "bow 0.75 true"}));
}

TEST_F(EventHandlers, AHitOnAPairedPawnIsSentWithASaneMultiplier) {
  UObject* attacker = Pawn(u"Attacker", std::nullopt);
  UObject* struck = Pawn(u"Struck", kPairedRef);
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  // Each pair is the multiplier given and the one sent. Anything not finite becomes 1, and so does
  // 0.5 because it is below 1; 1 and 2.5 pass through unchanged.
  const std::vector<std::pair<float, float>> cases = {{0.5f, 1.0f}, {kInf, 1.0f}, {-kInf, 1.0f},
                                                      {kNaN, 1.0f}, {1.0f, 1.0f}, {2.5f, 2.5f}};
  for (const auto& [given, sent] : cases) {
    // Emptied for each case so that index 0 is the hit just sent and the size check catches a
    // missing or doubled call.
    sent_.clear();
    handlers_->OnMeleeHit(attacker, struck, true, given);
    ASSERT_EQ(sent_.size(), 1u) << given;
    EXPECT_EQ(sent_[0].struck, struck);
    EXPECT_EQ(sent_[0].power, 1);
    EXPECT_EQ(sent_[0].multiplier, sent) << given;
  }
  // Covers the casts of all six cases, since the variable cannot turn true again once a cast has
  // failed the check.
  EXPECT_TRUE(g_castSawTheDescriptors) << "cast from the form descriptor to the actor descriptor";
  EXPECT_TRUE(Lines().empty());
  // A paired hit without an attacker, or on an attacker without the function, sends nothing.
  sent_.clear();
  handlers_->OnMeleeHit(nullptr, struck, false, 1.0f);
  // The struck pawn is properly paired here, so the missing function on the attacker's class is
  // the only reason left for sending nothing, and that is not logged either.
  UClass* plain = build_.Class(build_.Package(u"/Script/Other"), u"Plain", nullptr);
  handlers_->OnMeleeHit(build_.Object(plain, u"NoFunction"), struck, false, 1.0f);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(Lines().empty());
}

TEST_F(EventHandlers, AHitWithoutALivePairingIsDroppedWithItsReason) {
  UObject* attacker = Pawn(u"Attacker", std::nullopt);
  // No form has this id, so the lookup fails; the next pawn's id finds a form but the cast refuses
  // it. In both cases the id had been read and appears in the log line, unlike the hits below,
  // which report zero.
  handlers_->OnMeleeHit(attacker, Pawn(u"Unknown", 0x2A), false, 1.5f);
  handlers_->OnMeleeHit(attacker, Pawn(u"Rock", kNotAnActorRef), true, 2.0f);
  handlers_->OnMeleeHit(attacker, Pawn(u"Unpaired", std::nullopt), false, 1.0f);
  handlers_->OnMeleeHit(attacker, nullptr, false, 1.0f);
  // A reference component that is no longer live does not count.
  UObject* stale = Pawn(u"Stale", kPairedRef);
  UObject* component = accessor_.GetObjectValue(stale, u"KSRRefComponent");
  // Changes only a flag in the component's own memory. The pawn still points to it and the paired
  // id is still in it, so the hit can be dropped only because of the liveness check, which comes
  // before the id is read: the line shows 0x00000000, not 0x0001A2B3.
  reinterpret_cast<std::uint8_t*>(component)[0xB] |= 0x20;
  handlers_->OnMeleeHit(attacker, stale, false, 1.0f);
  EXPECT_TRUE(sent_.empty());
  const std::string prefix = "4|[MeleeHit] Dropping hit, struck pawn has no live ksr pairing: ";
  // One line for each of the five hits, in call order, with the multiplier as it was given.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         prefix + "struck='Unknown' refId=0x0000002A attacker='Attacker' isPowerAttack=false sneakDamageMultiplier=1.5",
                         prefix + "struck='Rock' refId=0x0000BEEF attacker='Attacker' isPowerAttack=true sneakDamageMultiplier=2",
                         prefix + "struck='Unpaired' refId=0x00000000 attacker='Attacker' isPowerAttack=false sneakDamageMultiplier=1",
                         prefix + "struck='<null>' refId=0x00000000 attacker='Attacker' isPowerAttack=false sneakDamageMultiplier=1",
                         prefix + "struck='Stale' refId=0x00000000 attacker='Attacker' isPowerAttack=false sneakDamageMultiplier=1",
                     }));
}

TEST_F(EventHandlers, AThrowingSendIsLoggedNotPassedOn) {
  UClass* failing = build_.Class(build_.Package(u"/Script/Failing"), u"FailingPawn", nullptr);
  // The exception is caught where the function is invoked, as the [UE] prefix of the line shows.
  // If it got past the handler, the test itself would fail.
  build_.Function(failing, u"SendMeleeHitOnPairedPawn", {{u"Struck", ue::PropertyKind::Object}},
                  [](UObject*, void*) { throw std::runtime_error("montage missing"); });
  handlers_->OnMeleeHit(build_.Object(failing, u"Failing"), Pawn(u"Struck", kPairedRef), false, 1.0f);
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[UE] Invoke exception fn=SendMeleeHitOnPairedPawn what=montage missing"});
}

TEST_F(EventHandlers, TheGamesCultureReachesTheManagedClient) {
  // The culture is cached for the whole process, not per object, so a value left by another test
  // has to be cleared before the first sync.
  Keel::Control::CultureControl::ForgetProcessCacheForTesting();
  {
    Keel::Control::CultureControl culture(caller_, *loader_);
    // The missing function is logged, yet the sync still goes on to apply a culture and the
    // managed client receives a call.
    culture.SyncCulture();  // the game has no culture function
    EXPECT_EQ(managed_.Culture(), std::optional<std::u16string>(u""));
  }
  // Without this the second object could answer from the first sync's cached result and never ask
  // the function that is added next.
  Keel::Control::CultureControl::ForgetProcessCacheForTesting();
  UClass* library = build_.Class(build_.Package(u"/Script/Engine"), u"KismetInternationalizationLibrary", nullptr);
  // The return value is the function's only parameter, so it sits at the start of the parameter
  // block and can be written through a direct cast.
  build_.Function(library, u"GetCurrentCulture", {{u"ReturnValue", ue::PropertyKind::Str}},
                  [](UObject*, void* parms) { *static_cast<FString*>(parms) = FString(u"de"); }, u"ReturnValue");
  {
    Keel::Control::CultureControl culture(caller_, *loader_);
    culture.SyncCulture();
    EXPECT_EQ(managed_.Culture(), std::optional<std::u16string>(u"de"));
  }
  // With the managed function gone, applying a culture logs only the null pointer. There is no
  // "Applying culture 'fr'" line, so the pointer is checked before that message is written.
  managed_.Remove("SetCultureNative");
  Keel::Control::CultureControl withoutManaged(caller_, *loader_);
  withoutManaged.ApplyCulture(u"fr");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"4|[Culture] GetCurrentCulture UFunction not found.",
                                               "0|[Culture] Applying culture ''", "0|[Culture] Applying culture 'de'",
                                               "4|[Culture] Managed SetCulture function pointer is null."}));
  // Clears "de" from the process so that tests running later start without it.
  Keel::Control::CultureControl::ForgetProcessCacheForTesting();
}

// Each handler ends quietly without its objects (or without the controls); what it does with them
// is logged here.
TEST_F(EventHandlers, HandlersCheckTheirRecordsBeforeAnyControlCall) {
  UObject* pawn = Pawn(u"Rider", std::nullopt);
  UObject* bench = Pawn(u"Bench", std::nullopt);
  const Events::Vector3f zero{0, 0, 0};
  // These handlers were built without a control set, so every call from here on can end only in a
  // log line or in nothing.
  handlers_->OnCharacterDied(nullptr);
  handlers_->OnCharacterDied(pawn);  // no DoRagdoll function: nothing
  // Docks and undocks are logged before their objects are checked, which is why a missing actor
  // still gives a line with '<null>'.
  handlers_->OnDock(nullptr, bench, 0, 1, 2);
  handlers_->OnUndock(nullptr);
  handlers_->OnUndock(pawn);
  handlers_->OnSpellCast(nullptr, 0x1234);
  handlers_->OnSpellReleaseCast(nullptr, 1, zero, 3);
  handlers_->OnProjectileAimUpdate(nullptr, zero, zero);
  handlers_->OnBowRelease(Events::BowReleaseEvent{nullptr, zero, zero, 0.5f, 0, {}, 1, {}});
  // Form id 0 stands for no item, and the next call has an item but no pawn; both end without a
  // line.
  handlers_->OnPlayerConsume(pawn, 0, false);
  handlers_->OnPlayerConsume(nullptr, 0x5001, true);
  handlers_->OnGroupTimeSkipResult(Events::GroupTimeSkipResultEvent{13.5f, 2.0f, 20.0f, 1, 0, {}});
  handlers_->OnGroupTimeSkipResult(Events::GroupTimeSkipResultEvent{8.0f, 0.0f, 20.0f, 0, 7, {}});
  // Thirteen calls and five lines: the exact comparison also proves that the deaths, spells, aim
  // update, bow release and consumptions logged nothing.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                                  "0|Received dock: dockingActor='<null>' target='Bench' sitSleepState=2",
                                  "0|Received undock: dockingActor='<null>'",
                                  "0|Received undock: dockingActor='Rider'",
                                  "0|[GroupTimeSkip] accepted, applying gameHour=13.5 days=2.",
                                  "0|[GroupTimeSkip] rejected (reason=7)."}));
  EXPECT_FALSE(handlers_->OnCharacterRebirth(pawn)) << "without the controls nobody is healed";

  UClass* failing = build_.Class(build_.Package(u"/Script/Failing"), u"FallingPawn", nullptr);
  // Uses a class of its own because the shared pawn class has no DoRagdoll in this test, and a
  // call on it would end before anything could throw.
  build_.Function(failing, u"DoRagdoll", {{u"Mode", ue::PropertyKind::UInt8}},
                  [](UObject*, void*) { throw std::runtime_error("no physics asset"); });
  ClearLines();
  handlers_->OnCharacterDied(build_.Object(failing, u"Falling"));
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[UE] Invoke exception fn=DoRagdoll what=no physics asset"});
}

// With the controls handed in, a dock commits and takes the furniture marker, an undock reads the
// target and marker before it undocks and frees the marker, a consumption reaches its control.
TEST_F(EventHandlers, DocksUndocksAndConsumptionsReachTheirControls) {
  const auto NameOf = [](const UObject* object) { return hly::U8(Keel::Control::GetObjectNameOrNull(object)); };
  hly::test::FakeControls controls;
  const Keel::Control::ControlSet set = controls.Set();
  Hly::GameEvents::CorvaleEventHandlers handlers(*events_, closures_, caller_, accessor_, actionIndices_, &set);
  UObject* pawn = Pawn(u"Rider", std::nullopt);
  UObject* bench = Pawn(u"Bench", std::nullopt);
  std::vector<std::string> calls;
  // Every argument goes into the text, so a swap of the two markers or of marker and state would
  // change the string.
  controls.DockingControl.OnCommitDock = [&](UObject*, UObject* target, std::int32_t primary, std::int32_t secondary, std::uint8_t state) {
    calls.push_back("dock " + NameOf(target) + " " + std::to_string(primary) + " " + std::to_string(secondary) + " " + std::to_string(state));
  };
  controls.DockingControl.OnGetDockTarget = [&](UObject*) {
    calls.push_back("target");
    return bench;
  };
  controls.DockingControl.OnGetMarkerSecondary = [&](UObject*) {
    calls.push_back("marker");
    return 3;
  };
  // The undock is expected to be committed with a null target; the question mark makes any other
  // target fail the comparison.
  controls.DockingControl.OnCommitUndock = [&](UObject*, UObject* target) { calls.push_back(target == nullptr ? "undock" : "undock?"); };
  controls.FurnitureControl.OnSetMarkerInUse = [&](UObject* furniture, std::int32_t marker, bool inUse) {
    calls.push_back(NameOf(furniture) + " marker " + std::to_string(marker) + (inUse ? " taken" : " freed"));
  };
  controls.ConsumableControl.OnConsume = [&](UObject*, std::uint32_t formId, bool ingredient) {
    calls.push_back("consume " + std::to_string(formId) + (ingredient ? " eat" : " drink"));
  };
  // A dock without furniture must add nothing, neither a commit nor a marker; the expected list
  // begins with the second dock.
  handlers.OnDock(pawn, nullptr, 1, 2, 7);
  handlers.OnDock(pawn, bench, 1, 2, 7);
  handlers.OnUndock(pawn);
  handlers.OnPlayerConsume(pawn, 0x5001, true);
  // Marker 2 is the record's secondary one, while the primary 1 goes only to the dock commit.
  // Marker 3 is what the docking control answered before the undock. The item shows as 20481
  // because to_string writes 0x5001 in decimal.
  EXPECT_EQ(calls, (std::vector<std::string>{"dock Bench 1 2 7", "Bench marker 2 taken", "target", "marker", "undock",
                                             "Bench marker 3 freed", "consume 20481 eat"}));
}

// An accepted time skip sets the clock and, on the area's clock master only, rolls the weather; a
// refused one shows its reason centred for four seconds.
TEST_F(EventHandlers, TimeSkipResultsReachTheClockTheWeatherAndTheHud) {
  hly::test::FakeControls controls;
  const Keel::Control::ControlSet set = controls.Set();
  Hly::GameEvents::CorvaleEventHandlers handlers(*events_, closures_, caller_, accessor_, actionIndices_, &set);
  std::vector<std::string> calls;
  // Captured by reference, so changing it between two results changes the answer the handlers get
  // without setting the hook again.
  bool master = false;
  controls.TimeControl.OnApplyTime = [&](const Keel::Control::TimeValues& time) {
    calls.push_back(fmt::format("time {} {} {}", time.Hour, time.DaysPassed, time.TimeScale));
  };
  controls.TimeControl.OnIsClockMaster = [&] { return master; };
  controls.WeatherControl.OnRollAndApplyWeather = [&] { calls.push_back("weather"); };
  controls.HudControl.OnQueueMessage = [&](const hly::WString& text, Keel::Control::HudPosition position, float seconds) {
    calls.push_back(fmt::format("hud '{}' {} {}", hly::U8(text), static_cast<int>(position), seconds));
  };
  // Accepted while this client is not the clock master: the time is applied and the weather is
  // left alone. The same kind of result after the switch gives both calls, the time first.
  handlers.OnGroupTimeSkipResult(Events::GroupTimeSkipResultEvent{13.5f, 2.0f, 20.0f, 1, 0, {}});
  master = true;
  handlers.OnGroupTimeSkipResult(Events::GroupTimeSkipResultEvent{6.0f, 3.0f, 30.0f, 1, 0, {}});
  handlers.OnGroupTimeSkipResult(Events::GroupTimeSkipResultEvent{8.0f, 0.0f, 20.0f, 0, 1, {}});
  // Reason 7 has no text of its own and gets the general one, whereas reason 1 above names the
  // combat.
  handlers.OnGroupTimeSkipResult(Events::GroupTimeSkipResultEvent{8.0f, 0.0f, 20.0f, 0, 7, {}});
  EXPECT_EQ(calls, (std::vector<std::string>{"time 13.5 2 20", "time 6 3 30", "weather",
                                             "hud 'Cannot proceed: another player is in combat' 1 4",
                                             "hud 'Cannot proceed right now' 1 4"}));
  // Four results were handled but only the two accepted ones lead to the question.
  EXPECT_EQ(controls.TimeControl.IsClockMasterCalls.load(), 2) << "asked only after an accepted skip";
}

// A death stops the pawn's movement entry from forcing and reading values before the ragdoll starts.
TEST_F(EventHandlers, ADeathDisablesThePawnsMovementEntry) {
  hly::test::FakeControls controls;
  const Keel::Control::ControlSet set = controls.Set();
  Hly::GameEvents::CorvaleEventHandlers handlers(*events_, closures_, caller_, accessor_, actionIndices_, &set);
  UObject* pawn = Pawn(u"Rider", std::nullopt);
  Keel::Control::ActorControlEntry entry;
  // Finds the entry for this pawn only, so a lookup with another object would leave Dead unchanged
  // and fail the test.
  controls.MovementControl.OnFindEntry = [&](UObject* p) { return p == pawn ? &entry : nullptr; };
  handlers.OnCharacterDied(nullptr);
  // Null is turned away before the movement control is asked at all.
  EXPECT_EQ(controls.MovementControl.FindEntryCalls, 0);
  handlers.OnCharacterDied(pawn);
  // The pawn's class has no DoRagdoll here, so the entry is marked dead whether or not a ragdoll
  // can be started.
  EXPECT_EQ(entry.Dead, 1);
}

// A rebirth heals the pawn by its base health (told to the managed side with the pawn as object),
// then presses the quick-load input of the pawn's controller: the handler answers whether that ran.
TEST_F(EventHandlers, ARebirthHealsByTheBaseHealthThenPressesQuickLoad) {
  constexpr std::int32_t kHealthChangedId = 140;
  // The heal is sent under this type id, so it must be set before the rebirth; the fake below uses
  // it to pick out the heal from other notifications.
  Hly::ECS::Registry::NativeComponentTypeId<Events::HealthChangedEvent> = kHealthChangedId;
  hly::test::FakeControls controls;
  const Keel::Control::ControlSet set = controls.Set();
  Hly::GameEvents::CorvaleEventHandlers handlers(*events_, closures_, caller_, accessor_, actionIndices_, &set);
  UObject* pawn = Pawn(u"Reborn", std::nullopt);
  UClass* controllerClass = build_.Class(build_.Package(u"/Script/Input"), u"PlayerInput", nullptr);
  int presses = 0;
  build_.Function(controllerClass, u"QuickLoadInput_Pressed", {}, [&](UObject*, void*) { ++presses; });
  UObject* withInput = build_.Object(controllerClass, u"WithInput");
  UObject* withoutInput = build_.Object(pawnClass_, u"WithoutInput");
  std::vector<std::uint32_t> healthIds;
  // Answers -1 for any object but the reborn pawn, so a read from the wrong one would show up in
  // the healed amount and the log line.
  controls.CorvaleAttributeControl.OnGetFloatBaseActorValue = [&](UObject* p, std::uint32_t id) {
    healthIds.push_back(id);
    return p == pawn ? 250.0f : -1.0f;
  };
  // One combination of controller and managed answer, with the handler's result and the log line
  // expected from it.
  struct Case {
    UObject* controller;
    bool managedTakesIt;
    bool pressed;
    const char* line;
  };
  // The cases vary the two answers separately: "sent" in the line follows the managed side, and
  // the handler's result follows the controller. A heal that was not taken still leads to the key
  // press, and a heal that was taken does not make up for a controller without the input function.
  const Case cases[] = {
      {withInput, true, true, "0|[Rebirth] heal of 250 for the local player sent=true"},
      {withInput, false, true, "0|[Rebirth] heal of 250 for the local player sent=false"},
      {withoutInput, true, false, "0|[Rebirth] heal of 250 for the local player sent=true"},
      {nullptr, false, false, "0|[Rebirth] heal of 250 for the local player sent=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + std::string(c.controller == nullptr ? " no controller" : " controller ") +
                 (c.controller != nullptr ? EventObjectName(c.controller) : ""));
    std::vector<Events::HealthChangedEvent> heals;
    std::vector<std::uint64_t> objects;
    managed_.AnswerTyped("NotifyEcsIfApplicable", [&](const std::array<std::uint64_t, 6>& args) -> std::uint64_t {
      // Other notifications are answered with 0 and left out of the list, so the size check below
      // counts heals only.
      if (args[1] != kHealthChangedId) return 0;
      // Copied while the call is running, so the checks do not depend on how long the sender keeps
      // its record. Argument 3 is the object the event is reported for.
      std::memcpy(&heals.emplace_back(), reinterpret_cast<const void*>(args[2]), sizeof(Events::HealthChangedEvent));
      objects.push_back(args[3]);
      return c.managedTakesIt ? 1 : 0;
    });
    // Set again for each case because the hook captures that case's controller.
    controls.Possession.OnGetController = [&](UObject* p) { return p == pawn ? c.controller : nullptr; };
    ClearLines();
    presses = 0;
    EXPECT_EQ(handlers.OnCharacterRebirth(pawn), c.pressed);
    EXPECT_EQ(presses, c.pressed ? 1 : 0);
    ASSERT_EQ(heals.size(), 1u);
    EXPECT_EQ(heals[0].Victim, pawn);
    EXPECT_EQ(heals[0].Attacker, pawn) << "the pawn heals itself";
    EXPECT_EQ(heals[0].Amount, 250.0f);
    EXPECT_EQ(objects, std::vector<std::uint64_t>{reinterpret_cast<std::uint64_t>(pawn)});
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
  }
  // Parentheses, not braces: the vector holds four times the value 8, which is one read of the
  // base health for each case.
  EXPECT_EQ(healthIds, std::vector<std::uint32_t>(4, 8u)) << "health is actor value 8";
  // The id is static, so it is put back to keep later tests from sending heals under 140.
  Hly::ECS::Registry::NativeComponentTypeId<Events::HealthChangedEvent> = -1;
}

// The five calls that reach the docking, furniture, attribute and consumable controls, through the
// closures the managed side calls: each record's fields land in the right arguments.
TEST_F(EventHandlers, DockUndockRebirthAndConsumeRecordsReachTheirControls) {
  constexpr std::int32_t kDock = 150, kUndock = 151, kRebirth = 152, kConsume = 153;
  Hly::ECS::Registry::NativeComponentTypeId<Events::DockEvent> = kDock;
  Hly::ECS::Registry::NativeComponentTypeId<Events::UndockEvent> = kUndock;
  Hly::ECS::Registry::NativeComponentTypeId<Events::CharacterRebirthEvent> = kRebirth;
  Hly::ECS::Registry::NativeComponentTypeId<Events::PlayerConsumeEvent> = kConsume;
  hly::test::FakeControls controls;
  const Keel::Control::ControlSet set = controls.Set();
  Hly::GameEvents::CorvaleEventHandlers handlers(*events_, closures_, caller_, accessor_, actionIndices_, &set);
  // Has to come after the type ids are set, because the ids are what the closures are registered
  // and later invoked under.
  handlers.RegisterEventHandlers();
  UObject* rider = Pawn(u"Rider", std::nullopt);
  UObject* bench = Pawn(u"Bench", std::nullopt);
  UObject* docked = Pawn(u"Docked", std::nullopt);
  std::vector<std::string> calls;
  controls.DockingControl.OnCommitDock = [&](UObject* a, UObject* t, std::int32_t m1, std::int32_t m2, std::uint8_t st) {
    calls.push_back(fmt::format("dock {} {} {} {} {}", EventObjectName(a), EventObjectName(t), m1, m2, st));
  };
  // The two docking lookups answer for the docked pawn only and add nothing to the list, so the
  // undock cases show just what was changed. The attribute and controller hooks below do add a
  // line, since being asked is all a rebirth can show here.
  controls.DockingControl.OnGetDockTarget = [&](UObject* a) { return a == docked ? bench : nullptr; };
  controls.DockingControl.OnGetMarkerSecondary = [&](UObject* a) { return a == docked ? 5 : -1; };
  controls.DockingControl.OnCommitUndock = [&](UObject* a, UObject*) { calls.push_back("undock " + EventObjectName(a)); };
  controls.FurnitureControl.OnSetMarkerInUse = [&](UObject* f, std::int32_t m, bool inUse) {
    calls.push_back(fmt::format("marker {} {} {}", EventObjectName(f), m, inUse));
  };
  controls.CorvaleAttributeControl.OnGetFloatBaseActorValue = [&](UObject* p, std::uint32_t id) {
    calls.push_back(fmt::format("base {} {}", EventObjectName(p), id));
    return 100.0f;
  };
  controls.Possession.OnGetController = [&](UObject* p) {
    calls.push_back("controller " + EventObjectName(p));
    // Without a controller the rebirth ends after this question, so no input function is needed in
    // this test.
    return nullptr;
  };
  controls.ConsumableControl.OnConsume = [&](UObject* p, std::uint32_t formId, bool ingredient) {
    calls.push_back(fmt::format("consume {} {:X} {}", EventObjectName(p), formId, ingredient));
  };
  // All the numbers differ, so swapped fields would show, and -2 checks that the marker keeps its
  // sign on the way.
  Events::DockEvent dock{rider, bench, -2, 9, 3, {}};
  Events::DockEvent dockNowhere{rider, nullptr, 1, 2, 3, {}};
  Events::UndockEvent undockDocked{docked};
  Events::UndockEvent undockLoose{rider};
  Events::CharacterRebirthEvent rebirth{rider};
  Events::PlayerConsumeEvent drink{rider, 0x5001, 0, {}};
  Events::PlayerConsumeEvent eat{rider, 0xA7, 1, {}};
  Events::PlayerConsumeEvent nothing{rider, 0, 1, {}};
  // An event as the managed side would deliver it, and the complete list of control calls it must
  // cause, which may be empty.
  struct Case {
    std::int32_t typeId;
    void* record;
    std::vector<std::string> calls;
  };
  // The empty lists matter as much as the others: a dock without furniture and a consumption with
  // form id 0 reach no control. The loose rider is undocked, but having no target it frees no
  // marker.
  const std::vector<Case> cases = {
      {kDock, &dock, {"dock Rider Bench -2 9 3", "marker Bench 9 true"}},
      {kDock, &dockNowhere, {}},
      {kUndock, &undockDocked, {"undock Docked", "marker Bench 5 false"}},
      {kUndock, &undockLoose, {"undock Rider"}},
      {kRebirth, &rebirth, {"base Rider 8", "controller Rider"}},
      {kConsume, &drink, {"consume Rider 5001 false"}},
      {kConsume, &eat, {"consume Rider A7 true"}},
      {kConsume, &nothing, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    calls.clear();
    // The fake finds the closure by type id and hands it the raw record, so this also checks that
    // each closure reads its record as the right type.
    managed_.InvokeGameEventHandler(static_cast<std::uint32_t>(cases[i].typeId), cases[i].record);
    EXPECT_EQ(calls, cases[i].calls) << "case " << i;
  }
  // Back to -1, as the ids are shared by the whole process and the handlers registered under them
  // end with this test.
  Hly::ECS::Registry::NativeComponentTypeId<Events::DockEvent> = -1;
  Hly::ECS::Registry::NativeComponentTypeId<Events::UndockEvent> = -1;
  Hly::ECS::Registry::NativeComponentTypeId<Events::CharacterRebirthEvent> = -1;
  Hly::ECS::Registry::NativeComponentTypeId<Events::PlayerConsumeEvent> = -1;
}

TEST(EventHandlerTable, RefusedTimeSkipsAndTheControlCallsStillToCome) {
  using Handlers = Hly::GameEvents::CorvaleEventHandlers;
  // Reasons 1 and 2 have their own sentences; 0 and the unlisted 7 share the general one, so an
  // unknown reason still gives the player a text.
  const std::vector<std::pair<std::uint8_t, std::string>> reasons = {
      {0, "Cannot proceed right now"},
      {1, "Cannot proceed: another player is in combat"},
      {2, "Cannot proceed: another player is in a conversation"},
      {7, "Cannot proceed right now"}};
  // The plus turns the byte into an int, so a failure prints the reason as a number and not as a
  // control character.
  for (const auto& [reason, text] : reasons) EXPECT_EQ(Handlers::TimeSkipRejectionText(reason), text) << +reason;
}

}  // namespace
