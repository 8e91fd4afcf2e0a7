// The paint frame exchange and the texture bridge, assembled from the overlay's parts over the
// runtime and D3D12 stand-ins and the engine's RHI in a fake image: a browser paints leased pool
// surfaces, each present on a render thread swaps the newest one into the widget texture through an
// alias, and leases and aliases go back only once the fake GPU passed the frame that retired them.
// The wrapper library's conversions between C structures and C++ objects.
#define WRAPPING_CEF_SHARED

#include <Windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hly/standin/cef.h"
#include "hly/standin/d3d12.h"
#include "hly/standin/violations.h"
#include "include/capi/cef_browser_capi.h"
#include "include/capi/cef_client_capi.h"
#include "include/cef_app.h"
#include "include/cef_client.h"
#include "libcef_dll/cpptoc/client_cpptoc.h"
#include "libcef_dll/ctocpp/browser_ctocpp.h"
#include "overlay/src/backend/UnrealCefBackend.h"
#include "overlay/src/cef/CefBrowserControl.h"
#include "overlay/src/cef/CefProcessSetup.h"
#include "overlay/src/cef/CefViewport.h"
#include "overlay/src/unreal/D3D12DynamicRHIProxy.h"
#include "overlay/src/viewport/UnrealCefViewport.h"
#include "overlay/src/viewport/WidgetRenderer.h"
#include "tests/overlay/OverlayParts.h"
#include "tests/support/game/FakeRhi.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

namespace cef = hly::standin::cef;
namespace d3d12 = hly::standin::d3d12;
using Halyard::Cef::CefBrowserControl;
using Halyard::Cef::CefViewport;
using namespace Halyard::Cef::Unreal;
using hly::test::FakeRhi;
using hly::test::GameImageBuilder;

using hly::test::CountingPins;
using hly::test::FakeTarget;
using Halyard::Cef::Unreal::InputHandlers;

// The managed client's browser client: the control's render handler, and the close confirmation
// handed on as the binding's detach does.
class PageClient final : public CefClient, public CefLifeSpanHandler {
 public:
  explicit PageClient(CefRefPtr<CefBrowserControl> control) : control_(std::move(control)) {}
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return control_.get(); }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefProcessId,
                                CefRefPtr<CefProcessMessage> message) override {
    std::lock_guard guard(lock);
    received.push_back(message->GetName().ToString16());
    return true;
  }
  std::vector<std::u16string> Received() {
    std::lock_guard guard(lock);
    return received;
  }
  std::mutex lock;
  std::vector<std::u16string> received;
  void OnBeforeClose(CefRefPtr<CefBrowser>) override {
    control_->MarkClosed();
    control_ = nullptr;
  }

 private:
  CefRefPtr<CefBrowserControl> control_;
  IMPLEMENT_REFCOUNTING(PageClient);
};

class RecordingSink final : public Halyard::Cef::IPageHitTestSink {
 public:
  void OnPageHitTest(std::uint64_t browserId, bool overPage) override {
    std::lock_guard guard(lock);
    answers.emplace_back(browserId, overPage);
  }
  void ForgetBrowser(std::uint64_t) override {}
  std::vector<std::pair<std::uint64_t, bool>> Answers() {
    std::lock_guard guard(lock);
    return answers;
  }

 private:
  std::mutex lock;
  std::vector<std::pair<std::uint64_t, bool>> answers;
};

class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    rhi_.emplace(image_);
    image_.Seal();
  }
  void SetUp() override {
    cef::Reset();
    hly::standin::ClearViolations();
    comBefore_ = d3d12::LiveObjects().size();
    layout_ = Layout();
    ASSERT_TRUE(proxy_.Resolve(&layout_));
    ASSERT_TRUE(proxy_.ArmReleaseFence());
    texture_ = rhi_->MakeTexture(512, 512);

    CefSettings settings;
    settings.no_sandbox = 1;
    settings.multi_threaded_message_loop = 1;
    settings.windowless_rendering_enabled = 1;
    ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, new Halyard::Cef::CefProcessSetup(), nullptr));

    viewportShared_ = std::make_shared<CefViewport>(1);
    control_ = new CefBrowserControl(7, &sink_);
    control_->SetImportDevice(proxy_.GetDevice());
    control_->SetViewport(viewportShared_);
    control_->SetViewSize(800, 600);
    cef_window_info_t window{1, 1, nullptr};
    page_ = new PageClient(control_);
    client_ = CefClientCppToC_Wrap(page_);
    client_->base.add_ref(&client_->base);  // one for the runtime, one kept to intercept
    cef_browser_t* browser = cef_browser_host_create_browser_sync(&window, client_, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(browser, nullptr);
    browser_ = CefBrowserCToCpp_Wrap(browser);  // adopts the creation's reference
    browserId_ = browser_->GetIdentifier();
    ASSERT_TRUE(control_->AttachBrowser(browser));  // takes its own
    control_->SetSurfaceLease(4);

    auto target = std::make_unique<FakeTarget>(texture_.texture);
    target_ = target.get();
    auto renderer = std::make_unique<WidgetRenderer>(layout_, pins_, proxy_, *target);
    viewport_.emplace(1, std::move(target), std::move(renderer));
    record_ = {7, control_.get()};
    viewport_->Attach(&record_);
    viewportShared_->SetPresenting(true);
    ASSERT_TRUE(viewport_->PresentBrowser(true));
  }
  void TearDown() override {
    d3d12::SetLag(0);
    d3d12::CompleteAll();
    if (viewport_) {
      viewport_->Detach();
      viewport_.reset();
    }
    if (control_) {
      EXPECT_TRUE(control_->CloseAndWait(5000));
      control_ = nullptr;
    }
    browser_ = nullptr;
    viewportShared_.reset();
    if (client_ != nullptr) client_->base.release(&client_->base);
    client_ = nullptr;
    page_ = nullptr;
    if (cef::Running()) CefShutdown();
    EXPECT_EQ(cef::LeasesLeftAtShutdown(), 0u);
    EXPECT_EQ(cef::LiveRuntimeObjects(), 0);
    EXPECT_EQ(rhi_->LiveAliases(), 0u);
    EXPECT_EQ(pins_.Count(texture_.texture), 0);
    proxyStore_.reset();  // the release fence
    EXPECT_EQ(d3d12::LiveObjects().size(), comBefore_);
    EXPECT_TRUE(rhi_->Verify().empty());
    for (const auto& v : hly::standin::Violations()) ADD_FAILURE() << "violation: " << v;
    hly::standin::ClearViolations();
    cef::Reset();
  }
  UnrealEngineSettings Layout() const { return hly::test::FakeImageLayout(image_.Base()); }
  // One engine present, on a render thread of its own, in the backend's order.
  std::uint64_t Present() {
    std::uint64_t frame = 0;
    std::thread render([&] {
      const std::uint64_t completed = proxy_.CompletedFenceValue();
      frame = proxy_.NextFrameNumber();
      viewport_->OnPresent(completed, frame);
      proxy_.SignalReleaseFence();
    });
    render.join();
    return frame;
  }
  cef::Painted Paint(std::uint32_t texel = 0x11223344) {
    const cef::Painted painted = cef::Paint(browserId_, texel);
    EXPECT_TRUE(painted.painted);
    return painted;
  }
  // The RHI texture the widget texture's resource draws now.
  void* Shown() const { return *reinterpret_cast<void**>(static_cast<std::uint8_t*>(texture_.resource) + 0x10); }
  std::size_t Leased() const { return cef::Browser(browserId_)->leased; }

  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  std::optional<FakeRhi> rhi_;
  UnrealEngineSettings layout_{};
  CountingPins pins_;
  std::optional<D3D12DynamicRHIProxy> proxyStore_{std::in_place};
  D3D12DynamicRHIProxy& proxy_ = *proxyStore_;
  FakeRhi::TextureObject texture_;
  RecordingSink sinkStore_;
  std::shared_ptr<CefViewport> viewportShared_;
  CefRefPtr<CefBrowserControl> control_;
  int browserId_ = 0;
  CefRefPtr<CefBrowser> browser_;
  FakeTarget* target_ = nullptr;
  UnrealCefBrowser record_;
  std::optional<UnrealCefViewport> viewport_;
  std::size_t comBefore_ = 0;
  RecordingSink& sink_ = sinkStore_;
  CefRefPtr<PageClient> page_;
  cef_client_t* client_ = nullptr;
};

TEST_F(Bridge, EachPresentShowsTheNewestPaintThroughACachedAlias) {
  EXPECT_EQ(Shown(), texture_.ownRhiTexture);
  const cef::Painted first = Paint();
  EXPECT_EQ(Shown(), texture_.ownRhiTexture);  // nothing is written before a present
  Present();
  void* alias = Shown();
  ASSERT_NE(alias, texture_.ownRhiTexture);
  ASSERT_TRUE(rhi_->Describe(alias).has_value());
  EXPECT_EQ(rhi_->Referenced(texture_.reference), alias);
  EXPECT_EQ(pins_.Count(texture_.texture), 1);

  // The same frame again writes nothing new; a second paint on another pool surface gets its alias.
  const std::size_t updates = rhi_->Updates().size();
  Present();
  EXPECT_EQ(rhi_->Updates().size(), updates);
  const cef::Painted second = Paint();
  EXPECT_NE(second.poolSurfaceId, first.poolSurfaceId);
  Present();
  EXPECT_NE(Shown(), alias);
  EXPECT_EQ(rhi_->Creates().size(), 2u);
  // The pool cycles: painting the first surface again reuses its alias.
  d3d12::CompleteAll();
  for (int i = 0; i < 4 && cef::Paint(browserId_).poolSurfaceId != first.poolSurfaceId; ++i) Present();
  Present();
  EXPECT_EQ(Shown(), alias);
  EXPECT_LE(rhi_->Creates().size(), 4u);
  // The page declares the presented surface's size, applied on the game thread.
  viewport_->Tick();
  EXPECT_EQ(target_->drawn, (ViewportSize{800, 600}));
}

// Leases come back only once the GPU passed the present that last used their frame.
TEST_F(Bridge, LeasesGoBackOnlyAfterTheGpuPassedTheirLastPresent) {
  d3d12::SetLag(std::nullopt);  // nothing completes until the test says so
  Paint();
  Present();  // frame 1: A on screen
  Paint();
  const std::uint64_t second = Present();  // frame 2: B on screen, A waits for the GPU to pass 2
  EXPECT_EQ(Leased(), 2u);
  Present();
  EXPECT_EQ(Leased(), 2u);
  d3d12::CompleteThrough(d3d12::SubmittedPosition());
  ASSERT_GE(proxy_.CompletedFenceValue(), second);
  Present();
  EXPECT_EQ(Leased(), 1u);  // B stays: it is on screen

  // Two paints between presents: the first is superseded and its lease returned at once.
  Paint();
  Paint();
  EXPECT_EQ(Leased(), 2u);
  const auto stats = control_->GetStats();
  EXPECT_EQ(stats.viewport.superseded, 1u);
  EXPECT_EQ(stats.accelerated, 4u);
}

// A resize retires the pool: aliases of surfaces off screen are retired with the present's frame
// number and released once the GPU reaches it, never earlier.
TEST_F(Bridge, RetiredPoolSurfacesLoseTheirAliasesAfterTheGpuPassedThem) {
  Paint();
  Present();
  Paint();
  Present();
  d3d12::CompleteAll();
  EXPECT_EQ(rhi_->LiveAliases(), 2u);
  d3d12::SetLag(std::nullopt);
  control_->SetViewSize(640, 480);
  Paint();  // a new pool: both old surfaces retired
  const std::uint64_t retiredAt = Present();
  // The old on-screen surface's alias stays cached while shown; the other is retired, not released.
  EXPECT_EQ(rhi_->LiveAliases(), 3u);
  d3d12::CompleteThrough(d3d12::SubmittedPosition());
  ASSERT_GE(proxy_.CompletedFenceValue(), retiredAt);
  Present();
  EXPECT_EQ(rhi_->LiveAliases(), 2u);
  EXPECT_EQ(control_->GetStats().surfacesRetired, 2u);
}

// A new capture session retires every cached alias, the one on screen included, and the same
// present makes a new alias for the new surface.
TEST_F(Bridge, ACaptureSessionChangeRetiresEveryAlias) {
  Paint();
  Present();
  void* before = Shown();
  cef::NewCaptureSession(browserId_);
  Paint();
  Present();
  EXPECT_NE(Shown(), before);
  d3d12::CompleteAll();
  Present();
  EXPECT_EQ(rhi_->LiveAliases(), 1u);
  EXPECT_EQ(control_->GetStats().captureSessions, 1u);
  EXPECT_NE(cef::Browser(browserId_)->calls.size(), 0u);
}

// The drawn size a debug verb sets reaches the widget, and the page counts as shown only while the
// drawn size equals the placed one.
TEST_F(Bridge, TheDrawnSizeDecidesWhetherThePageIsShown) {
  viewport_->SetDrawnSize(640, 480);
  EXPECT_EQ(target_->drawn, (ViewportSize{640, 480}));
  target_->placed = {640, 480};
  viewport_->Tick();
  const auto calls = cef::Browser(browserId_)->calls;
  const bool told = std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.what == "was_resized"; });
  EXPECT_TRUE(told);  // the browser lays its page out at the placed size
}

// With a resize delay the drawn size follows the placed size once it has settled, not the surface;
// a change of placement restarts the wait, and switching the delay off returns to the surface.
TEST_F(Bridge, AResizeDelayLetsTheDrawnSizeFollowThePlacementOnceSettled) {
  viewport_->SetResizeDelay(600'000);  // far beyond this test
  target_->placed = {800, 600};
  viewport_->Tick();
  EXPECT_EQ(target_->drawn, (ViewportSize{}));

  viewport_->SetResizeDelay(0);  // the running wait keeps its deadline...
  viewport_->Tick();
  EXPECT_EQ(target_->drawn, (ViewportSize{}));
  target_->placed = {400, 300};  // ...until the placement changes again
  viewport_->Tick();
  EXPECT_EQ(target_->drawn, (ViewportSize{400, 300}));

  viewport_->SetResizeDelay(20);
  target_->placed = {640, 480};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (target_->drawn != ViewportSize{640, 480} && std::chrono::steady_clock::now() < until) {
    viewport_->Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(target_->drawn, (ViewportSize{640, 480}));

  viewport_->SetResizeDelay(-1);
  target_->placed = {320, 200};
  Paint();
  Present();
  viewport_->Tick();
  EXPECT_NE(target_->drawn, (ViewportSize{320, 200}));  // the presented surface decides again
}

// Stopping the bridge puts the texture's own RHI texture back and returns every lease.
TEST_F(Bridge, StoppingPutsTheOwnTextureBackAndReturnsEveryLease) {
  Paint();
  Present();
  Paint();
  Present();
  viewport_->OnBridgeStopped();
  viewport_->ReleaseAliases();
  viewportShared_->SetPresenting(false);
  EXPECT_EQ(Shown(), texture_.ownRhiTexture);
  EXPECT_EQ(rhi_->Referenced(texture_.reference), texture_.ownRhiTexture);
  EXPECT_EQ(Leased(), 0u);
  EXPECT_EQ(rhi_->LiveAliases(), 0u);
}

// The input source gets the browser's eight handlers at attach and eight empty ones at detach; the
// focus the attach passes on reaches the host on the runtime's UI thread, not the game thread.
class RecordingInput final : public Halyard::Cef::Unreal::IViewportInputSource {
 public:
  void SetHandlers(InputHandlers handlers) override { given.push_back(std::move(handlers)); }
  std::vector<InputHandlers> given;
};

std::size_t Set(const InputHandlers& h) {
  return (h.OnMouseMove ? 1 : 0) + (h.OnMouseLeave ? 1 : 0) + (h.OnMouseButton ? 1 : 0) + (h.OnMouseWheel ? 1 : 0) +
         (h.OnKey ? 1 : 0) + (h.OnChar ? 1 : 0) + (h.OnFocusLost ? 1 : 0) + (h.OnFocusReceived ? 1 : 0);
}

TEST_F(Bridge, AttachAndDetachHandTheInputSourceItsHandlersAndFocusGoesThroughTheUiThread) {
  auto input = std::make_unique<RecordingInput>();
  RecordingInput* recorded = input.get();
  viewport_->SetInputSource(std::move(input), nullptr);
  ASSERT_TRUE(cef::WaitIdle(std::chrono::seconds(30)));
  const std::size_t before = cef::Browser(browserId_)->calls.size();
  viewport_->Attach(&record_);
  ASSERT_EQ(recorded->given.size(), 1u);
  EXPECT_EQ(Set(recorded->given[0]), 8u);
  recorded->given[0].OnFocusReceived();
  viewport_->Detach();
  ASSERT_EQ(recorded->given.size(), 2u);
  EXPECT_EQ(Set(recorded->given[1]), 0u);
  ASSERT_TRUE(cef::WaitIdle(std::chrono::seconds(30)));
  const auto calls = cef::Browser(browserId_)->calls;
  std::vector<std::string> focus;
  for (std::size_t i = before; i < calls.size(); ++i) {
    if (calls[i].what.rfind("set_focus", 0) != 0) continue;
    EXPECT_EQ(calls[i].threadId, cef::UiThreadId()) << calls[i].what;
    focus.push_back(calls[i].what);
  }
  EXPECT_EQ(focus, (std::vector<std::string>{"set_focus 0", "set_focus 1"}));
}

// A browser the runtime has not given a host yet: the page verbs that need the host answer false.
struct HostlessBrowser {
  cef_browser_t c{};
  std::atomic<int> count{1};
  HostlessBrowser() {
    c.base.size = sizeof c;
    c.base.add_ref = [](cef_base_ref_counted_t* self) { From(self)->count.fetch_add(1); };
    c.base.release = [](cef_base_ref_counted_t* self) { return From(self)->count.fetch_sub(1) == 1 ? 1 : 0; };
    c.base.has_one_ref = [](cef_base_ref_counted_t* self) { return From(self)->count.load() == 1 ? 1 : 0; };
    c.get_host = [](cef_browser_t*) -> cef_browser_host_t* { return nullptr; };
    c.get_identifier = [](cef_browser_t*) { return 99; };
    c.get_main_frame = [](cef_browser_t*) -> cef_frame_t* { return nullptr; };
  }
  static HostlessBrowser* From(cef_base_ref_counted_t* base) { return reinterpret_cast<HostlessBrowser*>(base); }
};

TEST_F(Bridge, PageVerbsAnswerFalseForABrowserWithoutAHost) {
  HostlessBrowser hostless;
  CefRefPtr<CefBrowserControl> control = new CefBrowserControl(8, &sink_);
  EXPECT_FALSE(control->NotifyResized());  // no browser
  EXPECT_FALSE(control->Invalidate());
  ASSERT_TRUE(control->AttachBrowser(&hostless.c));
  EXPECT_FALSE(control->NotifyResized());
  EXPECT_FALSE(control->Invalidate());
  EXPECT_EQ(control->GetStats().created, 1u);
  UnrealCefBrowser record{8, control.get()};
  UnrealCefViewport viewport(2, nullptr, nullptr);
  viewport.Attach(&record);
  EXPECT_FALSE(viewport.RefreshViewSize());
  EXPECT_FALSE(viewport.InvalidatePage());
  control->MarkClosed();
  EXPECT_EQ(control->GetStats().created, 0u);
  EXPECT_EQ(hostless.count.load(), 1);
  // With a host, both are asked.
  EXPECT_TRUE(control_->NotifyResized());
  EXPECT_TRUE(control_->Invalidate());
}

// "halyard.cursor" carries x and y as little-endian int32; "halyard.blur" is plain.
TEST_F(Bridge, CursorAndBlurMessagesGoToThePageOnTheUiThread) {
  control_->SendCursor(-1, 7);
  control_->SendBlur();
  ASSERT_TRUE(cef::WaitIdle(std::chrono::seconds(30)));
  const auto messages = cef::Browser(browserId_)->messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].name, u"halyard.cursor");
  EXPECT_EQ(messages[0].target, PID_RENDERER);
  EXPECT_EQ(messages[0].region, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x00, 0x00}));
  EXPECT_EQ(messages[0].threadId, cef::UiThreadId());
  EXPECT_EQ(messages[1].name, u"halyard.blur");
  EXPECT_FALSE(messages[1].region.has_value());
}

// The page's hit-test answers reach the sink and are consumed; every other message reaches the
// client's own callback. Installing twice keeps the first previous callback (no loop).
TEST_F(Bridge, HitTestAnswersAreTakenOutOfThePagesMessages) {
  ASSERT_NE(client_, nullptr);
  ASSERT_EQ(control_->InterceptClient(client_), client_);
  ASSERT_EQ(control_->InterceptClient(client_), client_);
  struct Case {
    std::optional<std::vector<std::uint8_t>> region;
    std::optional<bool> answer;
  } cases[] = {
      {std::vector<std::uint8_t>{1, 0, 0, 0}, true},
      {std::vector<std::uint8_t>{0, 0, 0, 0}, false},
      {std::vector<std::uint8_t>{1, 0}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::size_t before = sink_.Answers().size();
    EXPECT_EQ(cef::DeliverPageMessage(browserId_, u"halyard.hittest", c.region), 1);
    const auto answers = sink_.Answers();
    ASSERT_EQ(answers.size(), before + (c.answer ? 1 : 0));
    if (c.answer) {
      EXPECT_EQ(answers.back(), (std::pair<std::uint64_t, bool>{7, *c.answer}));
    }
  }
  EXPECT_EQ(cef::DeliverPageMessage(browserId_, u"halyard.page", std::nullopt), 1);
  EXPECT_EQ(page_->Received(), (std::vector<std::u16string>{u"halyard.page"}));

  // Once the browser is gone its control no longer receives answers; other messages still pass.
  control_->MarkClosed();
  EXPECT_EQ(cef::DeliverPageMessage(browserId_, u"halyard.hittest", std::vector<std::uint8_t>{1, 0, 0, 0}), 1);
  EXPECT_EQ(sink_.Answers().size(), 2u);
  EXPECT_EQ(page_->Received(), (std::vector<std::u16string>{u"halyard.page", u"halyard.hittest"}));
  // The page really closes the browser (the control no longer holds it).
  browser_->GetHost()->CloseBrowser(true);
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cef::Browser(browserId_)->closed && std::chrono::steady_clock::now() < ceiling) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(cef::Browser(browserId_)->closed);
}

// The widget settings' texts belong to the plug-in, which a hot reload unmaps while the overlay
// lives on: the overlay keeps copies of its own.
TEST(OverlaySettings, TheWidgetTextsAreCopiedAtCreation) {
  auto widgetClass = std::make_unique<hly::WString>(HLY_W("/Game/Mods/HalyardCef/WBP_HalyardBrowser.WBP_HalyardBrowser_C"));
  auto seam = std::make_unique<hly::WString>(HLY_W("/Game/Mods/HalyardCef/T_HalyardBrowser.T_HalyardBrowser"));
  auto parameter = std::make_unique<hly::WString>(HLY_W("BrowserTexture"));
  const UnrealWidgetSettings given{widgetClass->c_str(), seam->c_str(), parameter->c_str(), 1000, {}};
  UnrealCefBackend backend(UnrealEngineSettings{}, given);
  const std::u16string expected[] = {hly::ToU16(*widgetClass), hly::ToU16(*seam), hly::ToU16(*parameter)};
  // The plug-in's copy goes away (its texts overwritten first, as an unmapped page would not be).
  for (auto* text : {widgetClass.get(), seam.get(), parameter.get()}) std::fill(text->begin(), text->end(), HLY_W('x'));
  widgetClass.reset();
  seam.reset();
  parameter.reset();
  EXPECT_EQ(hly::ToU16(backend.settings.overlayWidgetClass), expected[0]);
  EXPECT_EQ(hly::ToU16(backend.settings.seamTexture), expected[1]);
  EXPECT_EQ(hly::ToU16(backend.settings.textureParameter), expected[2]);
  EXPECT_EQ(backend.settings.zOrder, 1000);

  const UnrealWidgetSettings none{};
  UnrealCefBackend empty(UnrealEngineSettings{}, none);
  EXPECT_EQ(empty.settings.overlayWidgetClass, nullptr);
}

}  // namespace
