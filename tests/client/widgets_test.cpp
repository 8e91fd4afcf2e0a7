// On-screen widgets and object pins on the UE4SS stand-in: blueprint classes with recording
// functions, the widget library's Create and a player pawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "client/engine/ue/ObjectPins.h"
#include "client/ui/WidgetControls.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

namespace ue = hly::standin::ue;
using namespace RC::Unreal;
using Keel::Control::PinCount;

class Widgets : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    ue::Reset();
    ue::SetGameThread();
    // Goes with ue::Reset here and in TearDown: whatever the controls cache for the whole process
    // would otherwise refer to the previous test's world.
    Keel::UI::WidgetControlBase::ForgetProcessCachesForTesting();
    image_.emplace(hly::test::ImagePlacement::Anywhere);
    image_->ObjectArrayBlock();
    image_->Seal();
    // Published only once the image holds its object array and is sealed, so code that starts from
    // the base does not meet a half-built image.
    Keel::Core::g_GameBase = image_->Base();
    engine_ = build_.Package(u"/Script/Engine");
    actor_ = build_.Class(engine_, u"Actor", nullptr);
    UClass* library = build_.Class(build_.Package(u"/Script/UMG"), u"WidgetBlueprintLibrary", nullptr);
    build_.Function(library, u"Create",
                    {{u"WorldContextObject", ue::PropertyKind::Object},
                     {u"WidgetType", ue::PropertyKind::Object},
                     {u"OwningPlayer", ue::PropertyKind::Object},
                     {u"ReturnValue", ue::PropertyKind::Object}},
                    [this](UObject*, void* parms) {
                      // All four parameters are object pointers, so the block reads as an array in
                      // the order declared above: p[0] world context, p[1] class, p[2] owning
                      // player, p[3] return value.
                      auto** p = static_cast<UObject**>(parms);
                      calls_.push_back("Create");
                      // Without a world context the call is still recorded, but no object is made
                      // and the return slot stays as the caller left it.
                      if (p[0] == nullptr) return;
                      // The counter gives each widget of a test its own name: Widget_A for the
                      // first, Widget_B for the next.
                      p[3] = build_.Object(static_cast<UClass*>(p[1]), u"Widget_" + std::u16string(1, u'A' + created_++));
                    });
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the image, then the engine world, then the base
    // fixture.
    image_.reset();
    ue::Reset();
    Keel::UI::WidgetControlBase::ForgetProcessCachesForTesting();
    ClientFixture::TearDown();
  }
  // A widget blueprint class whose functions record their calls.
  UClass* Blueprint(const std::u16string& name, const std::vector<std::pair<std::u16string, ue::PropertyKind>>& functions) {
    // For WBP_GameMessage this gives the package /Game/Mods/CorvaleMP/WBP_GameMessage and the
    // class WBP_GameMessage_C, the two halves of the path the controls print in their log lines.
    UClass* cls = build_.Class(build_.Package(u"/Game/Mods/CorvaleMP/" + name), name + u"_C", nullptr);
    for (const auto& [fn, kind] : functions) {
      const std::string text = hly::Utf16ToUtf8(fn);
      const ue::PropertyKind k = kind;
      // Int8 serves as a marker here, so a function that really takes an int8 cannot be described.
      // Such a call is recorded as the bare name, without parentheses.
      if (k == ue::PropertyKind::Int8) {  // no parameter
        build_.Function(cls, fn, {}, [this, text](UObject*, void*) { calls_.push_back(text); });
        continue;
      }
      // The only parameter sits at the start of the block, so parms itself is the address of the
      // value. A kind needs a line below to be printed; without one it is recorded with empty
      // parentheses, just like an empty string.
      build_.Function(cls, fn, {{u"Value", k}}, [this, text, k](UObject*, void* parms) {
        std::string arg;
        if (k == ue::PropertyKind::Str) arg = hly::Utf16ToUtf8(static_cast<FString*>(parms)->GetCharArray());
        if (k == ue::PropertyKind::UInt8) arg = std::to_string(*static_cast<std::uint8_t*>(parms));
        if (k == ue::PropertyKind::Int32) arg = std::to_string(*static_cast<std::int32_t*>(parms));
        if (k == ue::PropertyKind::Int64) arg = std::to_string(*static_cast<std::int64_t*>(parms));
        calls_.push_back(text + "(" + arg + ")");
      });
    }
    return cls;
  }
  // The functions the tests give to every blueprint they build; each test then appends the setters
  // of its own controls.
  std::vector<std::pair<std::u16string, ue::PropertyKind>> Common() {
    return {{u"AddToViewport", ue::PropertyKind::Int32},
            {u"SetVisibility", ue::PropertyKind::UInt8},
            {u"RemoveFromParent", ue::PropertyKind::Int8},
            {u"SetWidgetVisibility", ue::PropertyKind::UInt8}};
  }
  // The control needs this pawn as the world context for Create. Building it late is how a test
  // plays the time before a player exists.
  UObject* Pawn() { return build_.Object(build_.Class(engine_, u"BP_CorvalePlayerCharacter_C", actor_), u"Player"); }
  std::vector<std::string> WidgetLines() {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      // The bracket is left open on purpose: it matches both [Widget] and [WidgetManager] lines.
      if (line.find("[Widget") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  ue::WorldBuilder build_;
  std::optional<hly::test::GameImageBuilder> image_;
  UObject* engine_ = nullptr;
  UClass* actor_ = nullptr;
  int created_ = 0;
  std::vector<std::string> calls_;
  // Must stay declared before caller_, which is constructed from it.
  Brig::Unreal::ReflectionCache functions_;
  Brig::Unreal::UFunctionCaller caller_{functions_};
};

TEST_F(Widgets, TextsSetBeforeCreationArePushedAndTheMessageStartsHidden) {
  auto fns = Common();
  fns.insert(fns.end(), {{u"SetMainText", ue::PropertyKind::Str}, {u"SetSecondText", ue::PropertyKind::Str},
                         {u"SetThirdText", ue::PropertyKind::Str}});
  Blueprint(u"WBP_GameMessage", fns);
  Pawn();
  Keel::UI::GameMessageWidgetControl message(caller_);
  message.SetMainText(u"Main");
  message.SetSecondText(u"Second");
  message.SetThirdText(u"Third");
  message.SetWidgetVisibility(true);
  EXPECT_TRUE(calls_.empty()) << "no widget yet: only remembered";
  message.Spawn();
  // The order matters: the widget goes into the viewport first, then the remembered texts follow,
  // and the hide comes last. The SetWidgetVisibility(true) made before the spawn does not show up,
  // so a new message stays hidden until somebody shows it.
  EXPECT_EQ(calls_, (std::vector<std::string>{"Create", "AddToViewport(1000)", "SetVisibility(4)", "SetMainText(Main)",
                                              "SetSecondText(Second)", "SetThirdText(Third)", "SetWidgetVisibility(0)"}));
  EXPECT_EQ(WidgetLines(), (std::vector<std::string>{
                               "0|[Widget] Created /Game/Mods/CorvaleMP/WBP_GameMessage.WBP_GameMessage_C",
                               "0|[Widget] Spawned /Game/Mods/CorvaleMP/WBP_GameMessage.WBP_GameMessage_C"}));
  UObject* widget = message.Widget();
  ASSERT_NE(widget, nullptr);
  // The control holds exactly one pin, and that pin roots the object so that the engine does not
  // collect a widget still in use.
  EXPECT_EQ(PinCount(widget), 1);
  EXPECT_TRUE(widget->IsRooted());
  calls_.clear();
  // With a live widget the call goes straight through, which is the counterpart of the hidden
  // start above.
  message.SetWidgetVisibility(true);
  message.Spawn();  // live already: nothing
  EXPECT_EQ(calls_, std::vector<std::string>{"SetWidgetVisibility(1)"});
  calls_.clear();
  message.Remove();
  EXPECT_EQ(calls_, std::vector<std::string>{"RemoveFromParent"});
  EXPECT_EQ(message.Widget(), nullptr);
  EXPECT_EQ(PinCount(widget), 0);
  EXPECT_FALSE(widget->IsRooted());
}

TEST_F(Widgets, WithoutAPawnEveryControlWaitsAndAMissingBlueprintDisablesOnlyItsOwn) {
  // WBP_GameMessage is left out, so its control is the one that cannot resolve a class.
  for (const char16_t* name : {u"WBP_PingIndicator", u"WBP_ModVersion", u"WBP_LobbyStatus", u"WBP_InfoMessage"}) {
    // Each blueprint gets the setters of all the controls. The counts of one further down
    // therefore also show that a control calls only what was asked of it.
    auto fns = Common();
    fns.insert(fns.end(), {{u"SetPingValue", ue::PropertyKind::Int64}, {u"SetInfoText", ue::PropertyKind::Str},
                           {u"ShowInfoText", ue::PropertyKind::Int8}, {u"HideInfoText", ue::PropertyKind::Int8},
                           {u"SetVersionText", ue::PropertyKind::Str}, {u"SetText", ue::PropertyKind::Str}});
    Blueprint(name, fns);
  }
  Keel::UI::PingIndicatorWidgetControl ping(caller_);
  Keel::UI::ModVersionWidgetControl version(caller_);
  Keel::UI::LobbyStatusWidgetControl lobby(caller_);
  Keel::UI::InfoMessageWidgetControl info(caller_);
  Keel::UI::GameMessageWidgetControl message(caller_);  // its blueprint is missing
  Keel::UI::WidgetManager manager(ping, version, lobby, info, message);
  EXPECT_FALSE(ping.ShowInfoText()) << "no widget: false, but remembered";
  ping.SetPingValue(42);
  version.SetVersionText(u"0.2.243.1420");
  lobby.AddPlayer(u"Lost");  // lobby calls without a widget are lost
  manager.Initialize();
  const std::string none = "4|[Widget] No player pawn for world context (/Game/Mods/CorvaleMP/";
  // The message control complains about its class although there is no pawn either, so the class
  // is resolved before the pawn is looked up. Waiting for a pawn is not final; a missing class is.
  EXPECT_EQ(WidgetLines(), (std::vector<std::string>{
                               "0|[WidgetManager] Initializing 5 widgets", none + "WBP_PingIndicator.WBP_PingIndicator_C).",
                               none + "WBP_ModVersion.WBP_ModVersion_C).", none + "WBP_LobbyStatus.WBP_LobbyStatus_C).",
                               none + "WBP_InfoMessage.WBP_InfoMessage_C).",
                               "4|[Widget] Could not resolve widget class "
                               "/Game/Mods/CorvaleMP/WBP_GameMessage.WBP_GameMessage_C, disabling this widget"}));
  EXPECT_TRUE(calls_.empty());
  Pawn();
  ClearLines();
  // The second run retries the four waiting controls, and the values remembered before any widget
  // existed are pushed now.
  manager.Initialize();
  EXPECT_TRUE(message.Disabled());
  EXPECT_FALSE(ping.Disabled());
  // Four, not five: the disabled message control does not try again.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "Create"), 4);
  for (const char* expected : {"SetPingValue(42)", "ShowInfoText", "SetVersionText(0.2.243.1420)", "SetWidgetVisibility(1)"}) {
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), expected), 1) << expected;
  }
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "AddPlayer(Lost)"), 0);
  for (const std::string& line : WidgetLines()) EXPECT_EQ(line.find("GameMessage"), std::string::npos) << "tried once only";
  calls_.clear();
  EXPECT_TRUE(ping.HideInfoText());
  lobby.AddPlayer(u"Here");
  // AddPlayer was never registered on the blueprint. The control has a widget this time, yet finds
  // no function to call and leaves no record.
  EXPECT_EQ(calls_, std::vector<std::string>{"HideInfoText"}) << "the lobby blueprint has no AddPlayer: skipped";
  manager.Deinitialize();
  // Only the four controls with a widget have something to remove.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "RemoveFromParent"), 4);
}

TEST_F(Widgets, TheBindingBlocksReachTheControls) {
  Keel::UI::PingIndicatorWidgetControl ping(caller_);
  Keel::UI::GameMessageWidgetControl message(caller_);
  Keel::UI::PingIndicatorWidgetControl::NativeBinding pingBlock{};
  ping.GetNativeBinding(pingBlock);
  // The block carries the control's own address as its context, so the control has to outlive
  // every use of the block.
  EXPECT_EQ(pingBlock.Context, &ping);
  // Goes through the function pointer to the control and gives the same answer as a direct call
  // without a widget: false.
  EXPECT_FALSE(pingBlock.ShowInfoText(pingBlock.Context));
  Keel::UI::GameMessageWidgetControl::NativeBinding messageBlock{};
  message.GetNativeBinding(messageBlock);
  messageBlock.SetMainText(messageBlock.Context, nullptr);  // null counts as empty
  messageBlock.SetSecondText(messageBlock.Context, u"Second");
  // Pushed when a widget appears.
  auto fns = Common();
  fns.insert(fns.end(), {{u"SetMainText", ue::PropertyKind::Str}, {u"SetSecondText", ue::PropertyKind::Str},
                         {u"SetThirdText", ue::PropertyKind::Str}});
  Blueprint(u"WBP_GameMessage", fns);
  Pawn();
  message.Spawn();
  // Empty parentheses are how the recorder writes an empty string, so the null text was remembered
  // and pushed, not skipped.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "SetMainText()"), 1);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "SetSecondText(Second)"), 1);
}

// The engine collects a widget behind the control's back: setters skip it, the next spawn makes a new
// one and lets the old pointer go. An empty version text is stored but calls nothing.
TEST_F(Widgets, ACollectedWidgetIsReplacedAndAnEmptyVersionCallsNothing) {
  auto fns = Common();
  fns.insert(fns.end(), {{u"SetMainText", ue::PropertyKind::Str}, {u"SetSecondText", ue::PropertyKind::Str},
                         {u"SetThirdText", ue::PropertyKind::Str}, {u"SetVersionText", ue::PropertyKind::Str}});
  Blueprint(u"WBP_GameMessage", fns);
  Blueprint(u"WBP_ModVersion", fns);
  Pawn();
  Keel::UI::GameMessageWidgetControl message(caller_);
  message.Spawn();
  UObject* old = message.Widget();
  ASSERT_NE(old, nullptr);
  // Written while the object still exists, before the next line destroys it. The byte at 0xB is
  // the top byte of the little-endian 32-bit word at offset 8, so this sets 0x20000000 in that
  // word.
  reinterpret_cast<std::uint8_t*>(old)[0xB] |= 0x20;  // pending kill, as the game build flags it
  ue::DestroyObject(old);
  calls_.clear();
  // The text is still remembered, which the push after the next spawn proves.
  message.SetMainText(u"Unseen");
  EXPECT_TRUE(calls_.empty()) << "no call on an object the engine collected";
  message.Spawn();
  UObject* fresh = message.Widget();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);
  // From here on the old pointer is only compared and looked up, not followed. Its pin must go
  // although the object died without Remove, or the count would stay behind for that address.
  EXPECT_EQ(PinCount(old), 0);
  EXPECT_EQ(PinCount(fresh), 1);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "SetMainText(Unseen)"), 1) << "the remembered text is pushed";

  Keel::UI::ModVersionWidgetControl version(caller_);
  version.Spawn();
  calls_.clear();
  version.SetVersionText(u"");
  // The widget is live here, so the silence comes from the empty text and not from a missing
  // widget.
  EXPECT_TRUE(calls_.empty());
  version.SetVersionText(u"1.2");
  EXPECT_EQ(calls_, std::vector<std::string>{"SetVersionText(1.2)"});
}

TEST_F(Widgets, PinsCountHoldersAndRefuseMisuse) {
  UObject* object = build_.Object(build_.Class(engine_, u"Held", nullptr), u"Held");
  {
    Keel::Control::PinnedObject first(object);
    Keel::Control::PinnedObject second(object);
    EXPECT_EQ(PinCount(object), 2);
    second.Release();
    EXPECT_TRUE(object->IsRooted());
  }
  // The end of the scope drops the last holder. The one released by hand must not count down a
  // second time: that would add a line to the log compared below, which has room only for the two
  // deliberate mistakes.
  EXPECT_EQ(PinCount(object), 0);
  EXPECT_FALSE(object->IsRooted());
  Keel::Control::UnpinObject(object);
  Keel::Control::UnpinObject(nullptr);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|Unpin called for an object that is not pinned.",
                         "3|Attempted to unpin a null pointer. This is a no-op, but may indicate a bug in the caller."}));
}

}  // namespace
