// The render-process handler of every sub-process: a page bridge per script context, kept by frame,
// and the routing of the overlay's and the managed client's messages to it.
#pragma once

#include <string>
#include <unordered_map>

#include "include/cef_app.h"
#include "include/cef_frame.h"
#include "include/cef_v8.h"
#include "overlay-child/src/PageBridge.h"

namespace Halyard::Cef::Child {

class PageApp final : public CefRenderProcessHandler {
 public:
  PageApp() = default;

  void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                        CefRefPtr<CefV8Context> context) override;
  void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                         CefRefPtr<CefV8Context> context) override;
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, cef_process_id_t source,
                                CefRefPtr<CefProcessMessage> message) override;

 private:
  std::unordered_map<std::string, CefRefPtr<PageBridgeV8>> bridges_;
  IMPLEMENT_REFCOUNTING(PageApp);
};

}  // namespace Halyard::Cef::Child
