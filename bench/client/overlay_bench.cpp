// The overlay's present on the render thread with two viewports, each with a new frame from its
// browser: frame promotion, the alias swap into the widget texture and the retire walks, against the
// engine's RHI in a fake image and the D3D12 stand-in. Frames are handed in directly (the runtime's
// UI-thread hop is not the present's cost); only the present is timed. Reports the heap allocations
// per present once the alias cache is warm.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "bench/support/allocation_counter.hpp"
#include "bench/support/smoke.hpp"
#include "hly/standin/d3d12.h"
#include "overlay/src/CefBrowserControl.h"
#include "overlay/src/CefViewport.h"
#include "overlay/src/D3D12DynamicRHIProxy.h"
#include "overlay/src/UnrealCefViewport.h"
#include "overlay/src/WidgetRenderer.h"
#include "tests/overlay/OverlayParts.h"
#include "tests/support/game/FakeRhi.h"
#include "tests/support/game/GameImageBuilder.h"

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

}  // namespace

BENCHMARK_MAIN();
