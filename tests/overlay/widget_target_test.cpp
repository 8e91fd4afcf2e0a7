// A viewport's overlay widget on the UE4SS stand-in's widget library: spawning from the plug-in's
// class, the viewport slot a placement becomes, the placed size, visibility, focus and respawns; and
// the input its blueprint functions forward.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "hly/standin/ue4ss.h"
#include "hly/standin/ue4ss_widgets.h"
#include "hly/standin/violations.h"
#include "hly/text.h"
#include "overlay/src/viewport/PageHitTestPolicy.h"
#include "overlay/src/viewport/WidgetInput.h"
#include "overlay/src/viewport/WidgetGeometry.h"
#include "overlay/src/viewport/WidgetSlotDump.h"
#include "overlay/src/viewport/WidgetTarget.h"
#include "tests/overlay/StandinWorld.h"

namespace {

namespace ue = hly::standin::ue;
using namespace Halyard::Cef::Unreal;
using ::testing::Contains;
using ::testing::ElementsAre;
namespace U = RC::Unreal;

constexpr hly_wchar kClassPath[] = HLY_W("/Game/Mods/HalyardCef/WBP_HalyardBrowser.WBP_HalyardBrowser_C");

class WidgetTargetTest : public hly::test::StandinWorldTest {
 protected:
  void SetUp() override {
    StandinWorldTest::SetUp();
    userWidget_ = ue::WidgetLibrary::Install(world_);
    overlayClass_ = world_.Class(world_.Package(u"/Game/Mods/HalyardCef/WBP_HalyardBrowser"), u"WBP_HalyardBrowser_C",
                                 userWidget_);
    level_ = world_.Object(world_.Class(world_.Package(u"/Script/Engine"), u"World", nullptr), u"Level");
    texture_ = world_.Object(world_.Class(world_.Package(u"/Script/Engine"), u"Texture2D", nullptr), u"T_Seed");
  }
  std::unique_ptr<WidgetTarget> Make(const hly_wchar* classPath = kClassPath) {
    settings_.overlayWidgetClass = classPath;
    return std::make_unique<WidgetTarget>(pins_, settings_, [this](U::UObject* context) {
      ++imports_;
      EXPECT_EQ(context, level_);
      return texture_;
    });
  }

  std::vector<std::string> SlotLines() const {
    std::vector<std::string> slot;
    for (const auto& line : Lines()) {
      if (line.find("[CefSlot]") != std::string::npos) slot.push_back(line);
    }
    return slot;
  }

  ObjectPinRegistry pins_;
  UnrealWidgetSettings settings_{kClassPath, nullptr, HLY_W("BrowserTexture"), 1000, {}};
  U::UClass* userWidget_ = nullptr;
  U::UClass* overlayClass_ = nullptr;
  U::UObject* level_ = nullptr;
  U::UObject* texture_ = nullptr;
  int imports_ = 0;
};

TEST_F(WidgetTargetTest, SpawnAddsACollapsedWidgetWholeViewportAndTellsListeners) {
  auto target = Make();
  int told = 0;
  target->AddWidgetListener([&] { ++told; });
  EXPECT_EQ(target->GetPlacedSize(), (ViewportSize{}));  // nothing spawned yet
  target->Spawn(level_);
  auto* widget = static_cast<U::UObject*>(target->GetWidget());
  ASSERT_NE(widget, nullptr);
  EXPECT_TRUE(widget->IsA(overlayClass_));
  EXPECT_EQ(target->GetTexture(), texture_);
  EXPECT_EQ(pins_.Count(widget), 1);
  EXPECT_EQ(pins_.Count(texture_), 1);
  EXPECT_THAT(ue::WidgetLibrary::Viewport(), ElementsAre(ue::WidgetLibrary::InViewport{widget, 1000}));
  EXPECT_EQ(ue::WidgetLibrary::Visibility(widget), 1);  // Collapsed until something shows it
  const auto slot = ue::WidgetLibrary::ViewportSlot(widget);
  EXPECT_THAT(slot.anchors, ElementsAre(0, 0, 1, 1));
  EXPECT_THAT(slot.offsets, ElementsAre(0, 0, -0.0f, -0.0f));
  EXPECT_EQ(slot.zOrder, 1000);  // kept from the slot read back
  EXPECT_EQ(target->GetViewportSize(), (ViewportSize{1920, 1080}));
  EXPECT_EQ(target->GetPlacedSize(), (ViewportSize{1920, 1080}));
  EXPECT_EQ(told, 1);
  // A class authored without a widget tree: the image cannot be bound, the widget stays.
  EXPECT_THAT(Lines(), Contains("4|[Cef] The overlay widget is not a canvas with an image in it, so it cannot be sized."));
  EXPECT_THAT(Lines(), Contains("0|[Cef] Overlay widget spawned, hidden until something paints."));

  ue::WidgetLibrary::SetViewport(0, 0, 1.0f);
  EXPECT_EQ(target->GetPlacedSize(), (ViewportSize{}));
}

TEST_F(WidgetTargetTest, PlacementsBecomeViewportSlotsAtEachScale) {
  struct Case {
    int row;
    float scale;
    float offsets[4];
    ViewportSize placed;
  } cases[] = {
      {1, 1.0f, {40, 40, 40, 40}, {1840, 1000}},
      {1, 1.5f, {40 / 1.5f, 40 / 1.5f, 40 / 1.5f, 40 / 1.5f}, {1840, 1000}},
      {2, 1.0f, {-420, 20, 400, 300}, {400, 300}},
      {2, 1.5f, {-280, 20 / 1.5f, 400 / 1.5f, 200}, {400, 300}},
      {3, 1.0f, {-400, -300, 800, 600}, {800, 600}},
      {4, 1.0f, {-400, 0, 400, 0}, {400, 1080}},
  };
  auto target = Make();
  target->Spawn(level_);
  auto* widget = static_cast<U::UObject*>(target->GetWidget());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << c.row << " scale " << c.scale);
    ue::WidgetLibrary::SetViewport(1920, 1080, c.scale);
    const ViewportPlacement& p = kNamedPlacements[static_cast<std::size_t>(c.row)];
    target->SetPlacement(p);
    const auto slot = ue::WidgetLibrary::ViewportSlot(widget);
    EXPECT_THAT(slot.anchors, ElementsAre(p.anchorMinX, p.anchorMinY, p.anchorMaxX, p.anchorMaxY));
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(std::fabs(slot.offsets[i]), std::fabs(c.offsets[i]), 1e-3) << i;
    EXPECT_FLOAT_EQ(slot.offsets[0], c.offsets[0]);
    EXPECT_EQ(slot.zOrder, 1000);
    EXPECT_EQ(target->GetPlacedSize(), c.placed);
  }
}

TEST_F(WidgetTargetTest, APlacementBeforeTheWidgetIsAppliedAtTheSpawn) {
  auto target = Make();
  target->SetPlacement(kNamedPlacements[3]);
  target->Spawn(level_);
  const auto slot = ue::WidgetLibrary::ViewportSlot(static_cast<U::UObject*>(target->GetWidget()));
  EXPECT_THAT(slot.offsets, ElementsAre(-400, -300, 800, 600));
}

TEST_F(WidgetTargetTest, VisibilityFollowsShownAndHitTestable) {
  auto target = Make();
  target->Spawn(level_);
  auto* widget = static_cast<U::UObject*>(target->GetWidget());
  // The value the widget holds after each step.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::uint8_t visibility;
  } steps[] = {
      {"hidden, not hit-testable", [&] { target->SetHitTestable(false); }, 1},
      {"shown over the game", [&] { target->SetShown(true); }, 3},
      {"over page content", [&] { target->SetHitTestable(true); }, 0},
      {"shown again", [&] { target->SetShown(true); }, 0},
      {"hidden", [&] { target->SetShown(false); }, 1},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(ue::WidgetLibrary::Visibility(widget), step.visibility) << step.what;
  }

  // A respawn makes a new widget and sends its visibility again.
  target->SetShown(true);
  target->Despawn();
  target->Spawn(level_);
  auto* again = static_cast<U::UObject*>(target->GetWidget());
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, widget);
  EXPECT_EQ(ue::WidgetLibrary::Visibility(again), 0);
}

TEST_F(WidgetTargetTest, DespawnTellsListenersWithTheWidgetGoneAndARespawnReusesTheTexture) {
  auto target = Make();
  std::vector<void*> seen;
  target->AddWidgetListener([&] { seen.push_back(target->GetWidget()); });
  target->Spawn(level_);
  auto* first = static_cast<U::UObject*>(target->GetWidget());
  target->Despawn();
  EXPECT_EQ(target->GetWidget(), nullptr);
  EXPECT_TRUE(ue::WidgetLibrary::Viewport().empty());
  EXPECT_EQ(pins_.Count(first), 0);
  EXPECT_EQ(pins_.Count(texture_), 1);  // kept for the next spawn
  target->Spawn(level_);
  EXPECT_EQ(imports_, 1);
  EXPECT_EQ(pins_.Count(texture_), 1);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], first);
  EXPECT_EQ(seen[1], nullptr);
  EXPECT_NE(seen[2], nullptr);

  void* last = target->GetWidget();
  target.reset();  // removes the widget and gives both pins back, telling no one
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(pins_.Count(last), 0);
  EXPECT_EQ(pins_.Count(texture_), 0);
  EXPECT_TRUE(ue::WidgetLibrary::Viewport().empty());
}

TEST_F(WidgetTargetTest, FocusGoesToTheWidgetOnlyWhenFocusable) {
  auto target = Make();
  target->SetFocused(true);  // no widget: nothing
  target->Spawn(level_);
  auto* widget = static_cast<U::UObject*>(target->GetWidget());
  EXPECT_TRUE(GetBoolProperty(widget, HLY_W("bIsFocusable"), false));
  target->SetFocused(true);
  EXPECT_EQ(ue::WidgetLibrary::KeyboardFocus(), widget);
  target->SetFocusable(false);
  EXPECT_FALSE(GetBoolProperty(widget, HLY_W("bIsFocusable"), true));
  capture_.Clear();
  target->SetFocused(true);
  EXPECT_THAT(Lines(), ElementsAre("3|[CefFocus] Asked to focus a viewport that is not focusable; nothing was done."));
  EXPECT_EQ(ue::WidgetLibrary::KeyboardFocus(), widget);
  target->SetFocused(false);  // back to the game even when not focusable
  EXPECT_EQ(ue::WidgetLibrary::KeyboardFocus(), nullptr);
}

TEST_F(WidgetTargetTest, AnUnusableWidgetClassOrNoSeedTextureDisablesTheTargetForGood) {
  struct Case {
    const hly_wchar* path;
    bool texture;
    std::vector<std::string> lines;
  } cases[] = {
      {HLY_W("/Game/Mods/HalyardCef/Missing.Missing_C"), true,
       {"0|[Cef] Pinned T_Seed against collection.",
        "4|[Cef] Could not resolve /Game/Mods/HalyardCef/Missing.Missing_C. Is the HalyardCef pak deployed?",
        "4|[Cef] Could not resolve /Game/Mods/HalyardCef/Missing.Missing_C. The overlay is disabled for this session."}},
      {HLY_W("/Game/Mods/HalyardCef/T_Seed.T_Seed"), true,  // an object, not a class
       {"0|[Cef] Pinned T_Seed against collection.",
        "4|[Cef] Could not resolve /Game/Mods/HalyardCef/T_Seed.T_Seed. The overlay is disabled for this session."}},
      {kClassPath, false, {}},
  };
  world_.Object(texture_->GetClassPrivate(), u"T_Seed", world_.Package(u"/Game/Mods/HalyardCef/T_Seed"));
  for (const Case& c : cases) {
    SCOPED_TRACE(hly::Utf16ToUtf8(c.path));
    capture_.Clear();
    settings_.overlayWidgetClass = c.path;
    WidgetTarget target(pins_, settings_, [&](U::UObject*) { return c.texture ? texture_ : nullptr; });
    target.Spawn(level_);
    EXPECT_TRUE(target.Disabled());
    EXPECT_EQ(target.GetWidget(), nullptr);
    EXPECT_EQ(Lines(), c.lines);
    capture_.Clear();
    target.Spawn(level_);
    EXPECT_TRUE(Lines().empty());
  }
  EXPECT_TRUE(ue::WidgetLibrary::Viewport().empty());
  EXPECT_EQ(pins_.Count(texture_), 0);
}

TEST_F(WidgetTargetTest, TheSlotDumpShowsTheEnginesViewportSlotAndWhatTheTargetCouldRead) {
  auto target = Make();
  LogGameViewportWidgetSlot(nullptr);
  EXPECT_THAT(Lines(), ElementsAre("3|[CefSlot] No overlay widget yet, so there is no slot to read. Load a save first."));
  target->Spawn(level_);
  ue::WidgetLibrary::SetViewport(1920, 1080, 2.0f);
  target->SetPlacement(kNamedPlacements[2]);
  target->SetDrawnSize({400, 300});
  capture_.Clear();
  LogGameViewportWidgetSlot(static_cast<U::UObject*>(target->GetWidget()));
  target->LogSlot();
  EXPECT_THAT(SlotLines(), ElementsAre("0|[CefSlot] subsystem GameViewportSubsystem GameViewportSubsystem_0",
                                "0|[CefSlot] FGameViewportWidgetSlot: 72 bytes", "0|[CefSlot]   Anchors at 0, 32 bytes",
                                "0|[CefSlot]   Offsets at 32, 16 bytes", "0|[CefSlot]   Alignment at 48, 16 bytes",
                                "0|[CefSlot]   ZOrder at 64, 4 bytes", "0|[CefSlot] GetWidgetSlot params: 80 bytes",
                                "0|[CefSlot]   Widget at 0, 8 bytes", "0|[CefSlot]   ReturnValue at 8, 72 bytes",
                                "0|[CefSlot] anchors 1 0 -> 1 0", "0|[CefSlot] offsets L-210 T10 R200 B150",
                                "0|[CefSlot] alignment 0 0, zorder 1000", "0|[CefSlot] viewport scale 2",
                                // Without a widget tree there is no frame or image to read.
                                "0|[CefSlot] frame at 0,0 size 0x0 pixels (local 0x0), read false",
                                "0|[CefSlot] image at 0,0 size 0x0 pixels (local 0x0), read false",
                                "0|[CefSlot] drawn as 400x300", "3|[CefSlot] the image slot could not be read back."));
}

// What a call site resolves is kept for the world: a missing library function or struct is reported
// once however often the ticks ask, and looked for again only in the next world; the lookups the
// engine may change under the overlay run (and report) at every call.
class EngineLookups : public hly::test::StandinWorldTest {};

TEST_F(EngineLookups, AMissingFunctionIsReportedOncePerWorld) {
  auto* level = world_.Object(world_.Class(world_.Package(u"/Script/Engine"), u"World", nullptr), u"Level");
  auto* thing = world_.Object(world_.Class(world_.Package(u"/Game/Other"), u"Thing", nullptr), u"Thing_0");
  std::int32_t width = -1, height = -1;
  for (int tick = 0; tick < 3; ++tick) EXPECT_FALSE(ReadViewportSize(level, width, height));
  for (int call = 0; call < 2; ++call) EXPECT_FALSE(SetWidgetVisible(thing, true));
  EXPECT_THAT(Lines(), ElementsAre("4|[Cef] Could not find /Script/UMG.WidgetLayoutLibrary:GetViewportSize. Calls "
                                   "through it will do nothing.",
                                   "4|[Cef] /Script/CoreUObject.Vector2D does not exist in this build.",
                                   "4|[Cef] /Script/UMG.Widget:SetVisibility does not exist in this build.",
                                   "4|[Cef] /Script/UMG.Widget:SetVisibility does not exist in this build."));

  // Functions that appear later in the same world stay unseen; the next world finds them.
  ue::WidgetLibrary::Install(world_);
  capture_.Clear();
  EXPECT_FALSE(ReadViewportSize(level, width, height));
  ForgetEngineLookups();
  EXPECT_TRUE(ReadViewportSize(level, width, height));
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
  EXPECT_TRUE(Lines().empty());
}

// The widget as the pak authors it: a canvas whose first child is the image drawing the texture.
class AuthoredWidgetTest : public WidgetTargetTest {
 protected:
  void Author(const char16_t* root = u"CanvasPanel", const char16_t* child = u"Image", bool material = true) {
    ue::WidgetLibrary::SetTree(overlayClass_, {ue::WidgetLibrary::UmgClass(root),
                                               child != nullptr ? ue::WidgetLibrary::UmgClass(child) : nullptr, material});
  }
  U::UObject* Image(WidgetTarget& target) {
    return ue::WidgetLibrary::TreeOf(static_cast<U::UObject*>(target.GetWidget())).child;
  }
};

TEST_F(AuthoredWidgetTest, TheImageDrawsTheViewportsTextureUnlessTheTreeIsOfAnotherShape) {
  struct Case {
    const char16_t* root;
    const char16_t* child;
    bool material;
    bool bound;
    std::vector<std::string> errors;
  } cases[] = {
      {u"CanvasPanel", u"Image", true, true, {}},
      {u"CanvasPanel", u"Image", false, false,
       {"4|[Cef] The overlay image has no material to instance, so this viewport cannot be given its own texture."}},
      {u"CanvasPanel", nullptr, true, false,
       {"4|[Cef] The overlay widget is not a canvas with an image in it, so it cannot be sized."}},
      // A root that is not a panel, a first child that is not an image: refused before the engine.
      {u"Image", nullptr, true, false,
       {"4|[Cef] Refused GetChildAt on Image_0: it is not a PanelWidget.",
        "4|[Cef] The overlay widget is not a canvas with an image in it, so it cannot be sized."}},
      {u"CanvasPanel", u"CanvasPanel", true, false,
       {"4|[Cef] Refused GetDynamicMaterial on CanvasPanel_0: it is not a Image.",
        "4|[Cef] The overlay image has no material to instance, so this viewport cannot be given its own texture."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hly::Utf16ToUtf8(c.root) + " / " + (c.child != nullptr ? hly::Utf16ToUtf8(c.child) : "none"));
    Author(c.root, c.child, c.material);
    auto target = Make();
    capture_.Clear();
    target->Spawn(level_);
    ASSERT_NE(target->GetWidget(), nullptr);  // every shape keeps its widget
    std::vector<std::string> errors;
    for (const auto& line : Lines()) {
      if (line.rfind("4|", 0) == 0) errors.push_back(line);
    }
    EXPECT_EQ(errors, c.errors);
    U::UObject* material = ue::WidgetLibrary::DynamicMaterial(Image(*target));
    EXPECT_EQ(material != nullptr && ue::WidgetLibrary::TextureParameter(material, u"BrowserTexture") == texture_,
              c.bound);
  }
}

TEST_F(AuthoredWidgetTest, TheImageIsLaidOutAtTheDrawnSizeInSlateUnits) {
  Author();
  ue::WidgetLibrary::SetViewport(1920, 1080, 2.0f);
  auto target = Make();
  target->SetDrawnSize({400, 300});  // before the widget: applied at the spawn
  target->Spawn(level_);
  U::UObject* image = Image(*target);
  ASSERT_NE(image, nullptr);
  auto canvas = ue::WidgetLibrary::CanvasSlot(image);
  EXPECT_FALSE(canvas.autoSize);
  EXPECT_THAT(canvas.anchors, ElementsAre(0, 0, 0, 0));
  EXPECT_THAT(canvas.offsets, ElementsAre(0, 0, 200, 150));  // half the pixels at a scale of 2
  EXPECT_THAT(canvas.alignment, ElementsAre(0, 0));
  EXPECT_EQ(ue::WidgetLibrary::LaidOut(image), (ue::WidgetLibrary::Rect{0, 0, 400, 300}));
  EXPECT_EQ(target->GetImageSize(), (ViewportSize{400, 300}));

  // Sizes that are not one, and the same size again, change nothing (a layout changed meanwhile
  // stays); a new one is laid out at once.
  ASSERT_TRUE(SetCanvasSlotLayout(image, SlotLayout{}));
  for (ViewportSize ignored : {ViewportSize{0, 300}, ViewportSize{400, -1}, ViewportSize{400, 300}}) {
    target->SetDrawnSize(ignored);
  }
  EXPECT_EQ(target->GetImageSize(), (ViewportSize{}));
  target->SetDrawnSize({1000, 500});
  canvas = ue::WidgetLibrary::CanvasSlot(image);
  EXPECT_THAT(canvas.offsets, ElementsAre(0, 0, 500, 250));
  EXPECT_EQ(target->GetImageSize(), (ViewportSize{1000, 500}));

  // After the scale changed, Reapply lays the same pixels out in the new units.
  ue::WidgetLibrary::SetViewport(1920, 1080, 1.25f);
  target->Reapply();
  EXPECT_THAT(ue::WidgetLibrary::CanvasSlot(image).offsets, ElementsAre(0, 0, 800, 400));
  EXPECT_EQ(target->GetImageSize(), (ViewportSize{1000, 500}));

  target->Despawn();
  EXPECT_EQ(target->GetImageSize(), (ViewportSize{}));
}

TEST_F(AuthoredWidgetTest, TheSlotDumpGivesTheFrameAndImageGeometryInViewportPixels) {
  Author();
  ue::WidgetLibrary::SetViewport(1920, 1080, 2.0f);
  ue::WidgetLibrary::SetViewportOrigin(320, 40);  // a window away from the desktop's corner
  auto target = Make();
  target->Spawn(level_);
  target->SetPlacement(kNamedPlacements[2]);
  target->SetDrawnSize({400, 300});
  capture_.Clear();
  target->LogSlot();  // the engine's slot lines before these are the same as without a tree
  EXPECT_THAT(SlotLines(), ElementsAre("0|[CefSlot] viewport scale 2",
                                       "0|[CefSlot] frame at 1500,20 size 400x300 pixels (local 200x150), read true",
                                       "0|[CefSlot] image at 1500,20 size 400x300 pixels (local 200x150), read true",
                                       "0|[CefSlot] drawn as 400x300", "0|[CefSlot] image slot anchors 0 0 -> 0 0",
                                       "0|[CefSlot] image slot offsets L0 T0 R200 B150, align 0 0"));
}

// The page hit test places the platform cursor inside the widget, in the widget's pixels.
TEST_F(AuthoredWidgetTest, TheCursorReachesThePageInTheWidgetsPixels) {
  Author();
  ue::WidgetLibrary::SetViewport(1920, 1080, 2.0f);
  ue::WidgetLibrary::SetViewportOrigin(320, 40);
  auto target = Make();
  target->Spawn(level_);
  target->SetPlacement(kNamedPlacements[2]);  // 400 x 300 pixels at (1500, 20)
  void* widget = target->GetWidget();
  std::vector<std::string> sent;
  InputPolicyCallbacks callbacks;
  callbacks.listOverlays = [&] { return std::vector<InputPolicyOverlay>{{widget, 1, 5}}; };
  callbacks.sendCursor = [&](void* to, std::int32_t x, std::int32_t y) {
    sent.push_back(fmt::format("{} {},{}", to == widget ? "widget" : "?", x, y));
  };
  PageHitTestPolicy policy(std::move(callbacks));
  struct Case {
    double desktopX, desktopY;
    const char* point;
  } cases[] = {
      {320 + 1600, 40 + 120, "widget 100,100"},
      {320 + 1500, 40 + 20, "widget 0,0"},
      {320 + 1899.5, 40 + 319.5, "widget 399,299"},
      {320 + 100, 40 + 10, "widget -1400,-10"},  // outside: a negative x tells the page
  };
  for (const Case& c : cases) {
    ue::WidgetLibrary::SetCursor(c.desktopX, c.desktopY);
    sent.clear();
    policy.Tick();
    EXPECT_THAT(sent, ElementsAre(c.point));
  }
}

// The widget blueprint's Forward* functions as the engine lays their parameters out.
class WidgetInputTest : public WidgetTargetTest {
 protected:
  using K = ue::PropertyKind;
  void SetUp() override {
    WidgetTargetTest::SetUp();
    auto* slate = world_.Package(u"/Script/SlateCore");
    auto* keyEvent = world_.Struct(slate, u"KeyEvent", {{u"KeyCode", K::Int32, 60}});
    world_.Struct(slate, u"CharacterEvent", {{u"Character", K::UInt16, 32}, {u"Reserved", K::Int32, 36}});
    keyEvent_ = keyEvent;
  }
  ue::PropertySpec Param(const char16_t* name, K kind, std::int32_t offset) { return {name, kind, offset}; }
  std::vector<ue::PropertySpec> Flags(std::int32_t at, bool result) {
    std::vector<ue::PropertySpec> p{Param(u"bShift", K::Bool, at), Param(u"bControl", K::Bool, at + 1),
                                    Param(u"bAlt", K::Bool, at + 2)};
    if (result) p.push_back(Param(u"ReturnValue", K::Bool, at + 3));
    return p;
  }
  U::UFunction* Forward(const char16_t* name, std::vector<ue::PropertySpec> head, std::vector<ue::PropertySpec> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    const bool result = std::any_of(head.begin(), head.end(), [](const auto& p) { return p.name == u"ReturnValue"; });
    auto* f = world_.Function(overlayClass_, name, head, {}, result ? u"ReturnValue" : u"");
    functions_[name] = f;
    return f;
  }
  // All eight, or all but the names given (`wrongChar` gives ForwardChar one byte too many).
  void Blueprint(std::vector<std::u16string> leaveOut = {}, bool wrongChar = false) {
    auto wanted = [&](const char16_t* n) { return std::find(leaveOut.begin(), leaveOut.end(), n) == leaveOut.end(); };
    const std::vector<ue::PropertySpec> xy{Param(u"X", K::Double, 0), Param(u"Y", K::Double, 8)};
    if (wanted(u"ForwardMouseMove")) Forward(u"ForwardMouseMove", xy, Flags(16, true));
    if (wanted(u"ForwardMouseLeave")) Forward(u"ForwardMouseLeave", xy, Flags(16, false));
    if (wanted(u"ForwardMouseButton")) {
      auto head = xy;
      head.push_back(Param(u"Button", K::Int32, 16));
      head.push_back(Param(u"bUp", K::Bool, 20));
      head.push_back(Param(u"ClickCount", K::Int32, 24));
      Forward(u"ForwardMouseButton", head, Flags(28, true));
    }
    if (wanted(u"ForwardMouseWheel")) {
      auto head = xy;
      head.push_back(Param(u"Delta", K::Double, 16));
      Forward(u"ForwardMouseWheel", head, Flags(24, true));
    }
    if (wanted(u"ForwardKey")) {
      ue::PropertySpec key{u"InKeyEvent", K::Struct, 0};
      key.structType = keyEvent_;
      Forward(u"ForwardKey", {key, Param(u"bUp", K::Bool, 64)}, Flags(65, true));
    }
    if (wanted(u"ForwardChar")) {
      ue::PropertySpec ch{u"InCharEvent", K::Struct, 0};
      ch.structSize = wrongChar ? 41 : 40;
      Forward(u"ForwardChar", {ch}, Flags(wrongChar ? 41 : 40, true));
    }
    if (wanted(u"ForwardFocusLost")) Forward(u"ForwardFocusLost", {}, {});
    if (wanted(u"ForwardFocusReceived")) Forward(u"ForwardFocusReceived", {Param(u"ReturnValue", K::Bool, 0)}, {});
  }
  // Runs a forward function from the widget's script with a block of `size` bytes; its answer.
  bool Call(U::UObject* widget, const char16_t* name, std::vector<std::uint8_t> block) {
    block.resize(80);
    ue::CallFromScript(widget, functions_.at(name), block.data());
    const std::int32_t at = functions_.at(name)->GetReturnValueOffset();
    return at != 0xFFFF && block[static_cast<std::size_t>(at)] != 0;
  }
  template <typename T>
  static void Put(std::vector<std::uint8_t>& b, std::size_t at, T v) {
    if (b.size() < at + sizeof v) b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
  }
  static std::vector<std::uint8_t> At(double x, double y) {
    std::vector<std::uint8_t> b(80);
    Put(b, 0, x);
    Put(b, 8, y);
    return b;
  }

  std::vector<std::string> InputLines() const {
    std::vector<std::string> input;
    for (const auto& line : Lines()) {
      if (line.find("[CefInput]") != std::string::npos) input.push_back(line);
    }
    return input;
  }

  U::UScriptStruct* keyEvent_ = nullptr;
  std::map<std::u16string, U::UFunction*> functions_;
};

TEST_F(WidgetInputTest, HooksGoInOnceAndReportWhatIsMissing) {
  struct Case {
    std::vector<std::u16string> leaveOut;
    bool wrongChar;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, false, {"0|[CefInput] Forwarding real input from Slate: 8 of 8 events."}},
      {{u"ForwardKey"}, true,
       {"3|[CefInput] ForwardChar takes 45 bytes of parameters and this mod reads 44, so it is not hooked. Its "
        "parameters are:",
        "3|[CefInput]   StructProperty InCharEvent at +0, 41 bytes", "3|[CefInput]   BoolProperty bShift at +41, 1 bytes",
        "3|[CefInput]   BoolProperty bControl at +42, 1 bytes", "3|[CefInput]   BoolProperty bAlt at +43, 1 bytes",
        "3|[CefInput]   BoolProperty ReturnValue at +44, 1 bytes",
        "0|[CefInput] Forwarding real input from Slate: 6 of 8 events.",
        "3|[CefInput] ForwardKey is not in the widget, so that input is not forwarded.",
        "3|[CefInput] ForwardChar is not in the widget, so that input is not forwarded."}},
  };
  for (const Case& c : cases) {
    ue::Reset();
    ue::SetGameThread();
    functions_.clear();
    SetUp();
    Blueprint(c.leaveOut, c.wrongChar);
    auto target = Make();
    WidgetInputSourceFactory factory(kClassPath);
    auto source = factory.Create(*target);
    capture_.Clear();
    target->Spawn(level_);
    EXPECT_EQ(InputLines(), c.lines);
    capture_.Clear();
    target->Despawn();
    target->Spawn(level_);  // a second registration installs nothing more and says nothing
    EXPECT_TRUE(InputLines().empty());
  }
}

TEST_F(WidgetInputTest, ForwardedEventsReachTheHandlersScaledAndAnswered) {
  Blueprint();
  ue::WidgetLibrary::SetViewport(1920, 1080, 1.5f);
  auto target = Make();
  WidgetInputSourceFactory factory(kClassPath);
  auto source = factory.Create(*target);
  capture_.Clear();
  target->Spawn(level_);
  EXPECT_THAT(Lines(), Contains("0|[CefInput] Forwarding real input from Slate: 8 of 8 events."));
  auto* widget = static_cast<U::UObject*>(target->GetWidget());

  std::vector<std::string> got;
  InputHandlers h;
  h.OnMouseMove = [&](int x, int y, std::uint32_t m) {
    got.push_back(fmt::format("move {} {} {}", x, y, m));
    return true;
  };
  h.OnMouseLeave = [&](int x, int y, std::uint32_t m) { got.push_back(fmt::format("leave {} {} {}", x, y, m)); };
  h.OnMouseButton = [&](int x, int y, int button, bool up, int clicks, std::uint32_t m) {
    got.push_back(fmt::format("button {} {} {} {} {} {}", x, y, button, up, clicks, m));
    return true;
  };
  h.OnMouseWheel = [&](int x, int y, int dx, int dy, std::uint32_t m) {
    got.push_back(fmt::format("wheel {} {} {} {} {}", x, y, dx, dy, m));
    return true;
  };
  h.OnKey = [&](int key, bool up, std::uint32_t m) {
    got.push_back(fmt::format("key {} {} {}", key, up, m));
    return true;
  };
  h.OnChar = [&](int ch, std::uint32_t m) {
    got.push_back(fmt::format("char {:#x} {}", ch, m));
    return true;
  };
  h.OnFocusLost = [&] { got.push_back("blur"); };
  h.OnFocusReceived = [&] { got.push_back("focus"); };
  source->SetHandlers(h);

  auto move = At(10.9, -3.7);
  Put<std::uint8_t>(move, 16, 1);  // shift
  Put<std::uint8_t>(move, 18, 1);  // alt
  EXPECT_TRUE(Call(widget, u"ForwardMouseMove", move));
  auto leave = At(7, 7);
  Put<std::uint8_t>(leave, 17, 1);
  Call(widget, u"ForwardMouseLeave", leave);
  auto button = At(100, 200);
  Put<std::int32_t>(button, 16, 2);
  Put<std::uint8_t>(button, 20, 1);
  Put<std::int32_t>(button, 24, 2);
  EXPECT_TRUE(Call(widget, u"ForwardMouseButton", button));
  for (double delta : {1.5, -0.004}) {
    auto wheel = At(0, 0);
    Put(wheel, 16, delta);
    EXPECT_TRUE(Call(widget, u"ForwardMouseWheel", wheel));
  }
  std::vector<std::uint8_t> key(80);
  Put<std::int32_t>(key, 60, 0x41);
  Put<std::uint8_t>(key, 66, 1);
  EXPECT_TRUE(Call(widget, u"ForwardKey", key));
  std::vector<std::uint8_t> ch(80);
  EXPECT_FALSE(Call(widget, u"ForwardChar", ch));  // character 0: nothing sent
  Put<std::uint16_t>(ch, 32, 0x00E9);
  EXPECT_TRUE(Call(widget, u"ForwardChar", ch));
  Call(widget, u"ForwardFocusLost", {});
  EXPECT_FALSE(Call(widget, u"ForwardFocusReceived", {1}));  // always unhandled
  EXPECT_THAT(got, ElementsAre("move 15 -4 10", "leave 10 10 4", "button 150 300 2 true 2 0", "wheel 0 0 0 180 0",
                               "wheel 0 0 0 0 0", "key 65 false 4", "char 0xe9 0", "blur", "focus"));

  // Another instance of the class, and a source without handlers, forward nothing and answer false.
  auto* stranger = world_.Object(overlayClass_, u"Stranger");
  got.clear();
  EXPECT_FALSE(Call(stranger, u"ForwardMouseMove", At(1, 1)));
  source->SetHandlers({});
  EXPECT_FALSE(Call(widget, u"ForwardKey", key));
  EXPECT_TRUE(got.empty());

  // A respawned widget takes the registration with it.
  source->SetHandlers(h);
  target->Despawn();
  EXPECT_FALSE(Call(widget, u"ForwardMouseMove", At(1, 1)));
  target->Spawn(level_);
  EXPECT_TRUE(Call(static_cast<U::UObject*>(target->GetWidget()), u"ForwardMouseMove", At(2, 2)));
  EXPECT_THAT(got, ElementsAre("move 3 3 0"));
}

TEST_F(WidgetInputTest, AWidgetClassWithoutTheFunctionsForwardsNothingAndSaysSoOnce) {
  auto target = Make();
  WidgetInputSourceFactory factory(kClassPath);
  auto source = factory.Create(*target);
  target->Spawn(level_);
  target->Despawn();
  target->Spawn(level_);
  EXPECT_THAT(InputLines(), ElementsAre("3|[CefInput] The overlay widget forwards nothing so far. That is expected before the "
                                 "pak's widget class is loaded, and a problem if it is the last word on it."));
}

}  // namespace
