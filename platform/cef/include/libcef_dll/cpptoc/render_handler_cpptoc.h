// The static wrapper's C form of a client's render handler, as CEF's wrapper library gives it to code
// built with it (only the entry point the overlay uses; the real class is a counted wrapper object).
#pragma once

#if !defined(WRAPPING_CEF_SHARED)
#error This file can be included wrapper-side only
#endif

#include "include/capi/cef_render_handler_capi.h"
#include "include/cef_render_handler.h"

class CefRenderHandlerCppToC {
 public:
  // The structure with one reference for whoever receives it; null for a null handler.
  static cef_render_handler_t* Wrap(CefRefPtr<CefRenderHandler> c);
};

constexpr auto CefRenderHandlerCppToC_Wrap = CefRenderHandlerCppToC::Wrap;
