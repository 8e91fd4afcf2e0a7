// The local character's controls over the fake older engine: the activity sample, the character
// menus opened for the managed client, and the identity applied to and read from the player.
#include <gtest/gtest.h>

#include <Unreal/UObject.hpp>

#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/controls/ActivityControl.h"
#include "client/controls/CharacterCreatorControl.h"
#include "client/controls/CharacterIdentityControl.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "hly/platform.h"
#include "hly/text.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/game/FakeGameTexts.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace {

using hly::test::FakeKsrEngine;
using Keel::Control::CharacterIdentity;
namespace Offsets = Keel::Game::Offsets;

// These form types are written into the fake forms and also appear as numbers in an expected log
// line: a race (9) offered as a birthsign must be reported as "form type 9, not 17".
constexpr std::uint8_t kTypeClass = 5, kTypeRace = 9, kTypeBirthsign = 17;
// Byte offsets into the player actor. The name, flags, race and class offsets in the next group
// are applied to the base form instead, so the two groups must not be mixed up.
constexpr std::size_t kBirthsign = 0x928, kCombat = 0xB10, kDialogue = 0x348;
constexpr std::size_t kName = 0x128, kNameLength = 0x130, kFlags = 0x50, kRace = 0x1B0, kClass = 0x1D0;
// These are the ids the fake engine knows the menus by. The managed client uses other numbers for
// the same menus: 0 for race, 1 for class and 2 for birthsign.
constexpr std::uint32_t kRaceSexMenu = 0x40C, kClassMenu = 0x406, kBirthsignMenu = 0x408;

// What the test's own engine functions saw (one suite runs at a time).
struct CharacterGame {
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  void* player = nullptr;
  FakeKsrEngine* engine = nullptr;
  bool classUsable = true;
  void* classForMenu = nullptr;
  void* fallbackClass = nullptr;
  bool menusOpen = true;  // the game opens what it is asked to
  // Adds to both lists at once. The tests clear calls between steps but leave threads alone, so
  // the thread check at the end of a test still covers each noted call since its start.
  void Note(const std::string& call) {
    calls.push_back(call);
    threads.push_back(std::this_thread::get_id());
  }
};
// The fake functions are installed as plain function pointers and cannot capture the fixture, so
// they reach its state through this pointer. PlaceImage sets it and TearDown clears it.
CharacterGame* g_game = nullptr;

// Gives eight hex digits, so form 0xA1 becomes 000000A1. A null form becomes 00000000 and is not
// read, which lets a test expect a menu opened without a class.
std::string FormIdText(const void* form) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", form != nullptr ? FakeKsrEngine::Read<std::uint32_t>(form, 0x10) : 0u);
  return text;
}
void GAME_CALL OpenRaceSexMenu() {
  g_game->Note("open race");
  if (g_game->menusOpen) g_game->engine->OpenMenu(kRaceSexMenu, nullptr);
}
// Notes the request before looking at menusOpen, so a refused open still shows up in calls.
void GAME_CALL OpenClassMenu(void* chosen) {
  g_game->Note("open class " + FormIdText(chosen));
  if (g_game->menusOpen) g_game->engine->OpenMenu(kClassMenu, nullptr);
}
void GAME_CALL OpenBirthsignMenu() {
  g_game->Note("open birthsign");
  if (!g_game->menusOpen) return;
  g_game->engine->OpenMenu(kBirthsignMenu, nullptr);
  // Opening the menu is not enough for the birthsign: the control counts it as shown only while
  // the value at 0x78 is 3, so the fake sets that state itself.
  FakeKsrEngine::Write<std::int32_t>(g_game->engine->FindMenu(kBirthsignMenu), 0x78, 3);
}
// Together with the next two functions this steers the class choice. With a usable class the menu
// receives classForMenu, otherwise it receives fallbackClass.
void* GAME_CALL ClassForMenu(void*) { return g_game->classForMenu; }
bool GAME_CALL ClassIsUsable(void*) { return g_game->classUsable; }
void* GAME_CALL FallbackClass(void*) { return g_game->fallbackClass; }
// Stores the form in the player as well as noting it, because the identity read after the apply
// has to find the new birthsign there.
void GAME_CALL SetBirthsign(void* player, void* form) {
  g_game->Note("birthsign " + FormIdText(form));
  FakeKsrEngine::Write<void*>(player, kBirthsign, form);
}
void GAME_CALL EffectsRefresh(void* effects, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Compares the bits of the float and not its value, so only exactly this pattern passes. The
  // address must lie 0x178 bytes into the current player, which is why MakePlayer also fills
  // game_.player.
  const bool expected = effects == static_cast<std::uint8_t*>(g_game->player) + 0x178 && bits == 0x00800000;
  g_game->Note(expected ? "refresh" : "refresh with unexpected arguments");
}
void GAME_CALL AddAbility(void*, void* item) { g_game->Note("add " + FormIdText(item)); }
void GAME_CALL RemoveAbility(void*, void* item) { g_game->Note("remove " + FormIdText(item)); }

class CharacterControls : public hly::test::EngineWorldFixture {
 protected:
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    game_.engine = &ksrEngine_.emplace(image);
    g_game = &game_;
    // Virtual functions are given by slot number, so the byte offset into the table is divided by
    // the pointer size: 0x638 / 8 is slot 199 and 0x640 / 8 is slot 200.
    ksrEngine_->SetActorVirtual(0x638 / 8, reinterpret_cast<const void*>(&AddAbility));
    ksrEngine_->SetActorVirtual(0x640 / 8, reinterpret_cast<const void*>(&RemoveAbility));
    ksrEngine_->Install();
    ksrEngine_->InstallWorldForms();
    ksrEngine_->InstallMenus();
    image.Function(Offsets::ShowRaceSexMenu, reinterpret_cast<const void*>(&OpenRaceSexMenu));
    image.Function(Offsets::ShowClassMenu, reinterpret_cast<const void*>(&OpenClassMenu));
    image.Function(Offsets::ShowBirthsignMenu, reinterpret_cast<const void*>(&OpenBirthsignMenu));
    image.Function(Offsets::PlayerClassForMenu, reinterpret_cast<const void*>(&ClassForMenu));
    image.Function(Offsets::ClassFormIsUsable, reinterpret_cast<const void*>(&ClassIsUsable));
    image.Function(Offsets::PlayerFallbackClass, reinterpret_cast<const void*>(&FallbackClass));
    image.Function(Offsets::PlayerSetBirthsign, reinterpret_cast<const void*>(&SetBirthsign));
    image.Function(Offsets::PlayerEffectsRefresh, reinterpret_cast<const void*>(&EffectsRefresh));
    hly::test::FakeGameTexts::Clear();
    hly::test::FakeGameTexts::Install(image);
  }
  void TearDown() override {
    // The gate is shut down while the fake engine still exists, and g_game is cleared only after
    // the engine is gone. Keep this order, since work behind the gate calls into the engine and
    // the fakes use g_game.
    gate_.Shutdown();
    ksrEngine_.reset();
    g_game = nullptr;
    hly::test::FakeGameTexts::Clear();
    EngineWorldFixture::TearDown();
  }
  // Runs one pass of the gate on the KSR thread. The controls under test do their engine work in
  // this pass, so a request or a changed field shows its effect only after a Tick.
  void Tick() { ksr_.Run([this] { gate_.OnKsrTick(); }); }
  // The player with a base form; the base form's name is an engine string.
  void MakePlayer(const std::string& name = {}) {
    base_ = ksrEngine_->AddBaseForm(0x7, FakeKsrEngine::kTypeNpc);
    // The same pointer goes to game_, where EffectsRefresh checks against it, and to player_,
    // through which the tests write fields.
    game_.player = player_ = ksrEngine_->AddActor(0x14, base_);
    ksrEngine_->SetPlayer(player_);
    SetName(name);
  }
  void SetName(const std::string& name) {
    // Each name is copied into a list because list elements never move: the pointer stored in the
    // base form stays valid when later names are added. In a vector, growth could move a short
    // string and its characters.
    names_.push_back(name);
    FakeKsrEngine::Write<const char*>(base_, kName, names_.back().c_str());
    // The length counts bytes, not characters, and is stored in 16 bits, so a test name has to
    // stay below 65536 bytes. It must be rewritten with the pointer or the two disagree.
    FakeKsrEngine::Write<std::uint16_t>(base_, kNameLength, static_cast<std::uint16_t>(name.size()));
  }
  // A race whose ability list holds the given items (a null item is a node without one).
  void* AddRace(std::uint32_t id, std::vector<void*> items) {
    void* race = ksrEngine_->AddBaseForm(id, kTypeRace);
    // The first node lies inside the race at 0x60 and further nodes are allocated. Each node is a
    // pair of pointers, the item and then the next node. With no items the loop does not run and
    // the embedded node stays as it was created.
    auto* node = reinterpret_cast<void**>(static_cast<std::uint8_t*>(race) + 0x60);
    for (std::size_t i = 0; i < items.size(); ++i) {
      node[0] = items[i];
      // Stops before linking another node, so the last node keeps its null next pointer and ends
      // the list.
      if (i + 1 == items.size()) break;
      // The outer vector may reallocate as it grows, but moving an inner vector keeps its heap
      // buffer. The raw node pointers already written into the list therefore stay valid.
      nodes_.emplace_back(2, nullptr);
      node[1] = nodes_.back().data();
      node = static_cast<void**>(node[1]);
    }
    return race;
  }
  // Checks both records: calls the fake engine logged itself and calls noted by this test's own
  // functions. Either one made from the test's thread fails here.
  void ExpectEngineOnKsrThreadOnly() {
    for (const auto& call : ksrEngine_->Calls()) EXPECT_EQ(call.second, ksrThreadId_) << std::hex << call.first;
    for (const auto& thread : game_.threads) EXPECT_EQ(thread, ksrThreadId_);
  }

  CharacterGame game_;
  std::optional<FakeKsrEngine> ksrEngine_;
  Keel::Core::KsrThreadGate gate_;
  hly::test::KsrCalls ksr_;
  // Asks the KSR thread for its id while the fixture is being constructed. Members are initialized
  // in declaration order, so this one must stay below ksr_.
  std::thread::id ksrThreadId_ = [this] {
    std::thread::id id;
    ksr_.Run([&] { id = std::this_thread::get_id(); });
    return id;
  }();
  void* base_ = nullptr;
  void* player_ = nullptr;
  std::list<std::string> names_;  // the base form points into them
  std::vector<std::vector<void*>> nodes_;
};

// --- activity ---

TEST_F(CharacterControls, ActivityFollowsThePlayerAndKeepsTheLastSampleWithoutOne) {
  Keel::Control::ActivityControl activity(gate_);
  Tick();
  EXPECT_FALSE(activity.GetActivity().InCombat);
  EXPECT_FALSE(activity.GetActivity().InDialogue);
  MakePlayer();
  struct Case {
    std::int32_t combat;
    bool dialogue;
    bool inCombat;
  };
  // Only a count above zero means combat, so -3 is not combat. Dialogue depends just on the
  // pointer being non-null, and base_ serves as any such pointer.
  for (const Case& c : {Case{1, false, true}, Case{0, true, false}, Case{-3, false, false}, Case{7, true, true}}) {
    FakeKsrEngine::Write<std::int32_t>(player_, kCombat, c.combat);
    FakeKsrEngine::Write<void*>(player_, kDialogue, c.dialogue ? base_ : nullptr);
    Tick();
    EXPECT_EQ(activity.GetActivity().InCombat, c.inCombat) << c.combat;
    EXPECT_EQ(activity.GetActivity().InDialogue, c.dialogue) << c.combat;
  }
  ksrEngine_->SetPlayer(nullptr);
  // The old player's combat count is zeroed after the player is withdrawn. If the control still
  // read that actor, InCombat would turn false, so the check below tells a kept sample from a
  // fresh one.
  FakeKsrEngine::Write<std::int32_t>(player_, kCombat, 0);
  Tick();
  EXPECT_TRUE(activity.GetActivity().InCombat) << "the last sample stays while there is no player";
  EXPECT_TRUE(activity.GetActivity().InDialogue);
}

// --- character menus ---

TEST_F(CharacterControls, TheManagedClientOpensMenusThroughItsBindingBlock) {
  Keel::Control::CharacterCreatorControl creator(gate_);
  Keel::Control::CharacterCreatorControl::NativeBinding block{};
  // Fills the block with function pointers and the context they expect as first argument. The test
  // calls through the block only, as a caller without access to the class would.
  creator.GetNativeBinding(block);
  ASSERT_EQ(block.Context, &creator);
  MakePlayer();
  // The two classes have different ids, so the recorded text shows which of them was passed to the
  // menu.
  game_.classForMenu = ksrEngine_->AddBaseForm(0x0C1A55, kTypeClass);
  game_.fallbackClass = ksrEngine_->AddBaseForm(0x0FA11B, kTypeClass);
  struct Case {
    std::uint32_t menu;
    bool classUsable;
    std::string opened;
  };
  const Case cases[] = {{0, true, "open race"},
                        {1, true, "open class 000C1A55"},
                        {1, false, "open class 000FA11B"},
                        {2, true, "open birthsign"}};
  for (const Case& c : cases) {
    // Takes away the menu left by the previous case. The tick then lets the control sample that
    // nothing is shown, before the next request is queued.
    ksrEngine_->OpenMenu(0, nullptr);
    Tick();
    EXPECT_FALSE(block.GetStateFlag(block.Context)) << c.opened;
    game_.calls.clear();
    game_.classUsable = c.classUsable;
    block.QueueOpen(block.Context, c.menu);
    EXPECT_TRUE(game_.calls.empty()) << "opened on the KSR thread only";
    Tick();
    EXPECT_EQ(game_.calls, std::vector<std::string>{c.opened});
    // The flag is a sample taken on the KSR thread, so another tick runs after the opening one
    // before it is checked.
    Tick();
    EXPECT_TRUE(block.GetStateFlag(block.Context)) << c.opened;
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  ExpectEngineOnKsrThreadOnly();
}

TEST_F(CharacterControls, MenuRequestsThatCannotOpenAreLoggedAndNotRetried) {
  Keel::Control::CharacterCreatorControl creator(gate_);
  creator.QueueOpen(3);
  // Passed as unsigned, -1 becomes 4294967295, which is the number the log line must show.
  creator.QueueOpen(static_cast<std::uint32_t>(-1));
  Tick();
  // This request meets a tick without a player and is dropped with one log line. The second tick
  // adds no line, and no "open race" follows once the player exists.
  creator.QueueOpen(0);
  Tick();
  Tick();
  MakePlayer();
  creator.QueueOpen(1);
  // Both requests wait for the same tick and are handled in order. The first opens the class menu,
  // with a null class since none was set, and the second then finds it already shown.
  creator.QueueOpen(1);
  Tick();
  // From here the fake notes the call but shows no menu, which the control must notice and log as
  // a refusal.
  game_.menusOpen = false;
  ksrEngine_->OpenMenu(0, nullptr);
  creator.QueueOpen(2);
  Tick();
  EXPECT_EQ(game_.calls, (std::vector<std::string>{"open class 00000000", "open birthsign"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[CharacterCreator] Managed asked to open unknown menu 3",
                         "0|[CharacterCreator] Managed asked to open unknown menu 4294967295",
                         "0|[CharacterCreator] Open requested before the player exists",
                         "0|[CharacterCreator] Open requested for menu 1 while the game already shows it",
                         "0|[CharacterCreator] The game refused to open menu 2"}));
}

TEST_F(CharacterControls, TheBirthsignMenuCountsAsShownOnlyInItsShownState) {
  Keel::Control::CharacterCreatorControl creator(gate_);
  // Opened directly in the engine and not through OpenBirthsignMenu, so the state is whatever the
  // loop writes.
  ksrEngine_->OpenMenu(kBirthsignMenu, nullptr);
  void* menu = ksrEngine_->FindMenu(kBirthsignMenu);
  for (std::int32_t state : {0, 2, 3, 4}) {
    FakeKsrEngine::Write<std::int32_t>(menu, 0x78, state);
    Tick();
    EXPECT_EQ(creator.GetStateFlag(), state == 3) << state;
  }
}

// --- identity ---

TEST_F(CharacterControls, AnIdentityIsAppliedOnceAndReadBack) {
  Keel::Control::CharacterIdentityControl identity(gate_);
  Tick();
  EXPECT_FALSE(identity.GetIdentity()) << "no player yet";
  MakePlayer("##Wren");
  void* oldItem = ksrEngine_->AddBaseForm(0xA1, 0);
  void* newItem1 = ksrEngine_->AddBaseForm(0xB1, 0);
  void* newItem2 = ksrEngine_->AddBaseForm(0xB2, 0);
  FakeKsrEngine::Write<void*>(base_, kRace, AddRace(0x100, {oldItem}));
  // The null entry sits between two real ones, so the walk must skip it and still go on: B1 and B2
  // are both added and nothing is called for the gap.
  AddRace(0x200, {newItem1, nullptr, newItem2});
  void* oldClass = ksrEngine_->AddBaseForm(0x300, kTypeClass);
  FakeKsrEngine::Write<void*>(base_, kClass, oldClass);
  ksrEngine_->AddBaseForm(0x301, kTypeClass);
  ksrEngine_->AddBaseForm(0x400, kTypeBirthsign);
  // Bit 0 is the sex flag and is clear here, so the character reads as male. The apply must turn
  // 0x40 into 0x41 and not overwrite the field with 1.
  FakeKsrEngine::Write<std::uint32_t>(base_, kFlags, 0x40);
  Tick();
  const std::optional<CharacterIdentity> before = identity.GetIdentity();
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (CharacterIdentity{"Wren", 0x100, false, 0x300, 0}));

  identity.SetDesiredIdentity({"Ashe", 0x200, true, 0x301, 0x400});
  Tick();
  // The old race's items go before the new ones arrive, the birthsign follows, and a single
  // refresh closes the apply for both changes.
  EXPECT_EQ(game_.calls, (std::vector<std::string>{"remove 000000A1", "add 000000B1", "add 000000B2",
                                                   "birthsign 00000400", "refresh"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[IDENTITY] name -> Ashe", "0|[IDENTITY] race 0x00000100 -> 0x00000200",
                                               "0|[IDENTITY] sex -> female",
                                               "0|[IDENTITY] class 0x00000300 -> 0x00000301",
                                               "0|[IDENTITY] birthsign 0x00000000 -> 0x00000400"}));
  EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(base_, kFlags), 0x41u) << "the other flag bits are kept";
  // No further tick is needed: the read that publishes the identity comes after the apply within
  // the same pass.
  EXPECT_EQ(identity.GetIdentity(), (CharacterIdentity{"Ashe", 0x200, true, 0x301, 0x400}));
  game_.calls.clear();
  ClearLines();
  Tick();
  EXPECT_TRUE(game_.calls.empty()) << "applied once: the request was cleared";
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  ExpectEngineOnKsrThreadOnly();
}

// The game shows a "##" name as it stands only in the escaped form: no raw UTF-8, backslashes doubled.
TEST_F(CharacterControls, NamesGoToTheGameEscapedAndReadBackAsHandedIn) {
  struct Case {
    std::string name;
    std::string stored;
  };
  // The prefix is added even to a name that already starts with it, and reading takes off one pair
  // only. A character beyond U+FFFF becomes two escapes: U+1F409 minus 0x10000 is 0xF409, whose
  // upper bits give D83D and lower ten bits DC09.
  const Case cases[] = {
      {"Ashe", "##Ashe"},
      {"\xC3\x85sa", "##\\u00C5sa"},
      {"##Wren", "####Wren"},
      {"a\\b", "##a\\\\b"},
      {"\xF0\x9F\x90\x89", "##\\uD83D\\uDC09"},
  };
  Keel::Control::CharacterIdentityControl identity(gate_);
  MakePlayer("##Wren");
  // Without a race the control publishes no identity at all. The requests repeat this race and
  // leave the other fields unchanged, so the name is the only difference to apply.
  FakeKsrEngine::Write<void*>(base_, kRace, AddRace(0x100, {}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ClearLines();
    identity.SetDesiredIdentity({c.name, 0x100, false, 0, 0});
    Tick();
    const char* text = FakeKsrEngine::Read<const char*>(base_, kName);
    ASSERT_NE(text, nullptr);
    // Builds the string from the stored length and not up to the terminator, so a wrong length
    // field fails as well as wrong text.
    EXPECT_EQ(std::string(text, FakeKsrEngine::Read<std::uint16_t>(base_, kNameLength)), c.stored);
    EXPECT_EQ(Lines(), std::vector<std::string>{"0|[IDENTITY] name -> " + c.name});
    ASSERT_TRUE(identity.GetIdentity());
    EXPECT_EQ(identity.GetIdentity()->Name, c.name);
    // The stored form is what the next apply compares with: nothing is written again.
    ClearLines();
    identity.SetDesiredIdentity({c.name, 0x100, false, 0, 0});
    Tick();
    EXPECT_EQ(Lines(), std::vector<std::string>{});
  }
}

TEST_F(CharacterControls, AppliesThatCannotFinishAreRetriedAndWrongTypesLeftAlone) {
  Keel::Control::CharacterIdentityControl identity(gate_);
  MakePlayer("##Wren");
  void* race = AddRace(0x100, {});
  FakeKsrEngine::Write<void*>(base_, kRace, race);
  // Both ids exist but with the wrong type for their later use: 0x500 is a race offered as a
  // birthsign, 0x501 a class offered as a race.
  ksrEngine_->AddBaseForm(0x500, kTypeRace);
  ksrEngine_->AddBaseForm(0x501, kTypeClass);

  // A class id that names no form: false every tick, nothing logged for it.
  identity.SetDesiredIdentity({"", 0x100, false, 0x777, 0});
  Tick();
  Tick();
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  // A newer identity replaces the stuck one; a birthsign that names a race and a race that names a
  // class are logged and do not block the rest.
  identity.SetDesiredIdentity({"", 0x501, true, 0, 0x500});
  // Set before any tick, so the request above is never looked at. Had it been, its race id 0x501
  // would have added a log line about the wrong form type.
  identity.SetDesiredIdentity({"", 0x100, true, 0, 0x500});
  Tick();
  Tick();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[IDENTITY] sex -> female",
                                               "0|[IDENTITY] birthsign 0x00000500 is form type 9, not 17, left as it is"}))
      << "only the later identity, applied once: a wrong type does not make the apply fail";
  EXPECT_TRUE(game_.calls.empty()) << "neither race nor birthsign changed: no refresh";
  // The requests carried an empty name, which leaves the current one in place.
  EXPECT_EQ(identity.GetIdentity()->Name, "Wren");
}

TEST_F(CharacterControls, IdentityRulesOfTheRead) {
  Keel::Control::CharacterIdentityControl identity(gate_);
  MakePlayer("##Wren");
  ksrEngine_->AddBaseForm(0x600, kTypeRace);
  // A race of 0 is nothing to apply: the request clears at once.
  identity.SetDesiredIdentity({"Ashe", 0, true, 0, 0});
  Tick();
  EXPECT_FALSE(identity.GetIdentity()) << "the player has no race yet";
  // The race arrives only after the first tick. Had the request for "Ashe" still been waiting, the
  // next tick would have applied its name and the check below would fail.
  FakeKsrEngine::Write<void*>(base_, kRace, ksrEngine_->FindForm(0x600));
  // An id starting with FF marks a form created at run time. It is published as 0, while a class
  // such as 0x300 in the test above is published with its own id.
  FakeKsrEngine::Write<void*>(base_, kClass, ksrEngine_->AddBaseForm(0xFF000001, kTypeClass));
  Tick();
  const std::optional<CharacterIdentity> read = identity.GetIdentity();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Name, "Wren") << "the race-0 request changed nothing";
  EXPECT_EQ(read->Class, 0u) << "a runtime class reads as none";
}

TEST_F(CharacterControls, AChangeMarkedByTheMenusIsPublishedWithTheNextRead) {
  Keel::Control::CharacterIdentityControl identity(gate_);
  // The mark outlives a tick without a player. It is handed out once an identity has been read,
  // and consuming it clears it.
  identity.MarkIdentityChanged();
  Tick();
  EXPECT_FALSE(identity.ConsumeIdentityChanged()) << "no player: no read, nothing published";
  MakePlayer("##Wren");
  Tick();
  EXPECT_TRUE(identity.ConsumeIdentityChanged());
  EXPECT_FALSE(identity.ConsumeIdentityChanged()) << "consumed";
}

}  // namespace

namespace {

TEST_F(CharacterControls, NamesAreShownAsLiteralsOrThroughTheGamesTexts) {
  hly::test::FakeGameTexts::Set("NameKey", u"Sigrun \u00C5sa");
  hly::test::FakeGameTexts::Set("EmptyKey", u"");
  struct Case {
    std::string stored;
    std::string shown;
  };
  // Names starting with "##" are literals and are decoded locally. The other four are looked up as
  // keys: a key with an empty text shows as empty, while a key without a text, such as "#" or
  // "Unknown", shows as itself.
  const Case cases[] = {{"##Wren", "Wren"},
                        {"##", ""},
                        {"#", "#"},
                        {"##\\u00C5sa a\\\\b", "\xC3\x85sa a\\b"},  // the escaped form decoded
                        {"NameKey", "Sigrun \xC3\x85sa"},
                        {"EmptyKey", ""},
                        {"Unknown", "Unknown"}};
  Keel::Control::CharacterIdentityControl identity(gate_);
  MakePlayer();
  FakeKsrEngine::Write<void*>(base_, kRace, ksrEngine_->AddBaseForm(0x600, kTypeRace));
  for (const Case& c : cases) {
    SetName(c.stored);
    Tick();
    const std::optional<CharacterIdentity> read = identity.GetIdentity();
    ASSERT_TRUE(read) << c.stored;
    EXPECT_EQ(read->Name, c.shown) << c.stored;
  }
  EXPECT_EQ(hly::test::FakeGameTexts::Reserved(), 4) << "the four keys went to the game";
  EXPECT_EQ(hly::test::FakeGameTexts::Held(), 0) << "each text's reference is released";
  // Run after the counts above are checked, so that these calls cannot change them. Empty and null
  // keys both give an empty string.
  EXPECT_EQ(Keel::Control::ResolveGameText(""), "");
  EXPECT_EQ(Keel::Control::ResolveGameText(nullptr), "");
  // A base of 0 stands for no loaded game, in which case the key itself is returned. The variable
  // is global, so it is set back right after the check.
  Keel::Core::g_GameBase = 0;
  EXPECT_EQ(Keel::Control::ResolveGameText("NameKey"), "NameKey") << "no game yet";
  Keel::Core::g_GameBase = image_->Base();
}

}  // namespace
