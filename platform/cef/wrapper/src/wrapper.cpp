// The static wrapper: C++ objects handed to the runtime as counted C structures (bridges that hold a
// reference to the C++ object), runtime structures seen as C++ objects, and the entry points.
#define WRAPPING_CEF_SHARED

#include "include/capi/cef_app_capi.h"
#include "include/capi/cef_browser_capi.h"
#include "include/capi/cef_client_capi.h"
#include "include/capi/cef_drag_data_capi.h"
#include "include/capi/cef_frame_capi.h"
#include "include/capi/cef_life_span_handler_capi.h"
#include "include/capi/cef_process_message_capi.h"
#include "include/capi/cef_render_handler_capi.h"
#include "include/capi/cef_shared_memory_region_capi.h"
#include "include/capi/cef_shared_process_message_builder_capi.h"
#include "include/capi/cef_task_capi.h"
#include "include/capi/cef_v8_capi.h"
#include "include/cef_app.h"
#include "include/cef_client.h"
#include "include/cef_shared_process_message_builder.h"
#include "include/cef_task.h"
#include "include/cef_v8.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "hly/standin/cef_wrapper.h"
#include "hly/standin/violations.h"
#include "libcef_dll/cpptoc/client_cpptoc.h"
#include "libcef_dll/cpptoc/render_handler_cpptoc.h"
#include "libcef_dll/ctocpp/browser_ctocpp.h"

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
void FillRenderProcess(cef_render_process_handler_t* c);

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
    return RenderHandlerBridge::Wrap(AppBridge::Unwrap(self)->GetRenderProcessHandler(), &FillRenderProcess);
  };
}

}  // namespace

const cef_string_t* CefString::GetStruct() const {
  if (attached_ != nullptr) return attached_;
  view_ = {const_cast<char16*>(own_.data()), own_.size(), nullptr};
  return &view_;
}

// A structure's text is set and freed by the runtime, as the SDK's wrapper does it: both are calls
// into the runtime library.
void CefString::Clear(cef_string_t* text) {
  if (text != nullptr) cef_string_utf16_clear(text);
}

CefString& CefString::Assign(std::u16string_view text) {
  if (attached_ == nullptr) {
    own_.assign(text);
    return *this;
  }
  cef_string_utf16_set(text.data(), text.size(), attached_, 1);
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
  cef_app_t* app = AppBridge::Wrap(std::move(application), &FillApp);
  try {
    return cef_initialize(&args, &settings, app, sandboxInfo) != 0;
  } catch (...) {
    // The call never reached the runtime (its library would not load), so nobody took the
    // reference handed with the application.
    if (app != nullptr) app->base.release(&app->base);
    throw;
  }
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

// Runtime objects as C++ objects; each adopts the reference it is built with.
template <typename Cpp, typename C>
class View : public Cpp {
 public:
  explicit View(C* c) : c_(c) { g_live.fetch_add(1); }
  ~View() override {
    c_->base.release(&c_->base);
    g_live.fetch_sub(1);
  }
  // One new reference for a callee the structure is handed to.
  C* Handed() const {
    c_->base.add_ref(&c_->base);
    return c_;
  }

 protected:
  C* c_;
};

// Takes a string the runtime made for the caller: the text is copied out before the structure is
// freed (a CefString built from the structure would only attach to it).
CefString TakeString(cef_string_userfree_t text) {
  std::u16string copy;
  if (text != nullptr && text->str != nullptr) copy.assign(text->str, text->length);
  cef_string_userfree_utf16_free(text);
  return CefString(std::move(copy));
}

class RegionView final : public View<CefSharedMemoryRegion, cef_shared_memory_region_t> {
 public:
  using View::View;
  bool IsValid() override { return c_->is_valid(c_) != 0; }
  size_t Size() override { return c_->size(c_); }
  void* Memory() override { return c_->memory(c_); }
  IMPLEMENT_REFCOUNTING(RegionView);
};

class MessageView final : public View<CefProcessMessage, cef_process_message_t> {
 public:
  using View::View;
  bool IsValid() override { return c_->is_valid(c_) != 0; }
  CefString GetName() override { return TakeString(c_->get_name(c_)); }
  CefRefPtr<CefSharedMemoryRegion> GetSharedMemoryRegion() override {
    cef_shared_memory_region_t* region = c_->get_shared_memory_region(c_);
    return region != nullptr ? new RegionView(region) : nullptr;
  }
  IMPLEMENT_REFCOUNTING(MessageView);
};

CefRefPtr<CefProcessMessage> AdoptMessage(cef_process_message_t* message) {
  return message != nullptr ? new MessageView(message) : nullptr;
}

// The runtime's structure behind a message, with a reference for the callee; null for none.
cef_process_message_t* HandedMessage(const CefRefPtr<CefProcessMessage>& message) {
  auto* view = dynamic_cast<MessageView*>(message.get());
  return view != nullptr ? view->Handed() : nullptr;
}

class BuilderView final : public View<CefSharedProcessMessageBuilder, cef_shared_process_message_builder_t> {
 public:
  using View::View;
  bool IsValid() override { return c_->is_valid(c_) != 0; }
  size_t Size() override { return c_->size(c_); }
  void* Memory() override { return c_->memory(c_); }
  CefRefPtr<CefProcessMessage> Build() override { return AdoptMessage(c_->build(c_)); }
  IMPLEMENT_REFCOUNTING(BuilderView);
};

class FrameView final : public View<CefFrame, cef_frame_t> {
 public:
  using View::View;
  bool IsValid() override { return c_->is_valid(c_) != 0; }
  bool IsMain() override { return c_->is_main(c_) != 0; }
  void SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) override {
    c_->send_process_message(c_, target, HandedMessage(message));
  }
  CefString GetIdentifier() override {
    return c_->get_identifier != nullptr ? TakeString(c_->get_identifier(c_)) : CefString();
  }
  CefString GetURL() override { return c_->get_url != nullptr ? TakeString(c_->get_url(c_)) : CefString(); }
  void ExecuteJavaScript(const CefString& code, const CefString& scriptUrl, int startLine) override {
    if (c_->execute_java_script != nullptr) c_->execute_java_script(c_, code.GetStruct(), scriptUrl.GetStruct(), startLine);
  }
  CefRefPtr<CefV8Context> GetV8Context() override;
  IMPLEMENT_REFCOUNTING(FrameView);
};

CefRefPtr<CefFrame> AdoptFrame(cef_frame_t* frame) { return frame != nullptr ? new FrameView(frame) : nullptr; }

class DragDataView final : public View<CefDragData, cef_drag_data_t> {
 public:
  using View::View;
  CefRefPtr<CefDragData> Clone() override;
  bool IsReadOnly() override { return c_->is_read_only(c_) != 0; }
  CefString GetFragmentText() override { return TakeString(c_->get_fragment_text(c_)); }
  void ResetFileContents() override { c_->reset_file_contents(c_); }
  IMPLEMENT_REFCOUNTING(DragDataView);
};

CefRefPtr<CefDragData> AdoptDragData(cef_drag_data_t* data) {
  return data != nullptr ? new DragDataView(data) : nullptr;
}

CefRefPtr<CefDragData> DragDataView::Clone() { return AdoptDragData(c_->clone(c_)); }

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
  void SendKeyEvent(const CefKeyEvent& event) override { c_->send_key_event(c_, &event); }
  void SendMouseClickEvent(const CefMouseEvent& event, MouseButtonType type, bool mouseUp, int clickCount) override {
    c_->send_mouse_click_event(c_, &event, type, mouseUp ? 1 : 0, clickCount);
  }
  void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) override {
    c_->send_mouse_move_event(c_, &event, mouseLeave ? 1 : 0);
  }
  void SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) override {
    c_->send_mouse_wheel_event(c_, &event, deltaX, deltaY);
  }
  void SetFocus(bool focus) override { c_->set_focus(c_, focus ? 1 : 0); }
  void DragTargetDragEnter(CefRefPtr<CefDragData> dragData, const CefMouseEvent& event,
                           DragOperationsMask allowedOps) override {
    auto* view = dynamic_cast<DragDataView*>(dragData.get());
    c_->drag_target_drag_enter(c_, view != nullptr ? view->Handed() : nullptr, &event, allowedOps);
  }
  void DragTargetDragOver(const CefMouseEvent& event, DragOperationsMask allowedOps) override {
    c_->drag_target_drag_over(c_, &event, allowedOps);
  }
  void DragTargetDragLeave() override { c_->drag_target_drag_leave(c_); }
  void DragTargetDrop(const CefMouseEvent& event) override { c_->drag_target_drop(c_, &event); }
  void DragSourceEndedAt(int x, int y, DragOperationsMask op) override { c_->drag_source_ended_at(c_, x, y, op); }
  void DragSourceSystemDragEnded() override { c_->drag_source_system_drag_ended(c_); }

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
  CefRefPtr<CefFrame> GetMainFrame() override { return AdoptFrame(c_->get_main_frame(c_)); }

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
  c->on_paint = [](cef_render_handler_t* self, cef_browser_t* browser, cef_paint_element_type_t type,
                   size_t dirtyCount, const cef_rect_t* dirty, const void* buffer, int width, int height) {
    const CefRenderHandler::RectList rects(dirty, dirty + (dirty != nullptr ? dirtyCount : 0));
    RenderBridge::Unwrap(self)->OnPaint(Adopt(browser), type, rects, buffer, width, height);
  };
  c->on_accelerated_paint = [](cef_render_handler_t* self, cef_browser_t* browser, cef_paint_element_type_t type,
                               size_t dirtyCount, const cef_rect_t* dirty, const cef_accelerated_paint_info_t* info) {
    // The runtime may send a shorter record: copy what its size gives, then the fields beyond read 0.
    CefAcceleratedPaintInfo copy{};
    if (info != nullptr) std::memcpy(static_cast<void*>(&copy), info, std::min<size_t>(info->size, sizeof copy));
    copy.size = sizeof copy;
    const CefRenderHandler::RectList rects(dirty, dirty + (dirty != nullptr ? dirtyCount : 0));
    RenderBridge::Unwrap(self)->OnAcceleratedPaint(Adopt(browser), type, rects, copy);
  };
  c->on_pool_surface_retired = [](cef_render_handler_t* self, cef_browser_t* browser, uint64_t id) {
    RenderBridge::Unwrap(self)->OnPoolSurfaceRetired(Adopt(browser), id);
  };
  c->start_dragging = [](cef_render_handler_t* self, cef_browser_t* browser, cef_drag_data_t* data,
                          cef_drag_operations_mask_t allowedOps, int x, int y) -> int {
    return RenderBridge::Unwrap(self)->StartDragging(Adopt(browser), AdoptDragData(data), allowedOps, x, y) ? 1 : 0;
  };
  c->update_drag_cursor = [](cef_render_handler_t* self, cef_browser_t* browser,
                             cef_drag_operations_mask_t operation) {
    RenderBridge::Unwrap(self)->UpdateDragCursor(Adopt(browser), operation);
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
  c->on_process_message_received = [](cef_client_t* self, cef_browser_t* browser, cef_frame_t* frame,
                                       cef_process_id_t source, cef_process_message_t* message) -> int {
    return ClientBridge::Unwrap(self)->OnProcessMessageReceived(Adopt(browser), AdoptFrame(frame), source,
                                                                AdoptMessage(message))
               ? 1
               : 0;
  };
}

// Script values and contexts of the renderer harness.
class V8ValueView final : public View<CefV8Value, cef_v8_value_t> {
 public:
  using View::View;
  cef_v8_value_t* Raw() const { return c_; }
  bool IsUndefined() override { return c_->is_undefined(c_) != 0; }
  bool IsNull() override { return c_->is_null(c_) != 0; }
  bool IsBool() override { return c_->is_bool(c_) != 0; }
  bool IsInt() override { return c_->is_int(c_) != 0; }
  bool IsDouble() override { return c_->is_double(c_) != 0; }
  bool IsString() override { return c_->is_string(c_) != 0; }
  bool IsObject() override { return c_->is_object(c_) != 0; }
  bool IsArray() override { return c_->is_array(c_) != 0; }
  bool IsArrayBuffer() override { return c_->is_array_buffer(c_) != 0; }
  bool IsFunction() override { return c_->is_function(c_) != 0; }
  bool IsPromise() override { return c_->is_promise(c_) != 0; }
  bool IsSame(CefRefPtr<CefV8Value> that) override;
  bool GetBoolValue() override { return c_->get_bool_value(c_) != 0; }
  int32_t GetIntValue() override { return c_->get_int_value(c_); }
  double GetDoubleValue() override { return c_->get_double_value(c_); }
  CefString GetStringValue() override { return TakeString(c_->get_string_value(c_)); }
  bool HasValue(const CefString& key) override { return c_->has_value_bykey(c_, key.GetStruct()) != 0; }
  CefRefPtr<CefV8Value> GetValue(const CefString& key) override;
  bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value, PropertyAttribute attribute) override;
  CefRefPtr<CefV8Value> GetValue(int index) override;
  bool SetValue(int index, CefRefPtr<CefV8Value> value) override;
  int GetArrayLength() override { return c_->get_array_length(c_); }
  size_t GetArrayBufferByteLength() override { return c_->get_array_buffer_byte_length(c_); }
  void* GetArrayBufferData() override { return c_->get_array_buffer_data(c_); }
  CefString GetFunctionName() override { return TakeString(c_->get_function_name(c_)); }
  CefRefPtr<CefV8Value> ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments) override;
  bool ResolvePromise(CefRefPtr<CefV8Value> arg) override;
  IMPLEMENT_REFCOUNTING(V8ValueView);
};

CefRefPtr<CefV8Value> AdoptValue(cef_v8_value_t* value) { return value != nullptr ? new V8ValueView(value) : nullptr; }

// The runtime's structure behind a value, with a reference for the callee; null for none.
cef_v8_value_t* HandedValue(const CefRefPtr<CefV8Value>& value) {
  auto* view = dynamic_cast<V8ValueView*>(value.get());
  return view != nullptr ? view->Handed() : nullptr;
}

bool V8ValueView::IsSame(CefRefPtr<CefV8Value> that) {
  auto* view = dynamic_cast<V8ValueView*>(that.get());
  return view != nullptr && c_->is_same(c_, view->Raw()) != 0;
}
CefRefPtr<CefV8Value> V8ValueView::GetValue(const CefString& key) {
  return AdoptValue(c_->get_value_bykey(c_, key.GetStruct()));
}
bool V8ValueView::SetValue(const CefString& key, CefRefPtr<CefV8Value> value, PropertyAttribute attribute) {
  return c_->set_value_bykey(c_, key.GetStruct(), HandedValue(value), attribute) != 0;
}
CefRefPtr<CefV8Value> V8ValueView::GetValue(int index) { return AdoptValue(c_->get_value_byindex(c_, index)); }
bool V8ValueView::SetValue(int index, CefRefPtr<CefV8Value> value) {
  return c_->set_value_byindex(c_, index, HandedValue(value)) != 0;
}
CefRefPtr<CefV8Value> V8ValueView::ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments) {
  std::vector<cef_v8_value_t*> raw;
  raw.reserve(arguments.size());
  for (const auto& argument : arguments) raw.push_back(HandedValue(argument));
  return AdoptValue(c_->execute_function(c_, HandedValue(object), raw.size(), raw.data()));
}
bool V8ValueView::ResolvePromise(CefRefPtr<CefV8Value> arg) { return c_->resolve_promise(c_, HandedValue(arg)) != 0; }

class V8ContextView final : public View<CefV8Context, cef_v8_context_t> {
 public:
  using View::View;
  bool IsValid() override { return c_->is_valid(c_) != 0; }
  CefRefPtr<CefV8Value> GetGlobal() override { return AdoptValue(c_->get_global(c_)); }
  bool Enter() override { return c_->enter(c_) != 0; }
  bool Exit() override { return c_->exit(c_) != 0; }
  IMPLEMENT_REFCOUNTING(V8ContextView);
};

CefRefPtr<CefV8Context> AdoptContext(cef_v8_context_t* context) {
  return context != nullptr ? new V8ContextView(context) : nullptr;
}

CefRefPtr<CefV8Context> FrameView::GetV8Context() {
  return c_->get_v8_context != nullptr ? AdoptContext(c_->get_v8_context(c_)) : nullptr;
}

// Writes a C++ exception text into the runtime's exception string.
void PutException(const CefString& text, cef_string_t* exception) {
  if (exception == nullptr || text.empty()) return;
  CefString attached(exception);
  attached = text.ToString16().c_str();
}

using V8HandlerBridge = Bridge<CefV8Handler, cef_v8_handler_t>;
using V8InterceptorBridge = Bridge<CefV8Interceptor, cef_v8_interceptor_t>;

void FillV8Handler(cef_v8_handler_t* c) {
  c->execute = [](cef_v8_handler_t* self, const cef_string_t* name, cef_v8_value_t* object, size_t count,
                  cef_v8_value_t* const* arguments, cef_v8_value_t** retval, cef_string_t* exception) -> int {
    CefV8ValueList list;
    for (size_t i = 0; i < count; ++i) list.push_back(AdoptValue(arguments[i]));
    CefRefPtr<CefV8Value> result;
    CefString text;
    const bool handled = V8HandlerBridge::Unwrap(self)->Execute(CefString(name), AdoptValue(object), list, result, text);
    if (retval != nullptr) *retval = HandedValue(result);
    PutException(text, exception);
    return handled ? 1 : 0;
  };
}

void FillV8Interceptor(cef_v8_interceptor_t* c) {
  c->get_byname = [](cef_v8_interceptor_t* self, const cef_string_t* name, cef_v8_value_t* object,
                     cef_v8_value_t** retval, cef_string_t* exception) -> int {
    CefRefPtr<CefV8Value> result;
    CefString text;
    const bool handled = V8InterceptorBridge::Unwrap(self)->Get(CefString(name), AdoptValue(object), result, text);
    if (retval != nullptr) *retval = HandedValue(result);
    PutException(text, exception);
    return handled ? 1 : 0;
  };
  c->get_byindex = [](cef_v8_interceptor_t* self, int index, cef_v8_value_t* object, cef_v8_value_t** retval,
                      cef_string_t* exception) -> int {
    CefRefPtr<CefV8Value> result;
    CefString text;
    const bool handled = V8InterceptorBridge::Unwrap(self)->Get(index, AdoptValue(object), result, text);
    if (retval != nullptr) *retval = HandedValue(result);
    PutException(text, exception);
    return handled ? 1 : 0;
  };
  c->set_byname = [](cef_v8_interceptor_t* self, const cef_string_t* name, cef_v8_value_t* object, cef_v8_value_t* value,
                     cef_string_t* exception) -> int {
    CefString text;
    const bool handled =
        V8InterceptorBridge::Unwrap(self)->Set(CefString(name), AdoptValue(object), AdoptValue(value), text);
    PutException(text, exception);
    return handled ? 1 : 0;
  };
  c->set_byindex = [](cef_v8_interceptor_t* self, int index, cef_v8_value_t* object, cef_v8_value_t* value,
                      cef_string_t* exception) -> int {
    CefString text;
    const bool handled = V8InterceptorBridge::Unwrap(self)->Set(index, AdoptValue(object), AdoptValue(value), text);
    PutException(text, exception);
    return handled ? 1 : 0;
  };
}

void FillRenderProcess(cef_render_process_handler_t* c) {
  c->on_context_created = [](cef_render_process_handler_t* self, cef_browser_t* browser, cef_frame_t* frame,
                             cef_v8_context_t* context) {
    RenderHandlerBridge::Unwrap(self)->OnContextCreated(Adopt(browser), AdoptFrame(frame), AdoptContext(context));
  };
  c->on_context_released = [](cef_render_process_handler_t* self, cef_browser_t* browser, cef_frame_t* frame,
                              cef_v8_context_t* context) {
    RenderHandlerBridge::Unwrap(self)->OnContextReleased(Adopt(browser), AdoptFrame(frame), AdoptContext(context));
  };
  c->on_process_message_received = [](cef_render_process_handler_t* self, cef_browser_t* browser,
                                      cef_frame_t* frame, cef_process_id_t source,
                                      cef_process_message_t* message) -> int {
    return RenderHandlerBridge::Unwrap(self)->OnProcessMessageReceived(Adopt(browser), AdoptFrame(frame), source,
                                                                       AdoptMessage(message))
               ? 1
               : 0;
  };
}

}  // namespace

cef_render_handler_t* CefRenderHandlerCppToC::Wrap(CefRefPtr<CefRenderHandler> c) {
  return RenderBridge::Wrap(std::move(c), &FillRender);
}

cef_client_t* CefClientCppToC::Wrap(CefRefPtr<CefClient> c) { return ClientBridge::Wrap(std::move(c), &FillClient); }

CefRefPtr<CefBrowser> CefBrowserCToCpp::Wrap(cef_browser_t* s) {
  // CEF's wrapper refuses (fatally) a structure of another size than its own headers give.
  if (s != nullptr && s->base.size != sizeof(cef_browser_t)) {
    hly::standin::ReportViolation("CefBrowserCToCpp::Wrap of a structure whose size is " +
                                  std::to_string(s->base.size) + ", not " + std::to_string(sizeof(cef_browser_t)));
    return nullptr;
  }
  return Adopt(s);
}

CefRefPtr<CefProcessMessage> CefProcessMessage::Create(const CefString& name) {
  return AdoptMessage(cef_process_message_create(name.GetStruct()));
}

CefRefPtr<CefSharedProcessMessageBuilder> CefSharedProcessMessageBuilder::Create(const CefString& name,
                                                                                 size_t byteSize) {
  cef_shared_process_message_builder_t* builder = cef_shared_process_message_builder_create(name.GetStruct(), byteSize);
  return builder != nullptr ? new BuilderView(builder) : nullptr;
}

CefRefPtr<CefV8Value> CefV8Value::CreateUndefined() { return AdoptValue(cef_v8_value_create_undefined()); }
CefRefPtr<CefV8Value> CefV8Value::CreateNull() { return AdoptValue(cef_v8_value_create_null()); }
CefRefPtr<CefV8Value> CefV8Value::CreateBool(bool value) { return AdoptValue(cef_v8_value_create_bool(value ? 1 : 0)); }
CefRefPtr<CefV8Value> CefV8Value::CreateInt(int32_t value) { return AdoptValue(cef_v8_value_create_int(value)); }
CefRefPtr<CefV8Value> CefV8Value::CreateDouble(double value) { return AdoptValue(cef_v8_value_create_double(value)); }
CefRefPtr<CefV8Value> CefV8Value::CreateString(const CefString& value) {
  return AdoptValue(cef_v8_value_create_string(value.GetStruct()));
}
CefRefPtr<CefV8Value> CefV8Value::CreateObject(void* accessor, CefRefPtr<CefV8Interceptor> interceptor) {
  return AdoptValue(cef_v8_value_create_object(accessor, V8InterceptorBridge::Wrap(interceptor, &FillV8Interceptor)));
}
CefRefPtr<CefV8Value> CefV8Value::CreateArray(int length) { return AdoptValue(cef_v8_value_create_array(length)); }
CefRefPtr<CefV8Value> CefV8Value::CreateArrayBufferWithCopy(void* buffer, size_t length) {
  return AdoptValue(cef_v8_value_create_array_buffer_with_copy(buffer, length));
}
CefRefPtr<CefV8Value> CefV8Value::CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) {
  return AdoptValue(cef_v8_value_create_function(name.GetStruct(), V8HandlerBridge::Wrap(handler, &FillV8Handler)));
}
CefRefPtr<CefV8Value> CefV8Value::CreatePromise() { return AdoptValue(cef_v8_value_create_promise()); }
