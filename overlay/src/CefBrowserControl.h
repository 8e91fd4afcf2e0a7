// The overlay's side of one off-screen browser: its render handler (sizing and painted frames on the
// runtime's UI thread), its life span as the binding drives it, its surface lease and the viewport
// that shows it.
#pragma once

#include <d3d12.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "include/cef_client.h"
#include "overlay/src/CefViewport.h"

namespace Halyard::Cef {

// Receives the page's hit-test answers (the input policy).
class IPageHitTestSink {
 public:
  virtual void OnPageHitTest(std::uint64_t browserId, bool overPage) = 0;
  virtual void ForgetBrowser(std::uint64_t browserId) = 0;

 protected:
  ~IPageHitTestSink() = default;
};

// The control's diagnostics, with the members its viewport fills.
struct CefBrowserStats {
  std::uint64_t accelerated = 0;
  std::uint64_t software = 0;
  std::uint64_t noSurfaceId = 0;
  std::uint64_t nullHandle = 0;
  std::uint64_t distinctSurfaceIds = 0;
  std::uint64_t distinctPoolSurfaceIds = 0;
  std::uint64_t handle = 0;
  std::int32_t format = 0;
  std::int32_t codedWidth = 0;
  std::int32_t codedHeight = 0;
  std::int32_t visibleWidth = 0;
  std::int32_t visibleHeight = 0;
  std::uint64_t surfaceId = 0;
  std::uint64_t importFailures = 0;
  std::uint64_t surfaceImports = 0;
  std::uint64_t created = 0;
  std::uint64_t takeovers = 0;
  std::uint64_t overs = 0;
  std::uint64_t drops = 0;
  std::uint64_t captureSessions = 0;
  std::uint64_t surfacesRetired = 0;
  std::uint64_t retiredDropped = 0;
  CefViewportStats viewport;
};

class CefBrowserControl final : public CefRenderHandler, public CefLifeSpanHandler {
 public:
  CefBrowserControl(std::uint64_t browserId, IPageHitTestSink* sink);
  ~CefBrowserControl() override;

  std::uint64_t BrowserId() const { return browserId_; }
  IPageHitTestSink* Sink() const { return sink_; }
  // The runtime's C form of this control as a render handler, one new reference for the caller.
  cef_render_handler_t* GetRenderHandler();
  void SetImportDevice(ID3D12Device* device);
  void SetSurfaceLease(int lease);
  int SurfaceLease() const { return surfaceLease_.load(); }
  bool AttachBrowser(cef_browser_t* browser);
  // The browser is gone (the body of OnBeforeClose and of the binding's detach).
  void MarkClosed();
  // Closes the browser and waits up to `milliseconds` for the close to be confirmed.
  bool CloseAndWait(int milliseconds);
  void SetPresenting(bool presenting);
  std::shared_ptr<CefViewport> GetViewport() const;
  void SetViewport(std::shared_ptr<CefViewport> viewport);
  // Lays the page out at this size (positive and changed only) and has the browser look again.
  void SetViewSize(int width, int height);
  struct Size {
    std::int32_t width = 0;
    std::int32_t height = 0;
  };
  Size ViewSize() const;
  void SetFocus(bool focus);
  void SetHidden(bool hidden);
  CefBrowserStats GetStats() const;
  // Retired pool surfaces, oldest first, up to `capacity`; the number copied.
  std::size_t TakeRetiredPoolSurfaces(std::uint64_t* out, std::size_t capacity);

  // Render handler.
  void GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) override;
  void OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirtyRects,
               const void* buffer, int width, int height) override;
  void OnAcceleratedPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirtyRects,
                          const CefAcceleratedPaintInfo& info) override;
  void OnPoolSurfaceRetired(CefRefPtr<CefBrowser> browser, uint64_t poolSurfaceId) override;
  // Life span.
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

 private:
  IPageHitTestSink* const sink_;
  const std::uint64_t browserId_;
  std::atomic<std::uint64_t> viewSize_{0};
  mutable std::mutex browserMutex_;
  CefRefPtr<CefBrowser> browser_;
  ID3D12Device* importDevice_ = nullptr;  // one counted reference
  std::condition_variable closeSignal_;
  bool closed_ = false;
  mutable std::mutex viewportMutex_;
  std::shared_ptr<CefViewport> viewport_;
  std::atomic<int> surfaceLease_{0};
  // The rest belongs to the runtime's UI thread, apart from the locked members.
  mutable std::mutex statsMutex_;
  CefBrowserStats stats_;
  std::mutex retiredMutex_;
  std::vector<std::uint64_t> retiredPoolSurfaces_;
  std::mutex importMutex_;
  std::unordered_map<std::uint64_t, ID3D12Resource*> importCache_;  // one counted reference each
  std::uint64_t captureSession_ = 0;
  std::unordered_set<std::uint64_t> seenSurfaceIds_;
  std::unordered_set<std::uint64_t> seenPoolSurfaceIds_;
  std::unordered_set<void*> failedHandles_;
  IMPLEMENT_REFCOUNTING(CefBrowserControl);
};

}  // namespace Halyard::Cef
