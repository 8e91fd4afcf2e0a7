// A windowless browser's render handler on the C++ side (the callbacks the stand-in runtime makes).
#pragma once

#include <vector>

#include "include/cef_base.h"
#include "include/cef_browser.h"
#include "include/cef_drag_data.h"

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
  HLY_CEF_PATCHED_RENDER_HANDLER_METHODS
  // False cancels the page's drag; true takes it, to be ended through the host's drag-source calls.
  virtual bool StartDragging(CefRefPtr<CefBrowser>, CefRefPtr<CefDragData>, DragOperationsMask /*allowedOps*/,
                             int /*x*/, int /*y*/) {
    return false;
  }
  virtual void UpdateDragCursor(CefRefPtr<CefBrowser>, DragOperation) {}
};
