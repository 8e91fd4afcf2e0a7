// The overlay's Unreal call helpers on the UE4SS stand-in: guarded calls (refused on an object of
// another class), library functions and their default objects, object paths, parameters and
// width-adapting fields, boolean properties, pins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "hly/standin/ue4ss.h"
#include "hly/standin/violations.h"
#include "hly/text.h"
#include "overlay/src/unreal/UnrealCalls.h"
#include "overlay/src/viewport/ObjectPinRegistry.h"
#include "overlay/src/viewport/PageHitTestPolicy.h"
#include "overlay/src/viewport/Placement.h"
#include "overlay/src/viewport/ViewportInterfaces.h"
#include "tests/overlay/StandinWorld.h"

namespace {

namespace ue = hly::standin::ue;
using namespace Halyard::Cef::Unreal;
using ::testing::ElementsAre;
namespace U = RC::Unreal;

class Calls : public hly::test::StandinWorldTest {};

TEST_F(Calls, AGuardedCallRunsOnlyOnAnObjectOfTheFunctionsClass) {
  auto* umg = world_.Package(u"/Script/UMG");
  auto* widget = world_.Class(umg, u"Widget", nullptr);
  auto* image = world_.Class(umg, u"Image", widget);
  auto* other = world_.Class(umg, u"CanvasPanelSlot", nullptr);
  int ran = 0;
  auto* setVisibility = world_.Function(widget, u"SetVisibility", {{u"InVisibility", ue::PropertyKind::UInt8}},
                                        [&](U::UObject*, void*) { ++ran; });
  auto* throws = world_.Function(widget, u"Throws", {}, [](U::UObject*, void*) { throw std::runtime_error("bad slot"); });
  auto* onImage = world_.Object(image, u"Image_0");
  auto* onSlot = world_.Object(other, u"CanvasPanelSlot_0");
  std::uint8_t block[8] = {};
  EXPECT_TRUE(CallGuarded(onImage, setVisibility, block));  // a subclass is the function's class
  EXPECT_FALSE(CallGuarded(onSlot, setVisibility, block));
  EXPECT_FALSE(CallGuarded(nullptr, setVisibility, block));
  EXPECT_FALSE(CallGuarded(onImage, nullptr, block));
  EXPECT_FALSE(CallGuarded(onImage, throws, nullptr));
  EXPECT_EQ(ran, 1);
  EXPECT_THAT(Lines(), ElementsAre("4|[Cef] Refused SetVisibility on CanvasPanelSlot_0: it is not a Widget.",
                                   "4|[Cef] Throws threw; the call did not complete.", "4|[Cef] bad slot"));
}

TEST_F(Calls, LibraryFunctionsResolveWithTheirDefaultObjectOnce) {
  auto* umg = world_.Package(u"/Script/UMG");
  auto* library = world_.Class(umg, u"WidgetLayoutLibrary", nullptr);
  world_.Function(library, u"GetViewportScale", {{u"WorldContextObject", ue::PropertyKind::Object}, {u"ReturnValue", ue::PropertyKind::Float}},
                  [](U::UObject*, void* parms) { *reinterpret_cast<float*>(static_cast<std::uint8_t*>(parms) + 8) = 1.5f; },
                  u"ReturnValue");
  StaticFunctionRef ref;
  ref.Resolve(HLY_W("/Script/UMG.WidgetLayoutLibrary:GetViewportScale"));
  ASSERT_NE(ref.function, nullptr);
  ASSERT_NE(ref.defaultObject, nullptr);
  EXPECT_EQ(ref.defaultObject->GetName(), HLY_W("Default__WidgetLayoutLibrary"));
  std::uint8_t block[16] = {};
  EXPECT_TRUE(ref.Call(block));
  float scale = 0;
  std::memcpy(&scale, block + 8, 4);
  EXPECT_EQ(scale, 1.5f);

  StaticFunctionRef missing;
  missing.Resolve(HLY_W("/Script/UMG.WidgetLayoutLibrary:GetMousePositionOnPlatform"));
  EXPECT_FALSE(missing.Call(block));
  EXPECT_THAT(Lines(), ElementsAre("4|[Cef] Could not find /Script/UMG.WidgetLayoutLibrary:GetMousePositionOnPlatform. "
                                   "Calls through it will do nothing."));
}

TEST_F(Calls, ObjectPathsAndTheirRefusals) {
  auto* game = world_.Package(u"/Game/Mods/HalyardCef/T_HalyardBrowser");
  auto* texture = world_.Class(world_.Package(u"/Script/Engine"), u"Texture2D", nullptr);
  auto* found = world_.Object(texture, u"T_HalyardBrowser", game);
  EXPECT_EQ(ResolveObjectPath(HLY_W("/Game/Mods/HalyardCef/T_HalyardBrowser.T_HalyardBrowser")), found);
  EXPECT_EQ(ResolveObjectPath(HLY_W("")), nullptr);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(ResolveObjectPath(HLY_W("NoDotHere")), nullptr);
  EXPECT_EQ(ResolveObjectPath(HLY_W("/Game/Ends.")), nullptr);
  EXPECT_THAT(Lines(), ElementsAre("4|[Cef] 'NoDotHere' is not a 'Package.Asset' object path, so nothing can load it.",
                                   "4|[Cef] Could not resolve NoDotHere. Is the HalyardCef pak deployed?",
                                   "4|[Cef] '/Game/Ends.' is not a 'Package.Asset' object path, so nothing can load it.",
                                   "4|[Cef] Could not resolve /Game/Ends.. Is the HalyardCef pak deployed?"));
}

TEST_F(Calls, ParametersFieldsAndBooleansAreFoundByName) {
  auto* umg = world_.Package(u"/Script/UMG");
  auto* subsystem = world_.Class(umg, u"GameViewportSubsystem", nullptr);
  auto* getSlot = world_.Function(subsystem, u"GetWidgetSlot", {{u"Widget", ue::PropertyKind::Object}, {u"ReturnValue", ue::PropertyKind::Struct, -1, 1, nullptr, nullptr, ue::PropertyKind::Int32, ue::PropertyKind::Int32, 40}}, {}, u"ReturnValue");
  EXPECT_EQ(FindParam(getSlot, HLY_W("Widget")).offset, 0);
  EXPECT_EQ(FindParam(getSlot, HLY_W("ReturnValue")).size, 40);
  EXPECT_FALSE(FindParam(getSlot, HLY_W("widget")).Found());
  EXPECT_THAT(Lines(), ElementsAre("4|[Cef] GetWidgetSlot has no parameter named widget."));

  auto* slot = world_.Struct(umg, u"GameViewportWidgetSlot",
                             {{u"Anchors", ue::PropertyKind::Struct, -1, 1, nullptr, nullptr, ue::PropertyKind::Int32, ue::PropertyKind::Int32, 32},
                              {u"Alignment", ue::PropertyKind::Struct, -1, 1, nullptr, nullptr, ue::PropertyKind::Int32, ue::PropertyKind::Int32, 8},
                              {u"Odd", ue::PropertyKind::Struct, -1, 1, nullptr, nullptr, ue::PropertyKind::Int32, ue::PropertyKind::Int32, 12}});
  std::uint8_t memory[64] = {};
  const double anchors[4] = {0, 0.5, 1, 1};
  const double alignment[2] = {0.25, 0.75};
  ASSERT_TRUE(WriteFieldFromDoubles(slot, memory, HLY_W("Anchors"), 4, anchors));  // stored as doubles
  ASSERT_TRUE(WriteFieldFromDoubles(slot, memory, HLY_W("Alignment"), 2, alignment));  // stored as floats
  double read[4] = {};
  ASSERT_TRUE(ReadFieldAsDoubles(slot, memory, HLY_W("Anchors"), 4, read));
  EXPECT_EQ(std::vector<double>(read, read + 4), std::vector<double>(anchors, anchors + 4));
  ASSERT_TRUE(ReadFieldAsDoubles(slot, memory, HLY_W("Alignment"), 2, read));
  EXPECT_EQ(read[1], 0.75);
  EXPECT_FALSE(ReadFieldAsDoubles(slot, memory, HLY_W("Odd"), 2, read));
  EXPECT_FALSE(WriteFieldFromDoubles(slot, memory, HLY_W("Missing"), 2, alignment));

  auto* userWidget = world_.Class(umg, u"UserWidget", nullptr,
                                  {{u"bFirst", ue::PropertyKind::BitBool, 0x28, 0x01},
                                   {u"bIsFocusable", ue::PropertyKind::BitBool, 0x28, 0x04}});
  auto* widget = world_.Object(userWidget, u"WBP_HalyardBrowser_C_0");
  auto* bits = reinterpret_cast<std::uint8_t*>(widget) + 0x28;
  *bits = 0x01;
  EXPECT_TRUE(SetBoolProperty(widget, HLY_W("bIsFocusable"), true));
  EXPECT_EQ(*bits, 0x05);
  EXPECT_TRUE(GetBoolProperty(widget, HLY_W("bIsFocusable"), false));
  EXPECT_TRUE(SetBoolProperty(widget, HLY_W("bIsFocusable"), false));
  EXPECT_EQ(*bits, 0x01);
  EXPECT_FALSE(SetBoolProperty(widget, HLY_W("bMissing"), true));
  EXPECT_TRUE(GetBoolProperty(widget, HLY_W("bMissing"), true));
}

TEST_F(Calls, PinsRootAnObjectWhileCounted) {
  auto* cls = world_.Class(world_.Package(u"/Script/Engine"), u"Texture2D", nullptr);
  auto* texture = world_.Object(cls, u"T_Seed");
  ObjectPinRegistry pins;
  pins.Pin(texture);
  pins.Pin(texture);
  pins.Unpin(texture);
  EXPECT_EQ(pins.Count(texture), 1);
  pins.Unpin(texture);
  pins.Unpin(texture);
  pins.Pin(nullptr);
  EXPECT_THAT(Lines(), ElementsAre("0|[Cef] Pinned T_Seed against collection.",
                                   "0|[Cef] Released T_Seed; it can be collected again.",
                                   "4|[Cef] Asked to unpin T_Seed, which was never pinned.",
                                   "4|[Cef] Asked to pin nothing. The caller lost its object."));
}

}  // namespace

namespace {

using namespace Halyard::Cef::Unreal;

// The named placements on a 1920 x 1080 viewport: the viewport slot's offsets at UI scales 1 and
// 1.5 (slate units) and the pixel size covered, which the scale does not change.
TEST(Placement, NamedRowsOnAFullHdViewportAtTwoScales) {
  struct Case {
    int row;
    float scale;
    float left, top, right, bottom;
    ViewportSize placed;
  } cases[] = {
      {1, 1.0f, 40, 40, 40, 40, {1840, 1000}},
      {1, 1.5f, 26.667f, 26.667f, 26.667f, 26.667f, {1840, 1000}},
      {2, 1.0f, -420, 20, 400, 300, {400, 300}},
      {2, 1.5f, -280, 13.333f, 266.667f, 200, {400, 300}},
      {3, 1.0f, -400, -300, 800, 600, {800, 600}},
      {3, 1.5f, -266.667f, -200, 533.333f, 400, {800, 600}},
      {4, 1.0f, -400, 0, 400, 0, {400, 1080}},
      {4, 1.5f, -266.667f, 0, 266.667f, 0, {400, 1080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << c.row << " scale " << c.scale);
    const ViewportPlacement& p = kNamedPlacements[static_cast<std::size_t>(c.row)];
    const SlotLayout layout = ViewportSlotLayout(p, c.scale);
    EXPECT_EQ(layout.anchorMinX, p.anchorMinX);
    EXPECT_EQ(layout.anchorMaxY, p.anchorMaxY);
    EXPECT_NEAR(layout.offsetLeft, c.left, 0.001);
    EXPECT_NEAR(layout.offsetTop, c.top, 0.001);
    EXPECT_NEAR(layout.offsetRight, c.right, 0.001);
    EXPECT_NEAR(layout.offsetBottom, c.bottom, 0.001);
    EXPECT_EQ(layout.alignmentX, 0.0);
    EXPECT_EQ(PlacedSize(p, {1920, 1080}), c.placed);
  }
  EXPECT_EQ(PlacedSize(kNamedPlacements[0], {1920, 1080}), (ViewportSize{1920, 1080}));
  EXPECT_EQ(PlacedSize(kNamedPlacements[2], {0, 1080}), (ViewportSize{}));
  // A scale that is not above 0 counts as 1.
  EXPECT_EQ(ViewportSlotLayout(kNamedPlacements[2], 0.0f).offsetLeft, -420.0f);
}

}  // namespace

namespace {

using Halyard::Cef::Unreal::InputPolicyCallbacks;
using Halyard::Cef::Unreal::InputPolicyOverlay;
using Halyard::Cef::Unreal::PageHitTestPolicy;

// The page hit test's routing on a world without the engine's geometry functions: every cursor
// point degrades to (-1, -1) and routing goes on with the pages' answers and the input modes.
class HitTestRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    hly::standin::ue::Reset();
    hly::standin::ue::SetGameThread();
    Halyard::Cef::Unreal::ForgetEngineLookups();
    InputPolicyCallbacks callbacks;
    callbacks.listOverlays = [this] { return overlays; };
    callbacks.isCursorShown = [this] { return cursorShown; };
    callbacks.sendCursor = [this](void* widget, std::int32_t x, std::int32_t y) {
      cursors.push_back({Name(widget), x, y});
    };
    callbacks.setPageInput = [this](void* widget, bool page) { changes.push_back(Name(widget) + (page ? "+" : "-")); };
    policy = std::make_unique<PageHitTestPolicy>(std::move(callbacks));
  }
  void TearDown() override { hly::standin::ue::Reset(); }
  std::string Name(void* widget) const {
    for (std::size_t i = 0; i < 3; ++i) {
      if (widget == &widgets[i]) return std::string(1, static_cast<char>('A' + i));
    }
    return "?";
  }
  std::vector<std::string> Tick() {
    changes.clear();
    policy->Tick();
    return changes;
  }
  struct Cursor {
    std::string widget;
    std::int32_t x, y;
  };
  int widgets[3] = {};
  // A asks the page (browser 5), B always gives the page the mouse, C never.
  std::vector<InputPolicyOverlay> overlays{{&widgets[0], 1, 5}, {&widgets[1], 2, 0}, {&widgets[2], 0, 6}};
  bool cursorShown = true;
  std::vector<Cursor> cursors;
  std::vector<std::string> changes;
  std::unique_ptr<PageHitTestPolicy> policy;
  hly::standin::ue::CaptureDevice capture_;
  hly::standin::ue::ScopedDevices devices_{{&capture_}};
};

TEST_F(HitTestRouting, AnswersAndModesDecideAndOnlyChangesAreApplied) {
  policy->OnPageHitTest(5, true);
  policy->OnPageHitTest(6, true);
  EXPECT_EQ(Tick(), (std::vector<std::string>{"A+", "B+", "C-"}));
  ASSERT_EQ(cursors.size(), 3u);
  EXPECT_EQ(cursors[0].x, -1);  // no geometry functions: the point degrades
  EXPECT_TRUE(Tick().empty());
  policy->OnPageHitTest(5, false);
  EXPECT_EQ(Tick(), (std::vector<std::string>{"A-"}));
  policy->OnPageHitTest(5, true);
  policy->ForgetBrowser(5);  // a detached browser's answer is gone
  EXPECT_TRUE(Tick().empty());
}

TEST_F(HitTestRouting, AHeldButtonFreezesTheRoutingUntilReleased) {
  EXPECT_EQ(Tick(), (std::vector<std::string>{"A-", "B+", "C-"}));
  policy->SetPointerHeld(true);
  policy->OnPageHitTest(5, true);
  EXPECT_TRUE(Tick().empty());
  policy->SetPointerHeld(false);
  EXPECT_EQ(Tick(), (std::vector<std::string>{"A+"}));
}

TEST_F(HitTestRouting, AHiddenCursorHandsEverythingToTheGameOnce) {
  policy->OnPageHitTest(5, true);
  Tick();
  cursors.clear();
  cursorShown = false;
  EXPECT_EQ(Tick(), (std::vector<std::string>{"A-", "B-"}));
  ASSERT_EQ(cursors.size(), 3u);
  EXPECT_EQ(cursors[1].x, -1);
  EXPECT_TRUE(Tick().empty());  // latched: nothing more while hidden
  EXPECT_EQ(cursors.size(), 3u);
  cursorShown = true;
  EXPECT_EQ(Tick(), (std::vector<std::string>{"A+", "B+"}));
}

TEST_F(HitTestRouting, AWidgetThatLeavesTheListIsForgottenAndReportedAgainOnReturn) {
  Tick();
  overlays.pop_back();
  EXPECT_TRUE(Tick().empty());
  overlays.push_back({&widgets[2], 0, 6});
  EXPECT_EQ(Tick(), (std::vector<std::string>{"C-"}));
}

}  // namespace
