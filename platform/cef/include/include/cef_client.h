// The client handed to a browser: the handlers it gives and the page messages it receives.
#pragma once

#include "include/cef_base.h"
#include "include/cef_browser.h"
#include "include/cef_frame.h"
#include "include/cef_life_span_handler.h"
#include "include/cef_process_message.h"
#include "include/cef_render_handler.h"

class CefClient : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderHandler> GetRenderHandler() { return nullptr; }
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefProcessId /*sourceProcess*/,
                                        CefRefPtr<CefProcessMessage>) {
    return false;
  }
};
