// The overlay's present on the render thread with two viewports, each with a new frame from its
// browser: frame promotion, the alias swap into the widget texture and the retire walks, against the
// engine's RHI in a fake image and the D3D12 stand-in. Frames are handed in directly (the runtime's
// UI-thread hop is not the present's cost); only the present is timed. Reports the heap allocations
// per present once the alias cache is warm.
// The wrapper library's conversions between C structures and C++ objects.
#define WRAPPING_CEF_SHARED

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "bench/support/allocation_counter.hpp"
#include "bench/support/smoke.hpp"
#include "hly/standin/d3d12.h"
#include "hly/standin/cef.h"
#include "include/capi/cef_client_capi.h"
#include "include/cef_app.h"
#include "libcef_dll/cpptoc/client_cpptoc.h"
#include "overlay-child/src/PageApp.h"
#include "overlay/src/cef/CefBrowserControl.h"
#include "overlay/src/cef/CefProcessSetup.h"
#include "overlay/src/cef/CefViewport.h"
#include "overlay/src/unreal/D3D12DynamicRHIProxy.h"
#include "overlay/src/backend/UnrealCefBackend.h"
#include "overlay/src/viewport/UnrealCefViewport.h"
#include "overlay/src/viewport/WidgetRenderer.h"
#include "tests/overlay/OverlayParts.h"
#include "tests/support/game/FakeRhi.h"
#include "tests/support/beside_program.hpp"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/sandbox/Sandbox.h"

using Halyard::Bench::g_allocations;

namespace {

using namespace Halyard::Cef;
using namespace Halyard::Cef::Unreal;
using hly::test::FakeRhi;
using hly::test::GameImageBuilder;

// One viewport showing one browser that paints from a pool of four surfaces.
struct Shown {
  std::shared_ptr<CefViewport> frames;
  CefRefPtr<CefBrowserControl> control;
  UnrealCefBrowser record;
  std::optional<UnrealCefViewport> viewport;
  std::vector<ID3D12Resource*> pool;
};

void BM_PresentTwoViewportsWithANewFrame(benchmark::State& state) {
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  std::optional<FakeRhi> rhi(std::in_place, image);
  image.Seal();
  const UnrealEngineSettings layout = hly::test::FakeImageLayout(image.Base());
  hly::test::CountingPins pins;
  {
    D3D12DynamicRHIProxy proxy;
    if (!proxy.Resolve(&layout) || !proxy.ArmReleaseFence()) {
      state.SkipWithError("the fake RHI did not resolve");
      return;
    }
    Shown shown[2];
    std::uint64_t surfaceId = 0;
    for (std::uint64_t v = 0; v < 2; ++v) {
      Shown& s = shown[v];
      s.frames = std::make_shared<CefViewport>(v + 1);
      s.frames->SetPresenting(true);
      s.control = new CefBrowserControl(v + 1, nullptr);
      s.control->SetViewport(s.frames);
      s.record = {v + 1, s.control.get()};
      auto target = std::make_unique<hly::test::FakeTarget>(rhi->MakeTexture(512, 512).texture);
      auto renderer = std::make_unique<WidgetRenderer>(layout, pins, proxy, *target);
      s.viewport.emplace(v + 1, std::move(target), std::move(renderer));
      s.viewport->Attach(&s.record);
      s.viewport->PresentBrowser(true);
      for (int i = 0; i < 4; ++i) {
        const auto surface = hly::standin::d3d12::CreateSharedSurface(800, 600);
        ID3D12Resource* resource = nullptr;
        proxy.GetDevice()->OpenSharedHandle(surface.handle, IID_PPV_ARGS(&resource));
        hly::standin::d3d12::CloseSharedSurface(surface.handle);
        s.pool.push_back(resource);
      }
    }
    const auto submit = [&](std::uint64_t n) {
      for (Shown& s : shown) {
        CefPaintFrame frame;
        frame.surfaceId = ++surfaceId;
        frame.poolSurfaceId = n % 4 + 1;
        frame.resource = s.pool[n % 4];
        frame.resource->AddRef();
        s.frames->SubmitFrame(std::move(frame));
      }
    };
    const auto present = [&] {
      const std::uint64_t completed = proxy.CompletedFenceValue();
      const std::uint64_t frame = proxy.NextFrameNumber();
      for (Shown& s : shown) s.viewport->OnPresent(completed, frame);
      proxy.SignalReleaseFence();
    };
    // Warm: every pool surface has its alias.
    for (std::uint64_t n = 0; n < 8; ++n) {
      submit(n);
      present();
    }
    std::uint64_t n = 8;
    std::uint64_t walkAllocations = 0;
    std::uint64_t signalAllocations = 0;
    std::uint64_t presents = 0;
    for (auto _ : state) {
      submit(n++);
      // The present as the backend makes it; the walk's and the fence signal's allocations apart
      // (the signal is the D3D12 stand-in's queue work).
      const auto start = std::chrono::steady_clock::now();
      const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
      const std::uint64_t completed = proxy.CompletedFenceValue();
      const std::uint64_t frame = proxy.NextFrameNumber();
      for (Shown& s : shown) s.viewport->OnPresent(completed, frame);
      const std::uint64_t walked = g_allocations.load(std::memory_order_relaxed);
      proxy.SignalReleaseFence();
      const auto end = std::chrono::steady_clock::now();
      walkAllocations += walked - before;
      signalAllocations += g_allocations.load(std::memory_order_relaxed) - walked;
      ++presents;
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    const double count = presents == 0 ? 1.0 : static_cast<double>(presents);
    state.counters["walk allocs/present"] = static_cast<double>(walkAllocations) / count;
    state.counters["signal allocs/present"] = static_cast<double>(signalAllocations) / count;
    for (Shown& s : shown) {
      s.viewport->Detach();
      s.viewport.reset();
      s.frames->Close();
      for (ID3D12Resource* r : s.pool) r->Release();
    }
  }
  hly::standin::d3d12::CompleteAll();
  rhi.reset();
}
BENCHMARK(BM_PresentTwoViewportsWithANewFrame)->UseManualTime()->Iterations(Halyard::Bench::iterationsOr(20000));

// The backend itself (UnrealCefBackend: the present's fence reads, the walk under the attachment
// lock and the signal) with its viewports made over fake widget targets, and browsers whose frames
// are handed to their exchanges directly. No runtime host: the binding's destroy skips the host's
// half, which takes no lock the render thread needs.
class BackendRig {
 public:
  BackendRig() : rhi_(std::in_place, image_) {
    image_.Seal();
    layout_ = hly::test::FakeImageLayout(image_.Base());
    backend_ = std::make_unique<UnrealCefBackend>(layout_, Widget());
    backend_->status = HalyardCefStatus_Ok;
    ok_ = backend_->rhi.Resolve(&backend_->layout) && backend_->StartBridge();
    for (std::uint64_t b = 1; b <= 2; ++b) {
      Browser& browser = browsers_[b - 1];
      browser.frames = std::make_shared<CefViewport>(b);
      browser.frames->SetPresenting(true);
      browser.control = new CefBrowserControl(b, nullptr);
      browser.control->SetViewport(browser.frames);
      auto record = std::make_unique<UnrealCefBrowser>();
      record->id = b;
      record->control = browser.control.get();
      backend_->browsers.emplace(b, std::move(record));
      for (int i = 0; i < 4; ++i) {
        const auto surface = hly::standin::d3d12::CreateSharedSurface(800, 600);
        ID3D12Resource* resource = nullptr;
        backend_->rhi.GetDevice()->OpenSharedHandle(surface.handle, IID_PPV_ARGS(&resource));
        hly::standin::d3d12::CloseSharedSurface(surface.handle);
        browser.pool.push_back(resource);
      }
    }
  }
  ~BackendRig() {
    backend_->StopBridge();
    std::vector<std::uint64_t> ids;
    for (auto& [id, viewport] : backend_->viewports) ids.push_back(id);
    for (std::uint64_t id : ids) Destroy(id);
    for (Browser& b : browsers_) {
      b.frames->Close();
      for (ID3D12Resource* r : b.pool) r->Release();
    }
    hly::standin::d3d12::SetLag(0);
    hly::standin::d3d12::CompleteAll();
    backend_.reset();
    rhi_.reset();
  }
  bool Ok() const { return ok_; }
  UnrealCefBackend& Backend() { return *backend_; }

  // An armed viewport showing browser `browser` (1 or 2), made as the binding's slot 7 makes it.
  void Show(std::uint64_t viewportId, std::uint64_t browser) {
    auto target = std::make_unique<hly::test::FakeTarget>(rhi_->MakeTexture(512, 512).texture);
    auto renderer = std::make_unique<WidgetRenderer>(backend_->layout, backend_->pins, backend_->rhi, *target);
    auto viewport = std::make_unique<UnrealCefViewport>(viewportId, std::move(target), std::move(renderer));
    UnrealCefViewport* shown = viewport.get();
    std::lock_guard lock(backend_->attachMutex);
    backend_->viewports.emplace(viewportId, std::move(viewport));
    shown->Attach(backend_->browsers.at(browser).get());
    shown->PresentBrowser(true);
  }
  // The binding's slot 8.
  void Destroy(std::uint64_t viewportId) {
    using Slot = void (*)(void*, std::uint64_t);
    reinterpret_cast<Slot>(backend_->FillNativeBinding()->DestroyViewport)(backend_->Handle(), viewportId);
  }
  // A new frame from each browser, cycling its pool.
  void Paint() {
    for (Browser& b : browsers_) {
      CefPaintFrame frame;
      frame.surfaceId = ++surfaceId_;
      frame.poolSurfaceId = b.painted % 4 + 1;
      frame.resource = b.pool[b.painted % 4];
      frame.resource->AddRef();
      ++b.painted;
      b.frames->SubmitFrame(std::move(frame));
    }
  }

 private:
  static const UnrealWidgetSettings& Widget() {
    static const UnrealWidgetSettings settings{HLY_W("/Game/Mods/HalyardCef/WBP_HalyardBrowser.WBP_HalyardBrowser_C"),
                                               HLY_W("/Game/Mods/HalyardCef/T_HalyardBrowser.T_HalyardBrowser"),
                                               HLY_W("BrowserTexture"), 1000, {}};
    return settings;
  }
  struct Browser {
    std::shared_ptr<CefViewport> frames;
    CefRefPtr<CefBrowserControl> control;
    std::vector<ID3D12Resource*> pool;
    std::uint64_t painted = 0;
  };
  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  std::optional<FakeRhi> rhi_;
  UnrealEngineSettings layout_{};
  std::unique_ptr<UnrealCefBackend> backend_;
  Browser browsers_[2];
  std::uint64_t surfaceId_ = 0;
  bool ok_ = false;
};

// Present cost through the backend: two armed viewports, each browser with a new frame per present,
// the present on a render thread of its own (the game thread only paints).
void BM_BackendPresentTwoArmedViewports(benchmark::State& state) {
  BackendRig rig;
  if (!rig.Ok()) {
    state.SkipWithError("the backend did not arm");
    return;
  }
  rig.Show(1, 1);
  rig.Show(2, 2);
  for (int i = 0; i < 8; ++i) {  // warm: every pool surface has its alias
    rig.Paint();
    rig.Backend().OnRhiPresent();
  }
  for (auto _ : state) {
    rig.Paint();
    double seconds = 0;
    std::thread render([&] {
      const auto start = std::chrono::steady_clock::now();
      rig.Backend().OnRhiPresent();
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    render.join();
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_BackendPresentTwoArmedViewports)->UseManualTime()->Iterations(Halyard::Bench::iterationsOr(20000));

// Viewport destroys through the binding while the render thread presents at about 1 kHz and the GPU
// completes two submissions behind: the destroy waits for the GPU to pass its aliases, the render
// thread must not. Reports the longest present while a destroy ran and otherwise (on a shared
// machine both include preemption), how many presents overlapped a destroy and how many of those
// took over 1 ms, and the destroy's own time on the game thread.
void BM_DestroyViewportWhileTheGpuLagsTwoFrames(benchmark::State& state) {
  BackendRig rig;
  if (!rig.Ok()) {
    state.SkipWithError("the backend did not arm");
    return;
  }
  hly::standin::d3d12::SetLag(2);
  rig.Show(1, 1);
  std::atomic<bool> stop{false};
  std::atomic<bool> destroying{false};
  std::atomic<std::uint64_t> worstDuring{0};
  std::atomic<std::uint64_t> worstOtherwise{0};
  std::atomic<std::uint64_t> presents{0};
  std::atomic<std::uint64_t> presentsDuring{0};
  std::atomic<std::uint64_t> slowDuring{0};  // over 1 ms: as long as the GPU needs for a frame here
  const auto worst = [](std::atomic<std::uint64_t>& into, std::uint64_t ns) {
    std::uint64_t seen = into.load();
    while (ns > seen && !into.compare_exchange_weak(seen, ns)) {
    }
  };
  std::thread render([&] {
    while (!stop.load()) {
      const bool during = destroying.load();
      const auto start = std::chrono::steady_clock::now();
      rig.Backend().OnRhiPresent();
      const auto ns = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
      if (during || destroying.load()) {
        worst(worstDuring, ns);
        presentsDuring.fetch_add(1);
        if (ns > 1'000'000) slowDuring.fetch_add(1);
      } else {
        worst(worstOtherwise, ns);
      }
      presents.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto waitPresents = [&](std::uint64_t n) {
    const std::uint64_t target = presents.load() + n;
    while (presents.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  std::uint64_t destroys = 0;
  for (auto _ : state) {
    rig.Show(2, 2);
    for (int i = 0; i < 6; ++i) {  // frames through every pool surface: aliases to give back
      rig.Paint();
      waitPresents(1);
    }
    destroying.store(true);
    const auto start = std::chrono::steady_clock::now();
    rig.Destroy(2);
    const auto end = std::chrono::steady_clock::now();
    destroying.store(false);
    ++destroys;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  stop = true;
  render.join();
  state.counters["render worst us, during destroys"] = static_cast<double>(worstDuring.load()) / 1000.0;
  state.counters["render worst us, otherwise"] = static_cast<double>(worstOtherwise.load()) / 1000.0;
  state.counters["destroys"] = static_cast<double>(destroys);
  state.counters["presents during destroys"] = static_cast<double>(presentsDuring.load());
  state.counters["over 1 ms, during destroys"] = static_cast<double>(slowDuring.load());
}
BENCHMARK(BM_DestroyViewportWhileTheGpuLagsTwoFrames)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(Halyard::Bench::iterationsOr(50));

}  // namespace

// A page hit-test answer from the renderer to the browser control: the page's native call, its
// "halyard.hittest" message taken from the renderer's frame and delivered to the browser process,
// where the control's interceptor hands it to the sink on the runtime's UI thread. Reports the
// median round trip.
class CountingSink final : public IPageHitTestSink {
 public:
  void OnPageHitTest(std::uint64_t, bool) override { answers.fetch_add(1); }
  void ForgetBrowser(std::uint64_t) override {}
  std::atomic<std::uint64_t> answers{0};
};

class PageClient final : public CefClient {
 public:
  explicit PageClient(CefRefPtr<CefRenderHandler> render) : render_(std::move(render)) {}
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return render_; }

 private:
  CefRefPtr<CefRenderHandler> render_;
  IMPLEMENT_REFCOUNTING(PageClient);
};

void BM_PageHitTestRoundTrip(benchmark::State& state) {
  namespace cef = hly::standin::cef;
  cef::Reset();
  CefSettings settings;
  settings.no_sandbox = 1;
  settings.multi_threaded_message_loop = 1;
  settings.windowless_rendering_enabled = 1;
  if (!CefInitialize(CefMainArgs(), settings, new CefProcessSetup(), nullptr)) {
    state.SkipWithError("the runtime did not start");
    return;
  }
  // The renderer of the same page, in this process.
  cef::renderer::SetRendererMode(true);
  CefExecuteProcess(CefMainArgs(), new CefProcessSetup(new Halyard::Cef::Child::PageApp()), nullptr);
  const int context = cef::renderer::CreateContext(u"main");
  cef::renderer::TakeSentToBrowser(u"main");

  CountingSink sink;
  {
    CefRefPtr<CefBrowserControl> control = new CefBrowserControl(1, &sink);
    cef_client_t* client = CefClientCppToC_Wrap(new PageClient(control.get()));
    client->base.add_ref(&client->base);
    cef_window_info_t window{1, 1, nullptr};
    cef_browser_t* browser = cef_browser_host_create_browser_sync(&window, client, nullptr, nullptr, nullptr, nullptr);
    const int browserId = browser->get_identifier(browser);
    control->AttachBrowser(browser);
    browser->base.release(&browser->base);
    control->InterceptClient(client);

    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(Halyard::Bench::iterationsOr(2000)));
    bool over = false;
    for (auto _ : state) {
      over = !over;
      const auto start = std::chrono::steady_clock::now();
      cef::renderer::CallMember(context, u"__halyard_hittest", {{cef::renderer::Arg::Kind::Number, {}, over ? 1.0 : 0.0, {}}});
      for (auto& message : cef::renderer::TakeSentToBrowser(u"main")) {
        cef::DeliverPageMessage(browserId, message.name, message.region);
      }
      const auto end = std::chrono::steady_clock::now();
      samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50 us"] = samples.empty() ? 0.0 : samples[samples.size() / 2];
    state.counters["answers"] = static_cast<double>(sink.answers.load());
    control->CloseAndWait(5000);
    control->MarkClosed();
    client->base.release(&client->base);
  }
  cef::WaitIdle();
  CefShutdown();
  cef::Reset();
}
BENCHMARK(BM_PageHitTestRoundTrip)->UseManualTime()->Iterations(Halyard::Bench::iterationsOr(2000));

// The same answer from a real renderer sub-process: the page's native call runs there (asked over
// the channel), its "halyard.hittest" region crosses in shared memory, and the time runs until the
// control's interceptor has handed it to the sink on the UI thread. Reports the median round trip.
void BM_PageHitTestRoundTripAcrossProcesses(benchmark::State& state) {
  namespace cef = hly::standin::cef;
  namespace rp = hly::standin::cef::renderer_process;
  namespace fs = std::filesystem;
  cef::Reset();
  hly::test::Sandbox sandbox;
  const std::u16string dir = u"C:\\Game\\Mods\\HalyardCef\\dlls\\";
  sandbox.Deploy(hly::test::besideProgram(HLY_CHILD_SO).string(), dir + u"HalyardCefChild.dll");
  sandbox.Deploy(hly::test::besideProgram(HLY_CHILD_LAUNCHER).string(), dir + u"HalyardCefChild.exe");
  fs::create_symlink(fs::absolute(hly::test::besideProgram(HLY_CEF_RUNTIME_SO)), sandbox.HostPath(dir + u"hlycef.dll"));
  CefSettings settings;
  settings.no_sandbox = 1;
  settings.multi_threaded_message_loop = 1;
  settings.windowless_rendering_enabled = 1;
  const std::u16string subprocess = dir + u"HalyardCefChild.exe";
  CefString(&settings.browser_subprocess_path) = subprocess.c_str();
  if (!CefInitialize(CefMainArgs(), settings, new CefProcessSetup(), nullptr)) {
    state.SkipWithError("the runtime did not start");
    return;
  }
  CountingSink sink;
  {
    CefRefPtr<CefBrowserControl> control = new CefBrowserControl(1, &sink);
    cef_client_t* client = CefClientCppToC_Wrap(new PageClient(control.get()));
    client->base.add_ref(&client->base);
    cef_window_info_t window{1, 1, nullptr};
    cef_browser_t* browser = cef_browser_host_create_browser_sync(&window, client, nullptr, nullptr, nullptr, nullptr);
    const int browserId = browser->get_identifier(browser);
    control->AttachBrowser(browser);
    browser->base.release(&browser->base);
    control->InterceptClient(client);
    const int context = rp::WaitReady(browserId) ? rp::CreateContext(browserId, u"main") : 0;
    if (context == 0) state.SkipWithError("the renderer did not start");

    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(Halyard::Bench::iterationsOr(2000)));
    bool over = false;
    for (auto _ : state) {
      if (context == 0) break;
      over = !over;
      const std::uint64_t before = sink.answers.load();
      const auto start = std::chrono::steady_clock::now();
      rp::CallMember(browserId, context, u"__halyard_hittest", {{cef::renderer::Arg::Kind::Number, {}, over ? 1.0 : 0.0, {}}});
      const auto ceiling = start + std::chrono::seconds(30);
      while (sink.answers.load() == before && std::chrono::steady_clock::now() < ceiling) {
      }
      const auto end = std::chrono::steady_clock::now();
      samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50 us"] = samples.empty() ? 0.0 : samples[samples.size() / 2];
    state.counters["answers"] = static_cast<double>(sink.answers.load());
    control->CloseAndWait(5000);
    control->MarkClosed();
    client->base.release(&client->base);
  }
  cef::WaitIdle();
  CefShutdown();
  cef::Reset();
}
BENCHMARK(BM_PageHitTestRoundTripAcrossProcesses)->UseManualTime()->Iterations(Halyard::Bench::iterationsOr(2000));

BENCHMARK_MAIN();
