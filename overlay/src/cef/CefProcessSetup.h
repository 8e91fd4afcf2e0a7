// The runtime's application object in every process: two GPU switches for the browser process and
// the custom scheme "halyard" everywhere. The sub-process library gives it its page application as
// render-process handler; the overlay gives none.
#pragma once

#include "include/cef_app.h"

namespace Halyard::Cef {

class CefProcessSetup final : public CefApp, public CefBrowserProcessHandler {
 public:
  explicit CefProcessSetup(CefRefPtr<CefRenderProcessHandler> renderProcessHandler = nullptr);

  void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) override;
  void OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar) override;
  CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override;
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override;

  // Standard, secure, CORS-enabled and fetch-enabled.
  static constexpr int kSchemeOptions = CEF_SCHEME_OPTION_STANDARD | CEF_SCHEME_OPTION_SECURE |
                                        CEF_SCHEME_OPTION_CORS_ENABLED | CEF_SCHEME_OPTION_FETCH_ENABLED;

 private:
  CefRefPtr<CefRenderProcessHandler> renderProcessHandler_;
  IMPLEMENT_REFCOUNTING(CefProcessSetup);
};

}  // namespace Halyard::Cef
