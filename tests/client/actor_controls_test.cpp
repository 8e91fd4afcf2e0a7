// The actor controls the hooks and event handlers call: the projectile aim store, the bow control
// and the possession lookups, over the UE4SS stand-in's world and a fake game image.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/controls/BowControl.h"
#include "client/controls/Possession.h"
#include "client/controls/ProjectileAimStore.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "hly/platform.h"
#include "tests/client/EngineWorldFixture.h"

namespace {

namespace ue = hly::standin::ue;
using Keel::Control::ProjectileAimStore;
using RC::Unreal::UClass;
using RC::Unreal::UObject;

std::int64_t g_nowNs = 0;
std::int64_t FakeClock() { return g_nowNs; }

// The game's two aim reads: what they were asked and what they write.
struct AimCall {
  UObject* pawn;
  void* third;
};
std::vector<AimCall> g_aimCalls;
void GAME_CALL FakePlayerPawnAimVector(UObject* pawn, double* out) {
  g_aimCalls.push_back({pawn, nullptr});
  out[0] = 0.25, out[1] = -0.5, out[2] = 1.0;
}
void* GAME_CALL FakeApplyProjectileSpawnPosition(UObject* pawn, double* out, void* third) {
  g_aimCalls.push_back({pawn, third});
  out[0] = 100, out[1] = 200, out[2] = -300;
  return out;
}

class ActorControls : public hly::test::EngineWorldFixture {
 protected:
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    image.Function(Keel::Game::Offsets::PlayerPawnAimVector, reinterpret_cast<const void*>(&FakePlayerPawnAimVector));
    image.Function(Keel::Game::Offsets::ApplyProjectileSpawnPosition,
                   reinterpret_cast<const void*>(&FakeApplyProjectileSpawnPosition));
  }
  void SetUp() override {
    EngineWorldFixture::SetUp();
    g_nowNs = 1'000'000'000;
    g_aimCalls.clear();
    script_ = build_.Package(u"/Script/Game");
    actor_ = build_.Class(engine_, u"Actor", nullptr);
  }

  UObject* Pawn(const std::u16string& name) { return build_.Object(build_.Class(script_, name + u"Class", actor_), name); }

  UObject* script_ = nullptr;
  UClass* actor_ = nullptr;
  Brig::Unreal::ReflectionCache propertyCache_;
  Brig::Unreal::ReflectionCache functionCache_;
  Brig::Unreal::FPropertyAccessor properties_{propertyCache_};
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  ProjectileAimStore aims_{&FakeClock};
};

UObject* const kCaster = reinterpret_cast<UObject*>(0x1000);
UObject* const kOther = reinterpret_cast<UObject*>(0x2000);

TEST_F(ActorControls, AReleaseIsRecentForFiveHundredMillisecondsFromPreparation) {
  struct Case {
    std::int64_t elapsedNs;
    bool taken;
    bool recent;
  };
  const Case cases[] = {{0, false, true},           {499'000'000, false, true}, {499'999'999, true, true},
                        {500'000'000, false, false}, {500'000'000, true, false}, {2'000'000'000, false, false}};
  for (const Case& c : cases) {
    g_nowNs = 1'000'000'000;
    aims_.PrepareRelease(kCaster, 7);
    std::int32_t index = -1;
    if (c.taken) {
      ASSERT_TRUE(aims_.TryTakePreparedCastIndex(kCaster, &index));
    }
    g_nowNs += c.elapsedNs;
    EXPECT_EQ(aims_.IsReleasePreparedRecently(kCaster), c.recent) << c.elapsedNs << " taken=" << c.taken;
  }
  EXPECT_FALSE(aims_.IsReleasePreparedRecently(kOther));
  aims_.ClearPreparedRelease(kCaster);
  g_nowNs = 1'000'000'000;
  EXPECT_FALSE(aims_.IsReleasePreparedRecently(kCaster));
}

TEST_F(ActorControls, APreparedCastIndexIsTakenOncePerPreparation) {
  std::int32_t index = -1;
  EXPECT_FALSE(aims_.TryTakePreparedCastIndex(kCaster, &index));
  aims_.PrepareRelease(kCaster, 41);
  ASSERT_TRUE(aims_.TryTakePreparedCastIndex(kCaster, &index));
  EXPECT_EQ(index, 41);
  index = -1;
  EXPECT_FALSE(aims_.TryTakePreparedCastIndex(kCaster, &index));
  EXPECT_EQ(index, -1);
  aims_.PrepareRelease(kCaster, 42);
  ASSERT_TRUE(aims_.TryTakePreparedCastIndex(kCaster, &index));
  EXPECT_EQ(index, 42);
  aims_.PrepareRelease(kCaster, 43);
  aims_.ClearPreparedRelease(kCaster);
  EXPECT_FALSE(aims_.TryTakePreparedCastIndex(kCaster, &index));
}

TEST_F(ActorControls, SpellDataIsReadWithoutBeingConsumedAndBowShotsAreTakenOnce) {
  double x = 0, y = 0, z = 0;
  double six[6] = {};
  EXPECT_FALSE(aims_.TryGetAim(kCaster, &x, &y, &z));
  aims_.StoreRemoteSpellAim(kCaster, 1, 2, 3);
  EXPECT_FALSE(aims_.TryGetSpawnPosition(kCaster, &x, &y, &z)) << "the spawn half is not set yet";
  aims_.StoreRemoteAimUpdate(kCaster, 4, 5, 6);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(aims_.TryGetAim(kCaster, &x, &y, &z));
    EXPECT_EQ(std::vector<double>({x, y, z}), std::vector<double>({1, 2, 3}));
    ASSERT_TRUE(aims_.TryGetSpawnPosition(kCaster, &x, &y, &z));
    EXPECT_EQ(std::vector<double>({x, y, z}), std::vector<double>({4, 5, 6}));
  }
  EXPECT_FALSE(aims_.TryGetBowShot(kCaster, ProjectileAimStore::kBowKind, six)) << "spell data is no bow shot";
  EXPECT_TRUE(aims_.TryGetAim(kCaster, &x, &y, &z)) << "and stays";

  const double shot[6] = {0.1, 0.2, 0.3, 10, 20, 30};
  aims_.StoreRemoteBowShot(kOther, true, shot);
  ASSERT_TRUE(aims_.TryGetBowShot(kOther, ProjectileAimStore::kBowKind, six));
  EXPECT_EQ(std::vector<double>(six, six + 6), std::vector<double>(shot, shot + 6));
  EXPECT_FALSE(aims_.TryGetBowShot(kOther, ProjectileAimStore::kBowKind, six));
  EXPECT_FALSE(aims_.TryGetAim(kOther, &x, &y, &z)) << "a taken shot is erased";

  // Spell data for a pawn with a pending bow shot turns the entry back into spell data.
  aims_.StoreRemoteBowShot(kOther, true, shot);
  aims_.StoreRemoteSpellAim(kOther, 7, 8, 9);
  EXPECT_FALSE(aims_.TryGetBowShot(kOther, ProjectileAimStore::kBowKind, six));
  ASSERT_TRUE(aims_.TryGetSpawnPosition(kOther, &x, &y, &z));
  EXPECT_EQ(x, 10);
}

TEST_F(ActorControls, LocalAimsAndReleasedPawnsLeaveNothingBehind) {
  double x = 0, y = 0, z = 0;
  aims_.StoreLocalAim(kCaster, 1, 2, 3);
  aims_.StoreLocalAim(kCaster, 4, 5, 6);
  ASSERT_TRUE(aims_.TryGetLocalAim(kCaster, &x, &y, &z));
  EXPECT_EQ(std::vector<double>({x, y, z}), std::vector<double>({4, 5, 6}));
  aims_.PrepareRelease(kCaster, 1);
  aims_.StoreRemoteSpellAim(kCaster, 1, 1, 1);
  aims_.ForgetPawn(kCaster);
  // A new pawn at the same address inherits no aim, release or shot.
  EXPECT_FALSE(aims_.TryGetLocalAim(kCaster, &x, &y, &z));
  EXPECT_FALSE(aims_.IsReleasePreparedRecently(kCaster));
  EXPECT_FALSE(aims_.TryGetAim(kCaster, &x, &y, &z));
}

TEST_F(ActorControls, TheGameReadsAnswerForTheLocalPlayerAndAnyProjectile) {
  UClass* playerClass = build_.Class(script_, u"BP_CorvalePlayerCharacter_C", actor_);
  UObject* player = build_.Object(playerClass, u"Player");
  UObject* npc = Pawn(u"Npc");
  double x = 9, y = 9, z = 9;
  EXPECT_FALSE(aims_.ReadLocalPlayerAim(npc, &x, &y, &z));
  EXPECT_FALSE(aims_.ReadLocalPlayerAim(nullptr, &x, &y, &z));
  EXPECT_TRUE(g_aimCalls.empty()) << "the game is asked only for the local player";
  ASSERT_TRUE(aims_.ReadLocalPlayerAim(player, &x, &y, &z));
  EXPECT_EQ(std::vector<double>({x, y, z}), std::vector<double>({0.25, -0.5, 1.0}));

  EXPECT_FALSE(aims_.KsrReadProjectileAim(nullptr, &x, &y, &z));
  ASSERT_TRUE(aims_.KsrReadProjectileAim(npc, &x, &y, &z));
  EXPECT_EQ(std::vector<double>({x, y, z}), std::vector<double>({100, 200, -300}));
  ASSERT_EQ(g_aimCalls.size(), 2u);
  EXPECT_EQ(g_aimCalls[1].pawn, npc);
  EXPECT_EQ(g_aimCalls[1].third, nullptr);
}

// A pawn with a quiver whose arrow count the script functions read and change.
struct Quiver {
  std::int32_t count = 7;
  std::vector<std::int32_t> changes;
};

class BowControls : public ActorControls {
 protected:
  void SetUp() override {
    ActorControls::SetUp();
    quiverClass_ = build_.Class(script_, u"BP_Quiver_C", actor_);
    pairingClass_ = build_.Class(script_, u"WeaponsPairingComponent", nullptr,
                                 {{u"QuiverActor", ue::PropertyKind::Object, -1, 0x01, quiverClass_}});
    pawnClass_ = build_.Class(script_, u"BowPawn", actor_,
                              {{u"WeaponsPairingComponent", ue::PropertyKind::Object, -1, 0x01, pairingClass_}});
    build_.Function(pawnClass_, u"SendBowAttack", {{u"Value", ue::PropertyKind::Float}, {u"Flag", ue::PropertyKind::UInt8}},
                    [this](UObject*, void* parms) {
                      float value = 0;
                      std::memcpy(&value, parms, 4);
                      attacks_.push_back({value, static_cast<std::uint8_t*>(parms)[4], bow_.GetBowFlag()});
                    });
  }
  // A pawn with a quiver of the given class (null: no quiver).
  UObject* BowPawn(UClass* quiverClass) {
    UObject* pawn = build_.Object(pawnClass_, u"Archer" + std::u16string(1, char16_t(u'A' + pawns_++)));
    UObject* pairing = build_.Object(pairingClass_, u"Pairing", pawn);
    properties_.SetObjectValue(pawn, HLY_W("WeaponsPairingComponent"), pairing);
    if (quiverClass != nullptr) properties_.SetObjectValue(pairing, HLY_W("QuiverActor"), build_.Object(quiverClass, u"Quiver", pawn));
    return pawn;
  }
  void AddGetArrowCount(UClass* cls) {
    build_.Function(cls, u"GetArrowCount", {{u"ReturnValue", ue::PropertyKind::Int32}},
                    [this](UObject*, void* parms) { std::memcpy(parms, &quiver_.count, 4); }, u"ReturnValue");
  }
  void AddArrowCountChange(UClass* cls, bool throws) {
    build_.Function(cls, u"OnArrowCountChange", {{u"Count", ue::PropertyKind::Int32}}, [this, throws](UObject*, void* parms) {
      if (throws) throw std::runtime_error("quiver gone");
      std::int32_t count = 0;
      std::memcpy(&count, parms, 4);
      quiver_.changes.push_back(count);
      quiver_.count = count;
    });
  }

  struct Attack {
    float value;
    std::uint8_t flag;
    std::uint32_t bowFlagInside;
  };
  UClass* quiverClass_ = nullptr;
  UClass* pairingClass_ = nullptr;
  UClass* pawnClass_ = nullptr;
  int pawns_ = 0;
  Quiver quiver_;
  std::vector<Attack> attacks_;
  Keel::Control::BowControl bow_{properties_, functions_};
};

TEST_F(BowControls, ArrowCountsAreReadAndChangedOnlyWhenTheyDiffer) {
  AddGetArrowCount(quiverClass_);
  AddArrowCountChange(quiverClass_, false);
  UObject* archer = BowPawn(quiverClass_);
  const Keel::Control::BowState state = bow_.ReadState(archer);
  EXPECT_TRUE(state.HasQuiver);
  EXPECT_EQ(state.ArrowCount, 7);
  EXPECT_TRUE(bow_.ApplyArrowCount(archer, 7));
  EXPECT_TRUE(quiver_.changes.empty()) << "the same count changes nothing";
  EXPECT_TRUE(bow_.ApplyArrowCount(archer, 3));
  EXPECT_EQ(quiver_.changes, std::vector<std::int32_t>{3});
  EXPECT_EQ(bow_.ReadState(archer).ArrowCount, 3);

  UObject* unarmed = BowPawn(nullptr);
  EXPECT_FALSE(bow_.ReadState(unarmed).HasQuiver);
  EXPECT_FALSE(bow_.ApplyArrowCount(unarmed, 5));
  EXPECT_FALSE(bow_.ApplyArrowCount(nullptr, 5));
  EXPECT_EQ(Lines(), std::vector<std::string>{}) << "a pawn without a quiver is refused silently";
}

TEST_F(BowControls, QuiverFunctionFailuresAreLoggedAndReported) {
  struct Case {
    const char16_t* quiver;
    bool hasGet;
    bool changeThrows;
    bool applied;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {u"NoGetQuiver", false, false, true,
       {"4|[BowControl] ReadState: GetArrowCount invoke failed for ArcherA"}},
      {u"ThrowingQuiver", true, true, false,
       {"4|[UE] Invoke exception fn=OnArrowCountChange what=quiver gone",
        "4|[BowControl] ApplyArrowCount: OnArrowCountChange invoke failed for ArcherB"}},
  };
  for (const Case& c : cases) {
    UClass* cls = build_.Class(script_, c.quiver, actor_);
    if (c.hasGet) AddGetArrowCount(cls);
    AddArrowCountChange(cls, c.changeThrows);
    UObject* archer = BowPawn(cls);
    quiver_.count = 7;
    ClearLines();
    const Keel::Control::BowState state = bow_.ReadState(archer);
    EXPECT_TRUE(state.HasQuiver);
    EXPECT_EQ(state.ArrowCount, c.hasGet ? 7 : 0);
    EXPECT_EQ(bow_.ApplyArrowCount(archer, 2), c.applied);
    std::vector<std::string> lines = Lines();
    if (!c.hasGet) lines.resize(1);  // ApplyArrowCount of a quiver without the read changes silently
    EXPECT_EQ(lines, c.lines) << hly::Utf16ToUtf8(c.quiver);
  }
}

TEST_F(BowControls, TheBowFlagIsUpOnlyInsideTheReplayedAttack) {
  UObject* archer = BowPawn(nullptr);
  EXPECT_EQ(bow_.GetBowFlag(), 0u);
  bow_.SendBowAttack(archer, 0.75f, true);
  ASSERT_EQ(attacks_.size(), 1u);
  EXPECT_EQ(attacks_[0].value, 0.75f);
  EXPECT_EQ(attacks_[0].flag, 1);
  EXPECT_EQ(attacks_[0].bowFlagInside, 1u);
  EXPECT_EQ(bow_.GetBowFlag(), 0u);

  UClass* failing = build_.Class(script_, u"FailingArcher", actor_);
  build_.Function(failing, u"SendBowAttack", {{u"Value", ue::PropertyKind::Float}},
                  [](UObject*, void*) { throw std::runtime_error("no bow"); });
  for (UObject* pawn : {build_.Object(failing, u"Failing"), Pawn(u"NoFunction"), static_cast<UObject*>(nullptr)}) {
    ClearLines();
    bow_.SendBowAttack(pawn, 0.5f, false);
    EXPECT_EQ(bow_.GetBowFlag(), 0u);
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines().back(), "4|[BowControl] Failed to invoke SendBowAttack!");
  }
}

TEST_F(BowControls, ARecordedAttackIsReadAgainAndAMissingOneLeavesTheDefaults) {
  UObject* archer = BowPawn(nullptr);
  float value = 0.5f;
  bool flag = false;
  EXPECT_FALSE(bow_.TryGetBowAttack(archer, &value, &flag));
  EXPECT_EQ(value, 0.5f);
  EXPECT_FALSE(flag);
  bow_.RecordBowAttack(archer, 0.9f, true);
  for (int i = 0; i < 2; ++i) {
    value = 0.5f, flag = false;
    ASSERT_TRUE(bow_.TryGetBowAttack(archer, &value, &flag));
    EXPECT_EQ(value, 0.9f);
    EXPECT_TRUE(flag);
  }
  bow_.ForgetPawn(archer);
  EXPECT_FALSE(bow_.TryGetBowAttack(archer, &value, &flag));
}

class PossessionControls : public ActorControls {
 protected:
  void SetUp() override {
    ActorControls::SetUp();
    controllerClass_ = build_.Class(engine_, u"Controller", actor_,
                                    {{u"Pawn", ue::PropertyKind::Object, -1, 0x01, actor_},
                                     {u"ControlledPawn", ue::PropertyKind::Object, -1, 0x01, actor_}});
    build_.Function(controllerClass_, u"Possess", {{u"InPawn", ue::PropertyKind::Object}}, [this](UObject* self, void* parms) {
      UObject* pawn = nullptr;
      std::memcpy(&pawn, parms, sizeof pawn);
      properties_.SetObjectValue(self, HLY_W("Pawn"), pawn);
    });
    build_.Function(controllerClass_, u"UnPossess", {},
                    [this](UObject* self, void*) { properties_.SetObjectValue(self, HLY_W("Pawn"), nullptr); });
  }
  UClass* controllerClass_ = nullptr;
};

TEST_F(PossessionControls, ControllersAndPawnsAreFoundByTheFirstPropertyThatExists) {
  Keel::Control::Possession::Queries queries(properties_);
  UClass* withController = build_.Class(script_, u"PlayerPawn", actor_,
                                        {{u"Controller", ue::PropertyKind::Object, -1, 0x01, actor_},
                                         {u"AIController", ue::PropertyKind::Object, -1, 0x01, actor_}});
  UClass* aiOnly = build_.Class(script_, u"AiPawn", actor_, {{u"AIController", ue::PropertyKind::Object, -1, 0x01, actor_}});
  UObject* controller = build_.Object(controllerClass_, u"Brain");
  UObject* pawn = build_.Object(withController, u"Hero");
  properties_.SetObjectValue(pawn, HLY_W("AIController"), controller);
  EXPECT_EQ(queries.GetController(pawn), nullptr) << "an empty Controller wins over AIController";
  properties_.SetObjectValue(pawn, HLY_W("Controller"), controller);
  EXPECT_EQ(queries.GetController(pawn), controller);
  UObject* npc = build_.Object(aiOnly, u"Guard");
  properties_.SetObjectValue(npc, HLY_W("AIController"), controller);
  EXPECT_EQ(queries.GetController(npc), controller);
  EXPECT_EQ(Lines(), std::vector<std::string>{});

  properties_.SetObjectValue(controller, HLY_W("ControlledPawn"), npc);
  EXPECT_EQ(queries.GetPossessedPawn(controller), nullptr) << "an empty Pawn stops the search";
  properties_.SetObjectValue(controller, HLY_W("Pawn"), pawn);
  EXPECT_EQ(queries.GetPossessedPawn(controller), pawn);
  EXPECT_EQ(queries.GetController(nullptr), nullptr);
  EXPECT_EQ(queries.GetPossessedPawn(nullptr), nullptr);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"4|[Possess] GetPossessedPawn: possessed pawn not found on controller",
                                               "4|[Possess] GetController: pawn is not valid",
                                               "4|[Possess] GetPossessedPawn: controller is not valid"}));
}

TEST_F(PossessionControls, PossessAndUnPossessCallTheControllerAndReportFailures) {
  namespace P = Keel::Control::Possession;
  UObject* controller = build_.Object(controllerClass_, u"Brain");
  UObject* pawn = Pawn(u"Hero");
  P::Possess(functions_, controller, pawn);
  EXPECT_EQ(properties_.GetObjectValue(controller, HLY_W("Pawn")), pawn);
  EXPECT_TRUE(P::UnPossess(functions_, controller));
  EXPECT_EQ(properties_.GetObjectValue(controller, HLY_W("Pawn")), nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{});

  UClass* bare = build_.Class(script_, u"BareController", actor_);
  UObject* plain = build_.Object(bare, u"Plain");
  P::Possess(functions_, plain, pawn);
  P::Possess(functions_, nullptr, pawn);
  P::Possess(functions_, plain, nullptr);
  P::UnPossessController(properties_, functions_, plain);
  P::UnPossessController(properties_, functions_, nullptr);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "3|[Possess] Possess failed: controller=BareController Plain pawn=HeroClass Hero",
                         "4|[Possess] Possess: controller not found on pawn",
                         "4|[Possess] Possess: pawn is not valid",
                         "3|[Possess] UnPossess direct call failed, falling back to console exec",
                         "3|[Possess] UnPossessController failed: controller=BareController Plain",
                         "4|[Possess] UnPossessController: controller not found on pawn"}));
}

}  // namespace
