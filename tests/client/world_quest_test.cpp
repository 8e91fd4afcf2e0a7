// The quest and world state controls on the fake older engine: requests stored on the test thread,
// applied by the KSR thread's frames while the game flow says gameplay, dropped at a session reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "client/controls/HudControl.h"
#include "client/controls/QuestControl.h"
#include "client/controls/WorldStateControl.h"
#include "hly/text.h"
#include "tests/client/KsrWorldFixture.h"
#include "tests/support/controls/FakeControls.h"

namespace world_quest_test {

using hly::test::FakeKsrEngine;
using Keel::Control::QuestEntry;
using Keel::Game::ConditionSpec;

// Builds the record the tests hand to UpsertQuest. The audience decides what they expect later: 0
// gives the quest's display name the suffix " (World)" and a HUD message on creation, 1 gives
// neither.
QuestEntry Entry(std::uint32_t id, const std::string& name, std::uint8_t audience) {
  QuestEntry e;
  e.QuestId = id;
  e.Name = Quenby::Native::Container::NativeString64(name, false);
  e.Audience = audience;
  return e;
}

template <typename T>
T At(const void* object, std::size_t offset) {
  return FakeKsrEngine::Read<T>(object, offset);
}

class WorldQuestTest : public hly::test::KsrWorldFixture {
 protected:
  void SetUp() override {
    KsrWorldFixture::SetUp();
    // Each message becomes one comparable string, for example "New world quest: Lantern Run @1
    // 4s": the text, 1 for Center or 0 for another position, and the seconds cut to a whole
    // number. The lock is needed because the control may call this from the KSR thread while the
    // test thread reads the list.
    controls_.HudControl.OnQueueMessage = [this](const hly::WString& text, Keel::Control::HudPosition position,
                                                 float seconds) {
      std::lock_guard lock(hudLock_);
      hud_.push_back(hly::U8(text) + (position == Keel::Control::HudPosition::Center ? " @1 " : " @0 ") +
                     std::to_string(static_cast<int>(seconds)) + "s");
    };
    // The quest tests look into this actor afterwards, at its active quest pointer and at the byte
    // at 0x343, so it has to be the engine's player before the first frame runs.
    player_ = engine_->AddActor(0x14, engine_->AddBaseForm(0x7, FakeKsrEngine::kTypeNpc));
    engine_->SetPlayer(player_);
  }
  // The game flow runs the session-reset callbacks on the game thread with the gate paused: a thread
  // of its own here, neither the test's nor the KSR thread's.
  void ResetSession() {
    std::thread game([this] {
      for (auto& reset : resets_) reset();
    });
    // Joining makes the reset synchronous: once ResetSession returns, each registered callback has
    // finished and the test may check its effects without running a frame.
    game.join();
  }
  std::vector<std::string> Hud() {
    std::lock_guard lock(hudLock_);
    return hud_;
  }
  static std::string DisplayName(void* quest) {
    // The name component's text pointer.
    void* names = FakeKsrEngine::Current()->NameOf(quest);
    // A quest without a name component reads as an empty string, so a comparison fails with a
    // readable message instead of following a null pointer.
    return names == nullptr ? "" : At<const char*>(names, 0x08);
  }
  // Walks a chain of nodes that hold an element at 0 and the next node at 8. The first node is
  // embedded in its owner and exists even when the list is empty, so null elements are skipped
  // rather than counted.
  static std::vector<void*> List(const void* head) {
    std::vector<void*> out;
    for (const void* node = head; node != nullptr; node = At<void*>(node, 8)) {
      if (void* element = At<void*>(node, 0)) out.push_back(element);
    }
    return out;
  }
  // Gives the address of a field, not its content. List needs this because the head node lies
  // inside the quest, stage or target itself.
  static const std::uint8_t* Field(void* object, std::size_t offset) { return static_cast<std::uint8_t*>(object) + offset; }

  hly::test::FakeControls controls_;
  // Atomic because the test thread changes it while the flow's callback may read it on the KSR
  // thread.
  std::atomic<bool> gameplay_{true};
  std::vector<std::function<void()>> resets_;
  std::mutex hudLock_;
  std::vector<std::string> hud_;
  void* player_ = nullptr;
  // Before the controls below register their session state.
  bool wired_ = [this] {
    // Members are initialised in declaration order, so this lambda runs after controls_, gameplay_
    // and resets_ exist and before world_ and quests_ are constructed. Moved below them, it would
    // miss the reset callbacks that their constructors register, and ResetSession would have
    // nothing to run.
    controls_.GameFlowControl.OnIsInGameplay = [this] { return gameplay_.load(); };
    controls_.GameFlowControl.OnRegisterKsrSessionReset = [this](std::function<void()> callback) {
      resets_.push_back(std::move(callback));
    };
    return true;
  }();
  // Must stay above quests_, whose constructor takes it as an argument.
  Keel::Control::WorldStateControl world_{gate_, controls_.GameFlowControl};
  Keel::Control::QuestControl quests_{gate_, world_, controls_.GameFlowControl, controls_.HudControl};
};

TEST_F(WorldQuestTest, QuestsAreCreatedStagedAndCompletedWithTheirHudTexts) {
  quests_.SetStage(0x11, 3, false);  // before its quest: waits
  Frames();
  EXPECT_EQ(quests_.FindQuest(0x11), nullptr);
  quests_.UpsertQuest(Entry(0x10, "Lantern Run", 0), false);
  quests_.UpsertQuest(Entry(0x11, "Old Debts", 1), false);
  Frames();
  void* world = quests_.FindQuest(0x10);
  void* mine = quests_.FindQuest(0x11);
  ASSERT_NE(world, nullptr);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(DisplayName(world), "##Lantern Run (World)");
  EXPECT_EQ(DisplayName(mine), "##Old Debts");
  // Both quests get the same fixed fields whatever their audience. Only the name and the
  // announcements differ between them.
  for (void* quest : {world, mine}) {
    EXPECT_EQ(At<const char*>(quest, 0x50), std::string("Quest\\icon_miscellaneous.dds"));
    EXPECT_EQ(At<std::uint8_t>(quest, 0x79), 0x5A);
    EXPECT_EQ(At<std::uint8_t>(quest, 0x0C), 0xF7);  // bit 3 cleared, the rest kept
    EXPECT_EQ(At<std::uint64_t>(quest, 0x38), 0u);
    EXPECT_EQ(At<std::uint64_t>(quest, 0xB0), 0u);
    EXPECT_EQ(engine_->QuestState(quest).running, 1);
  }
  EXPECT_EQ(engine_->RegistryQuests(), (std::vector<void*>{world, mine}));
  // The waiting stage was applied on the tick that created its quest.
  EXPECT_EQ(engine_->QuestState(mine).stagesSet, std::vector<std::uint8_t>{3});
  const std::vector<void*> stages = List(Field(mine, 0x80));
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(At<std::uint8_t>(stages[0], 0), 3);
  EXPECT_EQ(At<std::uint8_t>(player_, 0x343), 1);

  // Makes the quest about to be completed the player's active one, so that the null check further
  // down proves that completion clears the pointer.
  FakeKsrEngine::Write<void*>(player_, FakeKsrEngine::kPlayerActiveQuest, mine);
  quests_.SetStageState(0x11, 3, 1, false);
  // State 1 completes the quest even though stage 9 was not set before. State 2 afterwards is only
  // logged as Failed, and state 0 leaves no HUD message; neither takes the completion back.
  quests_.SetStageState(0x10, 9, 1, false);
  quests_.SetStageState(0x10, 9, 2, false);
  quests_.SetStageState(0x10, 9, 0, false);
  Frames();
  EXPECT_TRUE(engine_->QuestState(mine).completed);
  EXPECT_TRUE(engine_->QuestState(world).completed);
  EXPECT_EQ(At<void*>(player_, FakeKsrEngine::kPlayerActiveQuest), nullptr);
  // The order is creation, stage, then completion. "Old Debts" has audience 1, so its creation is
  // not announced and its first message is the stage update.
  EXPECT_EQ(Hud(), (std::vector<std::string>{"New world quest: Lantern Run @1 4s", "Quest updated: Old Debts @1 4s",
                                             "Quest completed: Old Debts @1 4s",
                                             "World quest completed: Lantern Run @1 4s"}));
  EXPECT_TRUE(Logged("0|[QuestControl] Quest 0x00000011 completed at stage 3"));
  EXPECT_TRUE(Logged("4|[QuestControl] Quest 0x00000010 reported Failed, which has no engine mapping yet"));
}

TEST_F(WorldQuestTest, SilenceStaysWithAQuestAndTheLaterRecordWins) {
  // Both records are stored before a frame runs, so one quest is created, with the second name.
  // The second call asks for messages, yet the HUD stays empty: the silence of the first record is
  // kept.
  quests_.UpsertQuest(Entry(0x20, "First Name", 0), true);
  quests_.UpsertQuest(Entry(0x20, "Second Name", 0), false);
  quests_.SetStage(0x20, 1, true);
  quests_.SetStageState(0x20, 1, 1, true);
  Frames();
  EXPECT_TRUE(Hud().empty());
  EXPECT_EQ(DisplayName(quests_.FindQuest(0x20)), "##Second Name (World)");
  // The control answers with the plain name from the record, while the engine's copy checked above
  // carries the "##" marker and the world suffix.
  EXPECT_EQ(quests_.GetQuestName(0x20), "Second Name");
  EXPECT_EQ(quests_.GetQuestAudience(0x20), 0);
  // An unknown quest is answered with audience 1 and a log line rather than an error.
  EXPECT_EQ(quests_.GetQuestAudience(0x99), 1);
  EXPECT_TRUE(Logged("4|[QuestControl] Audience asked for unknown quest 0x00000099"));
}

TEST_F(WorldQuestTest, NothingReachesTheEngineOutsideGameplayAndAFailedCreationIsRetried) {
  gameplay_ = false;
  quests_.UpsertQuest(Entry(0x30, "Quiet Hours", 1), false);
  // The request has to outlast frames outside gameplay: nothing is created during these two, and
  // the quest appears later without a second UpsertQuest.
  Frames(2);
  EXPECT_EQ(quests_.FindQuest(0x30), nullptr);
  gameplay_ = true;
  // Makes exactly the next form creation fail. The first gameplay frame logs that and keeps the
  // request, and the frame after it succeeds.
  engine_->FailFormCreations(1);
  Frames();
  EXPECT_EQ(quests_.FindQuest(0x30), nullptr);
  EXPECT_TRUE(Logged("3|[QuestControl] CreateFormInstance(Quest) returned null"));
  Frames();
  EXPECT_NE(quests_.FindQuest(0x30), nullptr);
}

TEST_F(WorldQuestTest, StageTextsShareTheirStageAndFailedAllocationsDropOnlyTheirRequest) {
  quests_.UpsertQuest(Entry(0x40, "Two Letters", 1), true);
  quests_.AddStageLogText(0x40, 5, "first letter");
  quests_.AddStageLogText(0x40, 5, "second letter");
  Frames();
  void* quest = quests_.FindQuest(0x40);
  // Two texts for stage 5 must give one stage with two items in call order, not two stages with
  // the same number.
  const std::vector<void*> stages = List(Field(quest, 0x80));
  ASSERT_EQ(stages.size(), 1u);
  const std::vector<void*> items = List(Field(stages[0], 0x08));
  ASSERT_EQ(items.size(), 2u);
  for (void* item : items) {
    EXPECT_EQ(At<std::uint8_t>(item, 0xA5), 1);
    // Each item points back to the quest that owns it.
    EXPECT_EQ(At<void*>(item, 0xB0), quest);
  }
  EXPECT_STREQ(quests_.GetStageLogText(items[0]), "##first letter");
  EXPECT_STREQ(quests_.GetStageLogText(items[1]), "##second letter");
  EXPECT_EQ(quests_.GetStageLogText(stages[0]), nullptr);  // not an item of this session

  // The 48-byte allocation is the stage. It fails once, so "lost" is dropped before stage 6
  // exists, and "kept" in the same frame allocates the stage anew and adds its item.
  engine_->FailAllocations(48, 1);
  quests_.AddStageLogText(0x40, 6, "lost");
  quests_.AddStageLogText(0x40, 6, "kept");
  Frames();
  // The 256-byte allocation is the item. Stage 7 is already in the list when it fails, so the
  // stage stays behind without a text.
  engine_->FailAllocations(256, 1);
  quests_.AddStageLogText(0x40, 7, "lost too");
  Frames();
  EXPECT_TRUE(Logged("3|[QuestControl] Stage allocation failed"));
  EXPECT_TRUE(Logged("3|[QuestControl] Stage item allocation failed"));
  const std::vector<void*> after = List(Field(quest, 0x80));
  ASSERT_EQ(after.size(), 3u);  // 5, 6 and the empty 7
  ASSERT_EQ(List(Field(after[1], 0x08)).size(), 1u);
  EXPECT_STREQ(quests_.GetStageLogText(List(Field(after[1], 0x08))[0]), "##kept");
  EXPECT_TRUE(List(Field(after[2], 0x08)).empty());
}

// Caf, e acute, and a literal backslash-u that must not be decoded by the bypass hook.
TEST_F(WorldQuestTest, NamesStageTextsAndAnnouncementsReachTheGameEscaped) {
  // A hex escape takes every hex digit that follows it, so the character after it matters: here a
  // space ends \xA9, and in the stage text below the r ends \xBC.
  const std::string name = "Caf\xC3\xA9 \\u0041";
  quests_.UpsertQuest(Entry(0x70, name, 0), false);
  quests_.AddStageLogText(0x70, 1, "Z\xC3\xBCrn");
  quests_.SetStageState(0x70, 1, 1, false);
  Frames();
  void* quest = quests_.FindQuest(0x70);
  ASSERT_NE(quest, nullptr);
  EXPECT_EQ(DisplayName(quest), "##Caf\\u00E9 \\\\u0041 (World)");
  const std::vector<void*> stages = List(Field(quest, 0x80));
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_STREQ(quests_.GetStageLogText(List(Field(stages[0], 0x08))[0]), "##Z\\u00FCrn");
  // The HUD job adds the marker itself: what it is handed is the escaped text alone.
  EXPECT_EQ(Hud(), (std::vector<std::string>{"New world quest: Caf\\u00E9 \\\\u0041 @1 4s",
                                              "World quest completed: Caf\\u00E9 \\\\u0041 @1 4s"}));
}

TEST_F(WorldQuestTest, ASessionResetUnenrollsTheQuestsAndAHandedOutTextStaysReadable) {
  // At 120 characters the text is too long for a string's inline buffer, so it lives on the heap.
  // With the "##" marker it is 122 long, the length of the churn strings, which makes reuse of a
  // freed block likely to show.
  const std::string longText(120, 'q');
  quests_.UpsertQuest(Entry(0x50, "Deep Archive", 0), false);
  quests_.UpsertQuest(Entry(0x51, "Ferry Toll", 1), false);
  quests_.UpsertQuest(Entry(0x52, "Night Watch", 1), false);
  quests_.AddStageLogText(0x50, 1, longText);
  Frames();
  void* a = quests_.FindQuest(0x50);
  void* b = quests_.FindQuest(0x51);
  void* c = quests_.FindQuest(0x52);
  const char* handedOut = quests_.GetStageLogText(List(Field(List(Field(a, 0x80))[0], 0x08))[0]);
  ASSERT_NE(handedOut, nullptr);

  ResetSession();
  // Whatever the heap does next, the engine's copy of the pointer still reads the text.
  std::vector<std::string> churn(64, std::string(122, 'Z'));
  EXPECT_EQ(std::string(handedOut), "##" + longText);
  EXPECT_EQ(quests_.FindQuest(0x50), nullptr);
  // Turned off by the reset itself, before the game's load runs and with no frame in between.
  for (void* quest : {a, b, c}) EXPECT_EQ(engine_->QuestState(quest).running, 0);
  EXPECT_TRUE(engine_->RegistryQuests().empty());
  // Three enrolled quests need three nodes, but the first is part of the registry itself. That
  // leaves 3 - 1 = 2 allocated nodes of two pointers each, 16 bytes.
  EXPECT_EQ(engine_->Frees().size(), 2u);  // the registry's two extra list nodes
  for (const auto& freed : engine_->Frees()) EXPECT_EQ(freed.second, 16u);
  EXPECT_TRUE(Logged("0|[QuestControl] Session ended, unenrolled 3 quest(s)"));
  gameplay_ = false;
  Frames();
  EXPECT_EQ(engine_->Frees().size(), 2u) << "nothing is left for the gate to do after the load";

  // The next session creates them again as new forms, and the world quest is announced again.
  gameplay_ = true;
  // No UpsertQuest is called here: the quest records outlive the reset, and this one frame enrolls
  // all three again.
  Frames();
  void* again = quests_.FindQuest(0x50);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, a);
  EXPECT_EQ(engine_->RegistryQuests().size(), 3u);
  EXPECT_EQ(Hud(), (std::vector<std::string>{"New world quest: Deep Archive @1 4s", "New world quest: Deep Archive @1 4s"}));
  quests_.AddStageLogText(0x50, 1, longText);
  Frames();
  EXPECT_STREQ(quests_.GetStageLogText(List(Field(List(Field(again, 0x80))[0], 0x08))[0]), ("##" + longText).c_str());
}

TEST_F(WorldQuestTest, CompassTargetsGetTheirStageAndFlagConditions) {
  void* chest = engine_->AddReference(0x5001, engine_->AddBaseForm(0x900, FakeKsrEngine::kTypeContainer));
  quests_.UpsertQuest(Entry(0x60, "Marked Crate", 1), true);
  // The three calls cover a target with an extra condition, the same reference at another stage,
  // which becomes a second target, and a reference that does not exist, which is dropped with a
  // log line.
  quests_.SetCompassTargets(0x60, 0x5001, 2, {ConditionSpec::ForFlag("CrateOpened", 1)});
  quests_.SetCompassTargets(0x60, 0x5001, 4, {});
  quests_.SetCompassTargets(0x60, 0x7777, 2, {});
  Frames();
  void* quest = quests_.FindQuest(0x60);
  const std::vector<void*> targets = List(Field(quest, 0x90));
  ASSERT_EQ(targets.size(), 2u);
  for (void* target : targets) EXPECT_EQ(At<void*>(target, 0x18), chest);
  EXPECT_EQ(List(Field(targets[0], 0x08)).size(), 2u);  // the stage and the flag
  EXPECT_EQ(List(Field(targets[1], 0x08)).size(), 1u);  // the stage only
  // Nothing wrote this flag beforehand. Using it in a condition is enough to create its global.
  EXPECT_NE(engine_->FindGameGlobal("CrateOpened"), nullptr);
  // The log prints the quest id in decimal: 0x60 is 96.
  EXPECT_TRUE(Logged("0|[QuestControl] Compass target refId=0x00005001 on quest 96 stage 2"));
  EXPECT_TRUE(Logged("4|[QuestControl] Compass target refId=0x00007777 does not resolve"));
  EXPECT_EQ(At<std::uint8_t>(player_, 0x343), 1);
}

TEST_F(WorldQuestTest, WorldFlagsFindTheGamesGlobalsOrCreateOnePerSession) {
  // This global exists before the first write, so the control has to find it by name. "BellsRung"
  // does not and has to be created.
  void* own = engine_->AddGameGlobal("GateOpen", 0x3300, 0);
  world_.SetGlobal("GateOpen", 1);
  world_.SetGlobal("GateOpen", 2);
  world_.SetGlobal("BellsRung", 5);
  world_.SetGlobal("BellsRung", 6);
  Frames();
  EXPECT_EQ(FakeKsrEngine::GlobalValue(own), 2.0f);
  void* bells = engine_->FindGameGlobal("BellsRung");
  ASSERT_NE(bells, nullptr);
  EXPECT_EQ(FakeKsrEngine::GlobalValue(bells), 6.0f);
  EXPECT_STREQ(engine_->EditorIdOf(bells), "BellsRung");
  const std::uint32_t bellsId = At<std::uint32_t>(bells, 0x10);
  // Searching backwards from position 0 can match only at the start of a line, so this counts the
  // lines that begin with the prefix.
  auto count = [this](const std::string& prefix) {
    int n = 0;
    for (const std::string& line : Lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  };
  EXPECT_EQ(count("0|[WorldState] Materialized global '"), 1);
  // Both writes are applied in order and logged, not merged into the last one. The creation above
  // happens once although "BellsRung" is written twice.
  EXPECT_EQ(count("0|[WorldState] GateOpen = "), 2);
  EXPECT_TRUE(Logged("0|[WorldState] GateOpen = 2 (formId=0x00003300)"));
  EXPECT_TRUE(Logged(fmt::format("0|[WorldState] BellsRung = 6 (formId=0x{:08X})", bellsId)));

  // A new session finds the created global through the game's table again.
  ResetSession();
  world_.SetGlobal("BellsRung", 7);
  Frames();
  EXPECT_EQ(FakeKsrEngine::GlobalValue(bells), 7.0f);
  EXPECT_EQ(count("0|[WorldState] Materialized global '"), 1);

  // Nothing to find or create: the write is dropped; a name that is not UTF-8 still logs.
  engine_->FailFormCreations(1);
  world_.SetGlobal("Broken\xff", 1);
  Frames();
  // The invalid byte 0xFF appears in the log as the bytes EF BF BD, the UTF-8 form of the
  // replacement character U+FFFD.
  EXPECT_TRUE(Logged("4|[WorldState] Could not resolve or materialize global 'Broken\xef\xbf\xbd'"));

  std::vector<ConditionSpec> plain = {ConditionSpec::ForForm(0x5001)};
  bool resolved = false;
  // The conditions are resolved on the KSR thread, as a frame would do it. A form condition names
  // no flag, so it must come back resolved and unchanged.
  hly::test::KsrCalls().Run([&] { resolved = world_.ResolveConditionFlags(plain); });
  EXPECT_TRUE(resolved);
  EXPECT_EQ(plain[0].Kind, 1);
  EXPECT_EQ(plain[0].Parameter, 0x5001u);
}

TEST_F(WorldQuestTest, HudMessagesReachTheGameInCallOrderWithTheTextMarker) {
  // This is the real control instead of the fake one the fixture wires in, so its effects are read
  // from the engine and not from Hud().
  Keel::Control::HudControl hud(gate_);
  // A null text is still shown, as the bare marker "##", and keeps its place in the order.
  hud.QueueMessage(nullptr, Keel::Control::HudControl::Center, 4.0f);
  hud.QueueMessage(hly::WString(u"Quest updated: Ferry Toll"), Keel::Control::HudPosition::Center, 4.0f);
  Keel::Control::HudControl::NativeBinding binding{};
  hud.GetNativeBinding(binding);
  // The native entry takes the control as a context pointer and the position as a number; 0 comes
  // out as a message without placement.
  binding.QueueMessage(binding.Context, "left", 0, 2.5f);
  Frames();
  const auto shown = engine_->HudMessages();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].text, "##");
  EXPECT_EQ(shown[1].text, "##Quest updated: Ferry Toll");
  EXPECT_EQ(shown[2].text, "##left");
  EXPECT_TRUE(shown[0].placement);
  EXPECT_FALSE(shown[2].placement);
  EXPECT_EQ(shown[2].seconds, 2.5f);
  // Each record's two elements are destroyed and its storage (room for three) given back.
  EXPECT_EQ(engine_->DestroyedHudElements(), 6);
  // One release per message. 168 bytes with room for three elements makes 56 each, and 3 messages
  // with 2 elements give the 6 destroyed above.
  ASSERT_EQ(engine_->Frees().size(), 3u);
  for (const auto& freed : engine_->Frees()) EXPECT_EQ(freed.second, 168u);
}

}  // namespace world_quest_test
