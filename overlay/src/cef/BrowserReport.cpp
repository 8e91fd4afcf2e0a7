/*
 * Turns one snapshot of a browser control's counters into log lines: first the raw figures, then
 * the conclusions drawn from them. The figures are logged before any check, so they appear even
 * when the report stops early because no browser exists. The later checks are largely independent
 * and can log several errors for the same snapshot, while the pool checks share one chain and log
 * at most one.
 */
#include "overlay/src/cef/BrowserReport.h"

#include <cstdint>

#include "client/core/Log.h"
#include "overlay/src/cef/CefBrowserControl.h"

namespace Halyard::Cef {

using Keel::Core::kLogDefault;
using Keel::Core::kLogError;
using Keel::Core::Log;

void LogBrowserReport(CefBrowserControl* control) {
  if (control == nullptr) {
    Log(kLogError, "[CefBrowser] There is no browser to report on.");
    return;
  }
  const CefBrowserStats s = control->GetStats();
  const CefViewportStats& v = s.viewport;
  // Accelerated frames that did not fail to open, cache hits included, so this can exceed
  // surfaceImports. With 100 accelerated frames and 2 failures it is 98.
  const std::uint64_t imported = s.accelerated - s.importFailures;
  // Imported frames that the viewport's four counts do not cover: 98 imported against 1 active, 1
  // pending, 90 released and 4 awaiting the GPU leaves 2. The subtraction is signed because
  // GetStats copies the control's and the viewport's counts one after the other, so frames moving
  // in between can push it either way.
  const std::int64_t balance = static_cast<std::int64_t>(imported) -
                               static_cast<std::int64_t>(static_cast<std::uint64_t>(v.active) + v.pending +
                                                         v.released + v.awaitingGpu);
  Log(kLogDefault, "[CefBrowser] created={}", s.created);
  Log(kLogDefault, "[CefBrowser] drag: takeovers={} overs={} drops={}", s.takeovers, s.overs, s.drops);
  Log(kLogDefault, "[CefBrowser] surfaceImports={} surfacesRetired={} retiredDropped={} captureSessions={}",
      s.surfaceImports, s.surfacesRetired, s.retiredDropped, s.captureSessions);
  Log(kLogDefault,
      "[CefBrowser] accelerated={} software={} distinctSurfaceIds={} distinctPoolSurfaceIds={} noSurfaceId={} "
      "nullHandle={}",
      s.accelerated, s.software, s.distinctSurfaceIds, s.distinctPoolSurfaceIds, s.noSurfaceId, s.nullHandle);
  Log(kLogDefault,
      "[CefBrowser] exchange: imported={} importFailures={} promotions={} superseded={} released={} awaitingGpu={} "
      "active={} pending={} balance={}",
      imported, s.importFailures, v.promotions, v.superseded, v.released, v.awaitingGpu, v.active, v.pending, balance);
  Log(kLogDefault, "[CefBrowser] last frame: handle={:#x} format={} coded={}x{} visible={}x{} surfaceId={}", s.handle,
      s.format, s.codedWidth, s.codedHeight, s.visibleWidth, s.visibleHeight, s.surfaceId);
  // MarkClosed also sets this to 0, so a closed browser ends here too, with its old frame counts
  // already logged above.
  if (s.created == 0) {
    Log(kLogError, "[CefBrowser] No browser exists. CefOpenPage was not run, or creating it failed.");
    return;
  }
  if (s.accelerated == 0 && s.software != 0) {
    Log(kLogError,
        "[CefBrowser] Frames are arriving on the CPU path, not as shared textures. The GPU path fell back; the bridge "
        "cannot use these.");
  } else if (s.accelerated == 0 && s.software == 0) {
    Log(kLogError, "[CefBrowser] No frames of any kind. The browser exists but is producing nothing.");
  }
  if (s.noSurfaceId > 0) {
    Log(kLogError,
        "[CefBrowser] {} frame(s) carried surface id 0: the loaded CEF is not our patched build, or the lease was "
        "refused.",
        s.noSurfaceId);
  }
  if (s.nullHandle > 0) Log(kLogError, "[CefBrowser] {} frame(s) carried a null shared texture handle.", s.nullHandle);
  if (s.importFailures > 0) {
    Log(kLogError,
        "[CefBrowser] {} shared handle(s) could not be opened on the engine's device. Check the adapter LUIDs logged "
        "by the library.",
        s.importFailures);
  }
  const std::uint64_t a = s.accelerated;
  const std::uint64_t p = s.distinctPoolSurfaceIds;
  // Ids are judged only from five frames on, since fewer prove nothing about reuse.
  if (a >= 5 && p == 0) {
    Log(kLogError,
        "[CefBrowser] {} frames but NO pool surface ids: the loaded CEF predates pool_surface_id, so per-surface work "
        "is rebuilt every frame.",
        a);
  } else if (a > 40 && p >= (a >> 1)) {
    Log(kLogError, "[CefBrowser] {} paints produced {} distinct surfaces: per-surface identity is NOT holding.", a, p);
  } else if (a >= 5 && p < 2) {
    // Only p == 1 gets here, because zero was taken by the first branch.
    Log(kLogError, "[CefBrowser] {} frames but only {} distinct pool surface(s): the capture pool is not recycling.", a,
        p);
  }
  if (a > 0 && s.software == 0 && s.noSurfaceId == 0 && s.nullHandle == 0) {
    Log(kLogDefault,
        "[CefBrowser] Frames are arriving as leased GPU shared textures. This is the input the bridge needs.");
  }
}

}  // namespace Halyard::Cef
