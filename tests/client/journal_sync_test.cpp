// The journal sync system over the real quest control on the fake older engine: full lists in,
// change requests out, silent first lists, and the session reset that sends stages again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "client/controls/QuestControl.h"
#include "client/controls/WorldStateControl.h"
#include "client/sync/JournalSync.h"
#include "tests/client/KsrWorldFixture.h"
#include "tests/support/controls/FakeControls.h"

namespace journal_sync_test {

using hly::test::FakeKsrEngine;
using Hly::ECS::JournalComponent;
using Hly::ECS::QuestCompassTarget;
using Keel::Control::QuestEntry;
using Quenby::Native::LowLevel::AllocatorKind;
using Str64 = Quenby::Native::Container::NativeString64;
using Str256 = Quenby::Native::Container::NativeString256;

// Two switches, toGame and fromApi, answer the per-entity questions that the tests steer, and
// every other question is refused. As set up here, the journal may be copied to the game and API
// writes are not accepted, until a test flips the fields between two updates.
class Policy final : public Hly::MappingPolicy {
 public:
  bool toGame = true, fromApi = false;
  bool ShouldEcsCopyToGame(std::uint32_t, void*) const override { return false; }
  bool CanSetFromApi(std::uint32_t, void*) const override { return false; }
  bool ShouldGameCopyToEcs(std::uint32_t, void*) const override { return false; }
  bool ShouldEcsCopyToGameForEntity(std::uint32_t, std::uint32_t) const override { return toGame; }
  bool CanSetFromApiForEntity(std::uint32_t, std::uint32_t) const override { return fromApi; }
  bool ShouldGameCopyToEcsForEntity(std::uint32_t, std::uint32_t) const override { return false; }
};

// Builds one list entry from the fields the tests vary. Audience is fixed at 1, so no test here
// depends on it changing.
QuestEntry Quest(std::uint32_t id, const char* name, std::uint8_t stage, std::uint8_t phase, const char* text = "") {
  QuestEntry e;
  e.QuestId = id;
  e.Name = Str64(name, false);
  e.StageText = Str256(text, false);
  e.CurrentStage = stage;
  e.Phase = phase;
  e.Audience = 1;
  return e;
}

class JournalSyncTest : public hly::test::KsrWorldFixture {
 protected:
  void SetUp() override {
    KsrWorldFixture::SetUp();
    journal_._quests = {0, AllocatorKind::Cpp};
    journal_._compassTargets = {0, AllocatorKind::Cpp};
  }
  // The lists are disposed while the base fixture is still up, the reverse of the order in SetUp.
  void TearDown() override {
    journal_._quests.Dispose();
    journal_._compassTargets.Dispose();
    KsrWorldFixture::TearDown();
  }
  // Replaces the whole quest list, since the system is given full lists and not differences. The
  // compass targets are left alone, so targets added earlier in a test are still there for its
  // later updates.
  void SetQuests(std::vector<QuestEntry> quests) {
    journal_._quests.Clear();
    for (const QuestEntry& q : quests) journal_._quests.Add(q);
  }
  // One update of the entity; the journal lines it logged.
  std::vector<std::string> Run() {
    // Without this, lines from setup or an earlier update would be counted as this update's
    // result.
    ClearLines();
    Hly::ECS::MetadataComponent metadata{};
    // The entity id is the same on each call, so successive runs look like later updates of one
    // entity.
    sync_.Update(&metadata, &journal_, 0x0000000500000007ull);
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      // Other parts of the client log through the same sink, so lines without the tag are dropped
      // to keep exact comparisons possible.
      if (line.find("[JournalSync]") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> Hud() {
    // Returns a copy made under the lock that the HUD callback also takes, so the caller can
    // compare it without holding anything.
    std::lock_guard lock(hudLock_);
    return hud_;
  }

  hly::test::FakeControls controls_;
  std::uint8_t resetFlag_ = 0;
  std::mutex hudLock_;
  std::vector<std::string> hud_;
  // Members are initialized in declaration order. This initializer therefore runs after the
  // controls, flag, lock and message list it captures, and before world_, quests_ and sync_, which
  // receive controls that already have their callbacks. Moving it below them would let them be
  // constructed over unwired controls.
  bool wired_ = [this] {
    controls_.GameFlowControl.OnIsInGameplay = [] { return true; };
    controls_.GameFlowControl.OnCreateSessionResetFlag = [this] { return &resetFlag_; };
    controls_.HudControl.OnQueueMessage = [this](const hly::WString& text, Keel::Control::HudPosition, float) {
      std::lock_guard lock(hudLock_);
      hud_.push_back(hly::U8(text));
    };
    return true;
  }();
  Policy policy_;
  // The system is handed this slot, so the policy and the slot have to be declared above sync_ in
  // order to outlive it.
  Hly::MappingPolicy* policySlot_ = &policy_;
  Keel::Control::WorldStateControl world_{gate_, controls_.GameFlowControl};
  Keel::Control::QuestControl quests_{gate_, world_, controls_.GameFlowControl, controls_.HudControl};
  Hly::ECS::Systems::JournalSyncSystem sync_{policySlot_, quests_, controls_.GameFlowControl};
  JournalComponent journal_{};
};

TEST_F(JournalSyncTest, ListsBecomeChangeRequestsOnceAndTheFirstListIsSilent) {
  SetQuests({Quest(0x10, "Bell Tower", 1, 0, "Climb it."), Quest(0x11, "Cellar Door", 2, 0)});
  // The exact order matters: quests in list order, and for each one the materialized line, then
  // stage, then phase.
  EXPECT_EQ(Run(), (std::vector<std::string>{
                       "0|[JournalSync] Quest 0x00000010 materialized: Bell Tower",
                       "0|[JournalSync] Quest 0x00000010 stage -> 1", "0|[JournalSync] Quest 0x00000010 phase -> 0",
                       "0|[JournalSync] Quest 0x00000011 materialized: Cellar Door",
                       "0|[JournalSync] Quest 0x00000011 stage -> 2", "0|[JournalSync] Quest 0x00000011 phase -> 0"}));
  EXPECT_TRUE(Run().empty()) << "the same list again";
  Frames();
  EXPECT_TRUE(Hud().empty()) << "the first list is silent";
  void* bell = quests_.FindQuest(0x10);
  ASSERT_NE(bell, nullptr);
  // Stage 1 was set a single time although two updates ran, so the repeated list sent nothing more
  // to the engine.
  EXPECT_EQ(engine_->QuestState(bell).stagesSet, std::vector<std::uint8_t>{1});

  // One quest advances and completes; the other produces nothing.
  SetQuests({Quest(0x10, "Bell Tower", 2, 1, "Rang it."), Quest(0x11, "Cellar Door", 2, 0)});
  // Quest 0x10 goes from stage 1 to 2 and from phase 0 to 1, giving two lines. It already exists,
  // so there is no materialized line, and its new text gives no line of its own.
  EXPECT_EQ(Run(), (std::vector<std::string>{"0|[JournalSync] Quest 0x00000010 stage -> 2",
                                             "0|[JournalSync] Quest 0x00000010 phase -> 1"}));
  Frames();
  // The stage message comes before the completion message, matching the order of the two requests.
  EXPECT_EQ(Hud(), (std::vector<std::string>{"Quest updated: Bell Tower", "Quest completed: Bell Tower"}));
  EXPECT_TRUE(engine_->QuestState(bell).completed);
}

TEST_F(JournalSyncTest, MalformedEntriesAreRejectedAndTheRestStillApplies) {
  // One entry has id 0, one has an empty name, and one has phase 3. The valid entry stands last,
  // so it is reached after all three rejections.
  SetQuests({Quest(0, "No Id", 1, 0), Quest(0x20, "", 1, 0), Quest(0x21, "Bad Phase", 4, 3),
             Quest(0x22, "Fine", 1, 0)});
  const auto lines = Run();
  // rfind with position 0 is a starts-with test, so this counts one error line for each bad entry.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("4|", 0) == 0; }), 3);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "4|[JournalSync] Rejected a malformed quest entry: id=0x00000021 nameEmpty=0 stage=4 phase=3"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "0|[JournalSync] Quest 0x00000022 materialized: Fine"), lines.end());
}

TEST_F(JournalSyncTest, ASessionResetSendsStagesAndTargetsAgainAndTheApiPathClearsItsMask) {
  // The target's reference has to be known to the engine. 0x5002 is left unregistered, as the
  // second target is expected to be skipped.
  engine_->AddReference(0x5001, engine_->AddBaseForm(0x900, FakeKsrEngine::kTypeContainer));
  SetQuests({Quest(0x30, "Lost Key", 3, 0)});
  QuestCompassTarget target{};
  target.QuestId = 0x30;
  target.RefId = 0x5001;
  target.Stage = 3;
  journal_._compassTargets.Add(target);
  target.RefId = 0x5002;  // the same quest and stage: ignored
  journal_._compassTargets.Add(target);
  auto lines = Run();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "0|[JournalSync] Quest 0x00000030 stage 3 compass target 0x00005001"), 1);
  // The target line comes last, after the quest has been materialized and its stage and phase
  // sent.
  EXPECT_EQ(lines.back(), "0|[JournalSync] Quest 0x00000030 stage 3 compass target 0x00005001");
  EXPECT_TRUE(Run().empty());

  // Stands for a new game session. The list is unchanged, so whatever is logged next comes from
  // the reset alone. The quest is not materialized a second time.
  resetFlag_ = 1;
  EXPECT_EQ(Run(), (std::vector<std::string>{"0|[JournalSync] Quest 0x00000030 stage -> 3",
                                             "0|[JournalSync] Quest 0x00000030 phase -> 0",
                                             "0|[JournalSync] Quest 0x00000030 stage 3 compass target 0x00005001"}));
  // The system clears the flag itself, so a single reset causes a single resend.
  EXPECT_EQ(resetFlag_, 0);

  // With the copy to the game refused, a changed list is applied just when the API mask is set.
  // Stage 4 is first held back with the mask at 0, then sent once the mask is 1.
  policy_.toGame = false;
  policy_.fromApi = true;
  SetQuests({Quest(0x30, "Lost Key", 4, 0)});
  EXPECT_TRUE(Run().empty()) << "no API write pending";
  journal_._apiMask = 1;
  EXPECT_EQ(Run(), (std::vector<std::string>{"0|[JournalSync] Quest 0x00000030 stage -> 4"}));
  // Clearing the mask uses up the pending API write, so it is not applied again on the next
  // update.
  EXPECT_EQ(journal_._apiMask, 0);
}

}  // namespace journal_sync_test
