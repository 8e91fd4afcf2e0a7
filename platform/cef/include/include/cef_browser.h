// Windowless browsers on the C++ side: the browser and its host as the runtime gives them (the members
// the client calls, each as CEF 133 declares it, and the patched build's host operations).
#pragma once

#include "include/cef_base.h"
#include "include/cef_drag_data.h"
#include "include/cef_frame.h"
#include "include/internal/cef_types.h"

typedef cef_paint_element_type_t PaintElementType;

class CefBrowser;

class CefBrowserHost : public virtual CefBaseRefCounted {
 public:
  typedef cef_mouse_button_type_t MouseButtonType;
  typedef cef_drag_operations_mask_t DragOperationsMask;

  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  virtual void CloseBrowser(bool forceClose) = 0;
  virtual void SetFocus(bool focus) = 0;
  virtual void WasResized() = 0;
  virtual void WasHidden(bool hidden) = 0;
  virtual void Invalidate(PaintElementType type) = 0;
  HLY_CEF_PATCHED_BROWSER_HOST_METHODS
  virtual void SendKeyEvent(const CefKeyEvent& event) = 0;
  virtual void SendMouseClickEvent(const CefMouseEvent& event, MouseButtonType type, bool mouseUp,
                                   int clickCount) = 0;
  virtual void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) = 0;
  virtual void SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) = 0;
  virtual void DragTargetDragEnter(CefRefPtr<CefDragData> dragData, const CefMouseEvent& event,
                                   DragOperationsMask allowedOps) = 0;
  virtual void DragTargetDragOver(const CefMouseEvent& event, DragOperationsMask allowedOps) = 0;
  virtual void DragTargetDragLeave() = 0;
  virtual void DragTargetDrop(const CefMouseEvent& event) = 0;
  virtual void DragSourceEndedAt(int x, int y, DragOperationsMask op) = 0;
  virtual void DragSourceSystemDragEnded() = 0;
};

class CefBrowser : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
  virtual int GetIdentifier() = 0;
  // Null once the browser is closed.
  virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
};
