// A viewport's overlay widget on the UE4SS stand-in's widget library: spawning from the plug-in's
// class, the viewport slot a placement becomes, the placed size, visibility, focus and respawns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "hly/standin/ue4ss.h"
#include "hly/standin/ue4ss_widgets.h"
#include "hly/standin/violations.h"
#include "hly/text.h"
#include "overlay/src/WidgetTarget.h"

namespace {

namespace ue = hly::standin::ue;
using namespace Halyard::Cef::Unreal;
using ::testing::Contains;
using ::testing::ElementsAre;
namespace U = RC::Unreal;

constexpr char16_t kClassPath[] = u"/Game/Mods/HalyardCef/WBP_HalyardBrowser.WBP_HalyardBrowser_C";

class WidgetTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ue::Reset();
    ue::SetGameThread();
    hly::standin::ClearViolations();
    userWidget_ = ue::WidgetLibrary::Install(world_);
    overlayClass_ = world_.Class(world_.Package(u"/Game/Mods/HalyardCef/WBP_HalyardBrowser"), u"WBP_HalyardBrowser_C",
                                 userWidget_);
    level_ = world_.Object(world_.Class(world_.Package(u"/Script/Engine"), u"World", nullptr), u"Level");
    texture_ = world_.Object(world_.Class(world_.Package(u"/Script/Engine"), u"Texture2D", nullptr), u"T_Seed");
  }
  void TearDown() override {
    for (const auto& v : hly::standin::Violations()) ADD_FAILURE() << "violation: " << v;
    hly::standin::ClearViolations();
    ue::Reset();
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& line : capture_.Lines()) {
      std::string text = hly::Utf16ToUtf8(line.text);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(std::to_string(line.level) + "|" + text);
    }
    return out;
  }
  std::unique_ptr<WidgetTarget> Make(const char16_t* classPath = kClassPath) {
    settings_.overlayWidgetClass = classPath;
    return std::make_unique<WidgetTarget>(pins_, settings_, [this](U::UObject* context) {
      ++imports_;
      EXPECT_EQ(context, level_);
      return texture_;
    });
  }

  ue::CaptureDevice capture_;
  ue::ScopedDevices devices_{{&capture_}};
  ue::WorldBuilder world_;
  ObjectPinRegistry pins_;
  UnrealWidgetSettings settings_{kClassPath, nullptr, u"BrowserTexture", 1000, {}};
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
  // The stand-in's user widget has no widget tree: the image cannot be bound, the widget stays.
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
  EXPECT_TRUE(GetBoolProperty(widget, u"bIsFocusable", false));
  target->SetFocused(true);
  EXPECT_EQ(ue::WidgetLibrary::KeyboardFocus(), widget);
  target->SetFocusable(false);
  EXPECT_FALSE(GetBoolProperty(widget, u"bIsFocusable", true));
  capture_.Clear();
  target->SetFocused(true);
  EXPECT_THAT(Lines(), ElementsAre("3|[CefFocus] Asked to focus a viewport that is not focusable; nothing was done."));
  EXPECT_EQ(ue::WidgetLibrary::KeyboardFocus(), widget);
  target->SetFocused(false);  // back to the game even when not focusable
  EXPECT_EQ(ue::WidgetLibrary::KeyboardFocus(), nullptr);
}

TEST_F(WidgetTargetTest, AnUnusableWidgetClassOrNoSeedTextureDisablesTheTargetForGood) {
  struct Case {
    const char16_t* path;
    bool texture;
    std::vector<std::string> lines;
  } cases[] = {
      {u"/Game/Mods/HalyardCef/Missing.Missing_C", true,
       {"0|[Cef] Pinned T_Seed against collection.",
        "4|[Cef] Could not resolve /Game/Mods/HalyardCef/Missing.Missing_C. Is the HalyardCef pak deployed?",
        "4|[Cef] Could not resolve /Game/Mods/HalyardCef/Missing.Missing_C. The overlay is disabled for this session."}},
      {u"/Game/Mods/HalyardCef/T_Seed.T_Seed", true,  // an object, not a class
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

}  // namespace
