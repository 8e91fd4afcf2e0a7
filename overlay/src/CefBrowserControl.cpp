/*
 * Ties one off-screen browser to the viewport that shows it. AttachBrowser and OnAfterCreated
 * store the browser, and MarkClosed drops it and wakes CloseAndWait. The browser and viewport
 * pointers have separate locks; calls into the browser's host are made on a local copy after the
 * lock is released, so a callback can take the same lock.
 */
#include "overlay/src/CefBrowserControl.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace Halyard::Cef {

CefBrowserControl::CefBrowserControl(std::uint64_t browserId, IPageHitTestSink* sink)
    : sink_(sink), browserId_(browserId) {}

CefBrowserControl::~CefBrowserControl() {
  if (importDevice_ != nullptr) importDevice_->Release();
}

cef_render_handler_t* CefBrowserControl::GetRenderHandler() { return CefRenderHandlerToC(this); }

void CefBrowserControl::SetImportDevice(ID3D12Device* device) {
  // The new reference is taken before the old one is released, so setting the same device again
  // cannot destroy it. Null clears the device.
  if (device != nullptr) device->AddRef();
  ID3D12Device* old = nullptr;
  {
    std::lock_guard lock(browserMutex_);
    old = std::exchange(importDevice_, device);
  }
  if (old != nullptr) old->Release();
}

void CefBrowserControl::SetSurfaceLease(int lease) {
  surfaceLease_.store(lease);
  // Zero is only recorded; other values also go to the attached browser's host.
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
  OnAfterCreated(CefBrowserFromC(browser));
  return true;
}

void CefBrowserControl::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
  {
    std::lock_guard lock(browserMutex_);
    browser_ = browser;
  }
  if (!browser) return;
  if (CefRefPtr<CefBrowserHost> host = browser->GetHost()) {
    host->SetFocus(true);
    // Asks for a full repaint, so a page that is not changing still delivers a frame.
    host->Invalidate(PET_VIEW);
  }
}

void CefBrowserControl::OnBeforeClose(CefRefPtr<CefBrowser>) { MarkClosed(); }

void CefBrowserControl::MarkClosed() {
  CefRefPtr<CefBrowser> gone;
  {
    std::lock_guard lock(browserMutex_);
    // Moved out so that the reference is released after the lock, not under it.
    gone = std::move(browser_);
    browser_ = nullptr;
    closed_ = true;
  }
  closeSignal_.notify_all();
}

bool CefBrowserControl::CloseAndWait(int milliseconds) {
  if (std::shared_ptr<CefViewport> viewport = GetViewport()) viewport->Close();
  std::unique_lock lock(browserMutex_);
  if (!browser_) return true;
  // Reset before the close is requested, so that a confirmation arriving before the wait starts is
  // kept.
  closed_ = false;
  CefRefPtr<CefBrowser> browser = std::move(browser_);
  browser_ = nullptr;
  lock.unlock();
  if (CefRefPtr<CefBrowserHost> host = browser->GetHost()) host->CloseBrowser(true);
  // Drops this reference so that the wait does not keep the browser alive.
  browser = nullptr;
  lock.lock();
  // The predicate covers an early signal and spurious wakeups; a negative timeout counts as zero.
  closeSignal_.wait_for(lock, std::chrono::milliseconds(std::max(milliseconds, 0)), [this] { return closed_; });
  return closed_;
}

void CefBrowserControl::SetPresenting(bool presenting) {
  if (std::shared_ptr<CefViewport> viewport = GetViewport()) viewport->SetPresenting(presenting);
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

std::shared_ptr<CefViewport> CefBrowserControl::GetViewport() const {
  std::lock_guard lock(viewportMutex_);
  return viewport_;
}

void CefBrowserControl::SetViewport(std::shared_ptr<CefViewport> viewport) {
  std::lock_guard lock(viewportMutex_);
  viewport_ = std::move(viewport);
}

void CefBrowserControl::SetViewSize(int width, int height) {
  // One atomic holds both halves, width low and height high, so a reader never mixes two sizes.
  // The unsigned casts keep a negative width from spilling into the height.
  viewSize_.store(static_cast<std::uint64_t>(static_cast<std::uint32_t>(width)) |
                  (static_cast<std::uint64_t>(static_cast<std::uint32_t>(height)) << 32));
}

void CefBrowserControl::GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) {
  const std::uint64_t size = viewSize_.load();
  const auto width = static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
  const auto height = static_cast<std::int32_t>(static_cast<std::uint32_t>(size >> 32));
  // The initial size of 0 by 0 is reported as 1 by 1, because the runtime needs a non-empty
  // rectangle.
  rect = CefRect{0, 0, std::max(1, width), std::max(1, height)};
}

}  // namespace Halyard::Cef
