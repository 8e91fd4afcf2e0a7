// Stands for the patched runtime build's SDK: the members that build adds to CEF 133's published
// headers, which no published header declares. Each macro is spliced into the declaration it extends
// at the place the patched build gives it; everything else in the stand-in headers follows CEF 133.
#pragma once

#include <cstdint>

// cef_accelerated_paint_info_t, after the published `extra` (bytes 136 to 159; the record is 160).
#define HLY_CEF_PATCHED_ACCELERATED_PAINT_INFO_FIELDS \
  uint64_t surface_id;                                \
  uint64_t pool_surface_id;                           \
  uint64_t capture_session_id;

// cef_render_handler_t, the slot after on_accelerated_paint.
#define HLY_CEF_PATCHED_RENDER_HANDLER_SLOTS                                                          \
  void (*on_pool_surface_retired)(struct _cef_render_handler_t * self, struct _cef_browser_t * browser, \
                                  uint64_t poolSurfaceId);

// cef_browser_host_t, the two slots after send_external_begin_frame: giving a leased surface back,
// and how many surfaces may be out at once.
#define HLY_CEF_PATCHED_BROWSER_HOST_SLOTS                                                  \
  void (*release_surface)(struct _cef_browser_host_t * self, uint64_t surfaceId);          \
  void (*set_surface_lease)(struct _cef_browser_host_t * self, int lease);

// CefRenderHandler, after OnAcceleratedPaint.
#define HLY_CEF_PATCHED_RENDER_HANDLER_METHODS \
  virtual void OnPoolSurfaceRetired(CefRefPtr<CefBrowser>, uint64_t /*poolSurfaceId*/) {}

// CefBrowserHost, after SendExternalBeginFrame.
#define HLY_CEF_PATCHED_BROWSER_HOST_METHODS           \
  virtual void ReleaseSurface(uint64_t surfaceId) = 0; \
  virtual void SetSurfaceLease(int lease) = 0;
