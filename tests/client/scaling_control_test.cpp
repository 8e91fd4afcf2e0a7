// The scaling control: the active flag the managed client switches, the player's level sampled on
// the KSR thread, and the level override that lives on one thread only.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/controls/ScalingControl.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "hly/platform.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace {

using hly::test::FakeKsrEngine;
using Keel::Control::ScalingControl;

// Member order matters here: gate_ is declared before control_, so it already exists when control_
// is built from it and outlives it on destruction.
class ScalingControls : public hly::test::EngineWorldFixture {
 protected:
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    ksrEngine_.emplace(image);
    ksrEngine_->Install();
    ksrEngine_->InstallLevelFunction();
  }
  void TearDown() override {
    // Explicit resets destroy the control and then the fake engine before the base fixture tears
    // down. Left to the member destructors, both would still exist while the base TearDown ran.
    control_.reset();
    ksrEngine_.reset();
    EngineWorldFixture::TearDown();
  }
  // Runs one gate tick through ksr_, off the test thread. The level tests call it after each
  // change of player and before reading the level.
  void Tick() { ksr_.Run([this] { gate_.OnKsrTick(); }); }

  std::optional<FakeKsrEngine> ksrEngine_;
  Keel::Core::KsrThreadGate gate_;
  std::optional<ScalingControl> control_{std::in_place, gate_};
  hly::test::KsrCalls ksr_;
};

TEST_F(ScalingControls, TheManagedClientSwitchesScalingThroughItsBindingBlock) {
  ScalingControl::NativeBinding block{};
  control_->GetNativeBinding(block);
  ASSERT_EQ(block.Context, &*control_);
  EXPECT_FALSE(control_->ReadActiveFlag());
  // The flag starts false, so five calls give three log lines: the first true, the first false and
  // the last true. The repeated true and the repeated false log nothing.
  for (bool active : {true, true, false, false, true}) block.SetScalingActive(block.Context, active);
  EXPECT_TRUE(control_->ReadActiveFlag());
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[Scaling] Scaling active", "0|[Scaling] Scaling inactive",
                                               "0|[Scaling] Scaling active"}));
  EXPECT_EQ(block.GetPlayerLevel(block.Context), 0) << "no player yet";
}

TEST_F(ScalingControls, ThePlayersLevelFollowsThePlayerCharacter) {
  Tick();
  EXPECT_EQ(control_->GetPlayerLevel(), 0);
  void* player = ksrEngine_->AddActor(0x14, ksrEngine_->AddBaseForm(0x7, FakeKsrEngine::kTypeNpc));
  FakeKsrEngine::Write<std::uint16_t>(player, FakeKsrEngine::kActorLevel, 17);
  ksrEngine_->SetPlayer(player);
  Tick();
  EXPECT_EQ(control_->GetPlayerLevel(), 17);
  ksrEngine_->SetPlayer(nullptr);
  Tick();
  EXPECT_EQ(control_->GetPlayerLevel(), 0) << "the player went away";
}

TEST_F(ScalingControls, ALevelOverrideIsSeenOnlyOnItsOwnThread) {
  // 99 is a marker: a failed lookup has to leave the caller's variable as it was, not zero it.
  std::uint16_t level = 99;
  EXPECT_FALSE(control_->TryGetThreadLevelOverride(&level));
  EXPECT_EQ(level, 99) << "untouched without an override";
  bool seenOnKsr = false;
  std::uint16_t ksrLevel = 0;
  ksr_.Run([&] {
    ScalingControl::SetThreadLevelOverride(12);
    seenOnKsr = control_->TryGetThreadLevelOverride(&ksrLevel);
  });
  EXPECT_TRUE(seenOnKsr);
  EXPECT_EQ(ksrLevel, 12);
  EXPECT_FALSE(control_->TryGetThreadLevelOverride(&level)) << "not on this thread";
  // The override of 12 outlives the first Run call, so it has to be cleared through ksr_ too;
  // clearing it on the test thread would not reach it.
  ksr_.Run([&] {
    ScalingControl::ClearThreadLevelOverride();
    seenOnKsr = control_->TryGetThreadLevelOverride(&ksrLevel);
  });
  EXPECT_FALSE(seenOnKsr);
}

}  // namespace
