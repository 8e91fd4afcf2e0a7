// Process messages and their shared-memory regions on the C++ side.
#pragma once

#include "include/cef_base.h"
#include "include/internal/cef_types.h"

typedef cef_process_id_t CefProcessId;

class CefSharedMemoryRegion : public virtual CefBaseRefCounted {
 public:
  virtual bool IsValid() = 0;
  virtual size_t Size() = 0;
  virtual void* Memory() = 0;
};

class CefProcessMessage : public virtual CefBaseRefCounted {
 public:
  // A plain message (no region); null without a running runtime.
  static CefRefPtr<CefProcessMessage> Create(const CefString& name);
  virtual bool IsValid() = 0;
  virtual CefString GetName() = 0;
  virtual CefRefPtr<CefSharedMemoryRegion> GetSharedMemoryRegion() = 0;
};
