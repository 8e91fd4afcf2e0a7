// The static wrapper's C form of a client, as CEF's wrapper library gives it to code built with it
// (only the entry point used; the real class is a counted wrapper object).
#pragma once

#if !defined(WRAPPING_CEF_SHARED)
#error This file can be included wrapper-side only
#endif

#include "include/capi/cef_client_capi.h"
#include "include/cef_client.h"

class CefClientCppToC {
 public:
  // The structure with one reference for whoever receives it; null for a null client.
  static cef_client_t* Wrap(CefRefPtr<CefClient> c);
};

constexpr auto CefClientCppToC_Wrap = CefClientCppToC::Wrap;
