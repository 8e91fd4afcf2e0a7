// The puppet configurator and the console fall-back of un-possessing, over the UE4SS stand-in's
// controllers and pawns and the fake older engine's factions.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/controls/Possession.h"
#include "client/controls/PuppetConfigurator.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "tests/client/KsrWorldFixture.h"

namespace puppet_configurator_test {

namespace ue = hly::standin::ue;
using hly::test::FakeKsrEngine;
using Keel::Control::PuppetConfigurator;
using RC::Unreal::UClass;
using RC::Unreal::UObject;

class PuppetTest : public hly::test::KsrWorldFixture {
 protected:
  void SetUp() override {
    ue::Reset();
    ue::SetGameThread();
    KsrWorldFixture::SetUp();
    // Engine library lookups remembered from an earlier test would point at objects the reset has
    // dropped, so they have to go before this test uses the library.
    Keel::Control::ForgetEngineLibraryLookupsForTesting();
    ue::EngineLibrary::Install(build_);
    auto* engine = build_.Package(u"/Script/Engine");
    actorClass_ = build_.Class(engine, u"Actor", nullptr);
    // Controller is typed as Actor because the controller class does not exist yet at this point;
    // it is created next, with the same base.
    pawnClass_ = build_.Class(engine, u"Pawn", actorClass_, {{u"Controller", ue::PropertyKind::Object, -1, 1, actorClass_}});
    // bAllowStrafe is a packed bit and TickEnabled a whole bool, so both storage forms go through
    // the same bool accessor. TickEnabled is written only by the SetActorTickEnabled lambda below,
    // which lets a test read the last tick state as a property.
    controllerClass_ = build_.Class(engine, u"Controller", actorClass_,
                                    {{u"Pawn", ue::PropertyKind::Object, -1, 1, actorClass_},
                                     {u"bAllowStrafe", ue::PropertyKind::BitBool, -1, 0x04},
                                     {u"BrainComponent", ue::PropertyKind::Object, -1, 1, actorClass_},
                                     {u"TickEnabled", ue::PropertyKind::Bool}});
    // InPawn is the only parameter, so its pointer sits at the start of the parameter block. Both
    // ends of the link are written, but the Pawn property of a previous controller is left alone;
    // only that controller's own UnPossess clears it.
    build_.Function(controllerClass_, u"Possess", {{u"InPawn", ue::PropertyKind::Object}}, [this](UObject* self, void* p) {
      UObject* pawn = nullptr;
      std::memcpy(&pawn, p, sizeof pawn);
      properties_.SetObjectValue(self, HLY_W("Pawn"), pawn);
      properties_.SetObjectValue(pawn, HLY_W("Controller"), self);
      calls_.push_back("Possess " + Name(self));
    });
    build_.Function(controllerClass_, u"UnPossess", {}, [this](UObject* self, void*) {
      // The pawn has to be read before the controller's link is cleared, or its Controller
      // property could no longer be reached. A controller without a pawn still records the call.
      UObject* pawn = properties_.GetObjectValue(self, HLY_W("Pawn"));
      if (pawn != nullptr) properties_.SetObjectValue(pawn, HLY_W("Controller"), nullptr);
      properties_.SetObjectValue(self, HLY_W("Pawn"), nullptr);
      calls_.push_back("UnPossess " + Name(self));
    });
    build_.Function(controllerClass_, u"SetActorTickEnabled", {{u"bEnabled", ue::PropertyKind::Bool}},
                    [this](UObject* self, void* p) {
                      const bool on = *static_cast<std::uint8_t*>(p) != 0;
                      properties_.SetBoolValue(self, HLY_W("TickEnabled"), on);
                      calls_.push_back(std::string("Tick ") + (on ? "on " : "off ") + Name(self));
                    });
    // Destroying is only recorded and the object stays usable, which is why a test can still ask a
    // destroyed controller for its name.
    build_.Function(controllerClass_, u"K2_DestroyActor", {},
                    [this](UObject* self, void*) { calls_.push_back("Destroy " + Name(self)); });
    brainClass_ = build_.Class(engine, u"BrainComponent", nullptr);
    build_.Function(brainClass_, u"RestartLogic", {}, [this](UObject* self, void*) { calls_.push_back("Restart " + Name(self)); });
    puppets_.emplace(properties_, functions_, gate_);
  }
  void TearDown() override {
    KsrWorldFixture::TearDown();
    ue::Reset();
  }
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    image.ObjectArrayBlock();
    engine_->InstallReferences();
  }
  // Kept out of SetUp on purpose: a test that calls this gives the configurator a class to spawn,
  // and one that does not takes the path that keeps the original controller. Deriving from
  // controllerClass_ gives spawned controllers the recording functions and the strafe flag.
  UClass* AiControllerClass() {
    return build_.Class(build_.Package(u"/Script/AIModule"), u"AIController", controllerClass_);
  }
  std::string Name(const UObject* object) const { return hly::Utf16ToUtf8(object->GetName()); }
  // Sets the same two links as Possess but records nothing, so calls_ holds only what the
  // configurator does. With a null controller just the pawn's side is written, as null.
  UObject* PawnWith(UObject* controller) {
    UObject* pawn = build_.Object(pawnClass_, u"Visitor");
    properties_.SetObjectValue(pawn, HLY_W("Controller"), controller);
    if (controller != nullptr) properties_.SetObjectValue(controller, HLY_W("Pawn"), pawn);
    return pawn;
  }

  ue::WorldBuilder build_;
  UClass* actorClass_ = nullptr;
  UClass* pawnClass_ = nullptr;
  UClass* controllerClass_ = nullptr;
  UClass* brainClass_ = nullptr;
  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::UFunctionCaller functions_{cache_};
  Brig::Unreal::FPropertyAccessor properties_{cache_};
  std::optional<PuppetConfigurator> puppets_;
  std::vector<std::string> calls_;
};

TEST_F(PuppetTest, APuppetGetsAFreshAiControllerAndItsBaseOnlyThePlayersFaction) {
  AiControllerClass();
  void* base = engine_->AddBaseForm(FakeKsrEngine::kPuppetBaseFormId, FakeKsrEngine::kTypeNpc);
  void* bandits = engine_->AddFaction(0x0001B001);
  void* player = engine_->AddFaction(0x0001DBCD);
  // The two ranks need different edits to reach the expected end: bandits at 2 has to be removed,
  // and the player's faction has to go from 1 to 0.
  engine_->AddFactionRank(base, bandits, 2);
  engine_->AddFactionRank(base, player, 1);
  UObject* own = build_.Object(controllerClass_, u"OwnBrain");
  UObject* pawn = PawnWith(own);

  puppets_->MakePuppet(pawn);
  const auto spawned = ue::EngineLibrary::SpawnedActors();
  ASSERT_EQ(spawned.size(), 1u);
  UObject* made = spawned[0];
  EXPECT_EQ(hly::Utf16ToUtf8(made->GetClass()->GetName()), "AIController");
  // UnPossess has to come before Possess. If the new controller took the pawn first, the old one
  // would still hold its Pawn link, and its UnPossess would then clear the Controller property
  // just written.
  EXPECT_EQ(calls_, (std::vector<std::string>{"Tick off OwnBrain", "UnPossess OwnBrain", "Possess " + Name(made)}));
  EXPECT_EQ(properties_.GetObjectValue(pawn, HLY_W("Controller")), made);
  EXPECT_EQ(properties_.GetBoolValue(made, HLY_W("bAllowStrafe")), std::optional<bool>(true));
  // The strafe flag goes to the controller that ends up with the pawn, so the replaced one keeps
  // false.
  EXPECT_EQ(properties_.GetBoolValue(own, HLY_W("bAllowStrafe")), std::optional<bool>(false));

  EXPECT_EQ(engine_->FactionRanks(base).size(), 2u) << "the faction step runs on the KSR thread";
  Frames();
  EXPECT_EQ(engine_->FactionRanks(base), (std::vector<std::pair<void*, std::int8_t>>{{player, 0}}));
  EXPECT_TRUE(Logged("0|[PuppetConfigurator] Puppet base 0x0002AF42 is now only in PlayerFaction"));
  // Already only in the player's faction: nothing changes, nothing is written.
  ClearLines();
  // A null pawn ends the swap with one error line. The expected list has a single entry, so a
  // second faction line from the following frames would fail the test.
  puppets_->MakePuppet(nullptr);
  Frames();
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[PuppetConfigurator] SwapToPuppetController: null actor"});
}

// Neither the AIController class nor any base form or faction is created here, so the class lookup
// and the form lookup both come up empty.
TEST_F(PuppetTest, WithoutTheFactionsOrTheAiClassThePuppetKeepsWhatItHas) {
  UObject* own = build_.Object(controllerClass_, u"OwnBrain");
  UObject* pawn = PawnWith(own);
  ClearLines();
  const Keel::Control::ControllerSwap swap = puppets_->SwapToPuppetController(pawn);
  EXPECT_EQ(swap.originalController, own);
  EXPECT_EQ(swap.puppetController, nullptr);
  EXPECT_EQ(properties_.GetObjectValue(pawn, HLY_W("Controller")), own);
  EXPECT_EQ(properties_.GetBoolValue(own, HLY_W("TickEnabled")), std::optional<bool>(false));
  // With nothing spawned, the strafe flag is set on the controller the pawn keeps, unlike the
  // replaced controller in the test above.
  EXPECT_EQ(properties_.GetBoolValue(own, HLY_W("bAllowStrafe")), std::optional<bool>(true));
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "3|[PuppetConfigurator] AIController class not found at '/Script/AIModule.AIController', keeping "
                         "original controller"});
  ClearLines();
  // The static faction step is queued alone, without a swap, so the log holds just its own line
  // once Frames() has run the gate.
  gate_.Enqueue([] { PuppetConfigurator::KsrApplyPuppetFaction(); });
  Frames();
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[PuppetConfigurator] Puppet base 0x0002AF42 or PlayerFaction 0x0001DBCD not "
                                              "found, puppets keep their factions"});
  ClearLines();
  // The class does declare Controller, but this pawn never had it written, so the "missing"
  // warning also covers an empty value.
  UObject* bare = build_.Object(pawnClass_, u"Bare");
  EXPECT_EQ(puppets_->SwapToPuppetController(bare).originalController, nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{"3|[PuppetConfigurator] Controller property missing on actor"});
}

TEST_F(PuppetTest, RestoringGivesTheOwnControllerBackAndRestartsItsLogic) {
  AiControllerClass();
  UObject* own = build_.Object(controllerClass_, u"OwnBrain");
  UObject* brain = build_.Object(brainClass_, u"Logic");
  properties_.SetObjectValue(own, HLY_W("BrainComponent"), brain);
  UObject* pawn = PawnWith(own);
  const Keel::Control::ControllerSwap swap = puppets_->SwapToPuppetController(pawn);
  ASSERT_NE(swap.puppetController, nullptr);
  // The swap's own calls are dropped here, so the next comparison shows the restore alone.
  calls_.clear();
  ClearLines();
  puppets_->RestoreController(pawn, swap);
  const std::string made = Name(swap.puppetController);
  // The puppet controller lets go first, because its UnPossess would otherwise clear the link that
  // the own controller's Possess has just made. It is destroyed last, once it no longer holds the
  // pawn.
  EXPECT_EQ(calls_, (std::vector<std::string>{"UnPossess " + made, "Possess OwnBrain", "Tick on OwnBrain", "Restart Logic",
                                              "Destroy " + made}));
  EXPECT_EQ(properties_.GetObjectValue(pawn, HLY_W("Controller")), own);
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[PuppetConfigurator] restarted the AI logic of OwnBrain"});

  // Without a puppet controller nothing is destroyed; without a brain the logic is not restarted.
  calls_.clear();
  ClearLines();
  properties_.SetObjectValue(own, HLY_W("BrainComponent"), nullptr);
  // This pair is what a swap returns when it found no AIController class: an original and no
  // puppet. Possess and the tick are repeated although the pawn already belongs to OwnBrain.
  puppets_->RestoreController(pawn, {own, nullptr});
  EXPECT_EQ(calls_, (std::vector<std::string>{"Possess OwnBrain", "Tick on OwnBrain"}));
  EXPECT_EQ(Lines(), std::vector<std::string>{"3|[PuppetConfigurator] OwnBrain has no BrainComponent, its AI logic is not restarted"});
  ClearLines();
  // The original controller decides: without one the call ends in an error, even though a puppet
  // controller is given.
  puppets_->RestoreController(pawn, {nullptr, swap.puppetController});
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[PuppetConfigurator] RestoreController: nothing to restore"});
}

TEST_F(PuppetTest, AControllerThatIsNoActorIsReplacedButNeverRestored) {
  AiControllerClass();
  // A null super class keeps this class outside the Actor chain, so it has no SetActorTickEnabled
  // or UnPossess to call.
  UClass* plain = build_.Class(build_.Package(u"/Script/Game"), u"PlainController", nullptr,
                               {{u"bAllowStrafe", ue::PropertyKind::Bool}});
  UObject* odd = build_.Object(plain, u"Odd");
  // The link is written by hand in the next line because PawnWith(odd) would also write a Pawn
  // property, which PlainController does not declare.
  UObject* pawn = PawnWith(nullptr);
  properties_.SetObjectValue(pawn, HLY_W("Controller"), odd);
  const Keel::Control::ControllerSwap swap = puppets_->SwapToPuppetController(pawn);
  // The non-actor is reported as null, so the later restore finds no original and gives up,
  // although the pawn did receive a spawned controller.
  EXPECT_EQ(swap.originalController, nullptr);
  ASSERT_NE(swap.puppetController, nullptr);
  EXPECT_EQ(properties_.GetObjectValue(pawn, HLY_W("Controller")), swap.puppetController);
  ClearLines();
  puppets_->RestoreController(pawn, swap);
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[PuppetConfigurator] RestoreController: nothing to restore"});
}

TEST_F(PuppetTest, ThePlayerControllerIsTheGameplayStaticsOneOfIndexZero) {
  UObject* own = build_.Object(controllerClass_, u"OwnBrain");
  UObject* pawn = PawnWith(own);
  EXPECT_FALSE(puppets_->GetPlayerController(pawn));
  ue::EngineLibrary::SetPlayerController(own);
  EXPECT_TRUE(puppets_->GetPlayerController(pawn));
  EXPECT_FALSE(puppets_->GetPlayerController(nullptr));
  // The library still has a player controller set here, so the empty answer shows that the pawn's
  // own controller counts too.
  EXPECT_FALSE(puppets_->GetPlayerController(PawnWith(nullptr)));
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

TEST_F(PuppetTest, UnPossessFallsBackToTheConsoleWithTheExecFlagLentForTheCall) {
  UClass* stubborn = build_.Class(build_.Package(u"/Script/Game"), u"StubbornController", actorClass_);
  int calls = 0;
  std::vector<std::uint32_t> flagsSeen;
  RC::Unreal::UFunction* unpossess = build_.Function(stubborn, u"UnPossess", {}, [&](UObject* self, void*) {
    // The flag is read during the call and stored before the throw, so the failing first call
    // leaves an entry as well.
    flagsSeen.push_back(self->GetFunctionByNameInChain(HLY_W("UnPossess"))->GetFunctionFlags() & 0x200u);
    // Only the first call fails. The direct attempt records 0 and throws, then the console attempt
    // records 0x200 and returns, which makes UnPossess report success.
    if (++calls == 1) throw std::runtime_error("not now");
  });
  const std::uint32_t flags = unpossess->GetFunctionFlags();
  UObject* controller = build_.Object(stubborn, u"Stubborn");
  EXPECT_TRUE(Keel::Control::Possession::UnPossess(functions_, controller));
  EXPECT_EQ(flagsSeen, (std::vector<std::uint32_t>{0, 0x200}));
  EXPECT_EQ(unpossess->GetFunctionFlags(), flags) << "the flags are put back";
  EXPECT_EQ(Lines(), (std::vector<std::string>{"4|[UE] Invoke exception fn=UnPossess what=not now",
                                               "3|[Possess] UnPossess direct call failed, falling back to console exec"}));
}

}  // namespace puppet_configurator_test
