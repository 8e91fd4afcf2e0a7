// A browser's frame, as far as the browser process sends page messages through it.
#pragma once

#include "include/cef_process_message.h"

class CefV8Context;

class CefFrame : public virtual CefBaseRefCounted {
 public:
  virtual bool IsValid() = 0;
  virtual bool IsMain() = 0;
  // Hands the message's contents over: the message is invalid afterwards.
  virtual void SendProcessMessage(CefProcessId targetProcess, CefRefPtr<CefProcessMessage> message) = 0;
  virtual CefString GetIdentifier() = 0;
  virtual CefString GetURL() = 0;
  virtual void ExecuteJavaScript(const CefString& code, const CefString& scriptUrl, int startLine) = 0;
  virtual CefRefPtr<CefV8Context> GetV8Context() = 0;
};
