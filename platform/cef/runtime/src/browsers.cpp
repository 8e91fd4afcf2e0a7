// Windowless browsers of the runtime stand-in: creation, host calls, close, and painting into shared
// D3D12 stand-in surfaces. The client's handlers are called without the browsers' lock held.
#include "include/capi/cef_browser_capi.h"
#include "include/capi/cef_client_capi.h"
#include "include/capi/cef_shared_process_message_builder_capi.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "hly/standin/cef.h"
#include "hly/standin/d3d12.h"
#include "hly/text.h"
#include "internal.h"

namespace hly::standin::cef {

namespace {

namespace gpu = hly::standin::d3d12;

// One shared surface in a browser's pool. A `unique_ptr` in `pool` or `retiredOut` owns it, so the
// raw pointers in `leased` stay valid when ownership moves between those two lists.
struct PoolSurface {
  std::uint64_t poolId = 0;
  gpu::SharedSurface surface;
  bool out = false;
  bool retired = false;  // closed when given back
};

struct BrowserImpl;
// The host and main-frame structures with a way back to their browser, whose count they share.
struct HostPart {
  // Must stay the first member: `FromHost` casts the pointer the client passes straight to
  // `HostPart` to reach `owner`. `FramePart` and `BrowserImpl` depend on the same layout.
  cef_browser_host_t c{};
  BrowserImpl* owner = nullptr;
};
struct FramePart {
  cef_frame_t c{};
  BrowserImpl* owner = nullptr;
};

// One browser, reachable through three C structures that share a single count. `refs` starts at 1
// for the creator's caller; creation adds a second for the runtime, which `Close` or
// `ResetBrowsers` drops.
struct BrowserImpl {
  cef_browser_t c{};
  HostPart host;
  FramePart frame;
  std::atomic<int> refs{1};
  int id = 0;
  // Under the lock.
  cef_client_t* client = nullptr;
  // The browser owns a reference to each handler it holds. Whoever sets one of these fields to
  // null takes over that reference and must release it after leaving the lock.
  cef_render_handler_t* render = nullptr;
  cef_life_span_handler_t* lifeSpan = nullptr;
  BrowserState state;
  // Set by the first `close_browser`, while `state.closed` follows only when the delayed task
  // runs. In between, painting is refused but messages still pass and the frame still counts as
  // valid.
  bool closing = false;
  std::vector<std::unique_ptr<PoolSurface>> pool;
  std::vector<std::unique_ptr<PoolSurface>> retiredOut;  // retired while leased; closed when given back
  // Keyed by the surface id of a single paint, not by pool id. The entries point into `pool` or
  // `retiredOut` and own nothing.
  std::map<std::uint64_t, PoolSurface*> leased;
  // Size shared by all surfaces in `pool`. The initial 0 by 0 matches no paintable view, so the
  // first paint sets it through the same path as a resize.
  int poolWidth = 0, poolHeight = 0;
  std::uint64_t captureSession = 1;

  static BrowserImpl* FromBrowser(void* self) { return reinterpret_cast<BrowserImpl*>(self); }
  static BrowserImpl* FromHost(void* self) { return reinterpret_cast<HostPart*>(self)->owner; }
  static BrowserImpl* FromFrame(void* self) { return reinterpret_cast<FramePart*>(self)->owner; }
};

// State shared by all browsers. The one `lock` guards both these fields and the guarded fields of
// each `BrowserImpl`; it is not recursive, so code holding it must not call a helper that takes
// it.
struct Registry {
  std::mutex lock;
  std::map<int, BrowserImpl*> browsers;  // every browser made, while its memory lives
  int nextId = 1;
  // Surface ids advance with each hardware paint, pool ids only when a surface is created. Neither
  // is reset, so neither kind of id repeats.
  std::uint64_t nextSurface = 1;
  std::uint64_t nextPool = 1;
  std::chrono::milliseconds closeDelay{0};
  std::function<void(int, const std::string&)> hostCallHook;
};
// Allocated once and never deleted, so late releases by the client still find the registry while
// static objects are being destroyed at exit.
Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

void Release(cef_base_ref_counted_t* base) {
  if (base != nullptr) base->release(base);
}

void AddRef(BrowserImpl* b) { b->refs.fetch_add(1); }
// Drops one reference and tears the browser down with the last one. `fetch_sub` returns the count
// before the decrement, so 1 means this was the last. Call it without the lock, because teardown
// takes it.
void ReleaseBrowser(BrowserImpl* b) {
  if (b->refs.fetch_sub(1) != 1) return;
  {
    std::lock_guard lock(R().lock);
    // Finds nothing if `ResetBrowsers` has already emptied the map. Ids only grow, so the erase
    // cannot hit a newer browser.
    R().browsers.erase(b->id);
    // Closes surfaces still leased as well: a lease does not outlive the browser that painted it.
    for (auto& p : b->pool) gpu::CloseSharedSurface(p->surface.handle);
    for (auto& p : b->retiredOut) gpu::CloseSharedSurface(p->surface.handle);
  }
  delete b;
  detail::CountObject(-1);
}

// The browser's structures (the browser, its host, its main frame) share the browser's one count.
template <BrowserImpl* (*Owner)(void*), typename C>
void ShareCount(C& c) {
  // Callbacks receive a pointer to `base`, the first field of `C`, so `Owner` can cast it back to
  // the enclosing structure. Because all three structures use one count, holding just the host or
  // the frame keeps the whole browser alive.
  c.base.size = sizeof(C);
  c.base.add_ref = [](cef_base_ref_counted_t* self) { AddRef(Owner(self)); };
  c.base.release = [](cef_base_ref_counted_t* self) -> int {
    BrowserImpl* b = Owner(self);
    // Read before the release, since `b` may be deleted by the time `ReleaseBrowser` returns.
    const bool last = b->refs.load() == 1;
    ReleaseBrowser(b);
    return last;
  };
  c.base.has_one_ref = [](cef_base_ref_counted_t* self) -> int { return Owner(self)->refs.load() == 1; };
  c.base.has_at_least_one_ref = [](cef_base_ref_counted_t* self) -> int { return Owner(self)->refs.load() >= 1; };
}

// The browser handed to a client callback carries a reference for the callee.
cef_browser_t* Handed(BrowserImpl* b) {
  AddRef(b);
  return &b->c;
}

// Logs a host call with its thread, then tells the hook. The hook is copied under the lock and
// called outside it, so it may itself call functions such as `Browser` or `SetHostCallHook` that
// take the lock.
void Record(BrowserImpl* b, std::string what) {
  std::function<void(int, const std::string&)> hook;
  {
    std::lock_guard lock(R().lock);
    // Copies `what` instead of moving it, because the hook still needs the text below.
    b->state.calls.push_back({what, GetCurrentThreadId()});
    hook = R().hostCallHook;
  }
  if (hook) hook(b->id, what);
}

std::string Event(const cef_mouse_event_t& e) {
  return std::to_string(e.x) + " " + std::to_string(e.y) + " mods=" + std::to_string(e.modifiers);
}

// Records a key, mouse or drag call; false (and reported) off the UI thread.
bool Input(BrowserImpl* b, std::string what) {
  const bool onUi = detail::OnUiThread();
  // Has to come before `Record`, which takes the text by move. The call is recorded either way;
  // only the follow-up effects depend on the returned value.
  if (!onUi) hly::standin::ReportViolation("host input off the UI thread: " + what);
  Record(b, std::move(what));
  return onUi;
}

// Checks that a drag over the page has been entered, and finishes it when `ends` is set. After
// enter, over and leave, for example, another over is reported, since leave cleared
// `targetDragging`.
void TargetDragStep(BrowserImpl* b, const char* what, bool ends) {
  std::lock_guard lock(R().lock);
  if (!b->state.targetDragging) {
    hly::standin::ReportViolation(std::string(what) + " without drag_target_drag_enter");
    return;
  }
  if (ends) b->state.targetDragging = false;
}

// The same check for a drag that `StartDrag` began. `drag_source_ended_at` leaves the flag set and
// `drag_source_system_drag_ended` clears it, so calling them in the opposite order reports the
// second call.
void SourceDragStep(BrowserImpl* b, const char* what, bool ends) {
  std::lock_guard lock(R().lock);
  if (!b->state.pageDragging) {
    hly::standin::ReportViolation(std::string(what) + " without a page drag");
    return;
  }
  if (ends) b->state.pageDragging = false;
}

void Close(BrowserImpl* b) {
  // OnBeforeClose on the UI thread after the delay; then the runtime lets go of the handlers and of
  // its own reference, which keeps the browser alive until then. Unrun (the runtime stopped first),
  // the browser stays open and Reset lets go.
  detail::PostInternal(
      [b] {
        cef_life_span_handler_t* lifeSpan = nullptr;
        cef_render_handler_t* render = nullptr;
        cef_client_t* client = nullptr;
        {
          // Takes the handlers out in one step, so a later paint or message finds null, and moves
          // their references into the locals. The callbacks and releases below then run without
          // the lock.
          std::lock_guard lock(R().lock);
          lifeSpan = std::exchange(b->lifeSpan, nullptr);
          render = std::exchange(b->render, nullptr);
          client = std::exchange(b->client, nullptr);
          // Set before `on_before_close`, so within that callback `get_main_frame` already returns
          // null and `is_valid` returns 0.
          b->state.closed = true;
        }
        detail::EndRenderer(b->id);
        if (lifeSpan != nullptr && lifeSpan->on_before_close != nullptr) lifeSpan->on_before_close(lifeSpan, Handed(b));
        if (lifeSpan != nullptr) Release(&lifeSpan->base);
        if (render != nullptr) Release(&render->base);
        if (client != nullptr) Release(&client->base);
        ReleaseBrowser(b);  // the runtime's own reference
      },
      R().closeDelay);
}

// Fills in the host's function table. Entries record the call first and then apply whatever effect
// it has on the browser's state, so the log also holds calls that were refused or changed nothing.
void FillHost(BrowserImpl* b) {
  ShareCount<&BrowserImpl::FromHost>(b->host.c);
  b->host.c.get_browser = [](cef_browser_host_t* self) { return Handed(BrowserImpl::FromHost(self)); };
  // Each call is recorded, but only the first schedules a close. A second close task would drop
  // the runtime's reference twice. `force` is recorded and has no other effect.
  b->host.c.close_browser = [](cef_browser_host_t* self, int force) {
    BrowserImpl* b = BrowserImpl::FromHost(self);
    Record(b, "close_browser " + std::to_string(force));
    {
      std::lock_guard lock(R().lock);
      if (b->closing) return;
      b->closing = true;
    }
    Close(b);
  };
  // Only recorded, as are `was_hidden` and `invalidate`: none of them triggers a paint. A new size
  // takes effect when the next `Paint` asks `get_view_rect`.
  b->host.c.was_resized = [](cef_browser_host_t* self) { Record(BrowserImpl::FromHost(self), "was_resized"); };
  b->host.c.was_hidden = [](cef_browser_host_t* self, int hidden) {
    Record(BrowserImpl::FromHost(self), "was_hidden " + std::to_string(hidden));
  };
  b->host.c.invalidate = [](cef_browser_host_t* self, cef_paint_element_type_t type) {
    Record(BrowserImpl::FromHost(self), "invalidate " + std::to_string(static_cast<int>(type)));
  };
  b->host.c.set_surface_lease = [](cef_browser_host_t* self, int lease) {
    BrowserImpl* b = BrowserImpl::FromHost(self);
    Record(b, "set_surface_lease " + std::to_string(lease));
    std::lock_guard lock(R().lock);
    // Zero or a negative value is recorded but leaves the previous lease limit in place.
    if (lease > 0) b->state.lease = lease;
  };
  // Ends the lease of one painted frame so its surface can be painted again. An unknown id,
  // including one given back twice, is reported and changes nothing. No UI thread check is made
  // here.
  b->host.c.release_surface = [](cef_browser_host_t* self, std::uint64_t surfaceId) {
    BrowserImpl* b = BrowserImpl::FromHost(self);
    Record(b, "release_surface " + std::to_string(surfaceId));
    std::lock_guard lock(R().lock);
    auto it = b->leased.find(surfaceId);
    if (it == b->leased.end()) {
      hly::standin::ReportViolation("release_surface of a surface not leased (" + std::to_string(surfaceId) + ")");
      return;
    }
    // Copied out before the erase, which invalidates the iterator.
    PoolSurface* p = it->second;
    b->leased.erase(it);
    p->out = false;
    b->state.leased = b->leased.size();
    if (p->retired) {
      gpu::CloseSharedSurface(p->surface.handle);
      // Destroys the `PoolSurface` itself, so `p` must not be used after this. A surface that was
      // not retired stays in `pool` and is free for the next paint.
      std::erase_if(b->retiredOut, [p](const auto& r) { return r.get() == p; });
    }
  };
  b->host.c.set_focus = [](cef_browser_host_t* self, int focus) {
    Record(BrowserImpl::FromHost(self), "set_focus " + std::to_string(focus));
  };
  b->host.c.send_key_event = [](cef_browser_host_t* self, const cef_key_event_t* e) {
    // A null event is dropped before it is recorded, so it leaves no trace in the call log. The
    // mouse calls and the drag calls `drag_target_drag_over` and `drag_target_drop` do the same.
    if (e == nullptr) return;
    Input(BrowserImpl::FromHost(self), "send_key_event type=" + std::to_string(e->type) +
                                           " mods=" + std::to_string(e->modifiers) +
                                           " win=" + std::to_string(e->windows_key_code) +
                                           " native=" + std::to_string(e->native_key_code) +
                                           " sys=" + std::to_string(e->is_system_key) +
                                           " char=" + std::to_string(e->character) +
                                           " unmod=" + std::to_string(e->unmodified_character));
  };
  b->host.c.send_mouse_click_event = [](cef_browser_host_t* self, const cef_mouse_event_t* e,
                                        cef_mouse_button_type_t type, int up, int clicks) {
    if (e == nullptr) return;
    Input(BrowserImpl::FromHost(self), "send_mouse_click_event " + Event(*e) + " button=" + std::to_string(type) +
                                           " up=" + std::to_string(up) + " clicks=" + std::to_string(clicks));
  };
  b->host.c.send_mouse_move_event = [](cef_browser_host_t* self, const cef_mouse_event_t* e, int leave) {
    if (e == nullptr) return;
    Input(BrowserImpl::FromHost(self), "send_mouse_move_event " + Event(*e) + " leave=" + std::to_string(leave));
  };
  b->host.c.send_mouse_wheel_event = [](cef_browser_host_t* self, const cef_mouse_event_t* e, int dx, int dy) {
    if (e == nullptr) return;
    Input(BrowserImpl::FromHost(self),
          "send_mouse_wheel_event " + Event(*e) + " dx=" + std::to_string(dx) + " dy=" + std::to_string(dy));
  };
  // Begins a drag over the page. Unlike the later drag steps, it accepts a null event, which is
  // recorded as "-".
  b->host.c.drag_target_drag_enter = [](cef_browser_host_t* self, cef_drag_data_t* data, const cef_mouse_event_t* e,
                                        cef_drag_operations_mask_t ops) {
    BrowserImpl* b = BrowserImpl::FromHost(self);
    const auto contents = data != nullptr ? detail::DragDataContents(data) : std::nullopt;
    std::string what = "drag_target_drag_enter " + (e != nullptr ? Event(*e) : std::string("-")) +
                       " ops=" + std::to_string(static_cast<std::uint32_t>(ops));
    if (contents) what += " text=" + hly::Utf16ToUtf8(contents->fragmentText);
    // Off the UI thread the drag is not entered, so later steps are reported as lacking an enter.
    // Unsuitable drag data is reported too, but the drag still begins.
    if (Input(b, std::move(what))) {
      if (!contents) {
        hly::standin::ReportViolation("drag_target_drag_enter with drag data the runtime did not make");
      } else if (!contents->fileContents.empty()) {
        hly::standin::ReportViolation("drag_target_drag_enter with file contents");
      }
      std::lock_guard lock(R().lock);
      b->state.targetDragging = true;
    }
    // The reference to `data` passed in belongs to this call, so it is dropped on both the
    // accepted and the refused path.
    if (data != nullptr) Release(&data->base);
  };
  b->host.c.drag_target_drag_over = [](cef_browser_host_t* self, const cef_mouse_event_t* e,
                                       cef_drag_operations_mask_t ops) {
    if (e == nullptr) return;
    BrowserImpl* b = BrowserImpl::FromHost(self);
    if (Input(b, "drag_target_drag_over " + Event(*e) + " ops=" + std::to_string(static_cast<std::uint32_t>(ops)))) {
      TargetDragStep(b, "drag_target_drag_over", false);
    }
  };
  b->host.c.drag_target_drag_leave = [](cef_browser_host_t* self) {
    BrowserImpl* b = BrowserImpl::FromHost(self);
    // Leave and drop both end the drag; after either one a new enter is needed.
    if (Input(b, "drag_target_drag_leave")) TargetDragStep(b, "drag_target_drag_leave", true);
  };
  b->host.c.drag_target_drop = [](cef_browser_host_t* self, const cef_mouse_event_t* e) {
    if (e == nullptr) return;
    BrowserImpl* b = BrowserImpl::FromHost(self);
    if (Input(b, "drag_target_drop " + Event(*e))) TargetDragStep(b, "drag_target_drop", true);
  };
  b->host.c.drag_source_ended_at = [](cef_browser_host_t* self, int x, int y, cef_drag_operations_mask_t op) {
    BrowserImpl* b = BrowserImpl::FromHost(self);
    if (Input(b, "drag_source_ended_at " + std::to_string(x) + " " + std::to_string(y) +
                     " op=" + std::to_string(static_cast<std::uint32_t>(op)))) {
      SourceDragStep(b, "drag_source_ended_at", false);
    }
  };
  b->host.c.drag_source_system_drag_ended = [](cef_browser_host_t* self) {
    BrowserImpl* b = BrowserImpl::FromHost(self);
    if (Input(b, "drag_source_system_drag_ended")) SourceDragStep(b, "drag_source_system_drag_ended", true);
  };
}

void FillFrame(BrowserImpl* b) {
  ShareCount<&BrowserImpl::FromFrame>(b->frame.c);
  b->frame.c.is_valid = [](cef_frame_t* self) -> int {
    // The frame stays valid while a close is only pending and becomes invalid once the close task
    // has run.
    std::lock_guard lock(R().lock);
    return !BrowserImpl::FromFrame(self)->state.closed;
  };
  b->frame.c.is_main = [](cef_frame_t*) -> int { return 1; };
  // Checks a message from the client, logs it and passes it to the renderer. The tests run in
  // order and stop at the first that fails, so one call reports at most one violation.
  b->frame.c.send_process_message = [](cef_frame_t* self, cef_process_id_t target, cef_process_message_t* message) {
    BrowserImpl* b = BrowserImpl::FromFrame(self);
    if (message == nullptr) {
      hly::standin::ReportViolation("send_process_message of a message the runtime did not make (null)");
      return;
    }
    auto taken = detail::TakeMessage(message);
    if (!taken) {
      hly::standin::ReportViolation("send_process_message of a message the runtime did not make");
    } else if (taken->alreadySent) {
      hly::standin::ReportViolation("send_process_message of a message already sent");
    } else if (target != PID_RENDERER) {
      hly::standin::ReportViolation("send_process_message to the browser process");
    } else {
      taken->message.target = target;
      taken->message.threadId = GetCurrentThreadId();
      bool open = false;
      {
        std::lock_guard lock(R().lock);
        // A message to a closed browser is dropped without a report. The check and the log entry
        // share one lock, while forwarding happens after it is released.
        open = !b->state.closed;
        if (open) b->state.messages.push_back(taken->message);
      }
      if (open) detail::ForwardToRenderer(b->id, taken->message.name, taken->bytes);
    }
    // Consumes the caller's reference whether or not the message was sent.
    Release(&message->base);
  };
}

// On the UI thread.
Painted PaintNow(BrowserImpl* b, std::uint32_t texel) {
  cef_render_handler_t* render = nullptr;
  {
    std::lock_guard lock(R().lock);
    if (b->state.closed || b->closing || b->render == nullptr) return {};
    render = b->render;
    // An own reference keeps the handler alive once the lock is dropped, even if the browser lets
    // go of its reference meanwhile.
    render->base.add_ref(&render->base);
  }
  cef_rect_t rect{0, 0, 0, 0};
  // Without this callback the rectangle stays 0 by 0 and nothing is painted.
  if (render->get_view_rect != nullptr) render->get_view_rect(render, Handed(b), &rect);
  std::vector<std::uint64_t> retired;
  Painted painted;
  {
    std::lock_guard lock(R().lock);
    const int lease = b->state.lease > 0 ? b->state.lease : 1;
    // Retired surfaces that are still out count against the limit too. With a lease of 1 and one
    // surface out, a resized view paints nothing and keeps its old pool until that surface comes
    // back.
    if (rect.width > 0 && rect.height > 0 && b->leased.size() < static_cast<std::size_t>(lease)) {
      if (rect.width != b->poolWidth || rect.height != b->poolHeight) {
        // A new size retires the whole pool; surfaces still out close when given back.
        for (auto& p : b->pool) {
          // The id is noted before `p` may be moved away; the handler hears of it after the lock
          // is released.
          retired.push_back(p->poolId);
          if (p->out) {
            p->retired = true;
            // Moves only the ownership. The object keeps its address, so its entry in `leased`
            // still works for `release_surface`.
            b->retiredOut.push_back(std::move(p));
          } else {
            gpu::CloseSharedSurface(p->surface.handle);
          }
        }
        b->pool.clear();
        b->poolWidth = rect.width;
        b->poolHeight = rect.height;
      }
      PoolSurface* free = nullptr;
      for (auto& p : b->pool) {
        if (!p->out) free = p.get();
      }
      // Reached only when each pooled surface is out and the limit still allows another, so the
      // pool grows on demand. With a lease of 3, three paints without a release create three
      // surfaces and a fourth paints nothing.
      if (free == nullptr) {
        auto made = std::make_unique<PoolSurface>();
        made->poolId = R().nextPool++;
        made->surface = gpu::CreateSharedSurface(rect.width, rect.height);
        free = made.get();
        b->pool.push_back(std::move(made));
      }
      for (UINT y = 0; y < static_cast<UINT>(rect.height); ++y) {
        for (UINT x = 0; x < static_cast<UINT>(rect.width); ++x) gpu::WriteTexel(free->surface.handle, x, y, texel);
      }
      free->out = true;
      // The surface id is new for each paint while the pool id stays with the surface. From a
      // fresh registry, paint, release and paint again gives surface ids 1 and 2, both with pool
      // id 1.
      painted = {true, free->surface.handle, R().nextSurface++, free->poolId, b->captureSession, rect.width,
                 rect.height};
      b->leased[painted.surfaceId] = free;
      b->state.leased = b->leased.size();
    }
  }
  // Retirements are announced before the new frame, so the handler can drop what it keeps for the
  // old pool ids before it sees a surface of the new size.
  for (std::uint64_t id : retired) {
    if (render->on_pool_surface_retired != nullptr) render->on_pool_surface_retired(render, Handed(b), id);
  }
  // If the handler lacks this callback the frame still counts as painted, and its surface stays
  // leased until `release_surface`.
  if (painted.painted && render->on_accelerated_paint != nullptr) {
    cef_accelerated_paint_info_t info{};
    info.size = sizeof info;
    info.shared_texture_handle = painted.handle;
    info.format = CEF_COLOR_TYPE_BGRA_8888;
    info.extra.coded_size = {painted.width, painted.height};
    info.extra.visible_rect = {0, 0, painted.width, painted.height};
    info.surface_id = painted.surfaceId;
    info.pool_surface_id = painted.poolSurfaceId;
    info.capture_session_id = painted.captureSessionId;
    const cef_rect_t dirty{0, 0, painted.width, painted.height};
    render->on_accelerated_paint(render, Handed(b), PET_VIEW, 1, &dirty, &info);
  }
  Release(&render->base);
  return painted;
}

// The browser with a reference for the caller, or null.
BrowserImpl* FindHeld(int id) {
  std::lock_guard lock(R().lock);
  auto it = R().browsers.find(id);
  if (it == R().browsers.end()) return nullptr;
  AddRef(it->second);
  return it->second;
}

// Runs `fn` with browser `id` on the UI thread and waits for its answer; `fallback` when there is no
// such browser or the runtime dropped the work (it stopped first).
template <typename T, typename Fn>
T RunOnUi(int id, T fallback, Fn fn) {
  BrowserImpl* b = FindHeld(id);
  if (b == nullptr) return fallback;
  // Already on the UI thread, so the work runs directly. Queuing it and waiting would block the
  // very thread that has to run it.
  if (detail::OnUiThread()) {
    T answer = fn(b);
    ReleaseBrowser(b);
    return answer;
  }
  // The task holds the browser and the promise; dropped unrun it breaks the promise.
  struct Hold {
    BrowserImpl* b;
    std::promise<T> done;
    ~Hold() { ReleaseBrowser(b); }
  };
  // A promise can only be moved; holding it through a `shared_ptr` keeps the task's lambda
  // copyable.
  auto hold = std::make_shared<Hold>();
  hold->b = b;
  auto result = hold->done.get_future();
  if (!detail::PostInternal([hold, fn] { hold->done.set_value(fn(hold->b)); })) return fallback;
  // Leaves the task as the sole owner of the promise. If this reference were kept, a task dropped
  // unrun would not break the promise and `get` would wait forever.
  hold.reset();
  try {
    return result.get();
  } catch (const std::future_error&) {
    return fallback;
  }
}

// The render handler with a reference for the caller, or null once closed.
cef_render_handler_t* RenderOf(BrowserImpl* b) {
  std::lock_guard lock(R().lock);
  // `closing` is tested as well, so painting and drags stop at `close_browser` and not only when
  // the delayed task runs.
  if (b->state.closed || b->closing || b->render == nullptr) return nullptr;
  b->render->base.add_ref(&b->render->base);
  return b->render;
}

}  // namespace

namespace detail {

int OpenBrowsers() {
  std::lock_guard lock(R().lock);
  int open = 0;
  // A closed browser stays in the map while the client holds it, hence the test. One whose close
  // is still pending counts as open.
  for (const auto& [id, b] : R().browsers) open += b->state.closed ? 0 : 1;
  return open;
}

// Counts leases of closed browsers too, since they last until the surface is given back or the
// browser is freed or forgotten.
std::size_t OutstandingSurfaces() {
  std::lock_guard lock(R().lock);
  std::size_t n = 0;
  for (const auto& [id, b] : R().browsers) n += b->leased.size();
  return n;
}

// Queues a renderer message for the client and returns without waiting. An unknown browser id
// drops the message.
void PostFromRenderer(int id, std::u16string name, std::shared_ptr<RegionBytes> region) {
  BrowserImpl* b = FindHeld(id);
  if (b == nullptr) return;
  // The task holds the browser; dropped unrun (the runtime stopped) it lets go all the same.
  struct Hold {
    BrowserImpl* b = nullptr;
    ~Hold() { ReleaseBrowser(b); }
  };
  auto hold = std::make_shared<Hold>();
  hold->b = b;
  detail::PostInternal([hold, name = std::move(name), region = std::move(region)]() mutable {
    BrowserImpl* browser = hold->b;
    cef_client_t* client = nullptr;
    {
      std::lock_guard lock(R().lock);
      // Tested when the task runs, because the browser may have closed since the message was
      // queued.
      if (browser->state.closed || browser->client == nullptr) return;
      client = browser->client;
      client->base.add_ref(&client->base);
    }
    if (client->on_process_message_received != nullptr) {
      // The callee receives both a browser and a frame and releases each. They share one count, so
      // two references are added: this one and the one from `Handed`.
      AddRef(browser);  // the frame's reference
      client->on_process_message_received(client, Handed(browser), &browser->frame.c, PID_RENDERER,
                                          detail::MakeMessage(std::move(name), std::move(region)));
    }
    Release(&client->base);
  });
}

void ResetBrowsers() {
  // Browsers never closed: the runtime lets go of their handlers and of its own reference. Those the
  // client still holds are forgotten, not freed (the client may still call them).
  std::vector<BrowserImpl*> open;
  std::vector<cef_base_ref_counted_t*> handlers;
  {
    std::lock_guard lock(R().lock);
    for (const auto& [id, b] : R().browsers) {
      // A browser already closed gave up its handlers and the runtime's reference in `Close`. One
      // with a close pending but unrun is not marked closed, so it is handled here.
      if (b->state.closed) continue;
      b->state.closed = true;
      if (b->lifeSpan != nullptr) handlers.push_back(&std::exchange(b->lifeSpan, nullptr)->base);
      if (b->render != nullptr) handlers.push_back(&std::exchange(b->render, nullptr)->base);
      if (b->client != nullptr) handlers.push_back(&std::exchange(b->client, nullptr)->base);
      open.push_back(b);
    }
    R().closeDelay = {};
    R().hostCallHook = nullptr;
  }
  // Done after the lock is released: `ReleaseBrowser` takes it for the last reference, and
  // releasing a handler runs client code.
  for (auto* h : handlers) Release(h);
  for (auto* b : open) ReleaseBrowser(b);
  std::lock_guard lock(R().lock);
  R().browsers.clear();
}

}  // namespace detail

// Returns a copy, so the caller can read it without the lock and it does not change later. A
// closed browser is still found as long as something holds it.
std::optional<BrowserState> Browser(int id) {
  std::lock_guard lock(R().lock);
  auto it = R().browsers.find(id);
  if (it == R().browsers.end()) return std::nullopt;
  return it->second->state;
}

void SetCloseDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(R().lock);
  R().closeDelay = delay;
}

// An empty function turns the hook off. A call that has already copied the old hook may still run
// it after this returns.
void SetHostCallHook(std::function<void(int id, const std::string& what)> hook) {
  std::lock_guard lock(R().lock);
  R().hostCallHook = std::move(hook);
}

Painted Paint(int id, std::uint32_t texel) {
  return RunOnUi(id, Painted{}, [texel](BrowserImpl* b) { return PaintNow(b, texel); });
}

// Paints through `on_paint` from plain memory, without touching the pool, the leases or the
// surface ids. Returns true only if the handler was actually called.
bool PaintSoftware(int id, std::uint32_t texel) {
  return RunOnUi(id, false, [texel](BrowserImpl* b) {
    cef_render_handler_t* render = RenderOf(b);
    if (render == nullptr) return false;
    cef_rect_t rect{0, 0, 0, 0};
    if (render->get_view_rect != nullptr) render->get_view_rect(render, Handed(b), &rect);
    const bool paint = render->on_paint != nullptr && rect.width > 0 && rect.height > 0;
    if (paint) {
      // The width is widened before multiplying, so the product is not computed in `int`. An 800
      // by 600 view gives 480000 texels. The buffer lives only until this block ends, so the
      // handler must copy what it wants to keep.
      const std::vector<std::uint32_t> pixels(static_cast<std::size_t>(rect.width) * rect.height, texel);
      const cef_rect_t dirty{0, 0, rect.width, rect.height};
      render->on_paint(render, Handed(b), PET_VIEW, 1, &dirty, pixels.data(), rect.width, rect.height);
    }
    Release(&render->base);
    return paint;
  });
}

// Offers a page drag to the client and returns the handler's answer, where 0 means it declined.
// Empty means nobody was asked: no such browser, one closing, or no `start_dragging`.
std::optional<int> StartDrag(int id, const Drag& drag, std::uint32_t allowedOps, int x, int y) {
  return RunOnUi(id, std::optional<int>{}, [drag, allowedOps, x, y](BrowserImpl* b) -> std::optional<int> {
    cef_render_handler_t* render = RenderOf(b);
    if (render == nullptr) return std::nullopt;
    std::optional<int> answer;
    if (render->start_dragging != nullptr) {
      {
        std::lock_guard lock(R().lock);
        b->state.pageDragging = true;  // the handler may end it before it returns
      }
      cef_drag_data_t* data = detail::MakeDragData({drag.fragmentText, drag.fileContents, true});
      answer = render->start_dragging(render, Handed(b), data, static_cast<cef_drag_operations_mask_t>(allowedOps),
                                      x, y);
      // A declined drag is over at once. An accepted one stays active until
      // `drag_source_system_drag_ended`.
      if (*answer == 0) {
        std::lock_guard lock(R().lock);
        b->state.pageDragging = false;
      }
    }
    Release(&render->base);
    return answer;
  });
}

// Returns whether the callback existed and was called. It does not require a page drag to be
// active.
bool UpdateDragCursor(int id, std::uint32_t operation) {
  return RunOnUi(id, false, [operation](BrowserImpl* b) {
    cef_render_handler_t* render = RenderOf(b);
    if (render == nullptr) return false;
    const bool present = render->update_drag_cursor != nullptr;
    if (present) render->update_drag_cursor(render, Handed(b), static_cast<cef_drag_operations_mask_t>(operation));
    Release(&render->base);
    return present;
  });
}

// The waiting counterpart of `PostFromRenderer`: it delivers on the UI thread and returns the
// handler's answer. Empty means the browser was not found or is closed, or the client has no
// message callback.
std::optional<int> DeliverPageMessage(int id, const std::u16string& name,
                                      std::optional<std::vector<std::uint8_t>> region) {
  return RunOnUi(id, std::optional<int>{}, [name, region](BrowserImpl* b) -> std::optional<int> {
    cef_client_t* client = nullptr;
    {
      std::lock_guard lock(R().lock);
      if (b->state.closed || b->client == nullptr) return std::nullopt;
      client = b->client;
      client->base.add_ref(&client->base);
    }
    std::optional<int> answer;
    if (client->on_process_message_received != nullptr) {
      AddRef(b);  // the frame's reference
      answer = client->on_process_message_received(client, Handed(b), &b->frame.c, PID_RENDERER,
                                                   detail::MakeMessage(name, region));
    }
    Release(&client->base);
    return answer;
  });
}

// The new number shows up from the next paint on. Surfaces and leases are kept, and an unknown id
// is ignored.
void NewCaptureSession(int id) {
  std::lock_guard lock(R().lock);
  auto it = R().browsers.find(id);
  if (it != R().browsers.end()) ++it->second->captureSession;
}

}  // namespace hly::standin::cef

using namespace hly::standin::cef;

// Creates a browser and returns it with a reference for the caller, or null. The client reference
// passed in is consumed on the refused paths too. `on_after_created` arrives through a queued
// task, not from within this call's own code.
extern "C" cef_browser_t* cef_browser_host_create_browser_sync(const cef_window_info_t* windowInfo,
                                                               cef_client_t* client, const cef_string_t*,
                                                               const struct _cef_browser_settings_t* settings,
                                                               struct _cef_dictionary_value_t* extraInfo,
                                                               struct _cef_request_context_t* requestContext) {
  const bool modelled = windowInfo != nullptr && windowInfo->windowless_rendering_enabled == 1 &&
                        windowInfo->shared_texture_enabled == 1 && settings == nullptr && extraInfo == nullptr &&
                        requestContext == nullptr;
  if (!modelled) hly::standin::ReportViolation("cef_browser_host_create_browser_sync: a request that is not modelled");
  if (!modelled || client == nullptr) {
    if (client != nullptr) Release(&client->base);
    return nullptr;
  }
  auto* b = new BrowserImpl;
  ShareCount<&BrowserImpl::FromBrowser>(b->c);
  // Like `get_main_frame`, returns a reference the caller must release, even though it only raises
  // the browser's shared count.
  b->c.get_host = [](cef_browser_t* self) {
    auto* b = BrowserImpl::FromBrowser(self);
    AddRef(b);
    return &b->host.c;
  };
  b->c.get_identifier = [](cef_browser_t* self) { return BrowserImpl::FromBrowser(self)->id; };
  b->c.get_main_frame = [](cef_browser_t* self) -> cef_frame_t* {
    auto* b = BrowserImpl::FromBrowser(self);
    {
      std::lock_guard lock(R().lock);
      if (b->state.closed) return nullptr;
    }
    AddRef(b);
    return &b->frame.c;
  };
  // The back pointers must be set before the host or frame is handed out, because their reference
  // counting also goes through `owner`.
  b->host.owner = b;
  b->frame.owner = b;
  FillHost(b);
  FillFrame(b);
  b->client = client;  // adopts the reference handed in
  // The getters return a reference that the browser keeps until it closes. A client without a
  // getter leaves the field null, which later code treats as no handler.
  b->render = client->get_render_handler != nullptr ? client->get_render_handler(client) : nullptr;
  b->lifeSpan = client->get_life_span_handler != nullptr ? client->get_life_span_handler(client) : nullptr;
  {
    std::lock_guard lock(R().lock);
    // From here the browser can be found by id, so its structures and handlers are filled in
    // first.
    b->id = R().nextId++;
    R().browsers[b->id] = b;
  }
  detail::CountObject(1);
  // refs: the caller's and the runtime's, which lasts until the close (queued after this task).
  AddRef(b);
  const bool posted = detail::PostInternal([b] {
    cef_life_span_handler_t* lifeSpan = nullptr;
    {
      // The handler is read when the task runs, not captured earlier, so a browser that has let go
      // of it in the meantime makes no callback.
      std::lock_guard lock(R().lock);
      lifeSpan = b->lifeSpan;
      if (lifeSpan != nullptr) lifeSpan->base.add_ref(&lifeSpan->base);
    }
    if (lifeSpan != nullptr && lifeSpan->on_after_created != nullptr) lifeSpan->on_after_created(lifeSpan, Handed(b));
    if (lifeSpan != nullptr) Release(&lifeSpan->base);
  });
  if (!posted) {
    // No runtime: nothing was made.
    std::lock_guard lock(R().lock);
    b->state.closed = true;
  }
  if (posted) detail::StartRenderer(b->id);
  if (!posted) {
    Release(&std::exchange(b->render, nullptr)->base);
    if (b->lifeSpan != nullptr) Release(&std::exchange(b->lifeSpan, nullptr)->base);
    Release(&std::exchange(b->client, nullptr)->base);
    // Drops both references, the runtime's and the one meant for the caller. The count goes from 2
    // to 0, and the second call removes the browser from the registry and frees it.
    ReleaseBrowser(b);
    ReleaseBrowser(b);
    return nullptr;
  }
  return &b->c;
}
