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
  void SetViewSize(int width, int height);

  // Render handler.
  void GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) override;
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
  IMPLEMENT_REFCOUNTING(CefBrowserControl);
};

}  // namespace Halyard::Cef
