// The plug-in with the real overlay library across a hot reload of the plug-in.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include <HalyardCef/HalyardCefApi.h>

#include "hly/standin/cef.h"
#include "hly/standin/d3d12.h"
#include "tests/client/LifeCycleFixture.h"
#include "tests/support/game/FakeRhi.h"
#include "tests/support/overlay/ManagedPage.h"

namespace {

// The engine's D3D12 RHI in the image, for the real overlay.
class LifeCycleWithOverlay : public LifeCycle {
 protected:
  void PlaceInImage(GameImageBuilder& image) override { rhi_.emplace(image); }
  void RemoveFromImage() override { rhi_.reset(); }

  std::optional<hly::test::FakeRhi> rhi_;
};

// The plug-in drives the real overlay library: it creates it on its first tick and hands its binding
// to the managed client, which makes a browser through it; a painted frame reaches the screen at a
// present; a hot reload of the plug-in keeps the overlay and its browser; the uninstall tears the
// browsers down.
TEST_F(LifeCycleWithOverlay, ThePlugInDrivesTheRealOverlayAcrossAHotReload) {
  namespace cef = hly::standin::cef;
  cef::Reset();
  // The sandbox deploys the overlay's library, not its content package.
  ExpectLine("could not resolve /Game/Mods/HalyardCef/T_HalyardBrowser.T_HalyardBrowser. Is the HalyardCef pak deployed?");
  ExpectLine("Could not resolve /Game/Mods/HalyardCef/T_HalyardBrowser.T_HalyardBrowser. Is the HalyardCef pak deployed?");
  sandbox_.Deploy(hly::test::besideProgram(HLY_REAL_OVERLAY_SO).string(), hly::test::kOverlay);
  // The very runtime this program controls, so that the overlay binds it.
  sandbox_.Link(hly::test::besideProgram(HLY_CEF_RUNTIME_SO).string(), u"C:\\Game\\Mods\\HalyardCef\\dlls\\hlycef.dll");
  Load();
  loader_.Tick(0.1f);
  ASSERT_TRUE(Logged("0|[Cef] CEF initialized; web UI available."));
  ASSERT_TRUE(managed_.Bound());
  constexpr std::size_t kOverlay = 1288;  // the overlay block of the native table
  void* handle = reinterpret_cast<void*>(managed_.TableWord(kOverlay));
  ASSERT_NE(handle, nullptr);
  const auto slot = [&](std::size_t index) { return managed_.TableWord(kOverlay + 8 * index); };

  // The overlay's own exports, for what the plug-in's detours would call (the present).
  HMODULE overlay = LoadLibraryExW(reinterpret_cast<LPCWSTR>(hly::test::kOverlay), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(overlay, nullptr);
  const auto exported = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(overlay, name)); };
  auto present = reinterpret_cast<void (*)(void*, void*, void*, void*)>(exported("HalyardCefUnreal_OnRhiPresent"));
  auto startLoop = reinterpret_cast<bool (*)(void*)>(exported("HalyardCefDebug_StartLoop"));
  auto probe = reinterpret_cast<std::int32_t (*)(void*, SurfaceProbeResult*)>(exported("HalyardCefDebug_ProbeSurfaceCentre"));
  auto destroy = reinterpret_cast<void (*)(void*)>(exported("HalyardCefUnreal_Destroy"));
  ASSERT_TRUE(present && startLoop && probe && destroy);

  // The managed client's browser: a render handler, the browser, its attachment and a viewport.
  const auto openBrowser = [&](std::uint64_t id, std::uint64_t viewport, std::optional<hly::test::ManagedPage>& page) {
    auto* render = reinterpret_cast<cef_render_handler_t* (*)(void*, std::uint64_t)>(slot(3))(handle, id);
    EXPECT_NE(render, nullptr);
    auto detach = reinterpret_cast<void (*)(void*, std::uint64_t)>(slot(6));
    page.emplace(render, [detach, handle, id] { detach(handle, id); });
    cef_browser_t* browser = page->CreateBrowser();
    EXPECT_NE(browser, nullptr);
    const int browserId = browser->get_identifier(browser);
    EXPECT_TRUE(reinterpret_cast<bool (*)(void*, std::uint64_t, cef_browser_t*)>(slot(4))(handle, id, browser));
    browser->base.release(&browser->base);
    reinterpret_cast<void (*)(void*, std::uint64_t)>(slot(7))(handle, viewport);
    reinterpret_cast<void (*)(void*, std::uint64_t, std::uint64_t)>(slot(9))(handle, viewport, id);
    EXPECT_TRUE(startLoop(handle));
    return browserId;
  };
  // A paint and a present: the frame on screen is the painted surface.
  const auto paintAndProbe = [&](int browserId, std::uint32_t texel) {
    EXPECT_TRUE(cef::Paint(browserId, texel).painted);
    present(handle, nullptr, nullptr, nullptr);
    SurfaceProbeResult result{};
    EXPECT_EQ(probe(handle, &result), 0);
    std::uint32_t read = 0;
    std::memcpy(&read, result.texel, 4);
    return read;
  };
  const auto closed = [](int browserId) {
    const auto state = cef::Browser(browserId);
    return !state.has_value() || state->closed;
  };
  std::optional<hly::test::ManagedPage> first;
  const int firstId = openBrowser(5, 1, first);
  EXPECT_EQ(paintAndProbe(firstId, 0x11223344u), 0x11223344u);

  // A hot reload of the plug-in: its uninstall closes the browsers, the next copy keeps the overlay
  // and its binding, through which the managed client makes a new browser in the same viewport id
  // (the old viewport closed with its browser and is replaced).
  ASSERT_TRUE(loader_.Reload(hly::test::besideProgram(HLY_TEST_MAIN_SO).string(), kDll)) << loader_.Error();
  EXPECT_TRUE(closed(firstId));
  loader_.Tick(0.1f);
  EXPECT_EQ(reinterpret_cast<void*>(managed_.TableWord(kOverlay)), handle);
  std::optional<hly::test::ManagedPage> second;
  const int secondId = openBrowser(6, 1, second);
  EXPECT_EQ(paintAndProbe(secondId, 0x55667788u), 0x55667788u);

  // The uninstall closes the browser; the engine's exit then destroys the overlay.
  ASSERT_TRUE(loader_.Stop());
  EXPECT_TRUE(closed(secondId));
  destroy(handle);
  EXPECT_FALSE(cef::Running());
  EXPECT_EQ(cef::LeasesLeftAtShutdown(), 0u);
  EXPECT_EQ(cef::LiveRuntimeObjects(), 0);
  FreeLibrary(overlay);
  cef::Reset();
  hly::standin::d3d12::CompleteAll();
}

}  // namespace
