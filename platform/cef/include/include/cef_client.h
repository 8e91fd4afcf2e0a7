// Windowless browsers on the C++ side: the browser and its host as the runtime gives them, and the
// client's handlers handed to it.
#pragma once

#include <vector>

#include "include/capi/cef_browser_capi.h"
#include "include/cef_base.h"
#include "include/cef_drag_data.h"
#include "include/cef_frame.h"
#include "include/cef_process_message.h"

typedef cef_rect_t CefRect;
typedef cef_paint_element_type_t PaintElementType;
typedef cef_accelerated_paint_info_t CefAcceleratedPaintInfo;

// Zero-filled on construction.
class CefMouseEvent : public cef_mouse_event_t {
 public:
  CefMouseEvent() : cef_mouse_event_t{} {}
};
class CefKeyEvent : public cef_key_event_t {
 public:
  CefKeyEvent() : cef_key_event_t{} {}
};

class CefBrowser;

class CefBrowserHost : public virtual CefBaseRefCounted {
 public:
  typedef cef_mouse_button_type_t MouseButtonType;
  typedef cef_drag_operations_mask_t DragOperationsMask;

  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  virtual void CloseBrowser(bool forceClose) = 0;
  virtual void WasResized() = 0;
  virtual void WasHidden(bool hidden) = 0;
  virtual void Invalidate(PaintElementType type) = 0;
  virtual void SendKeyEvent(const CefKeyEvent& event) = 0;
  virtual void SendMouseClickEvent(const CefMouseEvent& event, MouseButtonType type, bool mouseUp,
                                   int clickCount) = 0;
  virtual void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) = 0;
  virtual void SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) = 0;
  virtual void SetFocus(bool focus) = 0;
  virtual void DragTargetDragEnter(CefRefPtr<CefDragData> dragData, const CefMouseEvent& event,
                                   DragOperationsMask allowedOps) = 0;
  virtual void DragTargetDragOver(const CefMouseEvent& event, DragOperationsMask allowedOps) = 0;
  virtual void DragTargetDragLeave() = 0;
  virtual void DragTargetDrop(const CefMouseEvent& event) = 0;
  virtual void DragSourceEndedAt(int x, int y, DragOperationsMask op) = 0;
  virtual void DragSourceSystemDragEnded() = 0;
  virtual void SetSurfaceLease(int lease) = 0;
  virtual void ReleaseSurface(uint64_t surfaceId) = 0;
};

class CefBrowser : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
  virtual int GetIdentifier() = 0;
  virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
};

// Only what the stand-in runtime calls.
class CefRenderHandler : public virtual CefBaseRefCounted {
 public:
  typedef std::vector<CefRect> RectList;
  typedef cef_drag_operations_mask_t DragOperation;
  typedef cef_drag_operations_mask_t DragOperationsMask;

  virtual void GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) = 0;
  // BGRA, width x height, valid during the call.
  virtual void OnPaint(CefRefPtr<CefBrowser>, PaintElementType, const RectList& /*dirtyRects*/,
                       const void* /*buffer*/, int /*width*/, int /*height*/) {}
  virtual void OnAcceleratedPaint(CefRefPtr<CefBrowser>, PaintElementType, const RectList& /*dirtyRects*/,
                                  const CefAcceleratedPaintInfo&) {}
  virtual void OnPoolSurfaceRetired(CefRefPtr<CefBrowser>, uint64_t /*poolSurfaceId*/) {}
  // False cancels the page's drag; true takes it, to be ended through the host's drag-source calls.
  virtual bool StartDragging(CefRefPtr<CefBrowser>, CefRefPtr<CefDragData>, DragOperationsMask /*allowedOps*/,
                             int /*x*/, int /*y*/) {
    return false;
  }
  virtual void UpdateDragCursor(CefRefPtr<CefBrowser>, DragOperation) {}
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
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefProcessId /*sourceProcess*/,
                                        CefRefPtr<CefProcessMessage>) {
    return false;
  }
};

// The C forms, one new reference for the receiver (a binding slot hands these to the managed client).
cef_render_handler_t* CefRenderHandlerToC(CefRefPtr<CefRenderHandler> handler);
cef_client_t* CefClientToC(CefRefPtr<CefClient> client);
// The C++ form of a browser the managed client made; adds its own reference.
CefRefPtr<CefBrowser> CefBrowserFromC(cef_browser_t* browser);
