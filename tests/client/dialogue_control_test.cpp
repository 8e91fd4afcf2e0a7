// The dialogue control on the fake older engine: topics stored on the test thread become topic and
// info forms on the KSR thread once their quest exists, get their lines when the game asks, count
// as heard once per speaker, and come back after a load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "client/controls/DialogueControl.h"
#include "client/controls/DifficultyControl.h"
#include "client/sync/DialogueSync.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UeJobQueue.h"
#include "tests/support/sync/ScriptedPolicy.h"
#include "tests/client/KsrWorldFixture.h"
#include "tests/support/controls/FakeControls.h"

namespace dialogue_control_test {

using hly::test::FakeKsrEngine;
using Keel::Control::DialogueResponse;
using Keel::Control::DialogueTopic;
using Keel::Control::SpokenTopic;
using Keel::Game::ConditionSpec;
using Quenby::Native::Container::NativeString256;
using Quenby::Native::Container::NativeString64;

// The one quest id OnFindQuest answers for. Topic() stamps it on every topic it builds, so
// questReady_ alone decides whether their quest can be found.
constexpr std::uint32_t kQuestId = 0x0100AA01;
// 180446 in decimal, the number that appears in the expected condition strings further down. The
// form is not in the fake engine until a test adds it.
constexpr std::uint32_t kSpeakerBase = 0x0002C0DE;

// The stage bounds keep their defaults and a speaker of 0 means no speaker. The topic carries no
// conditions itself: a test passes them to ApplyTopics, or the sync system derives them from these
// fields.
DialogueTopic Topic(std::uint32_t id, const std::string& name, std::uint32_t speaker = 0) {
  DialogueTopic topic;
  topic.TopicId = id;
  topic.QuestId = kQuestId;
  topic.Name = NativeString64(name, false);
  topic.SpeakerBaseId = speaker;
  return topic;
}
// A line is tied to its topic by TopicId alone, so a line with a foreign id is simply not that
// topic's. Several lines for one topic come out in the order they were listed.
DialogueResponse Line(std::uint32_t topic, const std::string& text) {
  DialogueResponse response;
  response.TopicId = topic;
  response.Text = NativeString256(text, false);
  return response;
}

// Reads a field of a fake game object by its byte offset. The caller must pick the T that matches
// the field, since a void pointer carries no type.
template <typename T>
T At(const void* object, std::size_t offset) {
  return FakeKsrEngine::Read<T>(object, offset);
}
// Walks the game's singly linked list of 16-byte nodes: the element pointer at 0, the next node at
// 8. The head node is embedded in its owner, so an empty list is a head with a null element rather
// than a null head, and such nodes are skipped.
std::vector<void*> GameList(const void* head) {
  std::vector<void*> out;
  for (const void* node = head; node != nullptr; node = At<void*>(node, 8)) {
    if (void* element = At<void*>(node, 0)) out.push_back(element);
  }
  return out;
}

class DialogueControlTest : public hly::test::KsrWorldFixture {
 protected:
  void PlaceImage(hly::test::GameImageBuilder&) override { engine_->InstallDialogue(); }
  // The quest form exists from the start. While questReady_ is false it is merely hidden from the
  // control's lookup, which is how a test models a quest that is not there yet.
  void SetUp() override {
    KsrWorldFixture::SetUp();
    player_ = engine_->AddActor(0x14, engine_->AddBaseForm(0x7, FakeKsrEngine::kTypeNpc));
    engine_->SetPlayer(player_);
    quest_ = engine_->AddBaseForm(kQuestId, FakeKsrEngine::kTypeQuest);
  }
  // The game flow's load: the session resets, then the area join raises the load flag.
  void Load() {
    // The order matters: the resets drop what the control holds from the old session before the
    // flag asks for the re-assert. Neither step creates anything by itself; a test has to run a
    // frame afterwards to see the result.
    for (auto& reset : resets_) reset();
    loadFlag_ = 1;
  }
  // Runs `fn` on the KSR thread, as the game's own dialogue calls do.
  void OnKsr(std::function<void()> fn) {
    // The frame runs the queued job before this returns, so callers may capture locals by
    // reference and check them on the next line.
    gate_.Enqueue(std::move(fn));
    Frames(1);
  }
  // The topic form the player knows by the topic's display name.
  void* KnownTopic(const std::string& displayName) const {
    // Gives the first match, with the name as the game sees it, "##" prefix and escapes included.
    // After a load the old and the new form can share a name, so the load test searches by pointer
    // as well.
    for (void* topic : FakeKsrEngine::KnownTopics(player_)) {
      if (std::string(At<const char*>(topic, 0x38)) == displayName) return topic;
    }
    return nullptr;
  }
  // The form id of the topic's first info, which is the key BuildResponses and OnTopicSaid take. 0
  // stands for a topic without an info.
  std::uint32_t InfoOf(void* topic) const {
    const auto infos = engine_->TopicInfos(topic);
    return infos.empty() ? 0 : At<std::uint32_t>(infos.front().first, 0x10);
  }

  // Members are built in declaration order and destroyed in reverse. The fakes, the flag and the
  // callback list therefore come before dialogue_, which holds on to them.
  hly::test::FakeControls controls_;
  // Atomic because a test changes it on its own thread while the quest lookup may read it on the
  // KSR thread.
  std::atomic<bool> questReady_{true};
  std::vector<std::function<void()>> resets_;
  // The control gets the address of this byte through OnCreateLoadFlag, so setting it to 1 in
  // Load() is all the signal it needs.
  std::uint8_t loadFlag_ = 0;
  void* player_ = nullptr;
  void* quest_ = nullptr;
  // The value is irrelevant; the initializer is run for its side effect. It has to stand after
  // controls_ and before dialogue_, so that the hooks are in place when the control's constructor
  // uses them. Setting them in SetUp would be too late, as the members are already built by then.
  bool wired_ = [this] {
    controls_.GameFlowControl.OnIsInGameplay = [] { return true; };
    controls_.GameFlowControl.OnRegisterKsrSessionReset = [this](std::function<void()> callback) {
      resets_.push_back(std::move(callback));
    };
    controls_.GameFlowControl.OnCreateLoadFlag = [this] { return &loadFlag_; };
    // A null answer covers both an unknown id and a quest that is not ready, and the control
    // treats it as a reason to wait.
    controls_.QuestControl.OnFindQuest = [this](std::uint32_t id) {
      return id == kQuestId && questReady_.load() ? quest_ : nullptr;
    };
    return true;
  }();
  // Declared last, so it is built after everything it refers to and destroyed first.
  Keel::Control::DialogueControl dialogue_{gate_, controls_.QuestControl, controls_.GameFlowControl};
};

TEST_F(DialogueControlTest, TopicNamesAndLinesReachTheGameEscaped) {
  // The line holds a literal backslash followed by u0041, not the letter A. If it went through
  // undoubled, the game's text could no longer be told apart from a real escape. E2 86 92 is the
  // arrow U+2192.
  dialogue_.ApplyTopics(Topic(0x41, "F\xC3\xA4hre"), {}, {Line(0x41, "Path \\u0041 \xE2\x86\x92 north.")});
  Frames(1);
  void* topic = KnownTopic("##F\\u00E4hre");
  ASSERT_NE(topic, nullptr);
  // Sixteen zero bytes form an empty list node, with neither element nor next. It plays the head
  // the game passes in when it asks for lines.
  std::uint8_t head[16] = {};
  bool handled = false;
  OnKsr([&] { handled = dialogue_.BuildResponses(head, InfoOf(topic)); });
  ASSERT_TRUE(handled);
  const auto responses = GameList(head);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(std::string(At<const char*>(responses[0], 0x18)), "##Path \\\\u0041 \\u2192 north.");
}

// A topic waits for its quest, then becomes a finished topic form with one info attached to the
// quest, with its conditions, known to the player; its lines come as response objects.
TEST_F(DialogueControlTest, ATopicIsCreatedOnceItsQuestExistsAndAnswersWithItsLines) {
  questReady_ = false;
  // The fields are function, comparison, value, kind, parameter and flag name. The pair reads as
  // stage at least 10 and below 20, the same two specs ConditionsOf derives from such a range.
  const std::vector<ConditionSpec> stages = {{58, 3, 10.0f, 3, 0, {}}, {58, 4, 20.0f, 3, 0, {}}};
  dialogue_.ApplyTopics(Topic(0x31, "Harbour rumours"), stages,
                        {Line(0x31, "The tide was early."), Line(0x31, "Nets came up empty."), Line(0x31, "Ask the keeper.")});
  // The only line given here belongs to 0x99, so topic 0x32 is created without any lines and
  // serves as the silent case below.
  dialogue_.ApplyTopics(Topic(0x32, "Silent topic"), {}, {Line(0x99, "Not this topic's line.")});
  Frames(2);
  EXPECT_TRUE(FakeKsrEngine::KnownTopics(player_).empty()) << "no quest yet: nothing is created";
  questReady_ = true;
  Frames(1);
  void* topic = KnownTopic("##Harbour rumours");
  ASSERT_NE(topic, nullptr);
  // The silent topic is known too: having no lines does not keep the control from creating a
  // topic, only from answering for it.
  EXPECT_EQ(FakeKsrEngine::KnownTopics(player_).size(), 2u);
  const auto infos = engine_->TopicInfos(topic);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].second, kQuestId);
  void* info = infos[0].first;
  // The topic's own link to the quest is checked apart from the info's, because the form keeps a
  // list of quest entries besides its infos.
  void* entry = At<void*>(topic, FakeKsrEngine::kTopicQuestEntries);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(At<void*>(entry, 0), quest_);
  EXPECT_EQ(At<std::uint8_t>(entry, 0x30), 1);
  EXPECT_EQ(At<std::uint8_t>(topic, 0x0C) & 0x08, 0x08) << "set up";
  EXPECT_EQ(At<std::uint8_t>(info, 0x0C) & 0x08, 0x08);
  // The condition list head is embedded in the info at 0x30. In each element the comparison is at
  // 0x00, the value at 0x08, the function at 0x10 and the resolved form pointer at 0x18.
  const auto conditions = GameList(static_cast<std::uint8_t*>(info) + 0x30);
  ASSERT_EQ(conditions.size(), 2u);
  EXPECT_EQ(At<float>(conditions[0], 0x08), 10.0f);
  // The comparison code sits in the top three bits of the byte, so code 3 is stored as 0x60. The
  // low five bits must stay clear for this check to hold.
  EXPECT_EQ(At<std::uint8_t>(conditions[0], 0x00), 3 << 5);
  // The spec's parameter is 0. The control puts the quest's pointer there while it builds the
  // condition, which is one reason the quest has to exist first.
  EXPECT_EQ(At<void*>(conditions[1], 0x18), quest_) << "a stage condition is on the topic's quest";
  const std::uint32_t infoId = At<std::uint32_t>(info, 0x10);
  EXPECT_TRUE(Logged(fmt::format("0|[DialogueControl] Materialized topic: quest=0x{:08X} topic=0x{:08X} info=0x{:08X} "
                                 "inserted=true",
                                 kQuestId, At<std::uint32_t>(topic, 0x10), infoId)));

  std::uint8_t head[16] = {};
  bool handled = false;
  // The flags start at true so that a false afterwards proves the call ran and refused.
  bool silentHandled = true;
  bool foreignHandled = true;
  const std::uint32_t silentInfo = InfoOf(KnownTopic("##Silent topic"));
  // All three calls share one head. The two refused ones must leave it alone, which the count of
  // exactly three responses below confirms.
  OnKsr([&] {
    handled = dialogue_.BuildResponses(head, infoId);
    silentHandled = dialogue_.BuildResponses(head + 0, silentInfo);
    foreignHandled = dialogue_.BuildResponses(head, 0x00ABCDEF);
  });
  EXPECT_TRUE(handled);
  EXPECT_FALSE(silentHandled) << "an info without lines is the game's";
  EXPECT_FALSE(foreignHandled) << "not one of ours";
  const auto responses = GameList(head);
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(At<void*>(head, 0), responses[0]) << "the first fills the empty head node";
  EXPECT_EQ(std::string(At<const char*>(responses[0], 0x18)), "##The tide was early.");
  EXPECT_EQ(std::string(At<const char*>(responses[2], 0x18)), "##Ask the keeper.");
  EXPECT_EQ(engine_->Responses(), responses);
  // A missing list is refused even for an info the control would otherwise answer.
  bool nullList = true;
  OnKsr([&] { nullList = dialogue_.BuildResponses(nullptr, infoId); });
  EXPECT_FALSE(nullList);
}

// A conditioned speaker that is not loaded holds the topic back without a word; it is created on
// the first tick after the speaker exists. Failed allocations warn and retry.
TEST_F(DialogueControlTest, MissingSpeakersAndFailedAllocationsAreRetried) {
  // The condition needs a pointer to the speaker's form, so the topic cannot be built before that
  // form can be looked up.
  dialogue_.ApplyTopics(Topic(0x41, "Ferry times", kSpeakerBase), {ConditionSpec::ForForm(kSpeakerBase)},
                        {Line(0x41, "Twice a day.")});
  Frames(3);
  EXPECT_EQ(KnownTopic("##Ferry times"), nullptr);
  EXPECT_TRUE(Lines().empty()) << "an unloaded speaker is not worth a line";
  engine_->AddBaseForm(kSpeakerBase, FakeKsrEngine::kTypeNpc);
  // One failure costs one frame: the next frame warns and gives the player nothing, and the frame
  // after it succeeds without the topic being applied again.
  engine_->FailAllocations(104, 1);
  Frames(1);
  EXPECT_EQ(KnownTopic("##Ferry times"), nullptr);
  EXPECT_TRUE(Logged("3|[DialogueControl] topic/info creation failed"));
  Frames(1);
  void* topic = KnownTopic("##Ferry times");
  ASSERT_NE(topic, nullptr);
  const auto infos = engine_->TopicInfos(topic);
  ASSERT_EQ(infos.size(), 1u);
  const auto conditions = GameList(static_cast<std::uint8_t*>(infos[0].first) + 0x30);
  ASSERT_EQ(conditions.size(), 1u);
  EXPECT_EQ(At<void*>(conditions[0], 0x18), engine_->FindForm(kSpeakerBase));
  // Further ticks must not create the topic a second time once the retry has worked.
  Frames(2);
  EXPECT_EQ(FakeKsrEngine::KnownTopics(player_).size(), 1u) << "created once";
}

// Heard topics: one pair per (topic, speaker), in the order heard, taken once; infos that are not
// the control's are ignored.
TEST_F(DialogueControlTest, HeardTopicsArePairedWithTheirSpeakersOnce) {
  dialogue_.ApplyTopics(Topic(0x51, "Lantern"), {}, {Line(0x51, "Keep it lit.")});
  dialogue_.ApplyTopics(Topic(0x52, "Bell"), {}, {Line(0x52, "Ring it twice.")});
  Frames(1);
  const std::uint32_t lantern = InfoOf(KnownTopic("##Lantern"));
  const std::uint32_t bell = InfoOf(KnownTopic("##Bell"));
  ASSERT_NE(lantern, 0u);
  // Creating the two topics has logged lines of its own. They are dropped so that the exact
  // comparison below sees only those for heard topics.
  ClearLines();
  // Five calls leave three pairs. The repeated lantern and speaker pair is dropped, a speaker of 0
  // counts like any other, the same lantern from a second speaker is a new pair, and an unknown
  // info is ignored.
  OnKsr([&] {
    dialogue_.OnTopicSaid(lantern, 0x0AA0);
    dialogue_.OnTopicSaid(lantern, 0x0AA0);
    dialogue_.OnTopicSaid(bell, 0);
    dialogue_.OnTopicSaid(lantern, 0x0BB0);
    dialogue_.OnTopicSaid(0x00FEED00, 0x0AA0);
  });
  std::vector<SpokenTopic> heard;
  dialogue_.TakeSpokenTopics(heard);
  EXPECT_EQ(heard, (std::vector<SpokenTopic>{{0x51, 0x0AA0}, {0x52, 0}, {0x51, 0x0BB0}}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[DialogueControl] Topic 0x00000051 said by ref 0x00000AA0",
                                               "0|[DialogueControl] Topic 0x00000052 said by ref 0x00000000",
                                               "0|[DialogueControl] Topic 0x00000051 said by ref 0x00000BB0"}));
  // Emptied first, so that anything found afterwards could only come from the second take.
  heard.clear();
  dialogue_.TakeSpokenTopics(heard);
  EXPECT_TRUE(heard.empty()) << "taken once";
}

// After a load every topic is created anew with new forms, and the join's re-assert puts each
// of them on the player again: the player knows each topic once.
TEST_F(DialogueControlTest, ALoadCreatesEveryTopicAgainAndReassertsThemOnThePlayer) {
  dialogue_.ApplyTopics(Topic(0x61, "Causeway"), {}, {Line(0x61, "Mind the tide.")});
  dialogue_.ApplyTopics(Topic(0x62, "Beacon"), {}, {Line(0x62, "Lit at dusk.")});
  Frames(1);
  // Both the form and its info id are remembered before the load, as they are what the new ones
  // are told apart from.
  void* before = KnownTopic("##Causeway");
  const std::uint32_t oldInfo = InfoOf(before);
  ASSERT_NE(before, nullptr);
  Load();
  ClearLines();
  // A single frame does both steps: the topics are created again and then re-asserted, since the
  // load flag is already up.
  Frames(1);
  void* after = nullptr;
  // KnownTopic() could return the old form here, which has the same name and is still in the list,
  // so the old pointer is excluded by hand.
  for (void* topic : FakeKsrEngine::KnownTopics(player_)) {
    if (topic != before && std::string(At<const char*>(topic, 0x38)) == "##Causeway") after = topic;
  }
  ASSERT_NE(after, nullptr) << "a new topic form";
  EXPECT_NE(InfoOf(after), oldInfo);
  EXPECT_TRUE(Logged("0|[DialogueControl] Re-asserted 2 topic(s) on the player after a save load"));
  EXPECT_EQ(engine_->Frees().size(), 2u) << "each re-asserted topic's old node goes back to the game";
  // The old session's forms stay in the player's list (the game clears them on its own load); the new
  // ones are there once each.
  const auto known = FakeKsrEngine::KnownTopics(player_);
  EXPECT_EQ(std::count(known.begin(), known.end(), after), 1);
  // Two forms from before the load and two new ones. A re-assert that added without first taking
  // out would make it six.
  EXPECT_EQ(known.size(), 4u);
  bool oldHandled = true;
  std::uint8_t head[16] = {};
  OnKsr([&] { oldHandled = dialogue_.BuildResponses(head, oldInfo); });
  EXPECT_FALSE(oldHandled) << "the old session's info is forgotten";
  Frames(2);
  EXPECT_EQ(FakeKsrEngine::KnownTopics(player_).size(), 4u) << "no re-assert without another join";
}

// When the game's own load emptied the player's topics, the new forms sit at the head of the list:
// the re-assert takes a head node out by moving the second node's contents into it.
TEST_F(DialogueControlTest, TheReassertKeepsThePlayersTopicListWhole) {
  dialogue_.ApplyTopics(Topic(0xA1, "Reef"), {}, {Line(0xA1, "Sharp.")});
  dialogue_.ApplyTopics(Topic(0xA2, "Shoal"), {}, {Line(0xA2, "Shallow.")});
  dialogue_.ApplyTopics(Topic(0xA3, "Spit"), {}, {Line(0xA3, "Sandy.")});
  Frames(1);
  Load();
  // Clears the head node embedded in the player, both its element and its next pointer, as the
  // game's load would. It has to happen between the reset and the next frame, so that the new
  // forms land in an empty list and one of them occupies the head.
  std::memset(static_cast<std::uint8_t*>(player_) + FakeKsrEngine::kPlayerKnownTopics, 0, 16);
  Frames(1);
  const auto known = FakeKsrEngine::KnownTopics(player_);
  // The head cannot be unlinked like other nodes because it is part of the player. A removal that
  // dropped it without pulling the second node's contents in would lose the rest of the chain.
  ASSERT_EQ(known.size(), 3u) << "each topic once, none lost";
  std::vector<std::string> names;
  for (void* topic : known) names.push_back(At<const char*>(topic, 0x38));
  // Taking topics out and putting them back changes their order, so only the set of names is
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"##Reef", "##Shoal", "##Spit"}));
  EXPECT_EQ(engine_->Frees().size(), 3u) << "one node back to the game per re-asserted topic";
  // The second value is the size handed back with the node: two 8-byte pointers.
  for (const auto& freed : engine_->Frees()) EXPECT_EQ(freed.second, 16u);
}

// --- the dialogue and spoken-topics sync systems over the control ---

using Hly::ECS::DialogueComponent;
using Hly::ECS::SpokenTopicEntry;
using Hly::ECS::SpokenTopicsComponent;
using Quenby::Native::LowLevel::AllocatorKind;

// Owns the two native lists of a component for one test. A default component's lists are not
// created and reading them throws, which some tests below use on purpose by leaving this helper
// out.
struct DialogueLists {
  DialogueLists() {
    component._topics.TryCreate(AllocatorKind::Cpp);
    component._responses.TryCreate(AllocatorKind::Cpp);
  }
  // Runs on an early return from a failed ASSERT as well, so the native memory is released on that
  // path too.
  ~DialogueLists() {
    component._topics.Dispose();
    component._responses.Dispose();
  }
  DialogueComponent component{};
};

// Drives a system through its native binding, a function pointer plus context, rather than by a
// direct method call. An exception inside the update therefore ends up as a log line naming the
// entity instead of reaching the test.
template <class System, class C>
void CallSystem(System& system, C* component, std::uint64_t entity = 0x77) {
  typename System::NativeBinding binding{};
  system.GetNativeBinding(&binding);
  Hly::ECS::MetadataComponent metadata{};
  binding.Update(binding.Context, &metadata, component, entity);
}

// A topic goes to the control once, when one of its lines is there, with the conditions derived
// from it; the control then creates it like any other.
TEST_F(DialogueControlTest, TheDialogueSyncHandsEachTopicOverOnceItHasALine) {
  hly::test::ScriptedPolicy yes({true});
  Hly::MappingPolicy* slot = &yes;
  Hly::ECS::Systems::DialogueSyncSystem system(slot, dialogue_);
  DialogueLists lists;
  // This topic has a speaker and a stage range but no line yet, so the first call below has to
  // pass it over while still handing over the one listed after it.
  DialogueTopic topic = Topic(0x71, "Lighthouse", kSpeakerBase);
  topic.StageAtLeast = 10;
  topic.StageBelow = 20;
  lists.component._topics.Add(topic);
  lists.component._topics.Add(Topic(0x72, "Gulls"));
  lists.component._responses.Add(Line(0x72, "Loud today."));
  CallSystem(system, &lists.component);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "0|[DialogueSync] Topic 0x00000072 'Gulls' with 1 response(s) for quest 0x0100AA01"});
  lists.component._responses.Add(Line(0x71, "Its keeper left."));
  lists.component._responses.Add(Line(0x71, "Nobody lit it since."));
  // Two calls, one log line: the first hands the topic over with both of its lines, the second
  // finds it already applied.
  CallSystem(system, &lists.component);
  CallSystem(system, &lists.component);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[DialogueSync] Topic 0x00000072 'Gulls' with 1 response(s) for quest 0x0100AA01",
                         "0|[DialogueSync] Topic 0x00000071 'Lighthouse' with 2 response(s) for quest 0x0100AA01"}));
  // Handing a topic over does not need the speaker, but creating its form does. Without this the
  // lighthouse would stay pending.
  engine_->AddBaseForm(kSpeakerBase, FakeKsrEngine::kTypeNpc);
  Frames(1);
  void* lighthouse = KnownTopic("##Lighthouse");
  ASSERT_NE(lighthouse, nullptr);
  EXPECT_EQ(FakeKsrEngine::KnownTopics(player_).size(), 2u) << "each topic created once";
  const auto conditions = GameList(static_cast<std::uint8_t*>(engine_->TopicInfos(lighthouse)[0].first) + 0x30);
  // Speaker first, then the lower and the upper stage bound, the order ConditionsOf gives. The
  // comparisons are stored shifted, so 4 for "below" becomes 0x80.
  ASSERT_EQ(conditions.size(), 3u);
  EXPECT_EQ(At<std::uint16_t>(conditions[0], 0x10), 72);
  EXPECT_EQ(At<void*>(conditions[0], 0x18), engine_->FindForm(kSpeakerBase));
  EXPECT_EQ(At<float>(conditions[1], 0x08), 10.0f);
  EXPECT_EQ(At<std::uint8_t>(conditions[1], 0x00), 3 << 5);
  EXPECT_EQ(At<float>(conditions[2], 0x08), 20.0f);
  EXPECT_EQ(At<std::uint8_t>(conditions[2], 0x00), 4 << 5);
}

// A field of 0 yields no condition at all. A speaker 0x2C0DE with bounds 0 and 5 thus gives two
// entries: the speaker check, then the stage below 5.
TEST(DialogueSyncConditions, SpeakerAndStageRangeBecomeConditionsInOrder) {
  struct Case {
    std::uint32_t speaker;
    std::uint8_t atLeast, below;
    std::vector<std::string> expected;  // function/comparison/value/kind/parameter
  };
  const Case cases[] = {
      {0, 0, 0, {}},
      {0x2C0DE, 0, 0, {"72/0/1/1/180446"}},
      {0, 10, 20, {"58/3/10/3/0", "58/4/20/3/0"}},
      {0x2C0DE, 0, 5, {"72/0/1/1/180446", "58/4/5/3/0"}},
  };
  for (const Case& c : cases) {
    DialogueTopic topic = Topic(1, "t", c.speaker);
    topic.StageAtLeast = c.atLeast;
    topic.StageBelow = c.below;
    std::vector<std::string> got;
    for (const ConditionSpec& spec : Hly::ECS::Systems::DialogueSyncSystem::ConditionsOf(topic)) {
      got.push_back(fmt::format("{}/{}/{}/{}/{}", spec.Function, spec.Comparison, spec.Value, spec.Kind, spec.Parameter));
      EXPECT_TRUE(spec.FlagName.empty());
    }
    // The unary plus turns the byte-sized bounds into int; without it they would be printed as
    // characters.
    EXPECT_EQ(got, c.expected) << c.speaker << " " << +c.atLeast << " " << +c.below;
  }
}

// The policy: a copy, else a pending API write (its mask cleared after every topic was handled),
// else nothing; the applied set is not reset by the API path.
TEST_F(DialogueControlTest, TheDialogueSyncFollowsThePolicyAndClearsTheApiMaskAfterTheList) {
  struct Case {
    bool copy, api;
    std::uint8_t mask;
    bool applied;
    std::uint8_t maskAfter;
    std::string asked;
  };
  // In the expected string "e" stands for the copy question and "a" for the API question. A yes to
  // the first settles it, so the second is not asked and the mask stays as it was. A yes to the
  // second counts only when the mask is set.
  const Case cases[] = {{true, false, 1, true, 1, "e"},
                        {false, true, 1, true, 0, "ea"},
                        {false, true, 0, false, 0, "ea"},
                        {false, false, 1, false, 1, "ea"}};
  // Each case uses two new ids, 0x81 and 0x82 in the first, because the control is shared by all
  // of them. After both increments id - 1 names the first topic and id the second.
  std::uint32_t id = 0x80;
  for (const Case& c : cases) {
    hly::test::ScriptedPolicy policy({c.copy}, {c.api});
    Hly::MappingPolicy* slot = &policy;
    Hly::ECS::Systems::DialogueSyncSystem system(slot, dialogue_);
    DialogueLists lists;
    lists.component._apiMask = c.mask;
    lists.component._topics.Add(Topic(++id, "Tide"));
    lists.component._topics.Add(Topic(++id, "Wind"));
    lists.component._responses.Add(Line(id - 1, "High."));
    lists.component._responses.Add(Line(id, "Strong."));
    ClearLines();
    CallSystem(system, &lists.component);
    // One line per topic handed over. No frame is run here, so the creation of the forms adds
    // nothing to the count.
    EXPECT_EQ(Lines().size(), c.applied ? 2u : 0u) << c.asked;
    EXPECT_EQ(lists.component._apiMask, c.maskAfter) << c.asked;
    EXPECT_EQ(policy.asked, c.asked);
  }
  // A list that fails part-way leaves the API write pending: it is retried, not lost.
  {
    hly::test::ScriptedPolicy api({false}, {true});
    Hly::MappingPolicy* apiSlot = &api;
    Hly::ECS::Systems::DialogueSyncSystem system(apiSlot, dialogue_);
    // Only the topics list is created. Reading the responses throws before the mask is cleared,
    // and since the other list does not exist, there is just the one to dispose of.
    DialogueComponent broken{};
    broken._apiMask = 1;
    broken._topics.TryCreate(AllocatorKind::Cpp);
    broken._topics.Add(Topic(0x8F, "Fog"));
    CallSystem(system, &broken);
    EXPECT_EQ(broken._apiMask, 1) << "the responses could not be read";
    broken._topics.Dispose();
  }
  hly::test::ScriptedPolicy yes({true});
  Hly::MappingPolicy* slot = &yes;
  Hly::ECS::Systems::DialogueSyncSystem system(slot, dialogue_);
  // With neither list created the update throws at once. The entity number passed below is the one
  // that shows in brackets in the log line.
  DialogueComponent missing{};
  ClearLines();
  CallSystem(system, &missing, 0x05);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "4|[DialogueSyncSystem] Exception in Update for entity RawEntity[5]: NativeList is not created"});
}

// Heard topics are appended to the player's list once by topic id (whoever said it), marked dirty,
// and not while an API write is pending or the policy says no.
TEST_F(DialogueControlTest, HeardTopicsArePublishedOncePerTopic) {
  dialogue_.ApplyTopics(Topic(0x91, "Pier"), {}, {Line(0x91, "Rotten boards.")});
  dialogue_.ApplyTopics(Topic(0x92, "Oars"), {}, {Line(0x92, "Two missing.")});
  Frames(1);
  const std::uint32_t pier = InfoOf(KnownTopic("##Pier"));
  const std::uint32_t oars = InfoOf(KnownTopic("##Oars"));
  SpokenTopicsComponent spoken{};
  spoken._topics.TryCreate(AllocatorKind::Cpp);
  spoken._topics.Add({0x92, 0x0CC0});  // heard in an earlier run
  // Three pairs wait in the control, as the speakers differ. The system then reduces them by topic
  // id: oars is already in the list and the second pier repeats the first, so a single new entry
  // remains.
  OnKsr([&] {
    dialogue_.OnTopicSaid(pier, 0x0AA0);
    dialogue_.OnTopicSaid(oars, 0x0BB0);
    dialogue_.OnTopicSaid(pier, 0x0DD0);
  });
  {
    hly::test::ScriptedPolicy blocked({false}, {true}, {true});
    Hly::MappingPolicy* slot = &blocked;
    Hly::ECS::Systems::SpokenTopicsSyncSystem system(slot, dialogue_);
    spoken._apiMask = 1;
    CallSystem(system, &spoken);
    EXPECT_EQ(blocked.asked, "a") << "a pending API write: nothing else is asked";
    // With the mask clear the same pairs get as far as the publish question, "g". Its refusal has
    // to leave them in the control, or the accepted run below would find nothing.
    spoken._apiMask = 0;
    hly::test::ScriptedPolicy no({false}, {false}, {false});
    Hly::MappingPolicy* noSlot = &no;
    Hly::ECS::Systems::SpokenTopicsSyncSystem refusing(noSlot, dialogue_);
    CallSystem(refusing, &spoken);
    EXPECT_EQ(no.asked, "ag");
    EXPECT_EQ(spoken._topics.Count(), 1) << "the pairs wait in the control";
  }
  hly::test::ScriptedPolicy yes({false}, {false}, {true});
  Hly::MappingPolicy* slot = &yes;
  Hly::ECS::Systems::SpokenTopicsSyncSystem system(slot, dialogue_);
  ClearLines();
  CallSystem(system, &spoken);
  // One entry from before plus pier. The first speaker heard is the one kept, hence 0x0AA0 and not
  // 0x0DD0.
  ASSERT_EQ(spoken._topics.Count(), 2);
  EXPECT_EQ(spoken._topics[1].TopicId, 0x91u);
  EXPECT_EQ(spoken._topics[1].SpeakerRefId, 0x0AA0u);
  EXPECT_EQ(spoken._dirtyMask, 0x01);
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[SpokenTopicsSync] Published topic 0x00000091 said by ref 0x00000AA0"});
  // Cleared by hand so that a second run that published anything would show up as a set bit again.
  spoken._dirtyMask = 0;
  CallSystem(system, &spoken);
  EXPECT_EQ(spoken._dirtyMask, 0) << "each pair is published once";

  // A player entity whose list is not there yet leaves the heard pairs for the next one.
  OnKsr([&] { dialogue_.OnTopicSaid(oars, 0x0EE0); });
  // The list must be touched before the pairs are taken out of the control. In the other order the
  // exception would drop the pair that the next entity is expected to receive.
  SpokenTopicsComponent unready{};
  ClearLines();
  CallSystem(system, &unready, 0x09);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "4|[SpokenTopicsSyncSystem] Exception in Update for entity RawEntity[9]: NativeList is not created"});
  SpokenTopicsComponent fresh{};
  fresh._topics.TryCreate(AllocatorKind::Cpp);
  // Oars counts as new here because the check for known topics looks at this component's own list,
  // which is empty.
  CallSystem(system, &fresh);
  ASSERT_EQ(fresh._topics.Count(), 1) << "the pair was not lost";
  EXPECT_EQ(fresh._topics[0].SpeakerRefId, 0x0EE0u);
  fresh._topics.Dispose();
  spoken._topics.Dispose();
}

// --- the difficulty sync system ---

class DifficultySync : public hly::test::ClientFixture {
 protected:
  // The job queue is a process-wide instance, so jobs left by this test would run in a later one.
  // The control is destroyed first and what is still queued is then run while the other members
  // exist.
  void TearDown() override {
    control_.reset();
    Keel::Core::UeJobQueue::Instance().RunPending();
    ClientFixture::TearDown();
  }
  // Adds one for each log line that contains the text. That line is how these cases tell that the
  // control accepted new tiers.
  std::size_t TierLines() const {
    std::size_t n = 0;
    for (const std::string& line : Lines()) n += line.find("[Difficulty] Session tiers set") != std::string::npos;
    return n;
  }
  Brig::Unreal::ReflectionCache properties_, functionCache_;
  Brig::Unreal::FPropertyAccessor accessor_{properties_};
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  Keel::ProcessEventCallbackRegistry callbacks_;
  Keel::Core::KsrThreadGate gate_;
  // Held in an optional so that TearDown can destroy it ahead of the fixture, and built in place.
  // It comes last because it takes the members above.
  std::optional<Keel::Control::DifficultyControl> control_{std::in_place, callbacks_, accessor_, functions_, gate_};
};

TEST_F(DifficultySync, TiersReachTheControlByPolicyOrByAPendingApiWrite) {
  struct Case {
    bool copy, api;
    std::uint8_t mask;
    std::uint8_t dealt, taken;
    bool set;
    std::uint8_t maskAfter;
  };
  // The order of the cases matters: the control lives through all of them, so the second is
  // ignored only because the first has just set 3 and 4. Each case gets a new system, so it is the
  // control that remembers.
  const Case cases[] = {
      {true, false, 0, 3, 4, true, 0},   // the policy copies
      {true, false, 0, 3, 4, false, 0},  // the same tiers: the control ignores them
      {false, true, 1, 5, 6, true, 0},   // an API write, applied once
      {false, true, 0, 2, 2, false, 0},  // no write pending
      {false, false, 1, 1, 1, false, 1}, // neither: untouched
  };
  for (const Case& c : cases) {
    hly::test::ScriptedPolicy policy({c.copy}, {c.api});
    Hly::MappingPolicy* slot = &policy;
    Hly::ECS::Systems::DifficultySyncSystem system(slot, *control_);
    Hly::ECS::DifficultyComponent difficulty{0, c.mask, c.dealt, c.taken};
    ClearLines();
    CallSystem(system, &difficulty);
    EXPECT_EQ(TierLines(), c.set ? 1u : 0u) << +c.dealt << "/" << +c.taken;
    EXPECT_EQ(difficulty._apiMask, c.maskAfter);
  }
  // The last case was refused, so nothing at all may have been logged since its lines were
  // cleared.
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

}  // namespace dialogue_control_test
