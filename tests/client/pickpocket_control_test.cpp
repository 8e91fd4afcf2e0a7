// The pickpocket control on the fake older engine and the Unreal stand-in: the menu is watched on
// the KSR thread's frames, the actors' distance is measured by the game-thread queue in between.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>

#include "client/controls/PickpocketControl.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UeJobQueue.h"
#include "tests/client/KsrWorldFixture.h"

namespace pickpocket_control_test {

namespace ue = hly::standin::ue;
using hly::test::FakeKsrEngine;
using RC::Unreal::UObject;

std::mutex g_lock;
std::map<const UObject*, std::array<double, 3>> g_locations;

class PickpocketTest : public hly::test::KsrWorldFixture {
 protected:
  void SetUp() override {
    ue::Reset();
    ue::SetGameThread();
    KsrWorldFixture::SetUp();
    auto* engine = build_.Package(u"/Script/Engine");
    actorClass_ = build_.Class(engine, u"Actor", nullptr);
    build_.Function(actorClass_, u"K2_GetActorLocation",
                    {{u"ReturnValue", ue::PropertyKind::Struct, -1, 1, nullptr, nullptr, ue::PropertyKind::Int32,
                      ue::PropertyKind::Int32, 24}},
                    [](UObject* self, void* parms) {
                      std::lock_guard lock(g_lock);
                      std::memcpy(parms, g_locations[self].data(), 24);
                    },
                    u"ReturnValue");
    void* npc = engine_->AddBaseForm(0x7, FakeKsrEngine::kTypeNpc);
    player_ = engine_->AddActor(0x14, npc);
    engine_->SetPlayer(player_);
    target_ = engine_->AddActor(0xFF000020, npc);
    idle_ = engine_->AddActor(0xFF000021, npc, nullptr, false);
    stranger_ = engine_->AddActor(0xFF000022, npc, nullptr, false);
    Pair(0x14, {0, 0, 0});
    Pair(0xFF000020, {349, 0, 0});
    Pair(0xFF000021, {0, 0, 0});
    for (std::uint32_t puppet : {0xFF000020u, 0xFF000021u}) registry_.MarkPuppet(puppet, true);
    Frames();  // the marks reach the KSR thread
  }
  void TearDown() override {
    KsrWorldFixture::TearDown();
    {
      std::lock_guard lock(g_lock);
      g_locations.clear();
    }
    ue::Reset();
  }
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    image.ObjectArrayBlock();
    engine_->InstallMenus();
  }
  void Pair(std::uint32_t refId, std::array<double, 3> at) {
    UObject* actor = build_.Object(actorClass_, u"Actor" + std::u16string(1, static_cast<char16_t>(u'A' + actors_.size())));
    actors_[refId] = actor;
    Place(refId, at);
    registry_.Register(refId, {actor, build_.Object(actorClass_, u"Component"), 0x7, 35, {}});
  }
  void Place(std::uint32_t refId, std::array<double, 3> at) {
    std::lock_guard lock(g_lock);
    g_locations[actors_.at(refId)] = at;
  }
  // One engine frame and one game-thread tick after it, as the two threads alternate.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      Frames();
      gameThread_.RunPending();
    }
  }

  ue::WorldBuilder build_;
  RC::Unreal::UClass* actorClass_ = nullptr;
  std::map<std::uint32_t, UObject*> actors_;
  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::UFunctionCaller functions_{cache_};
  Brig::Unreal::FPropertyAccessor properties_{cache_};
  Keel::Corvale::KsrUeRegistry registry_{gate_, properties_, functions_};
  Keel::Core::UeJobQueue gameThread_;
  Keel::Control::PickpocketControl control_{gate_, registry_, functions_, gameThread_};
  void* player_ = nullptr;
  void* target_ = nullptr;
  void* idle_ = nullptr;
  void* stranger_ = nullptr;
};

TEST_F(PickpocketTest, AFarTargetClosesTheMenuOnceAndTheDistanceIsMeasuredOnTheGameThread) {
  engine_->OpenMenu(1008, target_);
  Tick(3);
  EXPECT_EQ(engine_->MenuCloses(), 0) << "349 units away, with a process";
  Place(0xFF000020, {0, 351, 0});
  Tick(4);
  EXPECT_EQ(engine_->MenuCloses(), 1) << "351 units away: closed once while it stays open";
  // Back within reach and away again: a fresh close.
  Place(0xFF000020, {0, 0, 10});
  Tick(3);
  Place(0xFF000020, {0, 0, 400});
  Tick(3);
  EXPECT_EQ(engine_->MenuCloses(), 2);
  // Every Unreal call ran on the game thread (the stand-in records any other as a violation).
}

TEST_F(PickpocketTest, ATargetWithoutAProcessClosesAtOnceAndAMissingPlayerForgetsNothing) {
  engine_->OpenMenu(1008, idle_);
  Frames();
  EXPECT_EQ(engine_->MenuCloses(), 1);
  engine_->SetPlayer(nullptr);
  Tick(2);
  engine_->SetPlayer(player_);
  Tick(2);
  EXPECT_EQ(engine_->MenuCloses(), 1) << "the same target is not closed again";

  // A reference that is no puppet, or no menu at all, clears the memory.
  engine_->OpenMenu(1008, stranger_);
  Tick(2);
  EXPECT_EQ(engine_->MenuCloses(), 1);
  engine_->OpenMenu(1008, idle_);
  Tick();
  EXPECT_EQ(engine_->MenuCloses(), 2);
  engine_->OpenMenu(1009, idle_);
  Tick();
  engine_->OpenMenu(1008, idle_);
  Tick();
  EXPECT_EQ(engine_->MenuCloses(), 3);
}

}  // namespace pickpocket_control_test
