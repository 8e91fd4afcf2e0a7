// The wrapper library's own conversions between the C structures and the C++ objects.
#define WRAPPING_CEF_SHARED

#include "overlay/src/cef/CefBrowserControl.h"

#include <dxgi1_4.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "libcef_dll/cpptoc/render_handler_cpptoc.h"
#include "libcef_dll/ctocpp/browser_ctocpp.h"
#include "overlay/src/cef/CefLog.h"

namespace Halyard::Cef {

// The sink is borrowed, not owned: ClearSink must run before it is destroyed. Browser, import
// device and viewport arrive later through their own calls.
CefBrowserControl::CefBrowserControl(std::uint64_t browserId, IPageHitTestSink* sink)
    : sink_(sink), browserId_(browserId) {}

namespace {

// Most retired ids kept for TakeRetiredPoolSurfaces; beyond it the oldest is discarded and counted
// in retiredDropped.
constexpr std::size_t kRetiredLimit = 256;

// High and low part in hex, so high 0 and low 0x1A2B give "0-1a2b". HighPart is signed, and the
// cast prints a negative one as plain 32-bit hex.
std::string Luid(const LUID& luid) {
  char text[40];
  std::snprintf(text, sizeof text, "%" PRIx32 "-%" PRIx32, static_cast<std::uint32_t>(luid.HighPart),
                static_cast<std::uint32_t>(luid.LowPart));
  return text;
}

// The failing open and the adapters, so that a device on the wrong adapter shows in the log.
void ReportImportFailure(void* handle, HRESULT result, ID3D12Device* device) {
  char text[96];
  std::snprintf(text, sizeof text, "OpenSharedHandle(%p) failed: 0x%" PRIx32, handle, static_cast<std::uint32_t>(result));
  CefLogEntry(CefLogSeverity::Error, text);
  if (device != nullptr) CefLogEntry(CefLogSeverity::Error, "  import device adapter LUID " + Luid(device->GetAdapterLuid()));
  IDXGIFactory4* factory = nullptr;
  if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory))) || factory == nullptr) return;
  IDXGIAdapter1* adapter = nullptr;
  // Each successful enumeration hands over a counted adapter, released at the end of the pass. The
  // pointer is cleared as well, so a failed call cannot leave the released one to be used again.
  for (UINT i = 0; factory->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; ++i) {
    DXGI_ADAPTER_DESC1 desc{};
    if (adapter != nullptr && SUCCEEDED(adapter->GetDesc1(&desc))) {
      CefLogEntry(CefLogSeverity::Error, "  adapter " + std::to_string(i) + " LUID " + Luid(desc.AdapterLuid));
    }
    if (adapter != nullptr) adapter->Release();
    adapter = nullptr;
  }
  factory->Release();
}

}  // namespace

// No locks are needed, as the last reference is gone. The cache and the device member each own a
// reference; frames already handed on hold their own.
CefBrowserControl::~CefBrowserControl() {
  for (auto& [id, resource] : importCache_) resource->Release();
  if (importDevice_ != nullptr) importDevice_->Release();
}

cef_render_handler_t* CefBrowserControl::GetRenderHandler() { return CefRenderHandlerCppToC_Wrap(this); }

// The new device gains its reference before the old one loses its own, so setting the same device
// twice never drops it to zero. The old one is released outside the lock.
void CefBrowserControl::SetImportDevice(ID3D12Device* device) {
  if (device != nullptr) device->AddRef();
  ID3D12Device* old = nullptr;
  {
    std::lock_guard lock(browserMutex_);
    old = std::exchange(importDevice_, device);
  }
  if (old != nullptr) old->Release();
}

// The value is stored even without a browser; OnAcceleratedPaint hands it over when a capture
// session begins. Zero is only stored and never sent to the host.
void CefBrowserControl::SetSurfaceLease(int lease) {
  surfaceLease_.store(lease);
  if (lease == 0) return;
  CefRefPtr<CefBrowser> browser;
  {
    std::lock_guard lock(browserMutex_);
    browser = browser_;
  }
  if (browser) {
    if (CefRefPtr<CefBrowserHost> host = browser->GetHost()) host->SetSurfaceLease(lease);
  }
}

bool CefBrowserControl::AttachBrowser(cef_browser_t* browser) {
  if (browser == nullptr) return false;
  // The caller keeps its reference; the wrapped browser adopts one of its own.
  browser->base.add_ref(&browser->base);
  // Continues on the same path as a browser announced by the runtime, so both kinds of creation
  // leave the same state.
  OnAfterCreated(CefBrowserCToCpp_Wrap(browser));
  return true;
}

void CefBrowserControl::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
  {
    std::lock_guard lock(browserMutex_);
    browser_ = browser;
  }
  if (!browser) return;
  {
    std::lock_guard lock(statsMutex_);
    stats_.created = 1;
  }
  if (CefRefPtr<CefBrowserHost> host = browser->GetHost()) {
    // Host calls are made on the local reference with no lock held. Invalidate asks for a first
    // frame, as a page that does not change may not paint by itself.
    host->SetFocus(true);
    host->Invalidate(PET_VIEW);
  }
}

void CefBrowserControl::DeliverPageHitTest(bool overPage) {
  // Counted before the sink is read, so that ClearSink either sees the call or the call sees null.
  sinkCalls_.fetch_add(1);
  if (IPageHitTestSink* sink = sink_.load()) sink->OnPageHitTest(browserId_, overPage);
  // Only the call that brings the count back to zero wakes ClearSink.
  if (sinkCalls_.fetch_sub(1) == 1) sinkCalls_.notify_all();
}

// Must not be called from inside OnPageHitTest: it would wait for its own caller to return.
void CefBrowserControl::ClearSink() {
  sink_.store(nullptr);
  // wait can return while other calls are still inside, so the count is read again until it is
  // zero.
  for (int calls = sinkCalls_.load(); calls != 0; calls = sinkCalls_.load()) sinkCalls_.wait(calls);
}

void CefBrowserControl::OnBeforeClose(CefRefPtr<CefBrowser>) { MarkClosed(); }

void CefBrowserControl::MarkClosed() {
  CefRefPtr<CefBrowser> gone;
  {
    // The reference moves to a local, so the browser is never released under browserMutex_, which
    // its teardown could need again.
    std::lock_guard lock(browserMutex_);
    gone = std::move(browser_);
    browser_ = nullptr;
    closed_ = true;
  }
  {
    std::lock_guard lock(statsMutex_);
    stats_.created = 0;
  }
  // closed_ was set under the lock beforehand, so a waiter in CloseAndWait that wakes here finds
  // its condition met.
  closeSignal_.notify_all();
  ForgetClients();  // may drop the last reference to this control: nothing may follow it
}

// Closes the viewport first, then the browser. The caller must hold a reference to this control
// throughout, because MarkClosed may drop the one held by the client registry.
bool CefBrowserControl::CloseAndWait(int milliseconds) {
  if (std::shared_ptr<CefViewport> viewport = GetViewport()) viewport->Close();
  std::unique_lock lock(browserMutex_);
  if (!browser_) return true;
  // Reset before the close is requested; a confirmation that arrives before the wait starts then
  // still counts, because the wait checks the flag first.
  closed_ = false;
  CefRefPtr<CefBrowser> browser = std::move(browser_);
  browser_ = nullptr;
  // MarkClosed takes this mutex and may run inside CloseBrowser on the same thread, so holding it
  // here could deadlock.
  lock.unlock();
  if (CefRefPtr<CefBrowserHost> host = browser->GetHost()) host->CloseBrowser(true);
  // Drops this reference before waiting, so the wait itself does not keep the browser alive.
  browser = nullptr;
  lock.lock();
  // A negative timeout becomes 0, which only tests the flag. On timeout the result is false.
  closeSignal_.wait_for(lock, std::chrono::milliseconds(std::max(milliseconds, 0)), [this] { return closed_; });
  return closed_;
}

void CefBrowserControl::SetPresenting(bool presenting) {
  if (std::shared_ptr<CefViewport> viewport = GetViewport()) viewport->SetPresenting(presenting);
  // Switching on also asks for a repaint, so that an unchanging page delivers a frame to show.
  if (!presenting) return;
  CefRefPtr<CefBrowser> browser;
  {
    std::lock_guard lock(browserMutex_);
    browser = browser_;
  }
  if (browser) {
    if (CefRefPtr<CefBrowserHost> host = browser->GetHost()) host->Invalidate(PET_VIEW);
  }
}

// Returns a counted copy, so callers use the viewport without the lock and it survives a
// concurrent SetViewport.
std::shared_ptr<CefViewport> CefBrowserControl::GetViewport() const {
  std::lock_guard lock(viewportMutex_);
  return viewport_;
}

void CefBrowserControl::SetViewport(std::shared_ptr<CefViewport> viewport) {
  std::lock_guard lock(viewportMutex_);
  viewport_ = std::move(viewport);
}

void CefBrowserControl::SetViewSize(int width, int height) {
  if (width <= 0 || height <= 0) return;
  // Both sizes share one atomic, so GetViewRect never sees a new width with an old height and
  // needs no lock. 1920x1080 packs to 0x0000043800000780: width in the low half, height in the
  // high half.
  const std::uint64_t packed = static_cast<std::uint64_t>(static_cast<std::uint32_t>(width)) |
                               (static_cast<std::uint64_t>(static_cast<std::uint32_t>(height)) << 32);
  // The exchange stores and compares in one step, so repeating a size causes no layout. The size
  // is kept even without a browser and is there when one asks for its view rectangle.
  if (viewSize_.exchange(packed) == packed) return;
  std::lock_guard lock(browserMutex_);
  if (!browser_) return;
  if (CefRefPtr<CefBrowserHost> host = browser_->GetHost()) {
    host->WasResized();
    host->Invalidate(PET_VIEW);
  }
}

CefBrowserControl::Size CefBrowserControl::ViewSize() const {
  const std::uint64_t size = viewSize_.load();
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(size)),
          static_cast<std::int32_t>(static_cast<std::uint32_t>(size >> 32))};
}

void CefBrowserControl::SetHidden(bool hidden) {
  // On a copy: only the size and repaint calls are made under the browser lock.
  if (CefRefPtr<CefBrowserHost> host = Host()) {
    host->WasHidden(hidden);
    if (!hidden) host->Invalidate(PET_VIEW);
  }
}

bool CefBrowserControl::NotifyResized() {
  std::lock_guard lock(browserMutex_);
  CefRefPtr<CefBrowserHost> host = browser_ ? browser_->GetHost() : nullptr;
  if (!host) return false;
  host->WasResized();
  return true;
}

bool CefBrowserControl::Invalidate() {
  std::lock_guard lock(browserMutex_);
  CefRefPtr<CefBrowserHost> host = browser_ ? browser_->GetHost() : nullptr;
  if (!host) return false;
  host->Invalidate(PET_VIEW);
  return true;
}

// Reads the viewport's active frame, not the newest one painted. With centre set, the given x and
// y are ignored: a 1920x1080 frame is read at 960, 540.
std::int32_t CefBrowserControl::ProbeSurface(std::int32_t x, std::int32_t y, bool centre,
                                             SurfaceProbeResult& result) {
  std::shared_ptr<CefViewport> viewport = GetViewport();
  CefActiveFrameInfo frame;
  if (viewport) viewport->GetActiveFrame(&frame);
  if (frame.resource == nullptr) return HalyardCefStatus_LayoutNeverHandedOver;
  if (centre) {
    x = static_cast<std::int32_t>(frame.width / 2);
    y = static_cast<std::int32_t>(frame.height / 2);
  }
  ID3D12Device* device = nullptr;
  {
    std::lock_guard lock(browserMutex_);
    device = importDevice_;
    // Holds the device over the readback, which runs without the lock while SetImportDevice may
    // replace the member.
    if (device != nullptr) device->AddRef();
  }
  // The surface lives at least until the GPU passed the present that last used it.
  const bool read = probeState_.ReadPixel(device, frame.resource, x, y, result);
  if (device != nullptr) device->Release();
  return read ? HalyardCefStatus_Ok : HalyardCefStatus_InitializeFailed;
}

CefBrowserStats CefBrowserControl::GetStats() const {
  CefBrowserStats out;
  {
    std::lock_guard lock(statsMutex_);
    out = stats_;
  }
  // Added after statsMutex_ is released, so the viewport's own locking never nests inside it.
  if (std::shared_ptr<CefViewport> viewport = GetViewport()) viewport->AddStats(&out.viewport);
  return out;
}

std::size_t CefBrowserControl::TakeRetiredPoolSurfaces(std::uint64_t* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  std::lock_guard lock(retiredMutex_);
  const std::size_t n = std::min(capacity, retiredPoolSurfaces_.size());
  std::copy_n(retiredPoolSurfaces_.begin(), n, out);
  // The copied ids leave the queue and the rest stay for the next call: with 10 queued and a
  // capacity of 4, six remain.
  retiredPoolSurfaces_.erase(retiredPoolSurfaces_.begin(), retiredPoolSurfaces_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

// Only counts. The pixels are not used; the count lets the report tell a fallback to the CPU path
// from no frames at all.
void CefBrowserControl::OnPaint(CefRefPtr<CefBrowser>, PaintElementType, const RectList&, const void*, int, int) {
  std::lock_guard lock(statsMutex_);
  ++stats_.software;
}

// Opens the frame's shared texture, or reuses the one cached for its pool surface, records the
// statistics and passes the frame to the viewport. Locks are taken in the order importMutex_, then
// statsMutex_; keep that order wherever both are needed.
void CefBrowserControl::OnAcceleratedPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList&,
                                           const CefAcceleratedPaintInfo& info) {
  if (type != PET_VIEW) return;
  ID3D12Device* device = nullptr;
  {
    std::lock_guard lock(browserMutex_);
    device = importDevice_;
    // Keeps the device alive through the import if SetImportDevice swaps it meanwhile.
    if (device != nullptr) device->AddRef();
  }
  void* const handle = info.shared_texture_handle;
  ID3D12Resource* resource = nullptr;  // the frame's reference
  bool newSession = false;
  bool counted[2] = {false, false};  // import failure, import success
  {
    std::lock_guard lock(importMutex_);
    if (device != nullptr && handle != nullptr) {
      // A changed session makes the cached textures stale. The first session has nothing to clear
      // and is not counted: sessions 7, 7, 9 give captureSessions 1, yet both 7 and 9 set
      // newSession.
      if (info.capture_session_id != 0 && info.capture_session_id != captureSession_) {
        if (captureSession_ != 0) {
          for (auto& [id, cached] : importCache_) cached->Release();
          importCache_.clear();
          // This guard must end with the inner block: the same non-recursive mutex is locked again
          // further down.
          std::lock_guard statsLock(statsMutex_);
          ++stats_.captureSessions;
        }
        captureSession_ = info.capture_session_id;
        newSession = true;
      }
      // Pool id 0 means the surface has no lasting identity, so its handle is opened for each
      // frame and never cached.
      const auto cached = info.pool_surface_id != 0 ? importCache_.find(info.pool_surface_id) : importCache_.end();
      if (cached != importCache_.end()) {
        resource = cached->second;
        // The cache keeps its reference and the frame gets another, so clearing the cache cannot
        // free a texture in use.
        resource->AddRef();
      } else if (const HRESULT hr = device->OpenSharedHandle(handle, IID_PPV_ARGS(&resource)); FAILED(hr)) {
        resource = nullptr;
        counted[0] = true;
        // Each handle value is reported once, while importFailures counts every failing frame.
        // This keeps a repeating failure from flooding the log.
        if (failedHandles_.insert(handle).second) ReportImportFailure(handle, hr, device);
      } else {
        counted[1] = true;
        if (info.pool_surface_id != 0) {
          // OpenSharedHandle returned one reference, which belongs to the frame; this second one
          // is the cache's.
          resource->AddRef();
          importCache_[info.pool_surface_id] = resource;
        }
      }
    }
    if (info.surface_id != 0) seenSurfaceIds_.insert(info.surface_id);
    if (info.pool_surface_id != 0) seenPoolSurfaceIds_.insert(info.pool_surface_id);
    std::lock_guard statsLock(statsMutex_);
    ++stats_.accelerated;
    stats_.importFailures += counted[0] ? 1 : 0;
    // Counts real opens only. A cache hit raises neither this nor importFailures.
    stats_.surfaceImports += counted[1] ? 1 : 0;
    stats_.handle = reinterpret_cast<std::uint64_t>(handle);
    stats_.format = static_cast<std::int32_t>(info.format);
    stats_.codedWidth = info.extra.coded_size.width;
    stats_.codedHeight = info.extra.coded_size.height;
    stats_.visibleWidth = info.extra.visible_rect.width;
    stats_.visibleHeight = info.extra.visible_rect.height;
    stats_.surfaceId = info.surface_id;
    stats_.distinctSurfaceIds = seenSurfaceIds_.size();
    stats_.distinctPoolSurfaceIds = seenPoolSurfaceIds_.size();
    stats_.noSurfaceId += info.surface_id == 0 ? 1 : 0;
    stats_.nullHandle += handle == nullptr ? 1 : 0;
  }
  if (device != nullptr) device->Release();
  // Host calls come after the locks are released, so a callback they trigger cannot meet a held
  // lock.
  CefRefPtr<CefBrowserHost> host = browser ? browser->GetHost() : nullptr;
  // A new capture session forgets the lease, so it is handed over again.
  if (newSession && surfaceLease_.load() != 0 && host) host->SetSurfaceLease(surfaceLease_.load());

  CefPaintFrame frame;
  frame.surfaceId = info.surface_id;
  frame.poolSurfaceId = info.pool_surface_id;
  frame.captureSessionId = info.capture_session_id;
  frame.sharedHandle = reinterpret_cast<std::uint64_t>(handle);
  frame.resource = resource;
  frame.browser = browser;
  // The viewport takes over the frame and its surface. With no viewport nobody would give the
  // surface back later, so it is released to the host at once.
  if (std::shared_ptr<CefViewport> viewport = GetViewport()) {
    viewport->SubmitFrame(std::move(frame));
  } else if (host) {
    host->ReleaseSurface(info.surface_id);
  }
}

// Drops the cached texture so that a later surface with this id is opened anew; frames still using
// the old one have their own reference. The id is then queued for TakeRetiredPoolSurfaces.
void CefBrowserControl::OnPoolSurfaceRetired(CefRefPtr<CefBrowser>, uint64_t poolSurfaceId) {
  if (poolSurfaceId == 0) return;
  {
    std::lock_guard lock(importMutex_);
    if (const auto it = importCache_.find(poolSurfaceId); it != importCache_.end()) {
      it->second->Release();
      importCache_.erase(it);
    }
  }
  bool dropped = false;
  {
    std::lock_guard lock(retiredMutex_);
    // With 256 ids waiting, the 257th pushes out the oldest and the size stays 256. A reader that
    // falls behind loses the earliest ids.
    if (retiredPoolSurfaces_.size() >= kRetiredLimit) {
      retiredPoolSurfaces_.erase(retiredPoolSurfaces_.begin());
      dropped = true;
    }
    retiredPoolSurfaces_.push_back(poolSurfaceId);
  }
  std::lock_guard lock(statsMutex_);
  stats_.retiredDropped += dropped ? 1 : 0;
  // Counts every retirement, also one whose arrival pushed an older id out.
  ++stats_.surfacesRetired;
}

void CefBrowserControl::GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) {
  const Size size = ViewSize();
  // CEF needs a non-empty rectangle, so until SetViewSize has run the page is laid out at 1x1.
  rect = CefRect{0, 0, std::max(1, size.width), std::max(1, size.height)};
}

}  // namespace Halyard::Cef
