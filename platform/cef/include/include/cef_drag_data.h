// Data of a drag a page started.
#pragma once

#include "include/cef_base.h"
#include "include/internal/cef_types.h"

class CefDragData : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefDragData> Clone() = 0;
  virtual bool IsReadOnly() = 0;
  virtual CefString GetFragmentText() = 0;
  virtual void ResetFileContents() = 0;
};
