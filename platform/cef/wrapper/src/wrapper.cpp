// The static wrapper: C++ objects handed to the runtime as counted C structures (bridges that hold a
// reference to the C++ object), runtime structures seen as C++ objects, and the entry points.
#include "include/capi/cef_app_capi.h"
#include "include/capi/cef_task_capi.h"
#include "include/cef_app.h"
#include "include/cef_client.h"
#include "include/cef_task.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "hly/standin/cef_wrapper.h"

namespace {

std::atomic<int> g_live{0};

// A C++ object as a C structure. The structure comes first, so the structure pointer is the bridge.
template <typename Cpp, typename C>
struct Bridge {
  C c{};
  CefRefPtr<Cpp> cpp;
  std::atomic<int> refs{1};

  static Bridge* From(const void* self) { return reinterpret_cast<Bridge*>(const_cast<void*>(self)); }
  static Cpp* Unwrap(const C* self) { return From(self)->cpp.get(); }

  // One new reference for whoever receives the structure; null for a null object.
  static C* Wrap(CefRefPtr<Cpp> object, void (*fill)(C*)) {
    if (!object) return nullptr;
    auto* bridge = new Bridge;
    bridge->cpp = std::move(object);
    auto& base = bridge->c.base;
    base.size = sizeof(C);
    base.add_ref = [](cef_base_ref_counted_t* self) { From(self)->refs.fetch_add(1); };
    base.release = [](cef_base_ref_counted_t* self) -> int {
      if (From(self)->refs.fetch_sub(1) != 1) return 0;
      delete From(self);
      g_live.fetch_sub(1);
      return 1;
    };
    base.has_one_ref = [](cef_base_ref_counted_t* self) -> int { return From(self)->refs.load() == 1; };
    base.has_at_least_one_ref = [](cef_base_ref_counted_t* self) -> int { return From(self)->refs.load() >= 1; };
    if (fill != nullptr) fill(&bridge->c);
    g_live.fetch_add(1);
    return &bridge->c;
  }
};

using TaskBridge = Bridge<CefTask, cef_task_t>;
using AppBridge = Bridge<CefApp, cef_app_t>;
using BrowserHandlerBridge = Bridge<CefBrowserProcessHandler, cef_browser_process_handler_t>;
using RenderHandlerBridge = Bridge<CefRenderProcessHandler, cef_render_process_handler_t>;

// A runtime command line as a C++ object; it adopts the reference it was handed.
class CommandLineView final : public CefCommandLine {
 public:
  explicit CommandLineView(cef_command_line_t* c) : c_(c) { g_live.fetch_add(1); }
  ~CommandLineView() override {
    c_->base.release(&c_->base);
    g_live.fetch_sub(1);
  }
  bool HasSwitch(const CefString& name) override { return c_->has_switch(c_, name.GetStruct()) != 0; }
  void AppendSwitch(const CefString& name) override { c_->append_switch(c_, name.GetStruct()); }
  void AppendSwitchWithValue(const CefString& name, const CefString& value) override {
    c_->append_switch_with_value(c_, name.GetStruct(), value.GetStruct());
  }

 private:
  cef_command_line_t* c_;
  IMPLEMENT_REFCOUNTING(CommandLineView);
};

class RegistrarView final : public CefSchemeRegistrar {
 public:
  explicit RegistrarView(cef_scheme_registrar_t* c) : c_(c) {}
  bool AddCustomScheme(const CefString& schemeName, int options) override {
    return c_->add_custom_scheme(c_, schemeName.GetStruct(), options) != 0;
  }

 private:
  cef_scheme_registrar_t* c_;
};

void FillTask(cef_task_t* c) {
  c->execute = [](cef_task_t* self) { TaskBridge::Unwrap(self)->Execute(); };
}

void FillBrowserHandler(cef_browser_process_handler_t* c) {
  c->on_context_initialized = [](cef_browser_process_handler_t* self) {
    BrowserHandlerBridge::Unwrap(self)->OnContextInitialized();
  };
}

void FillApp(cef_app_t* c) {
  c->on_before_command_line_processing = [](cef_app_t* self, const cef_string_t* processType,
                                            cef_command_line_t* commandLine) {
    CefRefPtr<CefCommandLine> line = commandLine != nullptr ? new CommandLineView(commandLine) : nullptr;
    AppBridge::Unwrap(self)->OnBeforeCommandLineProcessing(CefString(processType), line);
  };
  c->on_register_custom_schemes = [](cef_app_t* self, cef_scheme_registrar_t* registrar) {
    RegistrarView view(registrar);
    AppBridge::Unwrap(self)->OnRegisterCustomSchemes(&view);
  };
  c->get_resource_bundle_handler = [](cef_app_t*) -> _cef_resource_bundle_handler_t* { return nullptr; };
  c->get_browser_process_handler = [](cef_app_t* self) {
    return BrowserHandlerBridge::Wrap(AppBridge::Unwrap(self)->GetBrowserProcessHandler(), &FillBrowserHandler);
  };
  c->get_render_process_handler = [](cef_app_t* self) {
    return RenderHandlerBridge::Wrap(AppBridge::Unwrap(self)->GetRenderProcessHandler(), nullptr);
  };
}

void FreeText(char16* text) { delete[] text; }

}  // namespace

const cef_string_t* CefString::GetStruct() const {
  if (attached_ != nullptr) return attached_;
  view_ = {const_cast<char16*>(own_.data()), own_.size(), nullptr};
  return &view_;
}

void CefString::Clear(cef_string_t* text) {
  if (text == nullptr) return;
  if (text->dtor != nullptr && text->str != nullptr) text->dtor(text->str);
  *text = {};
}

CefString& CefString::Assign(std::u16string_view text) {
  if (attached_ == nullptr) {
    own_.assign(text);
    return *this;
  }
  Clear(attached_);
  auto* copy = new char16[text.size() + 1];
  std::memcpy(copy, text.data(), text.size() * sizeof(char16));
  copy[text.size()] = 0;
  *attached_ = {copy, text.size(), &FreeText};
  return *this;
}

CefSettings::CefSettings() : cef_settings_t{} { size = sizeof(cef_settings_t); }

CefSettings::~CefSettings() {
  for (cef_string_t* s : {&browser_subprocess_path, &cache_path, &root_cache_path, &user_agent, &locale, &log_file,
                          &resources_dir_path, &locales_dir_path, &cookieable_schemes_list}) {
    CefString::Clear(s);
  }
}

bool CefPostTask(CefThreadId threadId, CefRefPtr<CefTask> task) {
  if (!task) return false;
  return cef_post_task(threadId, TaskBridge::Wrap(std::move(task), &FillTask)) != 0;
}

bool CefPostDelayedTask(CefThreadId threadId, CefRefPtr<CefTask> task, int64_t delayMs) {
  if (!task) return false;
  return cef_post_delayed_task(threadId, TaskBridge::Wrap(std::move(task), &FillTask), delayMs) != 0;
}

bool CefCurrentlyOn(CefThreadId threadId) { return cef_currently_on(threadId) != 0; }

int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* sandboxInfo) {
  return cef_execute_process(&args, AppBridge::Wrap(std::move(application), &FillApp), sandboxInfo);
}

bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* sandboxInfo) {
  return cef_initialize(&args, &settings, AppBridge::Wrap(std::move(application), &FillApp), sandboxInfo) != 0;
}

void CefShutdown() { cef_shutdown(); }

namespace hly::standin::cef {
int LiveWrapperObjects() { return g_live.load(); }
}  // namespace hly::standin::cef

// Browsers.
namespace {

using RenderBridge = Bridge<CefRenderHandler, cef_render_handler_t>;
using LifeSpanBridge = Bridge<CefLifeSpanHandler, cef_life_span_handler_t>;
using ClientBridge = Bridge<CefClient, cef_client_t>;

// A runtime browser or host as a C++ object; it adopts the reference it is built with.
class HostView final : public CefBrowserHost {
 public:
  explicit HostView(cef_browser_host_t* c) : c_(c) { g_live.fetch_add(1); }
  ~HostView() override {
    c_->base.release(&c_->base);
    g_live.fetch_sub(1);
  }
  CefRefPtr<CefBrowser> GetBrowser() override;
  void CloseBrowser(bool forceClose) override { c_->close_browser(c_, forceClose ? 1 : 0); }
  void WasResized() override { c_->was_resized(c_); }
  void WasHidden(bool hidden) override { c_->was_hidden(c_, hidden ? 1 : 0); }
  void Invalidate(PaintElementType type) override { c_->invalidate(c_, type); }
  void SetSurfaceLease(int lease) override { c_->set_surface_lease(c_, lease); }
  void ReleaseSurface(uint64_t surfaceId) override { c_->release_surface(c_, surfaceId); }

 private:
  cef_browser_host_t* c_;
  IMPLEMENT_REFCOUNTING(HostView);
};

class BrowserView final : public CefBrowser {
 public:
  explicit BrowserView(cef_browser_t* c) : c_(c) { g_live.fetch_add(1); }
  ~BrowserView() override {
    c_->base.release(&c_->base);
    g_live.fetch_sub(1);
  }
  CefRefPtr<CefBrowserHost> GetHost() override {
    cef_browser_host_t* host = c_->get_host(c_);
    return host != nullptr ? new HostView(host) : nullptr;
  }
  int GetIdentifier() override { return c_->get_identifier(c_); }

 private:
  cef_browser_t* c_;
  IMPLEMENT_REFCOUNTING(BrowserView);
};

CefRefPtr<CefBrowser> HostView::GetBrowser() {
  cef_browser_t* browser = c_->get_browser(c_);
  return browser != nullptr ? new BrowserView(browser) : nullptr;
}

CefRefPtr<CefBrowser> Adopt(cef_browser_t* browser) {
  return browser != nullptr ? new BrowserView(browser) : nullptr;
}

void FillRender(cef_render_handler_t* c) {
  c->get_view_rect = [](cef_render_handler_t* self, cef_browser_t* browser, cef_rect_t* rect) {
    CefRect r{};
    RenderBridge::Unwrap(self)->GetViewRect(Adopt(browser), r);
    *rect = r;
  };
  c->on_paint = nullptr;  // software frames are not modelled
  c->on_accelerated_paint = [](cef_render_handler_t* self, cef_browser_t* browser, cef_paint_element_type_t type,
                               size_t dirtyCount, const cef_rect_t* dirty, const cef_accelerated_paint_info_t* info) {
    // The runtime may send a shorter record: copy what its size gives, then the fields beyond read 0.
    CefAcceleratedPaintInfo copy{};
    if (info != nullptr) std::memcpy(&copy, info, std::min<size_t>(info->size, sizeof copy));
    copy.size = sizeof copy;
    RenderBridge::Unwrap(self)->OnAcceleratedPaint(Adopt(browser), type, dirtyCount, dirty, copy);
  };
  c->on_pool_surface_retired = [](cef_render_handler_t* self, cef_browser_t* browser, uint64_t id) {
    RenderBridge::Unwrap(self)->OnPoolSurfaceRetired(Adopt(browser), id);
  };
}

void FillLifeSpan(cef_life_span_handler_t* c) {
  c->on_after_created = [](cef_life_span_handler_t* self, cef_browser_t* browser) {
    LifeSpanBridge::Unwrap(self)->OnAfterCreated(Adopt(browser));
  };
  c->do_close = nullptr;
  c->on_before_close = [](cef_life_span_handler_t* self, cef_browser_t* browser) {
    LifeSpanBridge::Unwrap(self)->OnBeforeClose(Adopt(browser));
  };
}

void FillClient(cef_client_t* c) {
  c->get_life_span_handler = [](cef_client_t* self) {
    return LifeSpanBridge::Wrap(ClientBridge::Unwrap(self)->GetLifeSpanHandler(), &FillLifeSpan);
  };
  c->get_render_handler = [](cef_client_t* self) {
    return RenderBridge::Wrap(ClientBridge::Unwrap(self)->GetRenderHandler(), &FillRender);
  };
}

}  // namespace

cef_render_handler_t* CefRenderHandlerToC(CefRefPtr<CefRenderHandler> handler) {
  return RenderBridge::Wrap(std::move(handler), &FillRender);
}

cef_client_t* CefClientToC(CefRefPtr<CefClient> client) { return ClientBridge::Wrap(std::move(client), &FillClient); }

CefRefPtr<CefBrowser> CefBrowserFromC(cef_browser_t* browser) {
  if (browser == nullptr) return nullptr;
  browser->base.add_ref(&browser->base);
  return new BrowserView(browser);
}
