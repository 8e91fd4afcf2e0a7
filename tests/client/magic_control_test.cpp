// The magic control: remote casts replayed through the older engine's magic caster on the KSR thread
// and then the pawn's cast on the game thread; releases under the cast flag; the spell being cast.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/controls/MagicControl.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/UeJobQueue.h"
#include "hly/platform.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace {

namespace ue = hly::standin::ue;
using hly::test::FakeKsrEngine;
using Keel::Control::MagicControl;
using RC::Unreal::UObject;

struct MagicGame {
  std::vector<std::string> casts;
  std::map<const void*, void*> currentItem;  // by magic caster
};
MagicGame g_magic;

void GAME_CALL GameCastMagicItem(void* caster, void* item, std::uint64_t, std::uint64_t) {
  void* actor = static_cast<std::uint8_t*>(caster) - 0x148;
  g_magic.casts.push_back(fmt::format("{:X} casts {:X}", FakeKsrEngine::Read<std::uint32_t>(actor, 0x10),
                                      FakeKsrEngine::Read<std::uint32_t>(item, 0x10)));
}
void* GAME_CALL GameCurrentItem(void* caster) { return g_magic.currentItem[caster]; }
void* g_casterVTable[16] = {};

class MagicControls : public hly::test::EngineWorldFixture {
 protected:
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    ksrEngine_.emplace(image);
    ksrEngine_->Install();
    image.Function(Keel::Game::Offsets::CasterCastMagicItem, reinterpret_cast<const void*>(&GameCastMagicItem));
  }
  void SetUp() override {
    EngineWorldFixture::SetUp();
    g_magic = {};
    g_casterVTable[13] = reinterpret_cast<void*>(&GameCurrentItem);
    spawns_.OnAddActorAddedCallback = [this](Keel::Control::ActorTypeId type, Keel::Control::ActorAddedCallback callback) {
      added_[static_cast<int>(type)] = std::move(callback);
    };
    spawns_.OnAddActorRemovedCallback = [this](Keel::Control::ActorTypeId type, Keel::Control::ActorRemovedCallback callback) {
      removed_[static_cast<int>(type)] = std::move(callback);
    };
    control_.emplace(properties_, functions_, spawns_, gate_);
    UObject* script = build_.Package(u"/Script/Game");
    refClass_ = build_.Class(script, u"KSRRefComponent", nullptr, {{u"FormIDInstance", ue::PropertyKind::UInt32}});
    pawnClass_ = build_.Class(script, u"CasterPawn", nullptr,
                              {{u"KSRRefComponent", ue::PropertyKind::Object, -1, 0x01, refClass_}});
    build_.Function(pawnClass_, u"SendSpellCast", {}, [this](UObject* self, void*) {
      played_.push_back(hly::Utf16ToUtf8(self->GetName()));
    });
    build_.Function(pawnClass_, u"SendSpellReleaseCast", {{u"Flag", ue::PropertyKind::UInt8}}, [this](UObject*, void* parms) {
      releases_.push_back(fmt::format("{} flag {}", static_cast<std::uint8_t*>(parms)[0], control_->GetCastFlag()));
    });
    npcBase_ = ksrEngine_->AddBaseForm(0x70, FakeKsrEngine::kTypeNpc);
    spell_ = ksrEngine_->AddMagicItem(0x000A1B2C);
  }
  void TearDown() override {
    control_.reset();
    Keel::Core::UeJobQueue::Instance().RunPending();
    ksrEngine_.reset();
    EngineWorldFixture::TearDown();
  }
  UObject* Caster(const std::u16string& name, std::uint32_t refId, void** actorOut = nullptr) {
    void* actor = ksrEngine_->AddActor(refId, npcBase_);
    FakeKsrEngine::Write<void*>(actor, 0x148, g_casterVTable);
    UObject* pawn = build_.Object(pawnClass_, name);
    UObject* ref = build_.Object(refClass_, u"Ref", pawn);
    properties_.SetObjectValue(pawn, HLY_W("KSRRefComponent"), ref);
    std::memcpy(properties_.GetValuePtr(ref, HLY_W("FormIDInstance")), &refId, 4);
    added_[1](pawn, refId, false);
    if (actorOut != nullptr) *actorOut = actor;
    return pawn;
  }
  void Tick() { ksr_.Run([this] { gate_.OnKsrTick(); }); }

  std::optional<FakeKsrEngine> ksrEngine_;
  Brig::Unreal::ReflectionCache propertyCache_, functionCache_;
  Brig::Unreal::FPropertyAccessor properties_{propertyCache_};
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  hly::test::FakeSpawnControl spawns_;
  std::map<int, Keel::Control::ActorAddedCallback> added_;
  std::map<int, Keel::Control::ActorRemovedCallback> removed_;
  Keel::Core::KsrThreadGate gate_;
  std::optional<MagicControl> control_;
  RC::Unreal::UClass *refClass_ = nullptr, *pawnClass_ = nullptr;
  void* npcBase_ = nullptr;
  void* spell_ = nullptr;
  std::vector<std::string> played_, releases_;
  hly::test::KsrCalls ksr_;
};

TEST_F(MagicControls, ARemoteCastRunsOnTheOlderEngineThenPlaysOnThePawn) {
  ASSERT_TRUE(added_.contains(4) && removed_.contains(4));
  UObject* mage = Caster(u"Mage", 0xFF000601);
  control_->CastSpellOnActor(mage, 0);
  EXPECT_EQ(played_, std::vector<std::string>{"Mage"}) << "spell 0 plays at once";
  Tick();
  EXPECT_TRUE(g_magic.casts.empty()) << "and queues nothing";

  played_.clear();
  control_->CastSpellOnActor(mage, 0x000A1B2C);
  EXPECT_TRUE(played_.empty());
  Tick();
  EXPECT_EQ(g_magic.casts, std::vector<std::string>{"FF000601 casts A1B2C"});
  Keel::Core::UeJobQueue::Instance().RunPending();
  EXPECT_EQ(played_, std::vector<std::string>{"Mage"});
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[MagicCast] refId 0xFF000601 casts 0xA1B2C"});
}

TEST_F(MagicControls, CastsThatCannotResolveOrLostTheirPawnAreDropped) {
  UObject* mage = Caster(u"Mage", 0xFF000701);
  ksrEngine_->AddBaseForm(0x000B0001, FakeKsrEngine::kTypeNpc);
  control_->CastSpellOnActor(mage, 0x000B0001);  // a form, but no magic item
  Tick();
  Keel::Core::UeJobQueue::Instance().RunPending();
  EXPECT_TRUE(played_.empty());
  EXPECT_EQ(Lines(), std::vector<std::string>{"3|[MagicCast] formId 0xB0001: not a MagicItem"});

  ClearLines();
  control_->CastSpellOnActor(mage, 0x000A1B2C);
  Tick();
  removed_[1](mage, 0xFF000901, true);
  Keel::Core::UeJobQueue::Instance().RunPending();
  EXPECT_TRUE(played_.empty()) << "removed before the game-thread step";
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[MagicCast] refId 0xFF000701 casts 0xA1B2C"});
}

TEST_F(MagicControls, TheCastFlagIsUpOnlyInsideTheRelease) {
  UObject* mage = Caster(u"Mage", 0xFF000801);
  control_->SendSpellReleaseCast(mage, true);
  EXPECT_EQ(releases_, std::vector<std::string>{"1 flag 1"});
  EXPECT_EQ(control_->GetCastFlag(), 0u);
  for (UObject* pawn : {build_.Object(build_.Class(build_.Package(u"/Script/Other"), u"Plain", nullptr), u"Plain"),
                        static_cast<UObject*>(nullptr)}) {
    ClearLines();
    control_->SendSpellReleaseCast(pawn, false);
    EXPECT_EQ(control_->GetCastFlag(), 0u);
    EXPECT_EQ(Lines(), std::vector<std::string>{"4|[MagicControl] Failed to invoke SendSpellReleaseCast!"});
  }
}

TEST_F(MagicControls, TheSpellBeingCastIsReadFromTheCaster) {
  void* actor = nullptr;
  UObject* mage = Caster(u"Mage", 0xFF000901, &actor);
  EXPECT_EQ(control_->GetCurrentSpellFormId(mage), 0u) << "nothing cast";
  g_magic.currentItem[static_cast<std::uint8_t*>(actor) + 0x148] = spell_;
  EXPECT_EQ(control_->GetCurrentSpellFormId(mage), 0x000A1B2Cu);
  EXPECT_EQ(control_->GetCurrentSpellFormId(nullptr), 0u);

  // The local player's pawn reads the player character's preferred item.
  UObject* local = build_.Object(build_.Class(build_.Package(u"/Script/Corvale"), u"BP_CorvalePlayerCharacter_C",
                                              build_.Class(engine_, u"Actor", nullptr)),
                                 u"Local");
  void* player = ksrEngine_->AddActor(0x14, npcBase_);
  FakeKsrEngine::Write<void*>(player, 0x148, g_casterVTable);
  ksrEngine_->SetPlayer(player);
  EXPECT_EQ(control_->GetCurrentSpellFormId(local), 0u);
  FakeKsrEngine::Write<void*>(player, 0x8F0, spell_);
  EXPECT_EQ(control_->GetCurrentSpellFormId(local), 0x000A1B2Cu);
}

TEST_F(MagicControls, AQueuedCastDiesWithItsPawnsRegistrationEvenAtAReusedAddress) {
  UObject* mage = Caster(u"Mage", 0xFF000901);
  control_->CastSpellOnActor(mage, 0x000A1B2C);
  Tick();
  removed_[1](mage, 0xFF000901, true);
  added_[1](mage, 0xFF000901, false);  // a later pawn at the same address
  Keel::Core::UeJobQueue::Instance().RunPending();
  EXPECT_TRUE(played_.empty());
  EXPECT_TRUE(control_->IsPawnRegistered(mage));

  control_->CastSpellOnActor(mage, 0x000A1B2C);
  Tick();
  Keel::Core::UeJobQueue::Instance().RunPending();
  EXPECT_EQ(played_, std::vector<std::string>{"Mage"}) << "the new registration's own cast plays";
}

}  // namespace
