// The overlay library through its exports on the stand-ins: start-up statuses and their lines, the
// runtime's settings, the null handle, the native binding's table and refusals, the child-process
// job, and the runtime redirect (the sweep of surviving children: job_sweep_test.cpp).
#include <Windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <set>
#include <mutex>
#include <condition_variable>

#include "hly/standin/cef.h"
#include "hly/standin/d3d12.h"
#include "include/capi/cef_base_capi.h"
#include "hly/standin/ue4ss_widgets.h"
#include "hly/standin/win32.h"
#include "hly/text.h"
#include "tests/overlay/GameplayWorld.h"
#include "tests/overlay/OverlayFixture.h"

namespace {

namespace cef = hly::standin::cef;
namespace win32 = hly::standin::win32;
namespace standin = hly::standin;
namespace U = RC::Unreal;
using hly::test::BindingSlots;
using hly::test::GameplayWorld;
using hly::test::OverlayTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Warnings and errors among the captured lines.
std::vector<std::string> Complaints(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.rfind("3|", 0) == 0 || line.rfind("4|", 0) == 0) out.push_back(line);
  }
  return out;
}

class Overlay : public OverlayTest {};

TEST_F(Overlay, StartsTheRuntimeWithTheOverlaysSettingsAndReportsAvailable) {
  Deploy();
  win32::SetEnvironment(u"LOCALAPPDATA", u"C:\\Users\\p\\AppData\\Local");
  std::int32_t status = -1;
  handle = Create(&status);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(x.IsAvailable(handle));
  EXPECT_THAT(AllLines(), ElementsAre("0|[Cef] Initializing CEF from C:\\Game\\Mods\\HalyardCef\\dlls",
                                   "0|[Cef] CEF initialized; web UI available.",
                                   "0|[Rhi] D3D12 RHI resolved and its vtable verified.",
                                   "0|[Cef] Importing onto the engine's D3D12 device " +
                                       Hex(reinterpret_cast<std::uintptr_t>(rhi_->Device())) + ".",
                                   // The seam check runs once; this game has no overlay texture asset.
                                   "0|[CefSeam] Checking the UTexture2D seam against the live game.",
                                   "4|[Cef] Could not resolve /Game/Mods/HalyardCef/T_HalyardBrowser.T_HalyardBrowser. "
                                   "Is the HalyardCef pak deployed?",
                                   "4|[CefSeam] FAILED: could not resolve /Game/Mods/HalyardCef/T_HalyardBrowser."
                                   "T_HalyardBrowser. Is the HalyardCef pak deployed?"));
  const auto settings = cef::InitializedWith();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->noSandbox, 1);
  EXPECT_EQ(settings->multiThreadedMessageLoop, 1);
  EXPECT_EQ(settings->windowlessRenderingEnabled, 1);
  EXPECT_EQ(settings->browserSubprocessPath, u"C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCefChild.exe");
  EXPECT_EQ(settings->rootCachePath, u"C:\\Users\\p\\AppData\\Local\\Halyard\\CefCache");
  EXPECT_EQ(settings->logFile, u"C:\\Users\\p\\AppData\\Local\\Halyard\\CefCache\\cef.log");
  EXPECT_EQ(settings->cachePath, u"");
  EXPECT_EQ(settings->resourcesDirPath, u"C:\\Game\\Mods\\HalyardCef\\dlls");
  EXPECT_EQ(settings->localesDirPath, u"C:\\Game\\Mods\\HalyardCef\\dlls\\locales");
  EXPECT_EQ(settings->cookieableSchemesList, u"halyard");
  EXPECT_EQ(cef::Switches(), (std::vector<std::u16string>{u"enable-gpu", u"force_high_performance_gpu"}));
  EXPECT_EQ(cef::CustomSchemes(), (std::vector<cef::Scheme>{{u"halyard", 89}}));

  ClearLines();
  x.Destroy(handle);
  handle = nullptr;
  EXPECT_THAT(Lines(), ElementsAre("0|[Cef] CEF shut down."));
  EXPECT_FALSE(cef::Running());
}

TEST_F(Overlay, WithoutLocalAppDataTheCacheAndLogFileStayEmpty) {
  Deploy();
  // Windows gives every process one; the stand-in's starts without.
  win32::SetEnvironment(u"LOCALAPPDATA", std::nullopt);
  std::int32_t status = -1;
  handle = Create(&status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(cef::InitializedWith()->rootCachePath, u"");
  EXPECT_EQ(cef::InitializedWith()->logFile, u"");
}

// Each failed start: its status, its line, and no runtime started.
TEST_F(Overlay, FailedStartsReportTheirStatusAndLine) {
  struct Case {
    const char* name;
    std::int32_t status;
    std::string line;
  };
  const Case cases[] = {
      {"layout", 1, "4|[Cef] the engine layout this mod supplied is not usable."},
      {"runtime", 2, "0|[Cef] The CEF runtime is not installed; web UI unavailable this session."},
      {"initialize", 5, "4|[Cef] CefInitialize failed (status 5)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cef::Reset();
    sandbox_.emplace();  // a fresh library copy for each start
    Deploy(std::string(c.name) != "runtime");
    ClearLines();
    UnrealEngineSettings layout = Layout();
    if (std::string(c.name) == "layout") layout.offsetRenderThreadResource = layout.offsetGameThreadResource;
    if (std::string(c.name) == "initialize") cef::FailNextInitialize();
    std::int32_t status = -1;
    void* h = Create(&status, layout);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_FALSE(x.IsAvailable(h));
    EXPECT_THAT(Lines(), Contains(c.line));
    EXPECT_FALSE(cef::Running());
    x.Destroy(h);
  }
}

// The layout refusals: accessors missing, an offset at 0 or at the limit, the two resources alike.
TEST_F(Overlay, TheLayoutIsRefusedForEachUnusableField) {
  Deploy();
  const std::function<void(UnrealEngineSettings&)> breaks[] = {
      [](UnrealEngineSettings& s) { s.textureAccessorAddress = 0; },
      [](UnrealEngineSettings& s) { s.textureGetSizeX = 0; },
      [](UnrealEngineSettings& s) { s.textureGetSizeY = 0; },
      [](UnrealEngineSettings& s) { s.offsetGameThreadResource = 0; },
      [](UnrealEngineSettings& s) { s.offsetRenderThreadResource = s.textureOffsetLimit; },
      [](UnrealEngineSettings& s) { s.offsetPlatformData = s.textureOffsetLimit + 8; },
      [](UnrealEngineSettings& s) { s.offsetRenderThreadResource = s.offsetGameThreadResource; },
  };
  for (std::size_t i = 0; i < std::size(breaks); ++i) {
    UnrealEngineSettings layout = Layout();
    breaks[i](layout);
    std::int32_t status = -1;
    void* h = Create(&status, layout);
    EXPECT_EQ(status, 1) << i;
    x.Destroy(h);
  }
  EXPECT_FALSE(cef::Running());
}

// A runtime file that will not load: the redirect refuses the game's copy with the delay-load
// module-not-found exception, a structured exception that no C++ catch sees (the stand-in ends the
// process when nothing takes it, as Windows does). The start contains it and reports status 3, and
// the game goes on with an overlay that offers nothing.
TEST_F(Overlay, ARuntimeThatWillNotLoadIsRefusedWithTheDelayLoadExceptionAndTheGameGoesOn) {
  Deploy(false);
  sandbox_->Write(hly::test::kRuntimeDll, "not a library");
  static DWORD raised = 0;
  raised = 0;
  PVOID handler = AddVectoredExceptionHandler(1, [](EXCEPTION_POINTERS* info) -> LONG {
    raised = info->ExceptionRecord->ExceptionCode;
    return EXCEPTION_CONTINUE_SEARCH;
  });
  std::int32_t status = -1;
  handle = Create(&status);
  RemoveVectoredExceptionHandler(handler);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(raised, 0xC06D007Eu);
  EXPECT_THAT(win32::TakeDebugStrings(),
              Contains(u"[HalyardCef] Our CEF runtime is missing. Refusing to bind to the game's own libcef.dll, "
                       u"which is a different Chromium.\n"));
  EXPECT_THAT(Lines(), Contains("4|[Cef] CefInitialize failed (status 3)."));
  EXPECT_FALSE(cef::Running());
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(x.IsAvailable(handle));
  std::uint8_t table[136];
  std::memcpy(table, x.GetNativeBinding(handle), sizeof table);
  const BindingSlots slots = hly::test::SlotsOf(table);
  EXPECT_EQ(slots.CreateRenderHandler(handle, 5), nullptr);
  EXPECT_FALSE(x.StartLoop(handle));
  x.OnGameThreadTick(handle);
  x.OnRhiPresent(handle, nullptr, nullptr, nullptr);
  x.Teardown(handle);
  EXPECT_THAT(Lines(), Contains("4|[CefBridge] Cannot start: the CEF library is present but would not load."));
}

// A library whose own file name fills the 260-unit buffer cannot find its folder.
TEST_F(Overlay, ALibraryPathOfTheWholeBufferGivesStatusThree) {
  Deploy();
  const std::u16string longPath = u"C:\\" + std::u16string(242, u'a') + u"\\HalyardCef.dll";
  ASSERT_EQ(longPath.size(), 260u);
  win32::SetVirtualPath(sandbox_->HostPath(hly::test::kOverlayDll), longPath);
  std::int32_t status = -1;
  handle = Create(&status);
  win32::SetVirtualPath(sandbox_->HostPath(hly::test::kOverlayDll), u"");
  EXPECT_EQ(status, 3);
  EXPECT_THAT(Lines(), ElementsAre("4|[Cef] Could not locate this module's own directory."));
}

TEST_F(Overlay, ANullHandleIsIgnoredByEveryExport) {
  Deploy();
  EXPECT_FALSE(x.IsAvailable(nullptr));
  EXPECT_EQ(x.GetNativeBinding(nullptr), nullptr);
  x.Teardown(nullptr);
  x.OnGameThreadTick(nullptr);
  x.OnRhiPresent(nullptr, nullptr, nullptr, nullptr);
  x.OnEnteredGameplay(nullptr, nullptr);
  x.OnLeavingGameplay(nullptr);
  x.Destroy(nullptr);
  EXPECT_TRUE(Lines().empty());
  EXPECT_FALSE(cef::Running());
}

class Binding : public OverlayTest {
 protected:
  void Start() {
    Deploy();
    std::int32_t status = -1;
    handle = Create(&status);
    ASSERT_EQ(status, 0);
    auto* table = x.GetNativeBinding(handle);
    ASSERT_NE(table, nullptr);
    std::memcpy(bytes, table, sizeof bytes);
    slots = hly::test::SlotsOf(bytes);
    ClearLines();
  }
  std::uint8_t bytes[136] = {};
  BindingSlots slots{};
};

TEST_F(Binding, TheTableHoldsTheHandleAndSixteenCallbacksAndNeverChanges) {
  Start();
  void* first = nullptr;
  std::memcpy(&first, bytes, sizeof first);
  EXPECT_EQ(first, handle);
  EXPECT_EQ(static_cast<void*>(x.GetNativeBinding(handle)), handle);
  for (std::size_t offset = 0; offset < 136; offset += 8) {
    void* slot = nullptr;
    std::memcpy(&slot, bytes + offset, sizeof slot);
    EXPECT_NE(slot, nullptr) << "offset " << offset;
  }
  std::uint8_t again[136];
  std::memcpy(again, x.GetNativeBinding(handle), sizeof again);
  EXPECT_EQ(std::memcmp(bytes, again, sizeof bytes), 0);
  EXPECT_TRUE(slots.IsAvailable(handle));
  EXPECT_EQ(std::u16string(slots.GetRuntimePath()), hly::test::kRuntimeDll);
}

TEST_F(Binding, AnUnavailableOverlayWarnsOnceAndHandsOutNoRenderHandler) {
  Deploy(false);
  std::int32_t status = -1;
  handle = Create(&status);
  ASSERT_EQ(status, 2);
  std::memcpy(bytes, x.GetNativeBinding(handle), sizeof bytes);
  slots = hly::test::SlotsOf(bytes);
  ClearLines();
  EXPECT_FALSE(slots.IsAvailable(handle));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(slots.CreateRenderHandler(handle, 5), nullptr);
  slots.CreateViewport(handle, 2);  // no runtime host: nothing
  slots.ShowBrowserInViewport(handle, 2, 5);
  EXPECT_THAT(Lines(), ElementsAre("3|[Cef] A browser was requested but there will not be one: the CEF runtime is "
                                   "not installed. The mod gets a stand-in, and nothing else in the session is "
                                   "affected."));
}

TEST_F(Binding, RefusalsOfRenderHandlersViewportsAndInputModes) {
  Start();
  void* handler = slots.CreateRenderHandler(handle, 5);
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(slots.CreateRenderHandler(handle, 5), nullptr);
  EXPECT_EQ(slots.CreateRenderHandler(handle, 0), nullptr);
  slots.CreateViewport(handle, 2);
  slots.CreateViewport(handle, 2);
  slots.CreateViewport(handle, 0);
  slots.DestroyViewport(handle, 9);
  slots.SetViewportFocused(handle, 9, true);
  slots.SetViewportInputMode(handle, 9, 1);
  slots.SetViewportInputMode(handle, 2, 3);
  slots.SetViewportInputMode(handle, 2, 2);
  EXPECT_FALSE(slots.AttachBrowser(handle, 6, reinterpret_cast<void*>(0x10)));
  EXPECT_FALSE(slots.AttachBrowser(handle, 5, nullptr));
  EXPECT_EQ(slots.InterceptClient(handle, 6, reinterpret_cast<void*>(0x10)), nullptr);
  EXPECT_THAT(Lines(),
              ElementsAre("4|[Cef] Refused a render handler: browser id 5 is in use.",
                          "4|[Cef] Refused a render handler: browser id 0 is in use.",
                          "4|[Cef] CefViewport 2 was refused.", "4|[Cef] CefViewport 0 was refused.",
                          "4|[Cef] Cannot destroy viewport 9: there is no such viewport. A refused one does nothing.",
                          "4|[Cef] Cannot focus viewport 9: there is no such viewport. A refused one does nothing.",
                          "4|[Cef] Cannot set the input mode of viewport 9: there is no such viewport. A refused one "
                          "does nothing.",
                          "4|[CefInput] 3 is not an input mode, so viewport 2 was not changed.",
                          "0|[CefInput] Viewport 2 input mode is now 2.",
                          "3|[Cef] Cannot attach a handle to browser 6: no such browser.",
                          "3|[Cef] Cannot attach a handle to browser 5: no such browser."));
  auto* render = static_cast<cef_base_ref_counted_t*>(handler);
  render->release(render);
}

TEST_F(Binding, ShowingBrowsersMovesThemBetweenViewportsAndRefusesUnknownOnes) {
  Start();
  void* handler = slots.CreateRenderHandler(handle, 5);
  ASSERT_NE(handler, nullptr);
  slots.CreateViewport(handle, 1);
  slots.CreateViewport(handle, 2);
  slots.ShowBrowserInViewport(handle, 1, 5);
  slots.ShowBrowserInViewport(handle, 2, 5);
  slots.ShowBrowserInViewport(handle, 3, 5);
  slots.ShowBrowserInViewport(handle, 2, 9);
  slots.ShowBrowserInViewport(handle, 2, 0);
  EXPECT_THAT(Lines(), ElementsAre("4|[Cef] Browser 5 could not be shown in viewport 3, status 1.",
                                   "4|[Cef] Browser 9 could not be shown in viewport 2, status 7."));
  auto* render = static_cast<cef_base_ref_counted_t*>(handler);
  render->release(render);
}

TEST_F(Binding, TheBridgeStartsOnceAndStopsOnceAndPresentsOnlyWhileRunning) {
  Start();
  x.OnRhiPresent(handle, nullptr, nullptr, nullptr);  // stopped: nothing timed
  EXPECT_TRUE(x.StartLoop(handle));
  EXPECT_TRUE(x.StartLoop(handle));
  x.OnRhiPresent(handle, nullptr, nullptr, nullptr);
  x.OnRhiPresent(handle, nullptr, nullptr, nullptr);
  EXPECT_TRUE(x.StopLoop(handle));
  EXPECT_TRUE(x.StopLoop(handle));
  x.LogStats(handle);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "0|[CefBridge] Started. Frames are reported and surfaces held.");
  EXPECT_EQ(lines[1], "0|[CefBridge] The CEF loop is already running.");
  EXPECT_EQ(lines[2], "0|[CefBridge] Stopped; every held surface is back with Chromium.");
  EXPECT_EQ(lines[3], "0|[CefBridge] The CEF loop is not running.");
  EXPECT_EQ(lines[4], "0|[Cef] No browsers exist.");
  EXPECT_EQ(lines[5], "0|[Cef] Hit test : 0 frames, 0 us average, 0 us worst.");
  EXPECT_EQ(lines[6], "0|[Cef] Viewports: 0 frames, 0 us average, 0 us worst.");
  EXPECT_THAT(lines[7], HasSubstr("0|[Cef] Present  : 2 frames, "));
}

// The managed client's close confirmation reaches the binding's detach on the runtime's UI thread
// while the teardown on the game thread lets go of the runtime host's registration. The runtime
// holds no render handler of this browser (its page paints elsewhere), so marking the control
// closed may drop the last reference but the host's: the detach reads what it needs of the control
// first (the ThreadSanitizer tree sees a read of the freed control otherwise).
TEST_F(Binding, ADetachOnTheUiThreadDuringTheTeardownReadsTheControlFirst) {
  Start();
  auto* handler = static_cast<cef_render_handler_t*>(slots.CreateRenderHandler(handle, 5));
  ASSERT_NE(handler, nullptr);
  std::optional<hly::test::ManagedPage> page;
  page.emplace(nullptr, [this] { slots.DetachBrowser(handle, 5); });
  EXPECT_EQ(slots.InterceptClient(handle, 5, page->Client()), page->Client());
  cef_browser_t* browser = page->CreateBrowser();
  ASSERT_NE(browser, nullptr);
  const int id = browser->get_identifier(browser);
  EXPECT_TRUE(slots.AttachBrowser(handle, 5, browser));
  browser->base.release(&browser->base);
  handler->base.release(&handler->base);
  x.Teardown(handle);
  EXPECT_TRUE(cef::WaitIdle(std::chrono::seconds(30)));
  const auto state = cef::Browser(id);
  EXPECT_TRUE(!state || state->closed);
  EXPECT_THAT(Complaints(Lines()), ElementsAre());
  x.Destroy(handle);
  handle = nullptr;
  page.reset();
}

// A browser the managed client made through the binding: render handler, browser, attach, viewport.

class Browsing : public Binding {
 protected:
  void Open() {
    Start();
    auto* handler = static_cast<cef_render_handler_t*>(slots.CreateRenderHandler(handle, 5));
    ASSERT_NE(handler, nullptr);
    // The managed client detaches through a handle that still lives.
    page.emplace(handler, [this] {
      if (handle != nullptr) slots.DetachBrowser(handle, 5);
    });
    EXPECT_EQ(slots.InterceptClient(handle, 5, page->Client()), page->Client());
    cef_browser_t* browser = page->CreateBrowser();
    ASSERT_NE(browser, nullptr);
    browserId = browser->get_identifier(browser);
    EXPECT_TRUE(slots.AttachBrowser(handle, 5, browser));
    browser->base.release(&browser->base);
    slots.CreateViewport(handle, 1);
    slots.ShowBrowserInViewport(handle, 1, 5);
    ClearLines();
  }
  void TearDown() override {
    if (handle != nullptr) x.Destroy(handle);  // closes the browser while the page still exists
    handle = nullptr;
    page.reset();
    OverlayTest::TearDown();
  }
  // Host calls of the browser that start with `prefix`, each checked to have run on the UI thread.
  std::vector<std::string> Calls(const std::string& prefix) {
    EXPECT_TRUE(cef::WaitIdle(std::chrono::seconds(30)));
    std::vector<std::string> out;
    const std::optional<cef::BrowserState> state = cef::Browser(browserId);
    if (!state) return out;
    for (const auto& call : state->calls) {
      if (call.what.rfind(prefix, 0) != 0) continue;
      EXPECT_EQ(call.threadId, cef::UiThreadId()) << call.what;
      out.push_back(call.what);
    }
    return out;
  }
  std::optional<hly::test::ManagedPage> page;
  int browserId = 0;
};

TEST_F(Browsing, TextKeysAndPointerVerbsReachTheBrowserOnItsUiThread) {
  Open();
  EXPECT_EQ(x.SendText(handle, "ab"), 0);
  EXPECT_EQ(Calls("send_key_event"),
            (std::vector<std::string>{"send_key_event type=0 mods=0 win=97 native=0 sys=0 char=97 unmod=97",
                                      "send_key_event type=3 mods=0 win=97 native=0 sys=0 char=97 unmod=97",
                                      "send_key_event type=2 mods=0 win=97 native=0 sys=0 char=97 unmod=97",
                                      "send_key_event type=0 mods=0 win=98 native=0 sys=0 char=98 unmod=98",
                                      "send_key_event type=3 mods=0 win=98 native=0 sys=0 char=98 unmod=98",
                                      "send_key_event type=2 mods=0 win=98 native=0 sys=0 char=98 unmod=98"}));
  struct Case {
    const char* text;
    std::int32_t result;
    std::size_t keyEvents;  // added by the call
  } cases[] = {
      {"\xC3\xA9", 0, 3},           // U+00E9: one unit
      {"\xF0\x9F\x98\x80", 1, 0},  // outside the Basic Multilingual Plane: refused whole
      {nullptr, 1, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    const std::size_t before = Calls("send_key_event").size();
    EXPECT_EQ(x.SendText(handle, c.text), c.result) << (c.text ? c.text : "null");
    const auto after = Calls("send_key_event");
    ASSERT_EQ(after.size(), before + c.keyEvents) << (c.text ? c.text : "null");
    if (c.keyEvents == 3) {
      EXPECT_EQ(after[before + 1], "send_key_event type=3 mods=0 win=233 native=0 sys=0 char=233 unmod=233");
    }
  }
  const std::size_t keys = Calls("send_key_event").size();
  EXPECT_EQ(x.SendKey(handle, 13, 2), 0);
  const auto sent = Calls("send_key_event");
  ASSERT_EQ(sent.size(), keys + 2);
  EXPECT_EQ(sent[keys], "send_key_event type=0 mods=2 win=13 native=0 sys=0 char=0 unmod=0");
  EXPECT_EQ(sent[keys + 1], "send_key_event type=2 mods=2 win=13 native=0 sys=0 char=0 unmod=0");
  EXPECT_EQ(x.SendMouseMove(handle, 10, 20, 0), 0);
  EXPECT_EQ(x.SendMouseWheel(handle, 10, 20, 0, 180, 0), 0);
  EXPECT_EQ(Calls("send_mouse"), (std::vector<std::string>{"send_mouse_move_event 10 20 mods=0 leave=0",
                                                            "send_mouse_wheel_event 10 20 mods=0 dx=0 dy=180"}));
}

TEST_F(Binding, InputVerbsWithoutABrowserAnswerSeven) {
  Start();
  EXPECT_EQ(x.SendText(handle, nullptr), 7);
  EXPECT_EQ(x.SendKey(handle, 13, 0), 7);
  EXPECT_EQ(x.SendMouseMove(handle, 1, 2, 0), 7);
  SurfaceProbeResult result{};
  EXPECT_EQ(x.ProbeSurface(handle, 0, 0, nullptr), 1);
  EXPECT_EQ(x.ProbeSurfaceCentre(handle, &result), 7);
}

// Showing the page tells the browser host so with no lock of the control held: a paint the
// runtime's UI thread delivers while that host call is still running goes through.
TEST_F(Browsing, AShownPageIsToldSoWithoutHoldingTheControlsLock) {
  Open();
  std::atomic<bool> asked{false};
  std::atomic<bool> paintedDuring{false};
  std::future<bool> paint;  // waited for after the host call, which may be what holds it up
  cef::SetHostCallHook([&](int id, const std::string& what) {
    if (id != browserId || what != "was_hidden 0" || asked.exchange(true)) return;
    paint = std::async(std::launch::async, [&] { return cef::Paint(browserId, 0x01020304u).painted; });
    paintedDuring = paint.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  slots.SetViewportVisible(handle, 1, true);
  x.OnGameThreadTick(handle);
  cef::SetHostCallHook(nullptr);
  ASSERT_TRUE(asked.load());
  EXPECT_TRUE(paint.get());
  EXPECT_TRUE(paintedDuring.load());
  EXPECT_TRUE(x.StopLoop(handle));
}

// The probe reads one texel of the surface on screen back from the GPU.
TEST_F(Browsing, TheProbeReadsOneTexelOfTheSurfaceOnScreen) {
  Open();
  SurfaceProbeResult result{};
  EXPECT_EQ(x.ProbeSurfaceCentre(handle, &result), 8);  // nothing painted yet
  ASSERT_TRUE(x.StartLoop(handle));
  ASSERT_TRUE(cef::Paint(browserId, 0x80402010u).painted);
  x.OnRhiPresent(handle, nullptr, nullptr, nullptr);
  ClearLines();
  ASSERT_EQ(x.ProbeSurfaceCentre(handle, &result), 0);
  EXPECT_EQ(result.x, 0);  // the page was never sized: a 1 x 1 view
  EXPECT_EQ(result.y, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(result.texel, result.texel + 4),
            (std::vector<std::uint8_t>{0x10, 0x20, 0x40, 0x80}));
  EXPECT_THAT(Lines(), ElementsAre("0|[CefAlpha] Pixel (0, 0): R=64 G=32 B=16 A=128"));
  cef::TakeLogEntries();
  EXPECT_EQ(x.ProbeSurface(handle, 1, 0, &result), 5);
  EXPECT_THAT(cef::TakeLogEntries(), ElementsAre("2|SurfaceProbe: (1, 0) is outside the surface"));
  EXPECT_TRUE(x.StopLoop(handle));
}

// The browser report of an attached browser painting shared textures: it exists, and its frames
// are what the bridge needs; no diagnosis fires.
TEST_F(Browsing, TheBrowserReportOfALivePaintingBrowserSaysItExistsAndNeedsNothing) {
  Open();
  ASSERT_TRUE(x.StartLoop(handle));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(cef::Paint(browserId, 0x80402010u).painted) << i;
    x.OnRhiPresent(handle, nullptr, nullptr, nullptr);
  }
  ClearLines();
  x.LogStats(handle);
  const auto lines = Lines();
  const auto report = std::find(lines.begin(), lines.end(), "0|[Cef] Browser 5:");
  ASSERT_NE(report, lines.end());
  EXPECT_EQ(*(report + 1), "0|[CefBrowser] created=1");
  EXPECT_THAT(*(report + 4), HasSubstr("0|[CefBrowser] accelerated=6 software=0 distinctSurfaceIds=6 "));
  EXPECT_EQ(*(report + 7),
            "0|[CefBrowser] Frames are arriving as leased GPU shared textures. This is the input the bridge needs.");
  EXPECT_THAT(Complaints(lines), ElementsAre());
  EXPECT_TRUE(x.StopLoop(handle));
}

// A browser that does not confirm its close within 2000 ms: Teardown reports it and leaves it
// registered, so the shutdown after it refuses with status 7 and the runtime stays up.
TEST_F(Browsing, ATeardownWhoseBrowserNeverConfirmsItsCloseLeavesTheRuntimeUp) {
  Open();
  cef::SetCloseDelay(std::chrono::milliseconds(2600));
  const auto start = std::chrono::steady_clock::now();
  x.Teardown(handle);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_THAT(Lines(), ElementsAre("4|[Cef] Browser 5 did not confirm its close in time; it may still be alive."));
  // The confirmation comes late, through the managed client's detach, while the handle lives.
  const auto closed = [&] {
    const auto state = cef::Browser(browserId);
    return !state || state->closed;
  };
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!closed() && std::chrono::steady_clock::now() < ceiling) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(closed());
  ASSERT_TRUE(cef::WaitIdle(std::chrono::seconds(30)));
  ClearLines();
  x.Destroy(handle);
  handle = nullptr;
  EXPECT_THAT(Lines(), ElementsAre("4|[Cef] Shutdown reported status 7; CEF may not have gone down cleanly."));
  EXPECT_TRUE(cef::Running());
  cef::SetCloseDelay(std::chrono::milliseconds(0));
}

// Destroyed while a browser has still not confirmed its close: the page's hit-test answers after
// that reach no input policy (it went with the handle; the sanitizer trees see a use after free),
// and the late confirmation finds the control still whole.
TEST_F(Browsing, AHitTestAnswerAfterDestroyReachesNoPolicy) {
  Open();
  cef::SetCloseDelay(std::chrono::milliseconds(4000));
  x.Teardown(handle);
  x.Destroy(handle);
  handle = nullptr;
  for (const std::uint8_t over : {1, 0}) {
    EXPECT_EQ(cef::DeliverPageMessage(browserId, u"halyard.hittest", std::vector<std::uint8_t>{over, 0, 0, 0}), 1);
  }
  const auto closed = [&] {
    const auto state = cef::Browser(browserId);
    return !state || state->closed;
  };
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!closed() && std::chrono::steady_clock::now() < ceiling) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(closed());
  EXPECT_TRUE(cef::WaitIdle(std::chrono::seconds(30)));
  cef::SetCloseDelay(std::chrono::milliseconds(0));
}

// Presents on the render thread walk the viewports and their browsers while the game thread makes
// armed viewports in gameplay, shows the painting browser in them, stops and starts the bridge and
// destroys them (the ThreadSanitizer tree runs this too, for the hand-over).
TEST_F(Browsing, PresentsRunWhileTheGameThreadArmsShowsAndDestroysViewports) {
  GameplayWorld game(*sandbox_, *rhi_);
  game.AddPlayerController(false);
  Open();
  x.OnEnteredGameplay(handle, game.level);
  // Small pages: the runtime stand-in fills every texel of a paint.
  const float small[8] = {0, 0, 0, 0, 0, 0, 64, 48};
  slots.PlaceViewport(handle, 1, small);
  ASSERT_TRUE(x.StartLoop(handle));
  std::atomic<bool> stop{false};
  std::atomic<int> presents{0};
  // A few thousand frames a second: a render thread that never pauses would starve the stand-ins'
  // locks, which the runtime's paints share.
  std::thread render([&] {
    while (!stop.load()) {
      x.OnRhiPresent(handle, nullptr, nullptr, nullptr);
      ++presents;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int painted = 0;
  for (int i = 0; i < 60; ++i) {
    slots.CreateViewport(handle, 2);
    slots.PlaceViewport(handle, 2, small);
    slots.ShowBrowserInViewport(handle, 2, 5);
    slots.SetViewportVisible(handle, 2, true);  // arms the viewport's texture
    for (int frame = 0; frame < 3; ++frame) {
      painted += cef::Paint(browserId, 0x01020300u + static_cast<std::uint32_t>(frame)).painted ? 1 : 0;
      x.OnGameThreadTick(handle);
    }
    if (i % 3 == 0) slots.ShowBrowserInViewport(handle, 2, 0);
    if (i % 5 == 0) {
      EXPECT_TRUE(x.StopLoop(handle));
      EXPECT_TRUE(x.StartLoop(handle));
    }
    slots.DestroyViewport(handle, 2);
  }
  // Let the render thread overlap at least a few presents with the changes above.
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (presents.load() < 10 && std::chrono::steady_clock::now() < ceiling) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  render.join();
  EXPECT_GE(presents.load(), 10);
  EXPECT_GT(painted, 0);
  EXPECT_TRUE(x.StopLoop(handle));
  EXPECT_THAT(Complaints(Lines()), Not(Contains(HasSubstr("alias(es) are still held"))));
  x.Teardown(handle);
  EXPECT_EQ(rhi_->LiveAliases(), 0u);
  x.Destroy(handle);  // while the game world still exists
  handle = nullptr;
}

// The managed client re-shows its viewport through slot 10, and the debug verbs show the browser
// and the texture's own image, while the render thread presents the page's new frames (the
// ThreadSanitizer tree runs this too): the renderer changes only between presents, so no swap
// writes through a texture resource being disarmed, and the texture ends with its own image.
TEST_F(Browsing, ReShowsAndPresentNoneRunWhileTheRenderThreadPresentsNewFrames) {
  namespace ue = standin::ue;
  GameplayWorld game(*sandbox_, *rhi_);
  game.AddPlayerController(false);
  Open();
  x.OnEnteredGameplay(handle, game.level);
  const auto listed = ue::WidgetLibrary::Viewport();
  ASSERT_EQ(listed.size(), 1u);
  U::UObject* image = ue::WidgetLibrary::TreeOf(listed[0].widget).child;
  ASSERT_NE(image, nullptr);
  auto* texture = reinterpret_cast<std::uint8_t*>(
      ue::WidgetLibrary::TextureParameter(ue::WidgetLibrary::DynamicMaterial(image), u"BrowserTexture"));
  ASSERT_NE(texture, nullptr);
  const auto field = [](const void* block, std::size_t offset) {
    void* value = nullptr;
    std::memcpy(&value, static_cast<const std::uint8_t*>(block) + offset, sizeof value);
    return value;
  };
  void* resource = field(texture, 0x110);
  ASSERT_NE(resource, nullptr);
  void* own = field(resource, hly::test::FakeRhi::kResourceTextureRhi);
  const float small[8] = {0, 0, 0, 0, 0, 0, 64, 48};
  slots.PlaceViewport(handle, 1, small);
  ClearLines();  // the world's widget class forwards only keys, which the set-up reports
  slots.SetViewportVisible(handle, 1, true);
  std::atomic<bool> stop{false};
  std::atomic<int> presents{0};
  std::thread render([&] {
    while (!stop.load()) {
      x.OnRhiPresent(handle, nullptr, nullptr, nullptr);
      ++presents;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  int painted = 0;
  for (int i = 0; i < 240; ++i) {
    painted += cef::Paint(browserId, 0x01020300u + static_cast<std::uint32_t>(i)).painted ? 1 : 0;
    x.OnGameThreadTick(handle);
    switch (i % 4) {
      case 0:
      case 2:
        slots.SetViewportVisible(handle, 1, true);  // the managed client's re-show
        break;
      case 1:
        EXPECT_TRUE(x.PresentNone(handle));
        break;
      case 3:
        EXPECT_TRUE(x.PresentBrowser(handle));
        break;
    }
  }
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (presents.load() < 10 && std::chrono::steady_clock::now() < ceiling) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(x.PresentNone(handle));
  const int presentsAtNone = presents.load();
  while (presents.load() < presentsAtNone + 3 && std::chrono::steady_clock::now() < ceiling) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  render.join();
  EXPECT_GE(presents.load(), presentsAtNone + 3);
  EXPECT_GT(painted, 0);
  EXPECT_GT(rhi_->Creates().size(), 0u);  // the page reached the texture between the changes
  EXPECT_EQ(field(resource, hly::test::FakeRhi::kResourceTextureRhi), own);
  EXPECT_THAT(Complaints(Lines()), ElementsAre());
  EXPECT_TRUE(x.StopLoop(handle));
  x.Teardown(handle);
  EXPECT_EQ(rhi_->LiveAliases(), 0u);
  x.Destroy(handle);  // while the game world still exists
  handle = nullptr;
}

TEST_F(Overlay, AJobThatCannotBeMadeIsLoggedAndTheRuntimeStartsAnyway) {
  Deploy();
  win32::SetJobFault([](std::string_view call) -> DWORD { return call == "AssignProcessToJobObject" ? 5 : 0; });
  cef::TakeLogEntries();
  std::int32_t status = -1;
  handle = Create(&status);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(cef::TakeLogEntries(),
              ElementsAre("2|AssignProcessToJobObject failed (5); Chromium's children may outlive the game"));
}

// The game enters gameplay: the first viewport's widget comes from the plug-in's class over the seed
// image beside the runtime, the debug verbs place it, let its drawn size follow and dump its slot,
// and leaving gameplay takes it away again.
TEST_F(Overlay, GameplayShowsTheViewportsWidgetThatTheVerbsPlaceAndDump) {
  Deploy();
  GameplayWorld game(*sandbox_, *rhi_);
  std::int32_t status = -1;
  handle = Create(&status);
  ASSERT_EQ(status, 0);
  x.OnEnteredGameplay(handle, game.level);
  EXPECT_THAT(standin::ue::RenderingLibrary::Imports(), ElementsAre(u"C:\\Game\\Mods\\HalyardCef\\dlls\\cef-seed.png"));
  namespace ue = standin::ue;
  const auto listed = ue::WidgetLibrary::Viewport();
  ASSERT_EQ(listed.size(), 1u);
  U::UObject* widget = listed[0].widget;
  EXPECT_TRUE(widget->IsA(game.overlay));
  EXPECT_EQ(listed[0].zOrder, 1000);
  EXPECT_EQ(ue::WidgetLibrary::Visibility(widget), 1);  // collapsed until a browser paints
  // The image draws this viewport's own texture through its material.
  U::UObject* image = ue::WidgetLibrary::TreeOf(widget).child;
  ASSERT_NE(image, nullptr);
  U::UObject* texture =
      ue::WidgetLibrary::TextureParameter(ue::WidgetLibrary::DynamicMaterial(image), u"BrowserTexture");
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(hly::ToU16(texture->GetName()), u"Texture2D_0");

  EXPECT_EQ(x.SetNamedPlacement(handle, 2), 5);
  const auto slot = ue::WidgetLibrary::ViewportSlot(widget);
  EXPECT_THAT(slot.offsets, ElementsAre(-420, 20, 400, 300));
  x.SetResizeDelay(handle, 0);
  ClearLines();
  x.OnGameThreadTick(handle);
  EXPECT_THAT(Lines(), Contains("0|[Cef] Viewport 1 page shown: wants 400x300, has 400x300."));
  // The image sits in the canvas's top-left corner at the drawn size, no longer sized to content.
  const auto canvas = ue::WidgetLibrary::CanvasSlot(image);
  EXPECT_THAT(canvas.anchors, ElementsAre(0, 0, 0, 0));
  EXPECT_THAT(canvas.offsets, ElementsAre(0, 0, 400, 300));
  EXPECT_FALSE(canvas.autoSize);
  EXPECT_EQ(ue::WidgetLibrary::LaidOut(image), (ue::WidgetLibrary::Rect{1500, 20, 400, 300}));

  // The window sits away from the desktop's corner: positions still come out in viewport pixels.
  ue::WidgetLibrary::SetViewportOrigin(100, 50);
  ClearLines();
  x.LogWidgetSlot(handle);
  const auto lines = Lines();
  EXPECT_THAT(lines, Contains("0|[CefSlot] offsets L-420 T20 R400 B300"));
  const auto own = std::find(lines.begin(), lines.end(), "0|[CefSlot] viewport scale 1");
  EXPECT_THAT(std::vector<std::string>(own, lines.end()),
              ElementsAre("0|[CefSlot] viewport scale 1",
                          "0|[CefSlot] frame at 1500,20 size 400x300 pixels (local 400x300), read true",
                          "0|[CefSlot] image at 1500,20 size 400x300 pixels (local 400x300), read true",
                          "0|[CefSlot] drawn as 400x300", "0|[CefSlot] image slot anchors 0 0 -> 0 0",
                          "0|[CefSlot] image slot offsets L0 T0 R400 B300, align 0 0"));

  x.OnLeavingGameplay(handle);
  EXPECT_TRUE(ue::WidgetLibrary::Viewport().empty());
  x.Destroy(handle);  // while the game world still exists
  handle = nullptr;
}

// Without the seed image there is no texture: the viewport's widget is never made, and the
// reason is logged once, however often the viewport enters a world.
class NoSeedTexture : public OverlayTest {
 protected:
  std::vector<std::string> Errors(const std::function<void(hly::test::Sandbox&)>& breakIt) {
    Deploy();
    GameplayWorld game(*sandbox_, *rhi_);
    breakIt(*sandbox_);
    std::int32_t status = -1;
    handle = Create(&status);
    EXPECT_EQ(status, 0);
    ClearLines();
    for (int world = 0; world < 2; ++world) {
      x.OnEnteredGameplay(handle, game.level);
      x.OnGameThreadTick(handle);
      EXPECT_TRUE(standin::ue::WidgetLibrary::Viewport().empty());
      x.OnLeavingGameplay(handle);
    }
    x.Destroy(handle);  // while the game world still exists
    handle = nullptr;
    std::vector<std::string> errors;
    for (const auto& line : Lines()) {
      if (line.rfind("4|", 0) == 0) errors.push_back(line);
    }
    return errors;
  }
};

TEST_F(NoSeedTexture, WhenTheImageIsNotDeployed) {
  EXPECT_THAT(Errors([](hly::test::Sandbox& sandbox) {
                std::remove(sandbox.HostPath(u"C:\\Game\\Mods\\HalyardCef\\dlls\\cef-seed.png").c_str());
              }),
              ElementsAre("4|[Cef] C:\\Game\\Mods\\HalyardCef\\dlls\\cef-seed.png is not deployed beside the CEF "
                          "runtime, so this viewport has no texture to present through."));
}

TEST_F(NoSeedTexture, WhenTheEngineCannotImportIt) {
  EXPECT_THAT(Errors([](hly::test::Sandbox&) {
                standin::ue::DestroyObject(U::UObjectGlobals::StaticFindObject<U::UObject*>(nullptr, nullptr, HLY_W("/Script/Engine.KismetRenderingLibrary:ImportFileAsTexture2D")));
              }),
              ElementsAre("4|[Cef] Could not find /Script/Engine.KismetRenderingLibrary:ImportFileAsTexture2D. Calls "
                          "through it will do nothing.",
                          "4|[Cef] The engine made no texture from C:\\Game\\Mods\\HalyardCef\\dlls\\cef-seed.png, "
                          "so this viewport has nothing to present through."));
}

// An engine function the game lacks is reported once for the library's life, however many worlds
// and ticks ask for it.
TEST_F(Overlay, AMissingEngineFunctionIsReportedOnceNotEveryWorldOrTick) {
  Deploy();
  GameplayWorld game(*sandbox_, *rhi_);
  namespace ue = standin::ue;
  ue::DestroyObject(U::UObjectGlobals::StaticFindObject<U::UObject*>(nullptr, nullptr, HLY_W("/Script/UMG.WidgetLayoutLibrary:GetViewportSize")));
  std::int32_t status = -1;
  handle = Create(&status);
  ASSERT_EQ(status, 0);
  const std::string missing =
      "4|[Cef] Could not find /Script/UMG.WidgetLayoutLibrary:GetViewportSize. Calls through it will do nothing.";
  for (int world = 0; world < 2; ++world) {
    SCOPED_TRACE(world);
    ClearLines();
    x.OnEnteredGameplay(handle, game.level);
    for (int tick = 0; tick < 5; ++tick) x.OnGameThreadTick(handle);
    const auto lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), missing), world == 0 ? 1 : 0);
    x.OnLeavingGameplay(handle);
  }
  x.Destroy(handle);  // while the game world still exists
  handle = nullptr;
}

// A key the widget forwards reaches the attached browser; a Game viewport still sends it but answers
// that it did not handle it.
TEST_F(Browsing, KeysTheWidgetForwardsReachTheAttachedBrowser) {
  GameplayWorld game(*sandbox_, *rhi_);
  Open();
  x.OnEnteredGameplay(handle, game.level);
  const auto listed = standin::ue::WidgetLibrary::Viewport();
  ASSERT_EQ(listed.size(), 1u);
  std::uint8_t block[80] = {};
  const std::int32_t keyCode = 0x41;
  std::memcpy(block + 60, &keyCode, 4);
  block[66] = 1;  // control
  standin::ue::CallFromScript(listed[0].widget, game.forwardKey, block);
  EXPECT_EQ(block[68], 1);
  slots.SetViewportInputMode(handle, 1, 0);
  block[64] = 1;  // released
  standin::ue::CallFromScript(listed[0].widget, game.forwardKey, block);
  EXPECT_EQ(block[68], 0);
  EXPECT_EQ(Calls("send_key_event"),
            (std::vector<std::string>{"send_key_event type=0 mods=4 win=65 native=0 sys=0 char=0 unmod=0",
                                      "send_key_event type=2 mods=4 win=65 native=0 sys=0 char=0 unmod=0"}));
  x.Destroy(handle);  // while the game world still exists
  handle = nullptr;
}


// The engine's render thread as the plug-in drives the overlay's present: a number of presents on
// request, or presents without pause while running.
class RenderLoop {
 public:
  explicit RenderLoop(std::function<void()> present) : thread_([this, present = std::move(present)] {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || running_ || wanted_ > 0; });
      if (stop_) return;
      lock.unlock();
      present();
      lock.lock();
      if (wanted_ > 0) --wanted_;
      ++presented_;
      changed_.notify_all();
    }
  }) {}
  ~RenderLoop() { Stop(); }
  // Waits (ceiling 30 s) until `n` more presents ran.
  void Present(int n = 1) {
    std::unique_lock lock(mutex_);
    wanted_ += n;
    const std::uint64_t target = presented_ + static_cast<std::uint64_t>(n);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return presented_ >= target; });
  }
  void Run(bool on) {
    std::lock_guard lock(mutex_);
    running_ = on;
    changed_.notify_all();
  }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t Presented() {
    std::lock_guard lock(mutex_);
    return presented_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool running_ = false;
  int wanted_ = 0;
  std::uint64_t presented_ = 0;
  std::thread thread_;
};

// The path a player sees, through the shipped library: the page shown in gameplay through slot 10,
// painted, presented on a render thread. The browser's surface reaches the widget texture by alias,
// a frame's lease goes back only once the GPU passed the present that last showed it, and teardown
// (with the render thread still presenting) leaves no alias, lease or armed texture behind. With a
// GPU that completes at submission and with one two submissions behind.
class PresentPath : public Browsing, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(PresentPath, TheBrowsersSurfacesReachTheWidgetTextureAndEverythingGoesBack) {
  namespace ue = standin::ue;
  namespace d3d12 = standin::d3d12;
  const std::uint64_t lag = GetParam();
  GameplayWorld game(*sandbox_, *rhi_);
  game.AddPlayerController(false);
  Open();
  d3d12::SetLag(lag);
  x.OnEnteredGameplay(handle, game.level);
  const auto listed = ue::WidgetLibrary::Viewport();
  ASSERT_EQ(listed.size(), 1u);
  U::UObject* image = ue::WidgetLibrary::TreeOf(listed[0].widget).child;
  ASSERT_NE(image, nullptr);
  auto* texture = reinterpret_cast<std::uint8_t*>(
      ue::WidgetLibrary::TextureParameter(ue::WidgetLibrary::DynamicMaterial(image), u"BrowserTexture"));
  ASSERT_NE(texture, nullptr);
  const auto field = [](const void* block, std::size_t offset) {
    void* value = nullptr;
    std::memcpy(&value, static_cast<const std::uint8_t*>(block) + offset, sizeof value);
    return value;
  };
  void* resource = field(texture, 0x110);
  ASSERT_NE(resource, nullptr);
  void* own = field(resource, hly::test::FakeRhi::kResourceTextureRhi);
  void* reference = field(resource, hly::test::FakeRhi::kResourceTextureReference);
  EXPECT_EQ(x.SetNamedPlacement(handle, 2), 5);  // 400 x 300 at the top right
  x.OnGameThreadTick(handle);
  ClearLines();  // the world's widget class forwards only keys, which the set-up reports

  slots.SetViewportVisible(handle, 1, true);
  EXPECT_THAT(Lines(), Contains("0|[CefBridge] Presenting the browser. Every engine frame promotes the newest paint."));
  RenderLoop render([&] { x.OnRhiPresent(handle, nullptr, nullptr, nullptr); });
  const auto leased = [&] {
    const auto state = cef::Browser(browserId);
    return state ? state->leased : ~std::size_t{0};
  };
  std::set<std::uint64_t> pool;
  for (std::uint32_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const cef::Painted painted = cef::Paint(browserId, 0x10203000u + i);
    ASSERT_TRUE(painted.painted);
    pool.insert(painted.poolSurfaceId);
    render.Present(2);  // the game renders faster than the page paints
    x.OnGameThreadTick(handle);
    // The texture's resource now draws an engine texture made over this very surface.
    void* shown = field(resource, hly::test::FakeRhi::kResourceTextureRhi);
    ASSERT_NE(shown, own);
    EXPECT_EQ(rhi_->Referenced(reference), shown);
    const auto alias = rhi_->Describe(shown);
    ASSERT_TRUE(alias.has_value());
    ID3D12Resource* opened = nullptr;
    ASSERT_EQ(rhi_->Device()->OpenSharedHandle(painted.handle, IID_PPV_ARGS(&opened)), S_OK);
    EXPECT_TRUE(d3d12::SameMemory(alias->resource, opened));
    opened->Release();
    // The frame shown before is still the GPU's until it passed the present that last showed it.
    if (i > 0 && lag > 0) {
      EXPECT_GE(leased(), 2u);
    }
  }
  render.Present(static_cast<int>(lag) + 2);
  EXPECT_EQ(leased(), 1u);  // only the frame on screen
  // One alias per pool surface, made once and kept while the surface lives.
  EXPECT_EQ(rhi_->LiveAliases(), pool.size());
  EXPECT_EQ(rhi_->Creates().size(), pool.size());
  x.OnGameThreadTick(handle);
  EXPECT_NE(ue::WidgetLibrary::Visibility(listed[0].widget), 1);  // no longer collapsed

  // The plug-in goes while the game still renders: nothing may wait on the render thread's lock.
  render.Run(true);
  x.Teardown(handle);
  const std::uint64_t presentedAtTeardown = render.Presented();
  render.Present(2);
  render.Stop();
  EXPECT_GT(render.Presented(), presentedAtTeardown);
  EXPECT_EQ(rhi_->LiveAliases(), 0u);
  EXPECT_EQ(field(resource, hly::test::FakeRhi::kResourceTextureRhi), own);
  EXPECT_EQ(rhi_->Referenced(reference), own);
  EXPECT_THAT(Complaints(Lines()), ElementsAre());
  d3d12::CompleteAll();  // the engine drains its queue before the plug-in goes
  x.Destroy(handle);  // while the game world still exists
  handle = nullptr;
  EXPECT_EQ(cef::LeasesLeftAtShutdown(), 0u);
  d3d12::SetLag(0);
}

INSTANTIATE_TEST_SUITE_P(Lag, PresentPath, ::testing::Values(0u, 2u));

}  // namespace
