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
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hly/text.h"
#include "include/capi/cef_browser_capi.h"
#include "include/capi/cef_client_capi.h"
#include "include/capi/cef_render_handler_capi.h"
#include "include/cef_client.h"
#include "overlay/src/cef/CefViewport.h"
#include "overlay/src/cef/SurfaceProbe.h"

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
  IPageHitTestSink* Sink() const { return sink_.load(); }
  // A hit-test answer of the page to the sink, when there still is one. Runtime's UI thread.
  void DeliverPageHitTest(bool overPage);
  // The sink is about to go (the backend's end): later answers reach nothing, and an answer being
  // delivered has returned when this does.
  void ClearSink();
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
  void SetHidden(bool hidden);
  // Each answers whether an attached browser had a host to ask.
  bool NotifyResized();
  bool Invalidate();
  // Reads one texel of the surface on screen: 0, 8 without one, 5 when the readback failed.
  std::int32_t ProbeSurface(std::int32_t x, std::int32_t y, bool centre, SurfaceProbeResult& result);
  CefBrowserStats GetStats() const;
  // Retired pool surfaces, oldest first, up to `capacity`; the number copied.
  std::size_t TakeRetiredPoolSurfaces(std::uint64_t* out, std::size_t capacity);

  // Input and page messages: each runs on the runtime's UI thread (posted there from elsewhere).
  void SendMouseMove(std::int32_t x, std::int32_t y, std::uint32_t modifiers, bool leave);
  void SendMouseButton(std::int32_t x, std::int32_t y, std::int32_t button, bool up, std::int32_t clickCount,
                       std::uint32_t modifiers);
  void SendMouseWheel(std::int32_t x, std::int32_t y, std::int32_t deltaX, std::int32_t deltaY,
                      std::uint32_t modifiers);
  void SendKeyEvent(std::int32_t type, std::uint32_t modifiers, std::int32_t windowsKeyCode,
                    std::int32_t nativeKeyCode, char16_t character, bool systemKey);
  // Three key events (raw down, char, up) per UTF-16 unit.
  void SendText(hly::WStringView text);
  void SetFocus(bool focus);
  void SendCursor(std::int32_t x, std::int32_t y);
  void SendBlur();
  // Takes "halyard.hittest" out of the client's page messages for this control; the same client.
  cef_client_t* InterceptClient(cef_client_t* client);
  // The browser is gone: its clients' messages no longer reach this control.
  void ForgetClients();

  // Render handler.
  void GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) override;
  void OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirtyRects,
               const void* buffer, int width, int height) override;
  void OnAcceleratedPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirtyRects,
                          const CefAcceleratedPaintInfo& info) override;
  void OnPoolSurfaceRetired(CefRefPtr<CefBrowser> browser, uint64_t poolSurfaceId) override;
  bool StartDragging(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> dragData, DragOperationsMask allowedOps,
                     int x, int y) override;
  void UpdateDragCursor(CefRefPtr<CefBrowser> browser, DragOperation operation) override;
  // Life span.
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

 private:
  std::atomic<IPageHitTestSink*> sink_;
  std::atomic<int> sinkCalls_{0};  // answers inside the sink
  const std::uint64_t browserId_;
  SurfaceProbe probeState_;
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
  // Drag and pointer state, touched on the UI thread only.
  CefRefPtr<CefDragData> dragData_;
  std::uint32_t dragAllowedOps_ = 0;
  std::uint32_t dragOperation_ = 0;
  bool dragging_ = false;
  std::int32_t lastMouseX_ = 0;
  std::int32_t lastMouseY_ = 0;

  CefRefPtr<CefBrowserHost> Host() const;
  template <typename Fn>
  bool PostIfOffUi(Fn&& call);
  IMPLEMENT_REFCOUNTING(CefBrowserControl);
};

}  // namespace Halyard::Cef
