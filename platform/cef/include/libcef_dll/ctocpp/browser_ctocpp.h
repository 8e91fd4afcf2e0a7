// The static wrapper's C++ form of a runtime browser, as CEF's wrapper library gives it to code built
// with it (only the entry point used; the real class is the counted C++ object itself).
#pragma once

#if !defined(WRAPPING_CEF_SHARED)
#error This file can be included wrapper-side only
#endif

#include "include/capi/cef_browser_capi.h"
#include "include/capi/cef_client_capi.h"
#include "include/cef_browser.h"
#include "include/cef_client.h"

class CefBrowserCToCpp {
 public:
  // Adopts the reference `s` carries (as CEF's does): a caller that keeps its own adds one first.
  // Null for null.
  static CefRefPtr<CefBrowser> Wrap(cef_browser_t* s);
};

constexpr auto CefBrowserCToCpp_Wrap = CefBrowserCToCpp::Wrap;
