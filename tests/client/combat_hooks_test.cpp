// The combat and sneak group on the fake image: the older engine's detours reached through the hooked
// functions on the KSR thread (puppets marked in a real registry), the pawn's native functions on the
// game thread with their game events captured by the managed client's stand-in.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/ecs/ActionIndexCounter.h"
#include "client/ecs/NetworkIdRegistry.h"
#include "client/engine/detours/HookThreadState.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/ItemUseHook.h"
#include "client/hooks/SendMeleeHitOnPairedPawnHook.h"
#include "client/managed/GameEvents.h"
#include "client/managed/MappingBridge.h"
#include "client/managed/NativeComponentRegistry.h"
#include "hly/text.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/CharacterGroupTargets.h"
#include "tests/support/game/ksr/KsrThread.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace combat_hooks_test {

using namespace Keel::Hooks;
using hly::test::kDir;
using RC::Unreal::UClass;
using RC::Unreal::UObject;
namespace ge = Keel::GameEvents;
namespace Offsets = Keel::Game::Offsets;
namespace ue = hly::standin::ue;

// An older-engine actor: its reference id and its list of combat opponents.
struct Actor {
  // The buffer only has to reach past the highest field used: the opponents pointer ends at 0x830,
  // below 0x840. Zero filling matters, because it makes the list head null until Opponents is
  // called.
  std::uint8_t bytes[0x840] = {};
  explicit Actor(std::uint32_t id) { std::memcpy(bytes + 0x10, &id, 4); }
  // Stores just the head pointer. The nodes belong to the test and must outlive the hooked call
  // that walks them.
  void Opponents(void* firstNode) { std::memcpy(bytes + 0x828, &firstNode, 8); }
};
// A singly linked list ended by a null next. An entry may also hold a null opponent, which a walk
// has to step over instead of stopping there.
struct OpponentNode {
  void* opponent;
  OpponentNode* next;
};
// Reads back the id that the Actor constructor wrote at 0x10. A null actor gives 0, so id-keyed
// maps in the tests can be asked about null without a crash.
std::uint32_t IdOf(void* actor) {
  std::uint32_t id = 0;
  if (actor != nullptr) std::memcpy(&id, static_cast<std::uint8_t*>(actor) + 0x10, 4);
  return id;
}

// What the game's own functions did (each runs on one thread at a time; read after the call).
std::vector<std::string> g_game;
// Base address of the current test's image, set in SetUp. Hooked adds its offsets to it, so Hooked
// cannot be used before SetUp has stored it.
std::uintptr_t g_base = 0;
// Calls the address inside the image, so an installed detour runs before the fake game function.
// The function pointer type is built from the deduced argument types, not from a declaration.
// Arguments must therefore have the exact width and type of the target: that is why callers write
// std::int8_t{0} or static_cast<void*>(nullptr) instead of a bare 0 or nullptr.
template <typename R, typename... A>
R Hooked(std::uint64_t offset, A... args) {
  return reinterpret_cast<R(GAME_CALL*)(A...)>(g_base + offset)(args...);
}

// The game's hit asks the hooked sneak, combat-target and HUD functions about the struck actor.
void GAME_CALL GameHit(void* actor, void*, std::uint8_t, void*, void*, std::uint32_t, float, std::uint8_t) {
  // These three questions are asked while the detour of the hit is still on the stack. Their
  // answers show what the detour changes for the length of the hit, which a check after the call
  // could not see.
  const bool sneaking = Hooked<bool>(Offsets::IsSneakingUndetected, actor);
  const bool target = Hooked<bool>(Offsets::IsCombatTarget, static_cast<void*>(nullptr), actor);
  const int hud = Hooked<std::uint8_t>(Offsets::HudMessageQueue, static_cast<void*>(nullptr),
                                       static_cast<void*>(nullptr), 0, 1.0f);
  g_game.push_back("hit sneaking=" + std::to_string(sneaking) + " target=" + std::to_string(target) +
                   " hud=" + std::to_string(hud));
}
// The answer 7 differs from the 0 that a swallowed message gives, so the hud= part of the record
// tells which of the two happened.
std::uint8_t GAME_CALL GameHud(void*, void*, std::int32_t, float) { return 7; }
// Answers 5 and writes 9. The forced answers expected in the detection test are 1/1 and 0/3, so
// 5/9 in a record proves that the game's own function was reached.
std::uint8_t GAME_CALL GameSight(void*, std::int8_t, void*, std::int8_t, std::uint32_t* out, std::int8_t) {
  if (out != nullptr) *out = 9;
  return 5;
}
// What GameDetection returns. Each detection case sets it before the call, to see which results
// the detour passes on and which it replaces.
std::int32_t g_detection = 0;
void* g_player = nullptr;
// The game's detection looks at the line of sight to its target through the hooked function.
std::int32_t GAME_CALL GameDetection(void* actor, std::int8_t b, void* target, std::uint8_t* out, std::int8_t e,
                                     std::int8_t f) {
  // Starts at 0 so that the recorded value is defined even if nothing writes it.
  std::uint32_t sight = 0;
  const int seen = Hooked<std::uint8_t>(Offsets::CheckLineOfSight, actor, std::int8_t{0}, target, std::int8_t{0}, &sight,
                                        std::int8_t{0});
  // The record lists the arguments as they arrive here, after the detour, so an argument rewritten
  // on the way shows. The pointers are reduced to two yes/no digits: whether the target is the
  // player and whether an out pointer was given.
  g_game.push_back("detection " + std::to_string(b) + " " + std::to_string(target == g_player) + " " +
                   std::to_string(out != nullptr) + " " + std::to_string(e) + " " + std::to_string(f) +
                   " sight=" + std::to_string(seen) + "/" + std::to_string(sight));
  return g_detection;
}
// Keyed by reference id, not by address. Reading a missing id inserts false, so an actor counts as
// not sneaking until a test says otherwise.
std::map<std::uint32_t, bool> g_sneaking;
// The null check comes first because id 0 would otherwise be looked up as if it were an actor.
bool GAME_CALL GameSneaking(void* actor) { return actor != nullptr && g_sneaking[IdOf(actor)]; }
// The fixed true makes the detour visible: a false answer at the call site can only have come from
// the hook.
bool GAME_CALL GameCombatTarget(void*, void*) { return true; }
// Run from inside the fake HUD functions, so whatever it asks is asked during a refresh. SetUp
// gives it an empty lambda, because calling a std::function that holds nothing throws.
std::function<void()> g_whileHudRefreshes;
void GAME_CALL GameSneakHud() { g_whileHudRefreshes(); }
void GAME_CALL GameReticle(std::int32_t) { g_whileHudRefreshes(); }
bool g_gameOpponents = true;
bool GAME_CALL GameOpponents(void*, std::int8_t) { return g_gameOpponents; }
// This false and the true of GameCombatPackage are the opposite of what the hooks answer for
// puppets during a HUD refresh, so a changed answer is always the detour's.
bool GAME_CALL GameBelowThreshold(void*) { return false; }
bool GAME_CALL GameCombatPackage(void*) { return true; }
// Filled by the three pawn functions below in call order. An empty list after a call means the
// detour held the call back from the game.
std::vector<std::string> g_pawnCalls;
void GAME_CALL GameSpellCast(UObject* pawn) { g_pawnCalls.push_back(pawn != nullptr ? "cast" : "cast null"); }
void GAME_CALL GameRelease(UObject*, bool flag) { g_pawnCalls.push_back("release " + std::to_string(flag)); }
// The value is cut to an integer for the record, so 7.0f reads as "bow 7". The bool is not
// recorded.
void GAME_CALL GameBow(UObject*, float value, bool) { g_pawnCalls.push_back("bow " + std::to_string(int(value))); }

// Base of the fixtures below. SetUp builds one hook group over a fake image and installs it, and
// TearDown removes it and checks that the image is as before. A derived fixture picks another
// group through Group() and other functions through PlaceImage. Tests then set callbacks on
// controls_ and call the hooked addresses, with Hooked on the KSR thread or with image_->At on the
// test's own thread.
class CombatHooksTest : public hly::test::EngineWorldFixture {
 protected:
  // Virtual because SetUp builds the group from it: the character fixture answers 12 and the
  // projectile fixture 7. The number has to fit the functions that the same fixture's PlaceImage
  // puts into the image.
  virtual std::size_t Group() const { return 1; }
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    const std::pair<std::uint64_t, const void*> functions[] = {
        {Offsets::CombatHitData, reinterpret_cast<const void*>(&GameHit)},
        {Offsets::HudMessageQueue, reinterpret_cast<const void*>(&GameHud)},
        {Offsets::CheckLineOfSight, reinterpret_cast<const void*>(&GameSight)},
        {Offsets::GetDetectionValue, reinterpret_cast<const void*>(&GameDetection)},
        {Offsets::IsSneakingUndetected, reinterpret_cast<const void*>(&GameSneaking)},
        {Offsets::IsCombatTarget, reinterpret_cast<const void*>(&GameCombatTarget)},
        {Offsets::UpdateSneakHud, reinterpret_cast<const void*>(&GameSneakHud)},
        {Offsets::DriveSneakHud, reinterpret_cast<const void*>(&GameSneakHud)},
        {Offsets::UpdateReticleSneakVisibility, reinterpret_cast<const void*>(&GameReticle)},
        {Offsets::PlayerHasCombatOpponents, reinterpret_cast<const void*>(&GameOpponents)},
        {Offsets::CombatDetectionBelowThreshold, reinterpret_cast<const void*>(&GameBelowThreshold)},
        {Offsets::RunsCombatPackage, reinterpret_cast<const void*>(&GameCombatPackage)},
        {Offsets::SendSpellCast, reinterpret_cast<const void*>(&GameSpellCast)},
        {Offsets::SendSpellReleaseCast, reinterpret_cast<const void*>(&GameRelease)},
        {Offsets::SendBowAttack, reinterpret_cast<const void*>(&GameBow)}};
    for (const auto& [offset, fn] : functions) image.Function(offset, fn);
    // The global holds the address of player_, so code that reads the player through this offset
    // gets the same pointer that the tests pass as player_.bytes.
    image.Global<void*>(Offsets::PlayerCharacter, &player_);
  }
  void SetUp() override {
    // Runs first because the lines below need image_, which the base fixture provides.
    EngineWorldFixture::SetUp();
    Hly::State::ForgetLocalPlayerPawn();  // an earlier world's pawn
    // The globals outlive a test, so the ones that carry results or settings between fake
    // functions and test are reset here. Without that a record left by an earlier test would fail
    // the exact comparisons of the next.
    g_base = image_->Base();
    g_player = &player_;
    g_game.clear();
    g_pawnCalls.clear();
    g_sneaking.clear();
    g_gameOpponents = true;
    g_whileHudRefreshes = [] {};
    // Built here over gate_, through which puppet marks reach the KSR thread when MarkPuppets runs
    // a tick.
    registry_.emplace(gate_, properties_, functions_);
    context_.Controls = controls_.Set();
    // Controls, Registry and Actions are in place before the group is built. Other fields, such as
    // Events, Policies, Functions and NetworkIds, are filled in by tests after installation. The
    // tests therefore rely on the hooks looking at context_ when they are called, not on a copy
    // taken here.
    context_.Registry = &*registry_;
    context_.Actions = &actions_;
    group_.emplace(BuildHookGroup(Group(), context_));
    // Drops what building the group may have logged, so the check below sees the lines of the
    // installation alone.
    ClearLines();
    InstallHooks(*group_);
    EXPECT_EQ(Lines(), std::vector<std::string>{}) << "every target relocates";
  }
  void TearDown() override {
    // The group goes first, because its end is what takes the detours out. VerifyRestored then has
    // to return an empty list of offsets, which means nothing in the image stayed patched.
    group_.reset();
    EXPECT_EQ(image_->VerifyRestored(), std::vector<std::uint64_t>{});
    // The type ids are globals shared with other tests, so they go back to the values found before
    // UseTypeId overwrote them.
    for (auto& [record, saved] : savedTypes_) *record = saved;
    // events_ was built from *loader_, so it is destroyed before the loader. Both go before the
    // base fixture takes the world down.
    events_.reset();
    loader_.reset();
    EngineWorldFixture::TearDown();
  }
  // Marks references as puppets and lets the marks reach the KSR thread.
  void MarkPuppets(std::initializer_list<std::uint32_t> ids) {
    for (std::uint32_t id : ids) registry_->MarkPuppet(id, true);
    // The tick runs on the KSR thread through ksr_, so a test has to call MarkPuppets before the
    // KSR calls that should see the marks.
    ksr_.Run([&] { gate_.OnKsrTick(); });
  }
  template <typename R>
  R OnKsr(const std::function<R()>& fn) {
    // The lambda writes into this local by reference, so the method depends on Run returning only
    // after the call is done. R must be default constructible. Naming a wider R converts the
    // answer: OnKsr<int> turns a std::uint8_t 7 into an int 7 that compares and prints as a
    // number.
    R result{};
    ksr_.Run([&] { result = fn(); });
    return result;
  }
  // Game events reach the managed client's stand-in, which copies each record with its type id.
  void ConnectEvents() {
    // The two files have placeholder contents. The managed side is played by managed_, so they
    // only need to stand at the paths that settings_ names below.
    sandbox_.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
    settings_ = {hly::FromU16(kDir), hly::FromU16(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json"), true,
                 HLY_W("AlcBootstrap.dll"), HLY_W("AlcBootstrap.AlcHost, AlcBootstrap")};
    // Order matters: the event manager takes the loader by reference, and context_.Events may
    // point at the manager only once it exists. Tests that expect events or build a policy
    // directory call this method first, since it is what creates loader_.
    loader_ = std::make_unique<DotNetLoader>(settings_, nullptr);
    events_ = std::make_unique<ge::NativeMappedEventManager>(*loader_, nullptr);
    // Only the address of managedContext_ is used as the binding. Its value 0 plays no part.
    events_->SetManagedBinding(&managedContext_);
    context_.Events = events_.get();
    UseTypeId<ge::SpellCastEvent>(61);
    UseTypeId<ge::SpellReleaseCastEvent>(62);
    // The callback reads args[1] as the type id, args[2] as the address of the record and args[3]
    // as the event's context object. The record's bytes are copied during the call, so the vectors
    // do not depend on how long the sender keeps its record.
    managed_.AnswerTyped("NotifyEcsIfApplicable", [this](const std::array<std::uint64_t, 6>& args) -> std::uint64_t {
      if (args[1] == 61) {
        std::memcpy(&cast_.emplace_back(), reinterpret_cast<const void*>(args[2]), sizeof(ge::SpellCastEvent));
      } else if (args[1] == 62) {
        std::memcpy(&releases_.emplace_back(), reinterpret_cast<const void*>(args[2]), sizeof(ge::SpellReleaseCastEvent));
      }
      // Pushed for every notification that reaches this callback, whatever its type id, so
      // contexts_ can hold more entries than cast_ and releases_ together.
      contexts_.push_back(reinterpret_cast<UObject*>(args[3]));
      return 0;
    });
  }
  template <typename Record>
  void UseTypeId(int id) {
    // One global slot exists per record type. Its address and old value are saved before the new
    // id goes in, and TearDown writes them back in the order saved. Call this once per record type
    // in a test, since a second call would save the test's own id as the old value.
    std::int32_t& slot = Hly::ECS::Registry::NativeComponentTypeId<Record>;
    savedTypes_.emplace_back(&slot, slot);
    slot = id;
  }

  // The older-engine player, with reference id 0x14. Tests use that id as the key when they mark
  // the player or make it sneak.
  Actor player_{0x14};
  Keel::Core::KsrThreadGate gate_;
  // The caches are declared before the accessor and the caller that refer to them. Members are
  // constructed in declaration order and destroyed in reverse, so the references hold for the
  // whole life of both.
  Brig::Unreal::ReflectionCache functionCache_, propertyCache_;
  Brig::Unreal::FPropertyAccessor properties_{propertyCache_};
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  // Optional because SetUp creates it, after the base fixture has run.
  std::optional<Keel::Corvale::KsrUeRegistry> registry_;
  Hly::State::ActionIndexCounter actions_;
  hly::test::FakeControls controls_;
  HookContext context_;
  std::optional<HookGroup> group_;
  hly::test::KsrCalls ksr_;

  hly::test::FreshNativeHost fresh_;
  hly::test::FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
  // Declared ahead of loader_, which is constructed from it, so the settings are still alive while
  // the loader is being destroyed.
  DotNetSettings settings_;
  std::unique_ptr<DotNetLoader> loader_;
  std::unique_ptr<ge::NativeMappedEventManager> events_;
  int managedContext_ = 0;
  std::vector<std::pair<std::int32_t*, std::int32_t>> savedTypes_;
  std::vector<ge::SpellCastEvent> cast_;
  std::vector<ge::SpellReleaseCastEvent> releases_;
  std::vector<UObject*> contexts_;
};

// Each case sends one hit through the detour and reads from GameHit's record what the game was
// told meanwhile. The puppet is treated when the control does not call it a combat target, the
// attacker is null or in combat, and the multiplier is not 1. The last cases show that an NPC and
// the player keep the game's answers.
TEST_F(CombatHooksTest, APuppetsHitTreatsItAsSneakingAndNoCombatTarget) {
  Actor puppet{0xFF000101}, npc{0xFF000201}, attacker{0xFF000301};
  MarkPuppets({0xFF000101, 0x14});  // the player marked too: it is never treated
  // Both maps answer false for an id that was not set. The callbacks read them by reference, so
  // each case changes the controls' answers just by writing into the maps.
  std::map<std::uint32_t, bool> combatTargets, inCombat;
  controls_.CombatControl.OnIsCombatTarget = [&](std::uint32_t id) { return combatTargets[id]; };
  controls_.CombatControl.OnKsrIsInCombatState = [&](void* actor) { return inCombat[IdOf(actor)]; };
  inCombat[0xFF000301] = true;
  // What the fake functions say on their own: nobody sneaks, everybody is a combat target and the
  // HUD answers 7. A case that expects this string expects no influence from the detour.
  const std::string untreated = "hit sneaking=0 target=1 hud=7";
  struct Case {
    const char* name;
    void* actor;
    void* attacker;
    float multiplier;
    bool combatTarget, attackerInCombat;
    std::string game;
  };
  const Case cases[] = {
      {"a puppet struck without attacker", puppet.bytes, nullptr, 1.5f, false, true, "hit sneaking=1 target=0 hud=7"},
      {"a puppet struck by an attacker in combat", puppet.bytes, attacker.bytes, 2.0f, false, true,
       "hit sneaking=1 target=0 hud=7"},
      {"an attacker not in combat", puppet.bytes, attacker.bytes, 2.0f, false, false, untreated},
      {"a puppet the control counts as combat target", puppet.bytes, nullptr, 2.0f, true, true, untreated},
      {"a multiplier of exactly 1 swallows the HUD messages", puppet.bytes, nullptr, 1.0f, false, true,
       "hit sneaking=0 target=1 hud=0"},
      {"an NPC simulated here", npc.bytes, nullptr, 2.0f, false, true, untreated},
      {"the player", player_.bytes, nullptr, 2.0f, false, true, untreated},
  };
  for (const Case& c : cases) {
    // Written in every case, true or false, because the puppet appears in several and an earlier
    // true would carry over.
    combatTargets[IdOf(c.actor)] = c.combatTarget;
    inCombat[0xFF000301] = c.attackerInCombat;
    g_game.clear();
    ksr_.Run([&] {
      Hooked<void>(Offsets::CombatHitData, c.actor, static_cast<void*>(nullptr), std::uint8_t{0}, c.attacker,
                   static_cast<void*>(nullptr), std::uint32_t{0}, c.multiplier, std::uint8_t{0});
    });
    EXPECT_EQ(g_game, std::vector<std::string>{c.game}) << c.name;
  }
  // After the hit the puppet is asked about like any other actor, and HUD messages show again.
  EXPECT_FALSE(OnKsr<bool>([&] { return Hooked<bool>(Offsets::IsSneakingUndetected, static_cast<void*>(puppet.bytes)); }));
  // The case with multiplier 1 got 0 here during the hit. Now the answer is 7 again, so the
  // swallowing ended with the hit.
  EXPECT_EQ(OnKsr<int>([] {
              return Hooked<std::uint8_t>(Offsets::HudMessageQueue, static_cast<void*>(nullptr),
                                          static_cast<void*>(nullptr), 0, 1.0f);
            }),
            7);
  EXPECT_EQ(t_hitPuppet, nullptr);
}

// For an NPC whose flag the control knows and whose target is the player, the detour changes the
// game's inputs, its line of sight and in part its result. The last three cases break one
// condition each, an unknown NPC, another target and the player as observer, and the call goes
// through unchanged.
TEST_F(CombatHooksTest, DetectionOfThePlayerByATrackedNpcFollowsTheControl) {
  Actor npc{0xFF000201}, untracked{0xFF000202};
  // The first member is the flag, 1 for seen and 0 for hidden, and the second says that the lookup
  // found something. The default value returned for other ids stands for not found.
  Keel::Control::ByteLookup flag{1, true};
  controls_.CombatControl.OnTryGetRefFlag = [&](std::uint32_t id) {
    return id == 0xFF000201 ? flag : Keel::Control::ByteLookup{};
  };
  std::vector<std::string> computed;
  controls_.CombatControl.OnKsrComputeDetection = [&](void* actor, std::int32_t value, bool set) {
    // The low twelve bits keep the text short: 0xFF000201 & 0xFFF is 0x201, or 513. The value
    // recorded is the one after the detour's change, as "513 1 1" for a game result of -99 shows.
    computed.push_back(std::to_string(IdOf(actor) & 0xFFF) + " " + std::to_string(value) + " " + std::to_string(set));
    return true;
  };
  struct Case {
    const char* name;
    void* actor;
    void* target;
    std::uint8_t flag;
    std::int32_t game, expected;
    std::string gameCall;  // detection b, target is player, out given, e, f, sight answer/out
    std::string computed;
    int out;  // the caller's out byte, 0xEE untouched
  };
  // The call below passes b=3, e=4 and f=5. In the forced records b has become 1 and f has become
  // 0, while e is still 4. The nested line of sight answers 1 and writes 1 when seen, and answers
  // 0 and writes 3 when hidden.
  const std::string forcedSeen = "detection 1 1 1 4 0 sight=1/1", forcedHidden = "detection 1 1 1 4 0 sight=0/3";
  // When seen, the tested results -99, 0 and 1 all come back as 1, while -100 and 2 just outside
  // that range stay as they are. When hidden, nothing is changed, so 0 stays 0 and -99 stays -99.
  // In both states the caller's out byte receives the flag.
  const Case cases[] = {
      {"seen: -99 counts as detected", npc.bytes, player_.bytes, 1, -99, 1, forcedSeen, "513 1 1", 1},
      {"seen: 0", npc.bytes, player_.bytes, 1, 0, 1, forcedSeen, "513 1 1", 1},
      {"seen: 1", npc.bytes, player_.bytes, 1, 1, 1, forcedSeen, "513 1 1", 1},
      {"seen: -100 stays", npc.bytes, player_.bytes, 1, -100, -100, forcedSeen, "513 -100 1", 1},
      {"seen: 2 stays", npc.bytes, player_.bytes, 1, 2, 2, forcedSeen, "513 2 1", 1},
      {"hidden: every value passes", npc.bytes, player_.bytes, 0, 0, 0, forcedHidden, "513 0 0", 0},
      {"hidden: -99", npc.bytes, player_.bytes, 0, -99, -99, forcedHidden, "513 -99 0", 0},
      {"an untracked NPC", untracked.bytes, player_.bytes, 1, -5, -5, "detection 3 1 1 4 5 sight=5/9", "", 0xEE},
      {"another target", npc.bytes, untracked.bytes, 1, -5, -5, "detection 3 0 1 4 5 sight=5/9", "", 0xEE},
      {"the player looking", player_.bytes, player_.bytes, 1, -5, -5, "detection 3 1 1 4 5 sight=5/9", "", 0xEE},
  };
  for (const Case& c : cases) {
    // The callback reads flag by reference, so changing the value here is enough. The found mark
    // stays true through all cases.
    flag.Value = c.flag;
    g_detection = c.game;
    g_game.clear();
    computed.clear();
    // 0xEE is neither 0 nor 1, the values a tracked detection writes. Finding it afterwards proves
    // that the byte was not touched.
    std::uint8_t out = 0xEE;
    const std::int32_t result = OnKsr<std::int32_t>([&] {
      return Hooked<std::int32_t>(Offsets::GetDetectionValue, c.actor, std::int8_t{3}, c.target, &out, std::int8_t{4},
                                  std::int8_t{5});
    });
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(g_game, std::vector<std::string>{c.gameCall}) << c.name;
    // An empty text in the case means that the control must not be called at all, which is an
    // empty vector and not a vector with one empty string.
    EXPECT_EQ(computed, c.computed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.computed}) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
  // Outside the detection the NPC's line of sight is the game's again.
  std::uint32_t sight = 0;
  EXPECT_EQ(OnKsr<int>([&] {
              return Hooked<std::uint8_t>(Offsets::CheckLineOfSight, static_cast<void*>(npc.bytes), std::int8_t{0},
                                          static_cast<void*>(player_.bytes), std::int8_t{0}, &sight, std::int8_t{0});
            }),
            5);
  // The last cases forced nothing, but the NPC asked about is the tracked one. So 5 and 9 show
  // that the forced sight belongs to the detection call and not to the actor.
  EXPECT_EQ(sight, 9u);
}

// A probe is one question to a hooked function. It is asked directly, or from inside a fake HUD
// refresh when the case says refreshing. Comparing both shows that puppets are hidden from the
// opponents, detection and package questions during a refresh only.
TEST_F(CombatHooksTest, PuppetsDoNotLightUpTheSneakIndicator) {
  Actor puppet{0xFF000101}, otherPuppet{0xFF000102}, npc{0xFF000201};
  MarkPuppets({0xFF000101, 0xFF000102});
  // Two lists are built from the tail up. "first" leads to "second" and holds puppets only.
  // "empty" has a null opponent and leads to an NPC, so a walk that stopped at the null entry
  // would miss the NPC.
  OpponentNode npcLast{npc.bytes, nullptr}, empty{nullptr, &npcLast}, second{otherPuppet.bytes, nullptr},
      first{puppet.bytes, &second};
  // A detection record that is zero except for the actor pointer written at 0x70, which ends at
  // 0x78 and so fits in 0x80 bytes.
  std::uint8_t detection[0x80] = {};
  bool detected = false, anyDetected = false, playerInCombat = false;
  std::map<std::uint32_t, bool> combatTargets;
  controls_.CombatControl.OnDetectedFlag = [&] { return detected; };
  controls_.CombatControl.OnAnyPawnDetected = [&] { return anyDetected; };
  // Compared by address, so only the older-engine player can be in combat here, whatever
  // playerInCombat says.
  controls_.CombatControl.OnKsrIsInCombatState = [&](void* actor) { return actor == player_.bytes && playerInCombat; };
  controls_.CombatControl.OnIsCombatTarget = [&](std::uint32_t id) { return combatTargets[id]; };
  // Returns a probe and does not ask yet. The actor is copied into the inner lambda because the
  // outer parameter is gone when the probe runs.
  auto sneaking = [](void* actor) { return [actor] { return int(Hooked<bool>(Offsets::IsSneakingUndetected, actor)); }; };
  // The list and the game's answer are written when the probe runs, not when the table is built.
  // Otherwise the last entry of the table would decide for all of them.
  auto opponents = [&](OpponentNode* list, bool game) {
    return [&, list, game] {
      player_.Opponents(list);
      g_gameOpponents = game;
      return int(Hooked<bool>(Offsets::PlayerHasCombatOpponents, static_cast<void*>(player_.bytes), std::int8_t{0}));
    };
  };
  // Shares one detection buffer between probes, so the pointer has to be written anew on each run.
  auto detectionOf = [&](void* actor) {
    return [&, actor] {
      std::memcpy(detection + 0x70, &actor, 8);
      return int(Hooked<bool>(Offsets::CombatDetectionBelowThreshold, static_cast<void*>(detection)));
    };
  };
  auto package = [](void* actor) { return [actor] { return int(Hooked<bool>(Offsets::RunsCombatPackage, actor)); }; };
  struct Case {
    const char* name;
    bool refreshing;
    std::function<void()> state;
    std::function<int()> probe;
    int expected;
  };
  // The order of the cases is part of the test, because state set by one stays for the next. For
  // example, "detected" turns true in the third case and is still true for "indicator: detected
  // player in combat". Playing a case alone, or moving it, changes the state it starts from.
  const Case cases[] = {
      {"no actor", false, [] {}, sneaking(nullptr), 0},
      {"player sneaking, undetected", false, [&] { g_sneaking[0x14] = true; }, sneaking(player_.bytes), 1},
      {"player sneaking, detected by another player", false, [&] { detected = true; }, sneaking(player_.bytes), 0},
      {"player detected while pickpocketing", false, [&] { ++t_pickpocketResolveDepth; }, sneaking(player_.bytes), 1},
      {"player not sneaking", false, [&] { t_pickpocketResolveDepth = 0; g_sneaking[0x14] = false; },
       sneaking(player_.bytes), 0},
      {"indicator: detected player in combat", true, [&] { playerInCombat = true; }, sneaking(player_.bytes), 1},
      {"indicator: player out of combat", true, [&] { playerInCombat = false; }, sneaking(player_.bytes), 0},
      {"indicator: undetected player not sneaking", true, [&] { detected = false; playerInCombat = true; },
       sneaking(player_.bytes), 0},
      {"NPC not sneaking", false, [] {}, sneaking(npc.bytes), 0},
      {"NPC sneaking, no pawn detected", false, [&] { g_sneaking[0xFF000201] = true; }, sneaking(npc.bytes), 1},
      {"NPC sneaking, a pawn detected, not a target", false, [&] { anyDetected = true; }, sneaking(npc.bytes), 1},
      {"NPC sneaking, a pawn detected, a target", false, [&] { combatTargets[0xFF000201] = true; }, sneaking(npc.bytes), 0},
      {"opponents outside the indicator", false, [] {}, opponents(&first, true), 1},
      {"opponents: the game has none", true, [] {}, opponents(&empty, false), 0},
      {"opponents: only puppets", true, [] {}, opponents(&first, true), 0},
      {"opponents: one is not a puppet (null entries skipped)", true, [] {}, opponents(&empty, true), 1},
      {"opponents: an empty list", true, [] {}, opponents(nullptr, true), 0},
      {"a puppet's detection is below the threshold", true, [] {}, detectionOf(puppet.bytes), 1},
      {"an NPC's detection is the game's", true, [] {}, detectionOf(npc.bytes), 0},
      {"a puppet's detection outside the indicator", false, [] {}, detectionOf(puppet.bytes), 0},
      {"a puppet runs no combat package", true, [] {}, package(puppet.bytes), 0},
      {"an NPC runs its combat package", true, [] {}, package(npc.bytes), 1},
      {"a puppet's package outside the indicator", false, [] {}, package(puppet.bytes), 1},
  };
  int refresh = 0;
  // The indicator cases take these in turn, so each of the three functions is shown to open the
  // refresh. The first indicator case uses UpdateSneakHud, the second DriveSneakHud, the third
  // UpdateReticleSneakVisibility, the fourth UpdateSneakHud again.
  const std::uint64_t refreshers[] = {Offsets::UpdateSneakHud, Offsets::DriveSneakHud, Offsets::UpdateReticleSneakVisibility};
  for (const Case& c : cases) {
    // No probe returns -1, so this value in a failure means that the refresh never reached the
    // callback.
    int answer = -1;
    ksr_.Run([&] {
      // Runs in the same Run call as the probe, so t_pickpocketResolveDepth is changed on the
      // thread on which the hooked function is then asked.
      c.state();
      if (!c.refreshing) {
        answer = c.probe();
        return;
      }
      g_whileHudRefreshes = [&] { answer = c.probe(); };
      const std::uint64_t refresher = refreshers[refresh++ % 3];
      // This function takes an integer where the other two take nothing. Hooked builds the call
      // from its arguments, so it needs a call of its own.
      if (refresher == Offsets::UpdateReticleSneakVisibility) {
        Hooked<void>(refresher, std::int32_t{1});
      } else {
        Hooked<void>(refresher);
      }
      // Checked before Run ends, on the thread that did the refresh. A depth left above zero would
      // make later direct probes look as if they came from a refresh, so it overrides the answer
      // with -2, which no case expects.
      if (t_sneakHudDepth != 0) answer = -2;  // lowered after the refresh
    });
    EXPECT_EQ(answer, c.expected) << c.name;
  }
}

// Five pawns cover the ways a pawn can be known: the player, an NPC simulated here, one simulated
// elsewhere, a registered puppet and one nobody knows. Each goes through cast, release and bow,
// with a null pawn added, and the test compares what reached the game, the controls and the
// managed client.
TEST_F(CombatHooksTest, SpellsAndBowsOfPawnsSimulatedHereRaiseEventsAndPuppetsWaitForTheirControl) {
  ConnectEvents();
  UClass* actorClass = build_.Class(engine_, u"Actor", nullptr);
  // The simulation control below returns nothing for this pawn, just as for the stranger. What
  // sets the two apart is the class and name given here, and yet the player counts as simulated
  // here.
  UObject* player = build_.Object(build_.Class(engine_, u"BP_CorvalePlayerCharacter_C", actorClass), u"Player");
  UClass* npcClass = build_.Class(engine_, u"BP_Npc_C", actorClass);
  UObject* localNpc = build_.Object(npcClass, u"LocalNpc");
  UObject* remoteNpc = build_.Object(npcClass, u"RemoteNpc");
  UObject* puppet = build_.Object(npcClass, u"Puppet");
  UObject* stranger = build_.Object(npcClass, u"Stranger");
  Keel::Corvale::KsrUeRegistry::Entry entry;
  entry.Actor = puppet;
  entry.Component = build_.Object(build_.Class(engine_, u"VKSRObjectRefComponent", nullptr), u"Ref");
  entry.ActorWeak = puppet;
  registry_->Register(0xFF000101, entry);
  // No KSR tick follows, unlike in MarkPuppets. The pawn functions are called on the test's own
  // thread, and the puppet cases below hold without one.
  registry_->MarkPuppet(0xFF000101, true);
  // The lookup gives 0 for a pawn simulated here and 1 for one simulated elsewhere. The default
  // value means that the control does not know the pawn, which is a third state and is not treated
  // like 1: the stranger's release reaches the game, the remote NPC's does not.
  controls_.NpcSimulationControl.OnGetPawnSimulationState = [&](UObject* pawn) {
    if (pawn == localNpc) return Keel::Control::ByteLookup{0, true};
    if (pawn == remoteNpc) return Keel::Control::ByteLookup{1, true};
    return Keel::Control::ByteLookup{};
  };
  std::vector<std::string> calls;
  auto& aims = controls_.ProjectileAimStore;
  // Plays the control's time window without a clock. Preparing a release sets the mark, and it
  // stays until the test clears the map.
  std::map<UObject*, bool> recent;
  aims.OnClearPreparedRelease = [&](UObject* pawn) { calls.push_back("clear " + hly::U8(pawn->GetName())); };
  aims.OnIsReleasePreparedRecently = [&](UObject* pawn) { return recent[pawn]; };
  aims.OnPrepareRelease = [&](UObject* pawn, std::int32_t index) {
    recent[pawn] = true;
    calls.push_back("prepare " + hly::U8(pawn->GetName()) + " " + std::to_string(index));
  };
  aims.OnReadLocalPlayerAim = [&](UObject* pawn, double* x, double* y, double* z) {
    // Answers for the player alone, and OnTryGetLocalAim for the local NPC alone. The aim in each
    // event therefore shows which source the hook asked.
    if (pawn != player) return false;
    *x = 1.5, *y = -2.5, *z = 3.25;
    return true;
  };
  aims.OnTryGetLocalAim = [&](UObject* pawn, double* x, double* y, double* z) {
    if (pawn != localNpc) return false;
    *x = 10, *y = 20, *z = 30;
    return true;
  };
  controls_.MagicControl.OnGetCurrentSpellFormId = [](UObject*) { return 0x0001C0DEu; };
  // The callbacks read both by reference. With 1 the control lets a held-back pawn's call through
  // to the game, with 0 it does not.
  std::uint32_t castFlag = 0, bowFlag = 0;
  controls_.MagicControl.OnGetCastFlag = [&] { return castFlag; };
  controls_.BowControl.OnGetBowFlag = [&] { return bowFlag; };
  controls_.BowControl.OnRecordBowAttack = [&](UObject* pawn, float value, bool) {
    calls.push_back("record bow " + hly::U8(pawn->GetName()) + " " + std::to_string(int(value)));
  };
  // These pointers lead to the hooked addresses inside the image, so a call through them meets the
  // detour as the game's own call would.
  auto* cast = image_->At<void GAME_CALL(UObject*)>(Offsets::SendSpellCast);
  auto* release = image_->At<void GAME_CALL(UObject*, bool)>(Offsets::SendSpellReleaseCast);
  auto* bow = image_->At<void GAME_CALL(UObject*, float, bool)>(Offsets::SendBowAttack);

  // Spell casts: the pawns simulated here raise the event after the game's cast.
  for (UObject* pawn : {player, localNpc, remoteNpc, puppet, stranger, static_cast<UObject*>(nullptr)}) cast(pawn);
  // All six casts reach the game, the null pawn included. Casting is not held back for anyone.
  // Only the event and the clearing depend on who the pawn is.
  EXPECT_EQ(g_pawnCalls, (std::vector<std::string>{"cast", "cast", "cast", "cast", "cast", "cast null"}));
  // A cast drops the release prepared before it, for the pawns simulated here only.
  EXPECT_EQ(calls, (std::vector<std::string>{"clear Player", "clear LocalNpc"}));
  // An assertion and not an expectation, because the lines below index into the vector.
  ASSERT_EQ(cast_.size(), 2u);
  EXPECT_EQ(cast_[0].Caster, player);
  EXPECT_EQ(cast_[0].SpellFormId, 0x0001C0DEu);
  EXPECT_EQ(cast_[1].Caster, localNpc);
  EXPECT_EQ(contexts_, (std::vector<UObject*>{player, localNpc})) << "the pawn is the event's context";

  // Releases: numbered and raised once within the control's window; puppets only through their control.
  struct Release {
    const char* name;
    UObject* pawn;
    std::uint32_t castFlag;
    std::vector<std::string> game, calls, lines;
    std::size_t events;
  };
  // The order counts. The player's second release is a duplicate only because the first one marked
  // it as recent. The cast indexes come from one counter shared by the pawns: the player gets 1,
  // the suppressed duplicate uses up none, and the local NPC gets 2.
  const Release releaseCases[] = {
      {"the player", player, 0, {"release 1"}, {"prepare Player 1"}, {"0|[SafeRoll] Prepared castIndex=1 caster=Player"}, 1},
      {"the player again at once", player, 0, {"release 1"}, {},
       {"0|[SafeRoll] Suppressed duplicate release caster=Player"}, 0},
      {"an NPC simulated here", localNpc, 0, {"release 1"}, {"prepare LocalNpc 2"},
       {"0|[SafeRoll] Prepared castIndex=2 caster=LocalNpc"}, 1},
      {"a puppet the game releases", puppet, 0, {}, {}, {}, 0},
      {"a puppet its control releases", puppet, 1, {"release 1"}, {}, {}, 0},
      {"an NPC simulated elsewhere", remoteNpc, 0, {}, {}, {}, 0},
      {"an untracked pawn", stranger, 0, {"release 1"}, {}, {}, 0},
      {"no pawn", nullptr, 0, {"release 1"}, {}, {}, 0},
  };
  for (const Release& c : releaseCases) {
    castFlag = c.castFlag;
    // Each case compares complete lists, so every record is emptied before the call. The map
    // "recent" is left alone, since the duplicate case needs it.
    g_pawnCalls.clear();
    calls.clear();
    releases_.clear();
    ClearLines();
    release(c.pawn, true);
    EXPECT_EQ(g_pawnCalls, c.game) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(Lines(), c.lines) << c.name;
    ASSERT_EQ(releases_.size(), c.events) << c.name;
  }
  // The event carries the flag, the aim (the player's, else the pawn's local aim) and the cast index.
  recent.clear();
  releases_.clear();
  // With "recent" emptied above, neither release counts as a duplicate. The two get the next
  // indexes, 3 and 4, after the 1 and 2 of the cases.
  release(player, false);
  release(localNpc, true);
  ASSERT_EQ(releases_.size(), 2u);
  EXPECT_EQ(releases_[0].Caster, player);
  EXPECT_EQ(releases_[0].Flag, 0);
  // The control gives doubles and the event holds floats. The numbers were picked so that they
  // convert exactly, which allows plain equality here.
  EXPECT_EQ(releases_[0].Aim.X, 1.5f);
  EXPECT_EQ(releases_[0].Aim.Y, -2.5f);
  EXPECT_EQ(releases_[0].Aim.Z, 3.25f);
  EXPECT_EQ(releases_[0].CastIndex, 3u);
  EXPECT_EQ(releases_[1].Flag, 1);
  EXPECT_EQ(releases_[1].Aim.X, 10.0f);
  EXPECT_EQ(releases_[1].Aim.Z, 30.0f);
  EXPECT_EQ(releases_[1].CastIndex, 4u);
  std::uint32_t last = 0;
  // The counter also keeps the last index per pawn. The local NPC had 2 from the cases and now 4,
  // so a stale entry would show as 2.
  EXPECT_TRUE(actions_.TryGet(localNpc, 0, &last));
  EXPECT_EQ(last, 4u);

  // Bow attacks: recorded for the pawns simulated here, held back for puppets unless their control shoots.
  struct Bow {
    UObject* pawn;
    std::uint32_t bowFlag;
    std::vector<std::string> game, calls;
  };
  // Only the player and the local NPC are recorded. The remote NPC appears twice to show the flag
  // at work: with 0 the game sees nothing, and with 1 the shot goes through but is still not
  // recorded. The stranger and the null pawn go straight to the game.
  const Bow bowCases[] = {
      {player, 0, {"bow 7"}, {"record bow Player 7"}},
      {localNpc, 0, {"bow 7"}, {"record bow LocalNpc 7"}},
      {puppet, 0, {}, {}},
      {remoteNpc, 0, {}, {}},
      {remoteNpc, 1, {"bow 7"}, {}},
      {stranger, 0, {"bow 7"}, {}},
      {nullptr, 0, {"bow 7"}, {}},
  };
  for (const Bow& c : bowCases) {
    bowFlag = c.bowFlag;
    g_pawnCalls.clear();
    calls.clear();
    bow(c.pawn, 7.0f, true);
    EXPECT_EQ(g_pawnCalls, c.game) << (c.pawn != nullptr ? hly::U8(c.pawn->GetName()) : "null") << c.bowFlag;
    EXPECT_EQ(calls, c.calls);
  }
}

// --- the character group's game-thread detours ---
std::vector<std::string> g_pawnGame;
void GAME_CALL GameCharacterStub() { g_pawnGame.push_back("stub"); }
void GAME_CALL GameRagdoll(UObject*, std::int32_t setup) { g_pawnGame.push_back("ragdoll " + std::to_string(setup)); }
void GAME_CALL GameInvisibility(UObject*) { g_pawnGame.push_back("invisibility"); }
// Follows layer to owner at 0x348, to record at 0xAD0, to a number at 0x34, without a null check.
// A missing layer, owner or record would crash here, so the tests that pass such input also prove
// that the detour stopped or completed it first.
void GAME_CALL GameMeleeLayer(std::uint8_t* layer) {
  auto* owner = *reinterpret_cast<std::uint8_t**>(layer + 0x348);
  auto* record = *reinterpret_cast<std::uint8_t**>(owner + 0xAD0);
  std::int32_t field = 0;
  std::memcpy(&field, record + 0x34, 4);
  g_pawnGame.push_back("layer field=" + std::to_string(field));
}
// The owner's address is in the first eight bytes of the scope, and the count is at 0x1D0 of the
// owner. It is read at the moment the game's destructor runs, so a scope already taken off the
// stack shows as a lower count. -1 stands for no scope or no owner.
void GAME_CALL GameScopeDtor(void* scope) {
  std::int32_t count = -1;
  if (scope != nullptr && *static_cast<void**>(scope) != nullptr)
    std::memcpy(&count, static_cast<std::uint8_t*>(*static_cast<void**>(scope)) + 0x1D0, 4);
  g_pawnGame.push_back("scope dtor count=" + std::to_string(count));
}
// Returning the dockable lets the test see that the detour hands the game's result back.
void* GAME_CALL GameDocking(UObject*, UObject* dockable) {
  g_pawnGame.push_back("docking");
  return dockable;
}
// A pawn component: its virtual at table offset 0x738 sets it up by name.
struct Component {
  // Must stay the first member: the hooked code reaches the function table through the first eight
  // bytes of the object, as with a real virtual class.
  void** table;
  const char* name;
};
std::vector<std::string> g_componentCalls;
// Plays the virtual function with the object as its first argument. The name arrives as a bare
// 64-bit number and is recorded in decimal.
void GAME_CALL ComponentSetUp(Component* self, std::uint64_t name, bool flag) {
  g_componentCalls.push_back(std::string(self->name) + " " + std::to_string(name) + " " + std::to_string(flag));
}

// Runs the character group in the same way as its base, but over its own image and on the test's
// own thread. It adds helpers that lay out pawns and components as raw memory at the offsets the
// detours read.
class CharacterGameThreadHooksTest : public CombatHooksTest {
 protected:
  std::size_t Group() const override { return 12; }
  // Does not call the base version, since this group hooks other functions. Every target in the
  // list gets a function, and the six with behaviour of their own replace the stub.
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    const std::pair<std::uint64_t, const void*> fakes[] = {
        {Offsets::DoRagdoll, reinterpret_cast<const void*>(&GameRagdoll)},
        {Offsets::ApplyInvisibilityProfiles, reinterpret_cast<const void*>(&GameInvisibility)},
        {Offsets::MeleeLayerOnAttackEnter, reinterpret_cast<const void*>(&GameMeleeLayer)},
        {Offsets::MeleeLayerPickLeftAttackOrFixed, reinterpret_cast<const void*>(&GameMeleeLayer)},
        {Offsets::ScopedMovementUpdateDtor, reinterpret_cast<const void*>(&GameScopeDtor)},
        {Offsets::SendRequestDocking, reinterpret_cast<const void*>(&GameDocking)}};
    for (std::uint64_t target : hly::test::kCharacterGroupTargets) {
      const void* fn = reinterpret_cast<const void*>(&GameCharacterStub);
      for (const auto& [offset, fake] : fakes) {
        if (offset == target) fn = fake;
      }
      image.Function(target, fn);
    }
    // Two different numbers, so that a swapped name shows in the component record: 0xA0A0 is 41120
    // and 0xB0B0 is 45232.
    image.Global<std::uint64_t>(Offsets::RagdollComponentNameA, 0xA0A0);
    image.Global<std::uint64_t>(Offsets::RagdollComponentNameB, 0xB0B0);
    // This group runs with no older-engine player, so a detour that reads the global has to cope
    // with null.
    image.Global<void*>(Offsets::PlayerCharacter, nullptr);
  }
  void SetUp() override {
    g_pawnGame.clear();
    g_componentCalls.clear();
    // The table is ready before the base SetUp installs the hooks. Slots other than 0x738 stay
    // null, so a call through a wrong slot crashes instead of passing unnoticed.
    table_.fill(nullptr);
    table_[0x738 / 8] = reinterpret_cast<void*>(&ComponentSetUp);
    CombatHooksTest::SetUp();
  }
  // A pawn large enough for the components the death ragdoll reads.
  UObject* Pawn(UClass* cls, const char16_t* name) { return build_.Object(cls, name); }
  // The single property covers 0x300 to 0x750, so objects of this class are big enough for the
  // tests' raw writes, the last of which ends at 0x740. A new field beyond that needs a larger
  // structSize.
  UClass* PawnClass(const char16_t* name) {
    ue::PropertySpec blob;
    blob.name = u"Body";
    blob.kind = ue::PropertyKind::Struct;
    blob.offset = 0x300;
    blob.structSize = 0x450;
    return build_.Class(engine_, name, build_.Class(engine_, u"Actor", nullptr), {blob});
  }
  // Registering gives the actor a reference id but does not make it a puppet. Tests that want one
  // call MarkPuppet as well.
  void Register(std::uint32_t refId, UObject* actor) {
    Keel::Corvale::KsrUeRegistry::Entry entry;
    entry.Actor = actor;
    entry.Component = build_.Object(build_.Class(engine_, u"VKSRObjectRefComponent", nullptr), u"Ref");
    registry_->Register(refId, entry);
  }
  // Copies exactly sizeof(T) bytes, so T has to be the width of the field. Callers name it
  // outright, as in Put<void*> for an array, which stores the address and not the contents.
  template <typename T>
  static void Put(void* object, std::size_t offset, T value) {
    std::memcpy(static_cast<std::uint8_t*>(object) + offset, &value, sizeof value);
  }

  // 0x738 / 8 is slot 231, so the table needs 232 entries.
  std::array<void*, 0x738 / 8 + 1> table_{};
};

// Setup 3 is the one that the detour treats as a death. It runs if the actor is dead or the policy
// allows the death here, and is dropped otherwise. A dead actor is also reported as an event, and
// a puppet's components are set up whenever its ragdoll runs.
TEST_F(CharacterGameThreadHooksTest, ADeathRagdollFollowsTheSharedWorldAndSetsUpPuppetComponents) {
  ConnectEvents();
  UseTypeId<ge::CharacterDiedEvent>(63);
  std::vector<UObject*> died;
  // The record starts with the actor's address, so reading the first eight bytes behind args[2] is
  // enough to know who died.
  managed_.AnswerTyped("NotifyEcsIfApplicable", [&](const std::array<std::uint64_t, 6>& args) -> std::uint64_t {
    if (args[1] == 63) died.push_back(*reinterpret_cast<UObject* const*>(args[2]));
    return 0;
  });
  std::map<UObject*, bool> mayRun;
  // In this query args[2] is the pawn itself and not the address of a record, unlike in the
  // notification above. Other type ids get 0, so only deaths can be allowed.
  managed_.AnswerTyped("CanGameEventRunLocally", [&](const std::array<std::uint64_t, 6>& args) -> std::uint64_t {
    return args[1] == 63 && mayRun[reinterpret_cast<UObject*>(args[2])] ? 1 : 0;
  });
  Hly::NativeMappingPolicyDirectory policies(*loader_);
  policies.SetManagedBinding(&managedContext_);
  context_.Policies = &policies;
  Brig::Unreal::ReflectionCache cache;
  Brig::Unreal::UFunctionCaller caller(cache);
  context_.Functions = &caller;

  UClass* cls = PawnClass(u"BP_RagdollPawn_C");
  std::map<UObject*, bool> dead;
  // The hook learns whether the pawn is dead through this reflected function. The result is
  // written to the start of the parameter block, where the only parameter, the return value, lies.
  build_.Function(cls, u"IsDead", {{u"ReturnValue", ue::PropertyKind::Bool}},
                  [&](UObject* self, void* parms) { *static_cast<bool*>(parms) = dead[self]; }, u"ReturnValue");
  UObject* npc = Pawn(cls, u"Npc");
  UObject* puppet = Pawn(cls, u"Puppet");
  Register(0xFF000101, puppet);
  registry_->MarkPuppet(0xFF000101, true);
  Keel::Control::ActorControlEntry entry;
  // Only the NPC has a control entry. The puppet gets null, so the hook must manage without one.
  controls_.MovementControl.OnFindEntry = [&](UObject* pawn) { return pawn == npc ? &entry : nullptr; };
  // The puppet's components: two named ones, an array of three with a gap, and a last one.
  Component a{table_.data(), "A"}, b{table_.data(), "B"}, first{table_.data(), "first"}, third{table_.data(), "third"},
      last{table_.data(), "last"};
  // The null in the middle has to be skipped without ending the walk, so that "third" is still set
  // up.
  Component* array[] = {&first, nullptr, &third};
  Put<void*>(puppet, 0x320, &a);
  Put<void*>(puppet, 0x330, &b);
  Put<void*>(puppet, 0x728, array);
  // The count includes the gap: three slots, of which two are filled.
  Put<std::int32_t>(puppet, 0x730, 3);
  Put<void*>(puppet, 0x738, &last);
  auto* ragdoll = image_->At<void GAME_CALL(UObject*, std::int32_t)>(Offsets::DoRagdoll);

  struct Case {
    const char* name;
    UObject* actor;
    std::int32_t setup;
    bool dead, mayRun;
    std::vector<std::string> game;
    std::size_t died;
    bool components;
  };
  const Case cases[] = {
      {"another setup", npc, 1, false, false, {"ragdoll 1"}, 0, false},
      {"a living NPC whose death may not run here", npc, 3, false, false, {}, 0, false},
      {"a living NPC whose death may run here", npc, 3, false, true, {"ragdoll 3"}, 0, false},
      {"a dead NPC is reported and ragdolls", npc, 3, true, false, {"ragdoll 3"}, 1, false},
      {"a dead puppet's components are set up", puppet, 3, true, false, {"ragdoll 3"}, 1, true},
      {"a living puppet allowed to die here", puppet, 3, false, true, {"ragdoll 3"}, 0, true},
      {"no actor and no permission", nullptr, 3, false, false, {}, 0, false},
  };
  for (const Case& c : cases) {
    // Both maps are written for each case, since the same actors appear again with other values.
    // The null actor simply becomes a key of its own.
    dead[c.actor] = c.dead;
    mayRun[c.actor] = c.mayRun;
    entry.Dead = 0;
    died.clear();
    g_pawnGame.clear();
    g_componentCalls.clear();
    ragdoll(c.actor, c.setup);
    EXPECT_EQ(g_pawnGame, c.game) << c.name;
    EXPECT_EQ(died.size(), c.died) << c.name;
    if (c.died != 0) {
      EXPECT_EQ(died[0], c.actor) << c.name;
    }
    // Only a dead NPC gets its entry marked. The comparison also runs for the puppet and null
    // cases, where the entry must stay 0.
    EXPECT_EQ(entry.Dead, c.actor == npc && c.dead ? 1 : 0) << c.name;
    // The set-up order is A, B, the array, then the last component. Component A receives 45232,
    // the value of RagdollComponentNameB, and the rest receive 41120, the value of
    // RagdollComponentNameA. The flag is 0 each time.
    EXPECT_EQ(g_componentCalls, c.components ? (std::vector<std::string>{"A 45232 0", "B 41120 0", "first 41120 0",
                                                                         "third 41120 0", "last 41120 0"})
                                             : std::vector<std::string>{})
        << c.name;
  }
}

TEST_F(CharacterGameThreadHooksTest, PuppetsStayVisibleMeleeLayersGetARecordAndScopesLeaveTheirStack) {
  UClass* cls = PawnClass(u"BP_LayerPawn_C");
  UObject* npc = Pawn(cls, u"Npc");
  UObject* puppet = Pawn(cls, u"Puppet");
  Register(0xFF000101, puppet);
  registry_->MarkPuppet(0xFF000101, true);
  auto* invisibility = image_->At<void GAME_CALL(UObject*)>(Offsets::ApplyInvisibilityProfiles);
  invisibility(puppet);
  invisibility(npc);
  // Two calls, one record: the puppet's call did not reach the game, the NPC's did.
  EXPECT_EQ(g_pawnGame, std::vector<std::string>{"invisibility"});

  // Melee layers: an owner without an attack record gets the placeholder for the call only.
  std::uint8_t owner[0xAE0] = {}, layer[0x350] = {}, ownRecord[0x40] = {};
  // 17 marks the owner's own record. The placeholder has -1 in the same field, so the game's
  // record tells them apart.
  Put<std::int32_t>(ownRecord, 0x34, 17);
  Put<void*>(layer, 0x348, owner);
  // Both functions read the same chain of pointers, so the same steps are run against each.
  for (std::uint64_t target : {Offsets::MeleeLayerOnAttackEnter, Offsets::MeleeLayerPickLeftAttackOrFixed}) {
    auto* run = image_->At<void GAME_CALL(std::uint8_t*)>(target);
    g_pawnGame.clear();
    run(layer);
    Put<void*>(owner, 0xAD0, ownRecord);
    run(layer);
    Put<void*>(owner, 0xAD0, nullptr);
    // A layer of zeros has no owner, so there is nowhere to put a placeholder. This call and the
    // one with null must not reach the game, which is why exactly two entries are expected.
    std::uint8_t orphan[0x350] = {};
    run(orphan);
    run(nullptr);
    EXPECT_EQ(g_pawnGame, (std::vector<std::string>{"layer field=-1", "layer field=17"}));
    void* after = nullptr;
    std::memcpy(&after, owner + 0xAD0, 8);
    EXPECT_EQ(after, nullptr) << "the placeholder is taken away after the call";
  }

  // A scope still last on its owner's stack is taken off it before the game destroys it.
  std::uint8_t movementOwner[0x1E0] = {}, scope[0x598] = {}, other[0x598] = {};
  // The scope under test is last and "other" is below it. The owner holds the address of this
  // array at 0x1C8 and the number of entries in use at 0x1D0.
  void* stack[] = {other, scope};
  Put<void*>(movementOwner, 0x1C8, stack);
  Put<void*>(scope, 0x00, movementOwner);
  Put<void*>(other, 0x00, movementOwner);
  auto* destroy = image_->At<void GAME_CALL(void*)>(Offsets::ScopedMovementUpdateDtor);
  struct Case {
    const char* name;
    void* scope;
    std::int32_t count;
    std::uint8_t flags;
    std::string game;
  };
  // With count 2 the last entry is stack[1], the scope, so the count drops to 1 before the game
  // runs. Bit 0 of the byte at 0x590 or a different last entry leaves it at 2. With count 0 there
  // is no last entry, and the count must not go below zero.
  const Case cases[] = {
      {"the last scope", scope, 2, 0, "scope dtor count=1"},
      {"a scope marked by bit 0", scope, 2, 1, "scope dtor count=2"},
      {"a scope that is not last", other, 2, 0, "scope dtor count=2"},
      {"an empty stack", scope, 0, 0, "scope dtor count=0"},
      {"no scope", nullptr, 2, 0, "scope dtor count=-1"},
  };
  for (const Case& c : cases) {
    // Written before each call because the first case leaves the count at 1.
    Put<std::int32_t>(movementOwner, 0x1D0, c.count);
    scope[0x590] = c.flags;
    g_pawnGame.clear();
    destroy(c.scope);
    EXPECT_EQ(g_pawnGame, std::vector<std::string>{c.game}) << c.name;
  }
}

// The log line depends on two lookups, the reference id in the registry and the published network
// id. The cases cover both found, only the first, only the second, and a null dockable. Logging
// must not change the call, so the game runs each time and its result comes back.
TEST_F(CharacterGameThreadHooksTest, DockingRequestsAreDescribedAndPassedOn) {
  UClass* cls = PawnClass(u"BP_DockPawn_C");
  UObject* known = Pawn(cls, u"Known");
  UObject* unmapped = Pawn(cls, u"Unmapped");
  UObject* stranger = Pawn(cls, u"Stranger");
  Register(0xFF000201, known);
  Register(0xFF000202, unmapped);
  Hly::ECS::Registry::NativeNetworkIdRegistry networkIds;
  // Keyed by the object's address. The entry for "known" with 77 and 3 is printed as
  // NetworkId[PlayerId[3], 77]. "Unmapped" is left out on purpose, and "stranger" is published
  // without being registered.
  const Hly::ECS::Registry::NativeNetworkIdRegistry::PublishedRecord records[] = {
      {reinterpret_cast<std::uint64_t>(known), 77, 3, 3}, {reinterpret_cast<std::uint64_t>(stranger), 78, 4, 4}};
  Hly::ECS::Registry::NativeNetworkIdRegistry::Publish(&networkIds, records, 2);
  context_.NetworkIds = &networkIds;
  auto* request = image_->At<void* GAME_CALL(UObject*, UObject*)>(Offsets::SendRequestDocking);
  struct Case {
    UObject* dockable;
    std::string line;
  };
  const Case cases[] = {
      {known, "0|[Docking] dockableActor=Known refId=0xFF000201 netId=NetworkId[PlayerId[3], 77]"},
      {unmapped, "0|[Docking] dockableActor=Unmapped refId=0xFF000202 has NO NetworkId yet (not mapped to a networked entity)"},
      {stranger, "0|[Docking] dockableActor=Stranger not in KsrUeRegistry (no refId); netIdMapped=true"},
      {nullptr, "0|[Docking] SendRequestDocking called with null dockableActor"},
  };
  for (const Case& c : cases) {
    ClearLines();
    g_pawnGame.clear();
    EXPECT_EQ(request(nullptr, c.dockable), c.dockable);
    EXPECT_EQ(g_pawnGame, std::vector<std::string>{"docking"});
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
  }
}

// --- the projectile group (game thread) ---
std::vector<std::string> g_shots;
// The returned number is just a mark. Seeing it at the call site proves that the game's result was
// handed through.
void* GAME_CALL GameCaptureAim(UObject*, double*) { return reinterpret_cast<void*>(0xCA97); }
void* GAME_CALL GameApplyAim(UObject*, double* out) {
  g_shots.push_back("game aim");
  return out;
}
// Writes -1 into all three places, so a test can tell the game's position from a replicated one,
// and returns a mark of its own.
void* GAME_CALL GameSpawnPosition(UObject*, double* out, void*) {
  if (out != nullptr) out[0] = out[1] = out[2] = -1;
  return reinterpret_cast<void*>(0x5A37);
}
// Records the direction and speed as the game receives them, after the detour had its chance to
// replace them.
void GAME_CALL GameShoot(UObject*, UObject*, double* direction, float speed) {
  g_shots.push_back(fmt::format("shoot dir=({},{},{}) speed={}", direction[0], direction[1], direction[2], speed));
}

// Adds to the base a player, a remote NPC, a stranger and an arrow whose location functions are
// played by lambdas. The events of type 64 and 65 are collected in aims_ and bows_, so a test
// shoots through a hooked address and then compares events, log lines and g_shots.
class ProjectileHooksTest : public CombatHooksTest {
 protected:
  std::size_t Group() const override { return 7; }
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    image.Function(Offsets::CaptureProjectileAim, reinterpret_cast<const void*>(&GameCaptureAim));
    image.Function(Offsets::ApplyProjectileAim, reinterpret_cast<const void*>(&GameApplyAim));
    image.Function(Offsets::ApplyProjectileSpawnPosition, reinterpret_cast<const void*>(&GameSpawnPosition));
    image.Function(Offsets::ShootAmunition, reinterpret_cast<const void*>(&GameShoot));
  }
  void SetUp() override {
    g_shots.clear();
    // The base SetUp creates the registry, context and hooks, so it comes before ConnectEvents,
    // which writes into that context.
    CombatHooksTest::SetUp();
    ConnectEvents();
    UseTypeId<ge::ProjectileAimUpdateEvent>(64);
    UseTypeId<ge::BowReleaseEvent>(65);
    managed_.AnswerTyped("NotifyEcsIfApplicable", [this](const std::array<std::uint64_t, 6>& args) -> std::uint64_t {
      if (args[1] == 64) std::memcpy(&aims_.emplace_back(), reinterpret_cast<const void*>(args[2]), sizeof(ge::ProjectileAimUpdateEvent));
      if (args[1] == 65) std::memcpy(&bows_.emplace_back(), reinterpret_cast<const void*>(args[2]), sizeof(ge::BowReleaseEvent));
      return 0;
    });
    context_.Functions = &caller_;
    UClass* actorClass = build_.Class(engine_, u"Actor", nullptr);
    player_ = build_.Object(build_.Class(engine_, u"BP_CorvalePlayerCharacter_C", actorClass), u"Player");
    UClass* npcClass = build_.Class(engine_, u"BP_Npc_C", actorClass);
    remote_ = build_.Object(npcClass, u"RemoteNpc");
    stranger_ = build_.Object(npcClass, u"Stranger");
    ue::PropertySpec location;
    location.name = u"NewLocation";
    location.kind = ue::PropertyKind::Struct;
    // 24 bytes are three doubles, the size of arrowAt_, which the lambdas below copy as one block.
    location.structSize = 24;
    UClass* arrowClass = build_.Class(engine_, u"BP_Arrow_C", actorClass);
    ue::PropertySpec value = location;
    value.name = u"ReturnValue";
    build_.Function(arrowClass, u"K2_GetActorLocation", {value},
                    [this](UObject*, void* p) { std::memcpy(p, arrowAt_, sizeof arrowAt_); }, u"ReturnValue");
    build_.Function(arrowClass, u"K2_SetActorLocation",
                    {location, {u"bSweep", ue::PropertyKind::Bool}, {u"bTeleport", ue::PropertyKind::Bool}},
                    [this](UObject*, void* p) {
                      std::memcpy(arrowAt_, p, sizeof arrowAt_);
                      // The location fills bytes 0 to 23, so bSweep is byte 24 and bTeleport byte
                      // 25. The result is true only for a move that teleports and does not sweep.
                      teleported_ = static_cast<std::uint8_t*>(p)[25] != 0 && static_cast<std::uint8_t*>(p)[24] == 0;
                    });
    arrow_ = build_.Object(arrowClass, u"Arrow");
    // Only the remote NPC has a state. The player and the stranger get the same empty answer, so
    // tests can tell the player's treatment from that of an unknown pawn.
    controls_.NpcSimulationControl.OnGetPawnSimulationState = [this](UObject* pawn) {
      return pawn == remote_ ? Keel::Control::ByteLookup{1, true} : Keel::Control::ByteLookup{};
    };
  }
  // Formats a pointer as it appears in the expected log lines.
  std::string Address(UObject* o) const { return fmt::format("{}", static_cast<const void*>(o)); }

  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::UFunctionCaller caller_{cache_};
  // Hides the base fixture's player_, which is the older-engine Actor. Code in derived fixtures
  // that needs that one has to write CombatHooksTest::player_.
  UObject* player_ = nullptr;
  UObject* remote_ = nullptr;
  UObject* stranger_ = nullptr;
  UObject* arrow_ = nullptr;
  double arrowAt_[3] = {100, 200, 300};
  bool teleported_ = false;
  std::vector<ge::ProjectileAimUpdateEvent> aims_;
  std::vector<ge::BowReleaseEvent> bows_;
};

// First the owner's side: the aim is stored on each capture, and raised as an event only with a
// prepared cast index. Then the puppet's side: the replicated aim and spawn position take the
// place of the game's.
TEST_F(ProjectileHooksTest, SpellAimIsRaisedByTheOwnerAndReplayedForPuppets) {
  std::vector<std::string> stored;
  auto& store = controls_.ProjectileAimStore;
  store.OnStoreLocalAim = [&](UObject* pawn, double x, double y, double z) {
    stored.push_back(fmt::format("{} {} {} {}", hly::U8(pawn->GetName()), x, y, z));
  };
  std::int32_t prepared = 0;
  store.OnTryTakePreparedCastIndex = [&](UObject*, std::int32_t* index) {
    *index = prepared;
    // Taking the index also resets it to 0, so one prepared cast can give one event at most.
    return std::exchange(prepared, 0) != 0;
  };
  bool spawnKnown = true;
  store.OnKsrReadProjectileAim = [&](UObject*, double* x, double* y, double* z) {
    *x = 1.25, *y = 2.5, *z = 3.75;
    // Writes the numbers even when it answers false. The zero position expected in the second
    // event thus shows that the hook heeds the answer and not what was left in the outputs.
    return spawnKnown;
  };
  auto* capture = image_->At<void* GAME_CALL(UObject*, double*)>(Offsets::CaptureProjectileAim);
  double direction[3] = {0.5, -0.25, 0.125};

  prepared = 9;
  ClearLines();
  EXPECT_EQ(capture(player_, direction), reinterpret_cast<void*>(0xCA97));
  ASSERT_EQ(aims_.size(), 1u);
  EXPECT_EQ(aims_[0].Caster, player_);
  EXPECT_EQ(aims_[0].Position.Y, 2.5f);
  EXPECT_EQ(aims_[0].Direction.X, 0.5f);
  EXPECT_EQ(aims_[0].Direction.Z, 0.125f);
  EXPECT_EQ(aims_[0].CastIndex, 9u);
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[OWNER] Spell caster=" + Address(player_) +
                                              " pos=(1.25,2.50,3.75) dir=(0.5000,-0.2500,0.1250) castIndex=9"});
  // Without a prepared cast index the aim is kept but nothing is raised; the position falls back to zero.
  EXPECT_EQ(capture(player_, direction), reinterpret_cast<void*>(0xCA97));
  prepared = 4;
  spawnKnown = false;
  capture(player_, direction);
  // Three captures but two events: the one in the middle found no prepared index.
  ASSERT_EQ(aims_.size(), 2u);
  EXPECT_EQ(aims_[1].Position.X, 0.0f);
  // Pawns not simulated here, and calls without a direction, are the game's alone.
  prepared = 5;
  EXPECT_EQ(capture(remote_, direction), reinterpret_cast<void*>(0xCA97));
  capture(player_, nullptr);
  capture(nullptr, direction);
  // One entry for each of the player's three captures with a direction. The remote NPC, the null
  // direction and the null pawn add none.
  EXPECT_EQ(stored, (std::vector<std::string>{"Player 0.5 -0.25 0.125", "Player 0.5 -0.25 0.125", "Player 0.5 -0.25 0.125"}));
  EXPECT_EQ(aims_.size(), 2u);

  // A puppet's projectile flies along the replicated aim, from the replicated spawn position.
  store.OnTryGetAim = [&](UObject* pawn, double* x, double* y, double* z) {
    if (pawn != remote_) return false;
    *x = 7, *y = 8, *z = 9;
    return true;
  };
  auto* apply = image_->At<void* GAME_CALL(UObject*, double*)>(Offsets::ApplyProjectileAim);
  double out[3] = {};
  EXPECT_EQ(apply(remote_, out), out);
  EXPECT_EQ(out[1], 8.0);
  EXPECT_EQ(g_shots, std::vector<std::string>{}) << "the replicated aim replaces the game's";
  // The stranger and the player have no replicated aim, and a null output leaves nowhere to write
  // one, so these three calls fall to the game.
  apply(stranger_, out);
  apply(player_, out);
  apply(remote_, nullptr);
  EXPECT_EQ(g_shots, (std::vector<std::string>{"game aim", "game aim", "game aim"}));

  store.OnTryGetSpawnPosition = [&](UObject* pawn, double* x, double* y, double* z) {
    if (pawn != remote_) return false;
    *x = 10, *y = 20, *z = 30.5;
    return true;
  };
  auto* spawn = image_->At<void* GAME_CALL(UObject*, double*, void*)>(Offsets::ApplyProjectileSpawnPosition);
  ClearLines();
  // The game's mark is returned although the position is the replicated one. The game's function
  // therefore runs, and its -1 values are overwritten.
  EXPECT_EQ(spawn(remote_, out, nullptr), reinterpret_cast<void*>(0x5A37));
  EXPECT_EQ(out[2], 30.5);
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[RECEIVER] Spell-pos caster=" + Address(remote_) + " pos=(10.00,20.00,30.50)"});
  EXPECT_EQ(spawn(player_, out, nullptr), reinterpret_cast<void*>(0x5A37));
  EXPECT_EQ(out[2], -1.0) << "the game's own position";
}

// The owner's shots are raised with the arrow's own location and an action index. A puppet's shot
// has its direction and the arrow's place replaced before the game shoots, if a replicated shot is
// known.
TEST_F(ProjectileHooksTest, ArrowsAreRaisedByTheOwnerAndPlacedForPuppets) {
  // While this is false the event must carry the fallback, a value of 0.5 and flag 0. The second
  // shot, with a recorded attack, has 0.75 and 1 instead.
  bool recorded = false;
  controls_.BowControl.OnTryGetBowAttack = [&](UObject*, float* value, bool* flag) {
    if (!recorded) return false;
    *value = 0.75f, *flag = true;
    return true;
  };
  auto* shoot = image_->At<void GAME_CALL(UObject*, UObject*, double*, float)>(Offsets::ShootAmunition);
  double direction[3] = {1, 0, 0};
  ClearLines();
  shoot(arrow_, player_, direction, 2500.0f);
  recorded = true;
  shoot(arrow_, player_, direction, 2500.0f);
  ASSERT_EQ(bows_.size(), 2u);
  EXPECT_EQ(bows_[0].Shooter, player_);
  EXPECT_EQ(bows_[0].Location.Z, 300.0f);
  EXPECT_EQ(bows_[0].BowAttackValue, 0.5f);
  EXPECT_EQ(bows_[0].BowAttackFlag, 0);
  EXPECT_EQ(bows_[0].ActionIndex, 1u);
  EXPECT_EQ(bows_[1].BowAttackValue, 0.75f);
  EXPECT_EQ(bows_[1].BowAttackFlag, 1);
  EXPECT_EQ(bows_[1].ActionIndex, 2u);
  EXPECT_EQ(Lines()[0], "0|[OWNER] Arrow shooter=" + Address(player_) +
                            " pos=(100.00,200.00,300.00) dir=(1.0000,0.0000,0.0000) speed=2500.0 actionIndex=1");

  // A puppet's arrow takes the replicated direction and placement; without a shot the game's own.
  bool known = true;
  controls_.ProjectileAimStore.OnTryGetBowShot = [&](UObject* pawn, std::uint8_t kind, double* six) {
    // The hook has to ask for kind 1. Another kind would get no shot, and the synced=true line
    // would fail.
    if (pawn != remote_ || kind != 1 || !known) return false;
    // The first three numbers are the direction and the last three the position, as the log line
    // with dir=(0,1,0) and pos=(5,6,7) shows.
    const double shot[6] = {0, 1, 0, 5, 6, 7};
    std::memcpy(six, shot, sizeof shot);
    return true;
  };
  g_shots.clear();
  ClearLines();
  shoot(arrow_, remote_, direction, 3000.0f);
  EXPECT_TRUE(teleported_);
  EXPECT_EQ(arrowAt_[2], 7.0);
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[RECEIVER] Arrow shooter=" + Address(remote_) +
                                              " pos=(5.00,6.00,7.00) dir=(0.0000,1.0000,0.0000) speed=3000.0 synced=true"});
  known = false;
  // Sets the test's own direction again, so the unsynced shot does not depend on whether the call
  // before wrote the replicated one into this array. The arrow is not moved back, so the next line
  // still reports 5, 6, 7.
  direction[0] = 1, direction[1] = 0;
  ClearLines();
  shoot(arrow_, remote_, direction, 3000.0f);
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[RECEIVER] Arrow shooter=" + Address(remote_) +
                                              " pos=(5.00,6.00,7.00) dir=(1.0000,0.0000,0.0000) speed=3000.0 synced=false"});
  shoot(arrow_, stranger_, direction, 1.0f);
  shoot(arrow_, nullptr, direction, 1.0f);
  EXPECT_EQ(g_shots, (std::vector<std::string>{"shoot dir=(0,1,0) speed=3000", "shoot dir=(1,0,0) speed=3000",
                                               "shoot dir=(1,0,0) speed=1", "shoot dir=(1,0,0) speed=1"}));
  // Still the two shots of the owner: none of the puppet's, stranger's or null shooter's shots was
  // raised.
  EXPECT_EQ(bows_.size(), 2u);
}

// --- the consume event of the item-use hook ---
std::uint64_t GAME_CALL GameDrinkPotion(void*, void*, void*, std::uint32_t) { return 0xD1; }
// Every cast attempt fails with null, so the item-use hook gets no converted object from the game.
void* GAME_CALL GameNoCast(void*, std::int32_t, void*, void*, std::int32_t) { return nullptr; }

class ConsumeEventTest : public ProjectileHooksTest {
 protected:
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    // The projectile functions must stay in the image, because the fixture still installs the
    // projectile group. The additions are for the separate hook that the test installs itself.
    ProjectileHooksTest::PlaceImage(image);
    image.Function(Offsets::DrinkPotion, reinterpret_cast<const void*>(&GameDrinkPotion));
    image.Function(Offsets::EatIngredient, reinterpret_cast<const void*>(&GameDrinkPotion));
    image.Function(Offsets::GameDynamicCast, reinterpret_cast<const void*>(&GameNoCast));
    // The projectile image has no player global, so it is added here. The qualified name picks the
    // older-engine Actor and not the engine object of the same name.
    image.Global<void*>(Offsets::PlayerCharacter, static_cast<void*>(&this->CombatHooksTest::player_));
  }
};

// The call names the player as an older-engine actor, while the event has to name the newer
// engine's pawn. The hook is created by hand, since it is not taken from the fixture's group.
TEST_F(ConsumeEventTest, ThePlayersPotionIsRaisedWithTheRegisteredRecordId) {
  UseTypeId<ge::PlayerConsumeEvent>(66);
  std::vector<ge::PlayerConsumeEvent> consumed;
  managed_.AnswerTyped("NotifyEcsIfApplicable", [&](const std::array<std::uint64_t, 6>& args) -> std::uint64_t {
    if (args[1] == 66) std::memcpy(&consumed.emplace_back(), reinterpret_cast<const void*>(args[2]), sizeof(ge::PlayerConsumeEvent));
    return 0;
  });
  Keel::Hooks::ItemUseHook hook(events_.get());
  hook.Install();
  // An Actor serves as the potion because the id sits at the same offset. The same item is drunk
  // and eaten, so only IsIngredient differs between the events.
  Actor potion{0x0000A1C0};
  auto* drink = image_->At<std::uint64_t GAME_CALL(void*, void*, void*, std::uint32_t)>(Offsets::DrinkPotion);
  auto* eat = image_->At<std::uint64_t GAME_CALL(void*, void*, void*, std::uint32_t)>(Offsets::EatIngredient);
  EXPECT_EQ(drink(&this->CombatHooksTest::player_, potion.bytes, nullptr, 0), 0xD1u);
  EXPECT_EQ(eat(&this->CombatHooksTest::player_, potion.bytes, nullptr, 0), 0xD1u);
  // Removed inside the test, because TearDown resets only group_ and then checks that the image is
  // unpatched.
  hook.Uninstall();
  ASSERT_EQ(consumed.size(), 2u);
  EXPECT_EQ(consumed[0].Pawn, ProjectileHooksTest::player_);
  EXPECT_EQ(consumed[0].FormId, 0x0000A1C0u);
  EXPECT_EQ(consumed[0].IsIngredient, 0);
  EXPECT_EQ(consumed[1].IsIngredient, 1);
}

// --- the melee-hit hook on the paired pawn classes' virtual tables ---
constexpr std::uint64_t kPawnTable = 0x9400000, kStrayTable = 0x9401000, kGameMeleeHit = 0x4900000;
std::vector<std::string> g_hits;
void GAME_CALL GameMeleeHit(UObject* pawn, UObject* struck, std::int32_t power, float multiplier) {
  g_hits.push_back(fmt::format("{} hits {} power={} x{}", hly::U8(pawn->GetName()),
                               struck != nullptr ? hly::U8(struck->GetName()) : "<null>", power, multiplier));
}
float GAME_CALL GameSneakMultiplier(UObject*) { return 2.5f; }

// The hook under test patches an entry in a table of functions, not the start of a function. This
// fixture therefore places two tables in the image and points objects at them.
class MeleeHitHookTest : public CombatHooksTest {
 protected:
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    image.PlaceInSection(kPawnTable);
    CombatHooksTest::PlaceImage(image);
    image.Function(kGameMeleeHit, reinterpret_cast<const void*>(&GameMeleeHit));
    image.Function(Offsets::PawnSneakDamageMultiplier, reinterpret_cast<const void*>(&GameSneakMultiplier));
    // The table has 330 entries, and slot 329, the last, leads to the game's melee hit. The stray
    // table has the same contents, but no class default object uses it, so the hook has no way to
    // find it at installation.
    image.VTable(kPawnTable, 330, {{329, image.At<void>(kGameMeleeHit)}});
    image.VTable(kStrayTable, 330, {{329, image.At<void>(kGameMeleeHit)}});
  }
  // Objects carry the game's virtual table in their first eight bytes.
  void UseTable(UObject* object, std::uint64_t table) {
    void* at = image_->At<void>(table);
    std::memcpy(static_cast<void*>(object), &at, sizeof at);
  }
  // Calls through the object's own table, as a virtual call does. Calling the function's address
  // directly would bypass the patched entry and so the detour.
  void Hit(UObject* pawn, UObject* struck, std::int32_t power, float multiplier) {
    void* const* table = *reinterpret_cast<void* const* const*>(pawn);
    reinterpret_cast<void(GAME_CALL*)(UObject*, UObject*, std::int32_t, float)>(table[329])(pawn, struck, power, multiplier);
  }
};

// A swing by a tracked pawn gets the next action index, is logged with the multiplier used, is
// raised if the target is tracked too, and reaches the game only if the policy allows it. An
// untracked pawn's swing goes to the game unchanged and uses no index.
TEST_F(MeleeHitHookTest, TrackedSwingsAreNumberedRaisedAndPerformedAsThePolicySays) {
  ConnectEvents();
  UseTypeId<ge::MeleeHitEvent>(67);
  std::vector<ge::MeleeHitEvent> raised;
  managed_.AnswerTyped("NotifyEcsIfApplicable", [&](const std::array<std::uint64_t, 6>& args) -> std::uint64_t {
    if (args[1] == 67) std::memcpy(&raised.emplace_back(), reinterpret_cast<const void*>(args[2]), sizeof(ge::MeleeHitEvent));
    return 0;
  });
  bool mayRun = true;
  // Here the answer depends on the type id and one switch, not on the pawn, since each case has a
  // single attacker.
  managed_.AnswerTyped("CanGameEventRunLocally", [&](const std::array<std::uint64_t, 6>& args) -> std::uint64_t {
    return args[1] == 67 && mayRun ? 1 : 0;
  });
  Hly::NativeMappingPolicyDirectory policies(*loader_);
  policies.SetManagedBinding(&managedContext_);
  context_.Policies = &policies;

  UObject* plinth = build_.Package(u"/Script/Plinth");
  UClass* actorClass = build_.Class(engine_, u"Actor", nullptr);
  UClass* playerBase = build_.Class(plinth, u"VCorvalePlayerCharacter", actorClass);
  UClass* paired = build_.Class(plinth, u"VPairedCharacter", actorClass);
  UObject* player = build_.Object(build_.Class(engine_, u"BP_CorvalePlayerCharacter_C", playerBase), u"Player");
  UObject* npc = build_.Object(paired, u"Npc");
  UObject* stray = build_.Object(paired, u"Stray");
  UObject* bystander = build_.Object(paired, u"Bystander");
  // Two classes share one table: one entry, one patch.
  UseTable(playerBase->GetClassDefaultObject(), kPawnTable);
  UseTable(paired->GetClassDefaultObject(), kPawnTable);
  for (UObject* pawn : {player, npc, bystander}) UseTable(pawn, kPawnTable);
  UseTable(stray, kStrayTable);
  Keel::Hooks::SendMeleeHitOnPairedPawnHook hook(context_);
  ClearLines();
  hook.Install();
  // Two of the classes exist and share a table, so one line reports the hook. VPairedCreature is
  // not built in this world, which must give a line and not stop the installation.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         fmt::format("0|[SendMeleeHit] hooked /Script/Plinth.VCorvalePlayerCharacter vtable={} original=0x4900000",
                                     static_cast<const void*>(image_->At<void>(kPawnTable))),
                         "0|[SendMeleeHit] class /Script/Plinth.VPairedCreature not found"}));

  controls_.SpawnControl.OnLookupActor = [&](UObject* actor) {
    Keel::Control::SpawnLookup lookup;
    // The bystander is left out, which makes it the untracked pawn. The stray counts as tracked,
    // so its case gets as far as the search for the original function.
    lookup.Found = actor == player || actor == npc || actor == stray;
    return lookup;
  };
  bool flagged = false;
  controls_.CombatControl.OnTryGetPawnFlag = [&](UObject* pawn) {
    return pawn == npc ? Keel::Control::ByteLookup{static_cast<std::uint8_t>(flagged ? 1 : 0), true} : Keel::Control::ByteLookup{};
  };
  struct Case {
    const char* name;
    UObject* pawn;
    UObject* struck;
    float multiplier;
    bool sneaking, flagged, mayRun;
    std::vector<std::string> hits;
    std::size_t raised;
    std::string line;  // empty: none
  };
  // The indexes run on from case to case, 1 to 5, so the order is fixed. The multiplier follows
  // the state: the player's 0 becomes 1, sneaking undetected makes it 2.5, a flagged target turns
  // 3 into 1, and an NPC's 1.5 stays. The bystander's 0 reaches the game as 0.
  const Case cases[] = {
      {"an untracked pawn swings as the game says", bystander, npc, 0.0f, false, false, true, {"Bystander hits Npc power=1 x0"}, 0, ""},
      {"the player's plain swing is sent with 1", player, npc, 0.0f, false, false, true, {"Player hits Npc power=1 x1"}, 1,
       "0|[SendMeleeHit] thisName=Player structName=Npc isPowerAttack=1 sneakDamageMultiplier=1 actionIndex=1"},
      {"the player sneaking undetected", player, npc, 0.0f, true, false, true, {"Player hits Npc power=1 x2.5"}, 1,
       "0|[SendMeleeHit] thisName=Player structName=Npc isPowerAttack=1 sneakDamageMultiplier=2.5 actionIndex=2"},
      {"a flagged target is hit with 1", player, npc, 3.0f, false, true, true, {"Player hits Npc power=1 x1"}, 1,
       "0|[SendMeleeHit] thisName=Player structName=Npc isPowerAttack=1 sneakDamageMultiplier=1 actionIndex=3"},
      {"not performed here, still raised", npc, player, 1.5f, false, false, false, {}, 1,
       "0|[SendMeleeHit] thisName=Npc structName=Player isPowerAttack=1 sneakDamageMultiplier=1.5 actionIndex=4"},
      {"an untracked target raises nothing", npc, bystander, 1.5f, false, false, true, {"Npc hits Bystander power=1 x1.5"}, 0,
       "0|[SendMeleeHit] thisName=Npc structName=Bystander isPowerAttack=1 sneakDamageMultiplier=1.5 actionIndex=5"},
      {"a table the hook does not know", stray, npc, 1.0f, false, false, true, {}, 0,
       "0|[SendMeleeHit] Stray swings with a vtable the hook does not know"},
  };
  for (const Case& c : cases) {
    // Uses the older-engine player's id, since the question whether the player sneaks is answered
    // by GameSneaking.
    g_sneaking[0x14] = c.sneaking;
    flagged = c.flagged;
    mayRun = c.mayRun;
    g_hits.clear();
    raised.clear();
    ClearLines();
    if (c.pawn == stray) {
      // Patch the stray table's slot as another hook would have found it: pointing at the detour.
      void* const* table = *reinterpret_cast<void* const* const*>(player);
      void* detour = table[329];
      void* const* strayTable = image_->At<void* const>(kStrayTable);
      // Confirms that the installation left the stray table alone. Calling through it would reach
      // the game directly, so the detour is fetched from the player's patched table instead.
      ASSERT_NE(strayTable[329], detour);
      reinterpret_cast<void(GAME_CALL*)(UObject*, UObject*, std::int32_t, float)>(detour)(c.pawn, c.struck, 1, c.multiplier);
    } else {
      // Power is 1 throughout, which is why each expected record and event shows it.
      Hit(c.pawn, c.struck, 1, c.multiplier);
    }
    EXPECT_EQ(g_hits, c.hits) << c.name;
    ASSERT_EQ(raised.size(), c.raised) << c.name;
    if (c.raised != 0) {
      EXPECT_EQ(raised[0].Attacker, c.pawn) << c.name;
      EXPECT_EQ(raised[0].Struck, c.struck) << c.name;
      EXPECT_EQ(raised[0].PowerAttack, 1) << c.name;
    }
    EXPECT_EQ(Lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.name;
  }

  hook.Uninstall();
  // Only the known table was patched, so it is the one to check. The swing below then reaches the
  // game with nothing raised or numbered.
  EXPECT_EQ(image_->At<void* const>(kPawnTable)[329], image_->At<void>(kGameMeleeHit)) << "the game's entry again";
  g_hits.clear();
  Hit(npc, player, 0, 1.0f);
  EXPECT_EQ(g_hits, std::vector<std::string>{"Npc hits Player power=0 x1"});
}

// A table entry that cannot be made writable at removal keeps leading to the detour: the hook keeps
// what the detour needs, the module stays loaded, and a later removal puts the entry back.
TEST_F(MeleeHitHookTest, AnEntryThatCannotBeRestoredStaysWithItsOriginalAndKeepsTheModule) {
  UObject* plinth = build_.Package(u"/Script/Plinth");
  UClass* actorClass = build_.Class(engine_, u"Actor", nullptr);
  UClass* playerBase = build_.Class(plinth, u"VCorvalePlayerCharacter", actorClass);
  UObject* bystander = build_.Object(playerBase, u"Bystander");
  UseTable(playerBase->GetClassDefaultObject(), kPawnTable);
  UseTable(bystander, kPawnTable);
  // Nobody is tracked, so the detour only has to pass the swing on. That keeps the test on the
  // table entry and away from events and numbering.
  controls_.SpawnControl.OnLookupActor = [](UObject*) { return Keel::Control::SpawnLookup{}; };
  Keel::Hooks::SendMeleeHitOnPairedPawnHook hook(context_);
  hook.Install();
  // Makes sure the entry was patched at all. Without this the later checks could hold for a hook
  // that did nothing.
  ASSERT_NE(image_->At<void* const>(kPawnTable)[329], image_->At<void>(kGameMeleeHit));
  ClearLines();
  // Write access is missing only while Uninstall runs. It comes back before the checks, so that
  // the second removal below can succeed.
  image_->DropWriteAccess(kPawnTable);
  hook.Uninstall();
  image_->RestoreWriteAccess(kPawnTable);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         fmt::format("4|[SendMeleeHit] Failed to restore vtable={}; the hook stays in place.",
                                     static_cast<const void*>(image_->At<void>(kPawnTable))),
                         "0|[CorvaleMp] A virtual-table entry could not be restored; this copy of the plug-in stays loaded."}));
  EXPECT_TRUE(Keel::Core::ModuleKeptLoaded());
  g_hits.clear();
  // The entry still leads to the detour after the first Uninstall. The swing can reach the game
  // only if the hook kept the original address, so the hook object must stay alive until the
  // second removal.
  Hit(bystander, bystander, 0, 1.0f);
  EXPECT_EQ(g_hits, std::vector<std::string>{"Bystander hits Bystander power=0 x1"}) << "through the detour to the game";
  // Needed for the retry, and because the table must be as before when TearDown checks the image.
  hook.Uninstall();
  EXPECT_EQ(image_->At<void* const>(kPawnTable)[329], image_->At<void>(kGameMeleeHit)) << "the game's entry again";
}

}  // namespace combat_hooks_test
