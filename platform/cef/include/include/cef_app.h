// The application object and the runtime's start and end.
#pragma once

#include "include/cef_base.h"

class CefCommandLine : public virtual CefBaseRefCounted {
 public:
  virtual bool HasSwitch(const CefString& name) = 0;
  virtual void AppendSwitch(const CefString& name) = 0;
  virtual void AppendSwitchWithValue(const CefString& name, const CefString& value) = 0;
};

class CefSchemeRegistrar : public CefBaseScoped {
 public:
  virtual bool AddCustomScheme(const CefString& schemeName, int options) = 0;
};

// Only what the stand-in runtime calls; the other operations keep the runtime's defaults.
class CefBrowserProcessHandler : public virtual CefBaseRefCounted {
 public:
  virtual void OnContextInitialized() {}  // on the UI thread, once the runtime is up
};

class CefBrowser;
class CefFrame;
class CefV8Context;
class CefProcessMessage;

// The renderer's callbacks the page bridge uses; the others keep the runtime's defaults.
class CefRenderProcessHandler : public virtual CefBaseRefCounted {
 public:
  virtual void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context>) {}
  virtual void OnContextReleased(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context>) {}
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_process_id_t,
                                        CefRefPtr<CefProcessMessage>) {
    return false;
  }
};

class CefResourceBundleHandler : public virtual CefBaseRefCounted {};  // never given here

class CefApp : public virtual CefBaseRefCounted {
 public:
  virtual void OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine>) {}
  virtual void OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar>) {}
  virtual CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() { return nullptr; }
  virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() { return nullptr; }
};

class CefMainArgs : public cef_main_args_t {
 public:
  CefMainArgs() : cef_main_args_t{} {}
  explicit CefMainArgs(HINSTANCE instance) : cef_main_args_t{instance} {}
};

// Frees its strings when it goes; every member starts at zero, `size` at the record's size.
class CefSettings : public cef_settings_t {
 public:
  CefSettings();
  ~CefSettings();
  CefSettings(const CefSettings&) = delete;
  CefSettings& operator=(const CefSettings&) = delete;
};

int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* sandboxInfo);
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* sandboxInfo);
void CefShutdown();
