/*
 * Builds a small fake widget world, lets the UI snippets walk it, and checks what they report and
 * what mouse input they send. The fixture declares widget classes through reflection and answers
 * their functions from its own maps and sets, so a test changes a widget's box, focus or state by
 * editing those. Menus are read through the snippet registry or by calling the collector directly.
 * Pixel boxes come back as fractions of the game window's client area, so the fake window must
 * exist before parts can be measured. Naming and choosing are tested on plain data.
 */
#include <gtest/gtest.h>

#include <Windows.h>

#include <Unreal/FText.hpp>

#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/core/snippets/SnippetRegistry.h"
#include "client/engine/ue/UeJobQueue.h"
#include "client/snippets/agent/UiReader.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/EngineWorldFixture.h"

namespace ui_reader_test {

namespace ue = hly::standin::ue;
namespace desk = hly::standin::win32;
using namespace Keel::GameAgent;
using K = ue::PropertyKind;
using Keel::SnippetRuntime::SnippetValue;
using RC::Unreal::UClass;
using RC::Unreal::UObject;

// Copied byte for byte into the 32-byte geometry value, so the field order matters:
// LocalToAbsolute returns the first 16 bytes (X, Y) and GetAbsoluteSize the last 16 (W, H).
struct Box {
  double X, Y, W, H;  // absolute pixels
};

// The size has to be given by hand because no struct type is attached; it also decides where the
// parameters that follow land in a call's buffer.
ue::PropertySpec StructSpec(const char16_t* name, std::int32_t size) {
  ue::PropertySpec spec{name, K::Struct};
  spec.structSize = size;
  return spec;
}
ue::PropertySpec ArraySpec(const char16_t* name) {
  ue::PropertySpec spec{name, K::Array};
  spec.inner = K::Object;
  return spec;
}

// Returns a reference into the object's own memory, so assigning to it sets the property. T must
// be the stored type of the property (float for K::Float), and the property must exist on the
// class or one of its parents.
template <typename T>
T& ValueOf(UObject* object, const char16_t* name) {
  T* value = object->GetValuePtrByPropertyNameInChain<T>(name);
  EXPECT_NE(value, nullptr) << hly::Utf16ToUtf8(name);
  return *value;
}

// Widget classes in the engine's shapes, with geometry, enabled, focus, selection and activation kept
// by the fixture. The game window's client area is 1000 x 500 pixels at (100, 50).
class UiReader : public hly::test::EngineWorldFixture {
 protected:
  void SetUp() override {
    // Dropped before the world is built and again after it is gone, because each test makes its
    // own classes and objects and nothing remembered from one may reach the next.
    ForgetUiLookupsForTesting();
    EngineWorldFixture::SetUp();
    desk::ResetDesktop();
    desk::WindowSpec game;
    game.className = u"UnrealWindow";
    // The frame is larger than the client area on purpose. A box at x = 300 is (300 - 100) / 1000
    // = 0.2 of the client area, but would be about 0.205 if measured against the frame.
    game.frame = RECT{92, 20, 1108, 558};
    game.client = RECT{100, 50, 1100, 550};
    game_ = desk::AddWindow(game);
    desk::SetForeground(game_);
    BuildClasses();
  }
  void TearDown() override {
    // The click test ends with no window in front, a state in which clicks are refused, so the
    // game window is put back before the release is asked for. The inputs this produces are then
    // taken out of the fake desktop.
    desk::SetForeground(game_);
    CallSnippet("ga_release_all_input", {});
    Keel::Core::UeJobQueue::Instance().RunPending();
    desk::TakeSentInputs();
    EngineWorldFixture::TearDown();
    desk::ResetDesktop();
    ForgetUiLookupsForTesting();
  }

  // The function bodies capture the fixture and look at its sets when called, so a test may change
  // focus, selection or failures after the classes are built.
  void BuildClasses() {
    UObject* umg = build_.Package(u"/Script/UMG");
    widget_ = build_.Class(umg, u"Widget", nullptr, {{u"Visibility", K::UInt8}, {u"RenderOpacity", K::Float}});
    build_.Function(widget_, u"GetCachedGeometry", {StructSpec(u"ReturnValue", 32)},
                    [this](UObject* self, void* p) {
                      // Checked before the box lookup, so a widget in throwing_ fails even when it
                      // has a box.
                      if (throwing_.contains(self)) throw std::runtime_error("no slate widget");
                      const auto it = boxes_.find(self);
                      // A widget without an entry leaves the return value unwritten, while an
                      // entry of {} writes a zero-sized box.
                      if (it != boxes_.end()) std::memcpy(p, &it->second, sizeof(Box));
                    },
                    u"ReturnValue");
    build_.Function(widget_, u"GetIsEnabled", {{u"ReturnValue", K::Bool}},
                    [this](UObject* self, void* p) { *static_cast<bool*>(p) = !disabled_.contains(self); },
                    u"ReturnValue");
    build_.Function(widget_, u"HasKeyboardFocus", {{u"ReturnValue", K::Bool}},
                    [this](UObject* self, void* p) { *static_cast<bool*>(p) = self == focus_; }, u"ReturnValue");
    user_ = build_.Class(umg, u"UserWidget", widget_, {{u"WidgetTree", K::Object}});
    // True even for a menu nested inside another one, so this answer cannot tell the two apart;
    // the walk has to find the nesting itself.
    build_.Function(user_, u"IsInViewport", {{u"ReturnValue", K::Bool}},
                    [](UObject*, void* p) { *static_cast<bool*>(p) = true; }, u"ReturnValue");
    tree_ = build_.Class(umg, u"WidgetTree", nullptr, {{u"RootWidget", K::Object}});
    panel_ = build_.Class(umg, u"PanelWidget", widget_, {ArraySpec(u"Slots")});
    slot_ = build_.Class(umg, u"PanelSlot", nullptr, {{u"Content", K::Object}});
    switcher_ = build_.Class(umg, u"WidgetSwitcher", panel_, {{u"ActiveWidgetIndex", K::Int32}});
    // A button is a panel through ContentWidget, so its label hangs below it in Slots like any
    // panel's children.
    button_ = build_.Class(umg, u"Button", build_.Class(umg, u"ContentWidget", panel_));
    text_ = build_.Class(umg, u"TextBlock", widget_, {{u"Text", K::Text}});
    // ActiveWidgets is the sole member of the pool struct and so sits at its start, which lets
    // List() treat the whole property as the array.
    ue::PropertySpec pool{u"EntryWidgetPool", K::Struct};
    pool.structType = build_.Struct(umg, u"UserWidgetPool", {ArraySpec(u"ActiveWidgets")});
    list_ = build_.Class(umg, u"ListViewBase", widget_, {pool});
    UClass* slate = build_.Class(umg, u"SlateBlueprintLibrary", nullptr);
    // The buffer holds the geometry at 0, the local coordinate at 32 and the result at 48. The
    // local coordinate is ignored: the answer is the box's top left corner.
    build_.Function(slate, u"LocalToAbsolute",
                    {StructSpec(u"Geometry", 32), StructSpec(u"LocalCoordinate", 16), StructSpec(u"ReturnValue", 16)},
                    [](UObject*, void* p) { std::memcpy(static_cast<char*>(p) + 48, p, 16); }, u"ReturnValue");
    // With one argument less the result sits at 32, and the size is read from byte 16 of the
    // geometry.
    build_.Function(slate, u"GetAbsoluteSize", {StructSpec(u"Geometry", 32), StructSpec(u"ReturnValue", 16)},
                    [](UObject*, void* p) { std::memcpy(static_cast<char*>(p) + 32, static_cast<char*>(p) + 16, 16); },
                    u"ReturnValue");

    UObject* common = build_.Package(u"/Script/CommonUI");
    UClass* activatable = build_.Class(common, u"CommonActivatableWidget", user_);
    build_.Function(activatable, u"IsActivated", {{u"ReturnValue", K::Bool}},
                    [this](UObject* self, void* p) { *static_cast<bool*>(p) = !inactive_.contains(self); },
                    u"ReturnValue");
    // Derives from the user widget and not from the button class, so its content is reached
    // through WidgetTree and it has no Slots.
    commonButton_ = build_.Class(common, u"CommonButtonBase", user_);
    build_.Function(commonButton_, u"GetSelected", {{u"ReturnValue", K::Bool}},
                    [this](UObject* self, void* p) { *static_cast<bool*>(p) = selected_.contains(self); },
                    u"ReturnValue");
    plinth_ = build_.Package(u"/Script/Plinth");
    menu_ = build_.Class(plinth_, u"VPlinthMenu", activatable);
  }

  UObject* Make(UClass* cls) {
    UObject* object = build_.Object(cls, cls->GetName() + u"_" + Digits(made_++));
    // Trees and slots are not widgets and lack this property, hence the check.
    if (cls->IsChildOf(widget_)) ValueOf<float>(object, u"RenderOpacity") = 1;  // the engine's default
    return object;
  }
  static std::u16string Digits(int n) {
    std::u16string out;
    for (char c : std::to_string(n)) out.push_back(static_cast<char16_t>(c));
    return out;
  }
  UObject* Text(const char16_t* text, Box box) {
    UObject* widget = Make(text_);
    ValueOf<RC::Unreal::FText>(widget, u"Text") = RC::Unreal::FText(text);
    boxes_[widget] = box;
    return widget;
  }
  // Gives each child a slot object of its own and appends it, so the order of the children is the
  // order in which the walk meets them. A panel that was built empty can be filled later.
  void AddSlots(UObject* panel, const std::vector<UObject*>& children) {
    auto& slots = ValueOf<RC::Unreal::TArray<UObject*>>(panel, u"Slots");
    for (UObject* child : children) {
      UObject* slot = Make(slot_);
      ValueOf<UObject*>(slot, u"Content") = child;
      slots.Add(slot);
    }
  }
  UObject* Panel(UClass* cls, const std::vector<UObject*>& children) {
    UObject* panel = Make(cls);
    AddSlots(panel, children);
    return panel;
  }
  // A user widget (menu, common button...) whose tree's root is the given widget.
  UObject* User(UClass* cls, UObject* root, Box box = {}) {
    // The content sits two steps down: the widget points to a tree object, and the tree's
    // RootWidget points to the content.
    UObject* widget = Make(cls);
    UObject* tree = Make(tree_);
    ValueOf<UObject*>(tree, u"RootWidget") = root;
    ValueOf<UObject*>(widget, u"WidgetTree") = tree;
    boxes_[widget] = box;
    return widget;
  }
  UObject* List(const std::vector<UObject*>& entries) {
    UObject* list = Make(list_);
    auto& active = ValueOf<RC::Unreal::TArray<UObject*>>(list, u"EntryWidgetPool");
    for (UObject* entry : entries) active.Add(entry);
    return list;
  }
  UClass* MenuClass(const char16_t* name) { return build_.Class(plinth_, name, menu_); }

  // A pause menu with every kind of part, a menu shown inside it, a menu with nothing measurable
  // and a closed one.
  void BuildMenus() {
    // The two texts have no size of their own and lie one panel below the button. They show up
    // joined as the button's text, "Resume | Game".
    UObject* resume = Panel(button_, {Panel(panel_, {Text(u"Resume", {}), Text(u"Game", {})})});
    boxes_[resume] = {300, 200, 100, 25};
    focus_ = resume;
    // Hidden and Faint have boxes inside the window, so what keeps them out of the result is the
    // visibility value of one and the opacity of 0.05 of the other.
    UObject* hidden = Text(u"Hidden", {200, 100, 10, 10});
    ValueOf<std::uint8_t>(hidden, u"Visibility") = 2;
    UObject* faint = Text(u"Faint", {200, 100, 10, 10});
    ValueOf<float>(faint, u"RenderOpacity") = 0.05f;
    // The box belongs to the common button and the words to the text inside it. Being listed by
    // the list view makes the part an "entry" and not a "button".
    UObject* slotOne = User(commonButton_, Text(u"Slot 1", {}), {600, 300, 400, 50});
    selected_.insert(slotOne);
    disabled_.insert(slotOne);
    // Both pages start at the same point, and with index 1 just Page B may appear. Its odd width,
    // 123.45 / 1000 = 0.12345, tests the rounding to 0.123.
    UObject* switcher = Panel(switcher_, {Text(u"Page A", {100, 500, 50, 50}), Text(u"Page B", {100, 500, 123.45, 50})});
    ValueOf<std::int32_t>(switcher, u"ActiveWidgetIndex") = 1;
    // Left empty until its children exist, so that the pause menu is created before the menu
    // nested in it; AddSlots fills it below.
    UObject* pauseRoot = Panel(panel_, {});
    UObject* pause = User(MenuClass(u"VPauseMenu_C"), pauseRoot);
    // A menu by class, but placed inside the pause menu, so its text is expected among the pause
    // menu's parts and not under a menu of its own.
    UObject* inner = User(MenuClass(u"VLegacyInventory"), Text(u"Bag", {1000, 500, 100, 50}));
    User(MenuClass(u"V"), Text(u"Nothing", {}));
    inactive_.insert(User(MenuClass(u"VClosedMenu"), Text(u"Closed", {200, 100, 50, 50})));
    // The first text has its edges trimmed and its inner line break turned into a space. "Say"
    // starts left of the window but reaches x = 200, so it stays, with a negative x; "Gone" ends
    // at -200, outside the client area. "Tiny" is half a pixel wide and the blank text has no
    // words, so neither is listed.
    AddSlots(pauseRoot, {Text(u"\tPaused\nnow \r\n", {200, 100, 200, 50}), resume,
                         Text(u"Say \"hi\"\tnow\x1b", {-100, 50, 300, 50}), Text(u"Gone", {-300, 50, 100, 50}),
                         Text(u"Tiny", {300, 300, 0.5, 20}), hidden, faint, Text(u" \n ", {300, 300, 20, 20}),
                         List({slotOne, User(user_, Text(u"Slot 2", {}), {600, 350, 400, 50.5})}), switcher, inner});
    pause_ = pause;
  }

  struct Outcome {
    bool ok = false;
    std::string message;
    std::vector<std::uint8_t> result;
    // The text starts at byte 5 of the result; a shorter result reads as empty.
    std::string Text() const { return result.size() >= 5 ? std::string(result.begin() + 5, result.end()) : ""; }
  };
  // Runs a snippet under the snippet lock, as a plain call by name. An exception inside the
  // snippet does not escape: it comes back as a message starting with "snippet threw: ".
  static Outcome CallSnippet(const std::string& name, std::vector<SnippetValue> args) {
    std::lock_guard lock(Keel::SnippetRuntime::SnippetLock());
    auto execution = Keel::SnippetRuntime::SnippetRegistry::Instance().Invoke(
        name, args.data(), static_cast<std::int32_t>(args.size()), {});
    EXPECT_TRUE(execution.HasOutcome) << name;
    return Outcome{execution.Outcome.Ok, execution.Outcome.Message, execution.Outcome.Result};
  }
  static SnippetValue Str(const char* text) {
    // Carries the pointer and the byte length of the text, so callers pass literals, which outlive
    // the call.
    return SnippetValue{5, {}, 0, text, static_cast<std::int32_t>(std::strlen(text)), {}};
  }
  static SnippetValue Int(std::int32_t v) { return SnippetValue{2, {}, static_cast<std::uint32_t>(v), nullptr, 0, {}}; }

  HWND game_ = nullptr;
  UClass *widget_ = nullptr, *user_ = nullptr, *tree_ = nullptr, *panel_ = nullptr, *slot_ = nullptr;
  UClass *switcher_ = nullptr, *button_ = nullptr, *text_ = nullptr, *list_ = nullptr, *commonButton_ = nullptr;
  UClass* menu_ = nullptr;
  UObject* plinth_ = nullptr;
  // Set by BuildMenus and null before it; the broken-array test uses it to reach the root panel's
  // slots.
  UObject* pause_ = nullptr;
  int made_ = 0;
  std::map<const UObject*, Box> boxes_;
  std::set<const UObject*> disabled_, selected_, inactive_, throwing_;
  const UObject* focus_ = nullptr;
};

// Parts stand in walk order, with positions as fractions of the client area rounded to three
// decimals. Resume at (300, 200), 100 x 25 pixels, becomes x = 200 / 1000 = 0.2, y = 150 / 500 =
// 0.3, w = 0.1 and h = 0.05.
const char* const kPauseJson =
    "{\"menus\": [{\"menu\": \"PauseMenu\", \"parts\": ["
    "{\"kind\": \"text\", \"text\": \"Paused now\", \"x\": 0.1, \"y\": 0.1, \"w\": 0.2, \"h\": 0.1, "
    "\"enabled\": true, \"selected\": false, \"focused\": false}, "
    "{\"kind\": \"button\", \"text\": \"Resume | Game\", \"x\": 0.2, \"y\": 0.3, \"w\": 0.1, \"h\": 0.05, "
    "\"enabled\": true, \"selected\": false, \"focused\": true}, "
    "{\"kind\": \"text\", \"text\": \"Say \\\"hi\\\"\\tnow\\u001b\", \"x\": -0.2, \"y\": 0, \"w\": 0.3, \"h\": 0.1, "
    "\"enabled\": true, \"selected\": false, \"focused\": false}, "
    "{\"kind\": \"entry\", \"text\": \"Slot 1\", \"x\": 0.5, \"y\": 0.5, \"w\": 0.4, \"h\": 0.1, "
    "\"enabled\": false, \"selected\": true, \"focused\": false}, "
    "{\"kind\": \"entry\", \"text\": \"Slot 2\", \"x\": 0.5, \"y\": 0.6, \"w\": 0.4, \"h\": 0.101, "
    "\"enabled\": true, \"selected\": false, \"focused\": false}, "
    "{\"kind\": \"text\", \"text\": \"Page B\", \"x\": 0, \"y\": 0.9, \"w\": 0.123, \"h\": 0.1, "
    "\"enabled\": true, \"selected\": false, \"focused\": false}, "
    "{\"kind\": \"text\", \"text\": \"Bag\", \"x\": 0.9, \"y\": 0.9, \"w\": 0.1, \"h\": 0.1, "
    "\"enabled\": true, \"selected\": false, \"focused\": false}]}, "
    "{\"menu\": \"\", \"parts\": []}]}";

TEST_F(UiReader, OpenMenusAsJsonByteForByte) {
  EXPECT_EQ(CallSnippet("ga_ui", {}).Text(), "{\"menus\": []}");
  BuildMenus();
  const Outcome outcome = CallSnippet("ga_ui", {});
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.Text(), kPauseJson);
  // An empty log shows that leaving parts out is normal work and not reported as a failure.
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

// Without a client area there is nothing to divide the pixels by, so no part can be placed, yet
// the open menus keep their names and order.
TEST_F(UiReader, WithoutTheGameWindowMenusAreListedWithoutParts) {
  BuildMenus();
  desk::RemoveWindow(game_);
  EXPECT_EQ(MenusJson(CollectMenus()),
            "{\"menus\": [{\"menu\": \"PauseMenu\", \"parts\": []}, {\"menu\": \"\", \"parts\": []}]}");
}

TEST_F(UiReader, ReflectionFailuresDropThePartAndABrokenArrayFailsTheSnippet) {
  BuildMenus();
  // Walks from the new menu through its tree to the root text, the one widget that is made to
  // throw. This menu is the third open one, as the closed menu is not counted.
  UObject* bag = ValueOf<UObject*>(ValueOf<UObject*>(
                                       User(MenuClass(u"VProbe"), Text(u"Probe", {200, 100, 100, 50})), u"WidgetTree"),
                                   u"RootWidget");
  throwing_.insert(bag);
  std::vector<UiMenu> menus = CollectMenus();
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_EQ(menus[2].Name, "Probe");
  EXPECT_TRUE(menus[2].Parts.empty());
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[UE] Invoke exception fn=GetCachedGeometry what=no slate widget"});

  auto& slots = ue::FieldsOf(ValueOf<RC::Unreal::FScriptArray>(
      ValueOf<UObject*>(ValueOf<UObject*>(pause_, u"WidgetTree"), u"RootWidget"), u"Slots"));
  const std::int32_t max = slots.ArrayMax;
  // The root panel has 11 slots, so a capacity of 10 breaks the array's own rule. Unlike a
  // throwing widget, this fails the whole snippet.
  slots.ArrayMax = slots.ArrayNum - 1;
  EXPECT_EQ(CallSnippet("ga_ui", {}).message, "snippet threw: Array failed invariants check, ArrayNum exceeds ArrayMax.");
  // Put back so that teardown meets a consistent array.
  slots.ArrayMax = max;
}

// A trailing "_C" goes first, then the prefix "VLegacy" or else a single "V". "VLegac" falls short
// of the long prefix and loses just its V, "VV" keeps its second one, and a name may end up empty.
TEST(UiReaderNames, MenuNamesFromClassNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VPauseMenu_C", "PauseMenu"}, {"VLegacyInventory", "Inventory"}, {"VLegacy", ""}, {"VLegac", "Legac"},
      {"V", ""},                     {"Options_C", "Options"},          {"V_C", ""}, {"VLegacy_C", ""}, {"VV", "V"}};
  for (const auto& [className, name] : cases) EXPECT_EQ(MenuName(className), name) << className;
  EXPECT_EQ(UiPartKindName(UiPartKind::Entry), "entry");
  EXPECT_THROW(UiPartKindName(static_cast<UiPartKind>(3)), std::invalid_argument);
}

std::string ChosenOrError(const std::vector<UiMenu>& menus, const char* wanted, std::int32_t index) {
  try {
    const UiPart part = ChooseUiPart(menus, wanted, index);
    return part.Text + "@" + std::to_string(part.X);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(UiReaderChoice, ExactMatchesBeforePartialOnesInWalkOrder) {
  auto part = [](const char* text, double x, bool enabled = true) {
    UiPart p;
    p.Text = text;
    p.X = x;
    p.Enabled = enabled;
    return p;
  };
  // "ok" equals two texts when case is ignored, one in each menu, so index 1 reaches into menu B.
  // "Look" also contains "ok" but is not counted while exact matches exist; "OO" has none and so
  // falls back to "Look". An empty wish matches the part with empty text.
  const std::vector<UiMenu> menus = {{"A", {part("OK", 0.1), part("Look", 0.2), part("", 0.3)}},
                                     {"B", {part("ok", 0.4), part("Quit", 0.5, false)}}};
  const std::vector<std::tuple<const char*, std::int32_t, std::string>> cases = {
      {"ok", 0, "OK@0.100000"},
      {"oK", 1, "ok@0.400000"},
      {"ok", 2, "'ok' is on screen 2 time(s); index 2 is not one of them."},
      {"ok", -1, "'ok' is on screen 2 time(s); index -1 is not one of them."},
      {"OO", 0, "Look@0.200000"},
      {"", 0, "@0.300000"},
      {"quit", 0, "'Quit' is on screen but disabled."},
      {"Look more", 0, "Nothing open on screen says 'Look more'. On screen: OK; Look; ok; Quit."},
  };
  for (const auto& [wanted, index, expected] : cases) {
    EXPECT_EQ(ChosenOrError(menus, wanted, index), expected) << wanted << " " << index;
  }
  EXPECT_EQ(ChosenOrError({}, "ok", 0), "Nothing open on screen says 'ok'. On screen: no menu is open.");
  // The on-screen list stops growing once it is past 599 bytes.
  const std::string long599(599, 'x');
  // 599 bytes are not yet past the limit, so "; y" is still added; that makes 602, and z is left
  // out.
  const std::vector<UiMenu> crowded = {{"C", {part(long599.c_str(), 0), part("y", 0), part("z", 0)}}};
  EXPECT_EQ(ChosenOrError(crowded, "w", 0), "Nothing open on screen says 'w'. On screen: " + long599 + "; y.");
}

TEST_F(UiReader, ClickUiMovesToThePartsCentreAndClicksTheLeftButton) {
  BuildMenus();
  // Resume spans 0.2 to 0.3 across and 0.3 to 0.35 down, so its centre is (0.25, 0.325).
  const Outcome click = CallSnippet("ga_click_ui", {Str("bot"), Str("resume"), Int(0)});
  ASSERT_TRUE(click.ok) << click.message;
  POINT cursor{};
  GetCursorPos(&cursor);
  EXPECT_EQ(cursor.x, 350);  // 100 + 0.25 of 1000 pixels, on the 0..999 scale
  EXPECT_EQ(cursor.y, 212);
  const auto sent = desk::TakeSentInputs();
  // The first two inputs are what counts here, the absolute move and then the press; the press
  // must not come before the cursor is in place.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].input.type, static_cast<DWORD>(INPUT_MOUSE));
  EXPECT_NE(sent[0].input.mi.dwFlags & MOUSEEVENTF_ABSOLUTE, 0u);
  EXPECT_EQ(sent[1].input.mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_LEFTDOWN));

  // "Slot" equals no text, so the partial matches count: Slot 1 comes first in the walk and is
  // disabled. The click fails instead of moving on to Slot 2.
  EXPECT_EQ(CallSnippet("ga_click_ui", {Str("bot"), Str("Slot"), Int(0)}).message,
            "snippet threw: 'Slot 1' is on screen but disabled.");
  desk::SetForeground(nullptr);
  EXPECT_EQ(CallSnippet("ga_click_ui", {Str("bot"), Str("resume"), Int(0)}).message,
            "snippet threw: The game's window is not in front, so input would go to another window.");
}

}  // namespace ui_reader_test
