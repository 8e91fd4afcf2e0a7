// Windowless browsers on the C++ side: the browser and its host as the runtime gives them, and the
// client's handlers handed to it.
#pragma once

#include "include/capi/cef_browser_capi.h"
#include "include/cef_base.h"

typedef cef_rect_t CefRect;
typedef cef_paint_element_type_t PaintElementType;
typedef cef_accelerated_paint_info_t CefAcceleratedPaintInfo;

class CefBrowser;

class CefBrowserHost : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  virtual void CloseBrowser(bool forceClose) = 0;
  virtual void WasResized() = 0;
  virtual void WasHidden(bool hidden) = 0;
  virtual void Invalidate(PaintElementType type) = 0;
  virtual void SetSurfaceLease(int lease) = 0;
  virtual void ReleaseSurface(uint64_t surfaceId) = 0;
};

class CefBrowser : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
  virtual int GetIdentifier() = 0;
};

// Only what the stand-in runtime calls.
class CefRenderHandler : public virtual CefBaseRefCounted {
 public:
  virtual void GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) = 0;
  virtual void OnAcceleratedPaint(CefRefPtr<CefBrowser>, PaintElementType, size_t /*dirtyCount*/,
                                  const CefRect* /*dirty*/, const CefAcceleratedPaintInfo&) {}
  virtual void OnPoolSurfaceRetired(CefRefPtr<CefBrowser>, uint64_t /*poolSurfaceId*/) {}
};

class CefLifeSpanHandler : public virtual CefBaseRefCounted {
 public:
  virtual void OnAfterCreated(CefRefPtr<CefBrowser>) {}
  virtual void OnBeforeClose(CefRefPtr<CefBrowser>) {}
};

class CefClient : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderHandler> GetRenderHandler() { return nullptr; }
};

// The C forms, one new reference for the receiver (a binding slot hands these to the managed client).
cef_render_handler_t* CefRenderHandlerToC(CefRefPtr<CefRenderHandler> handler);
cef_client_t* CefClientToC(CefRefPtr<CefClient> client);
// The C++ form of a browser the managed client made; adds its own reference.
CefRefPtr<CefBrowser> CefBrowserFromC(cef_browser_t* browser);
