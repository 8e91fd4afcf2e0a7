// Builds a process message over one shared-memory region written in place.
#pragma once

#include "include/cef_process_message.h"

class CefSharedProcessMessageBuilder : public virtual CefBaseRefCounted {
 public:
  static CefRefPtr<CefSharedProcessMessageBuilder> Create(const CefString& name, size_t byteSize);
  virtual bool IsValid() = 0;
  virtual size_t Size() = 0;
  virtual void* Memory() = 0;
  virtual CefRefPtr<CefProcessMessage> Build() = 0;
};
