// The input half of the browser control: pointer, wheel, keys, text and focus to the browser host
// on the runtime's UI thread, a page drag kept inside the page, and the page messages
// "halyard.cursor", "halyard.blur" (to the page) and "halyard.hittest" (from it).
#include <cstring>
#include <functional>
#include <unordered_map>

#include "hly/platform.h"
#include "include/capi/cef_frame_capi.h"
#include "include/capi/cef_process_message_capi.h"
#include "include/capi/cef_shared_memory_region_capi.h"
#include "include/cef_shared_process_message_builder.h"
#include "include/cef_task.h"
#include "overlay/src/cef/CefBrowserControl.h"

namespace Halyard::Cef {

namespace {

// Wraps a closure so that CefPostTask can carry it. The task's reference count keeps the closure
// and what it captured alive until it has run.
class ClosureTask final : public CefTask {
 public:
  explicit ClosureTask(std::function<void()> body) : body_(std::move(body)) {}
  void Execute() override { body_(); }

 private:
  std::function<void()> body_;
  IMPLEMENT_REFCOUNTING(ClosureTask);
};

CefMouseEvent MouseEvent(std::int32_t x, std::int32_t y, std::uint32_t modifiers) {
  CefMouseEvent event;
  event.x = x;
  event.y = y;
  event.modifiers = modifiers;
  return event;
}

using MessageCallback = int (*)(cef_client_t*, cef_browser_t*, cef_frame_t*, cef_process_id_t, cef_process_message_t*);

// Clients whose page messages pass through the interceptor. An entry counts its control, so a
// message racing the control's end never reaches freed memory; the control's end erases it.
struct InterceptEntry {
  // Empty once ForgetClients has run; messages then go only to the previous callback.
  CefRefPtr<CefBrowserControl> control;
  // Null when the client had no callback of its own.
  MessageCallback previous = nullptr;
};
struct InterceptRegistry {
  std::mutex mutex;
  std::unordered_map<cef_client_t*, InterceptEntry> entries;
};
// Allocated once and never destroyed, so a message arriving during process exit still finds a
// usable mutex and map.
InterceptRegistry& Registry() {
  static auto* registry = new InterceptRegistry();
  return *registry;
}

// The runtime's strings are UTF-16 on every platform.
constexpr char16_t kHitTest[] = u"halyard.hittest";

int HitTestMessageInterceptor(cef_client_t* client, cef_browser_t* browser, cef_frame_t* frame,
                              cef_process_id_t source, cef_process_message_t* message) {
  // Copied under the lock and used after it. The copy holds a reference to the control, and
  // neither the previous callback nor the sink runs with the registry locked.
  InterceptEntry entry;
  {
    std::lock_guard lock(Registry().mutex);
    if (const auto it = Registry().entries.find(client); it != Registry().entries.end()) entry = it->second;
  }
  bool isHitTest = false;
  if (message != nullptr && message->get_name != nullptr) {
    // The name is a string the caller must free, hence the compare and free in one place.
    if (cef_string_userfree_t name = message->get_name(message)) {
      isHitTest = std::u16string_view(name->str, name->length) == kHitTest;
      cef_string_userfree_utf16_free(name);
    }
  }
  // Other messages go on with their references untouched, since the previous callback takes those
  // over. Without a previous callback the answer is 0, not handled.
  if (!isHitTest || !entry.control) {
    return entry.previous != nullptr ? entry.previous(client, browser, frame, source, message) : 0;
  }
  // Consumed whatever the region holds (a short one carries no answer); the references handed to
  // the callee are dropped here, as the client's own callback would.
  if (browser != nullptr) browser->base.release(&browser->base);
  if (frame != nullptr) frame->base.release(&frame->base);
  // Null for a message sent without shared memory; it is still consumed, but delivers no answer.
  if (cef_shared_memory_region_t* region = message->get_shared_memory_region(message)) {
    if (region->size(region) >= 4 && region->memory(region) != nullptr) {
      std::uint8_t bytes[4];
      std::memcpy(bytes, region->memory(region), sizeof bytes);
      // Only the first byte decides, though four must be present: 1,0,0,0 means over the page,
      // 0,1,0,0 does not.
      entry.control->DeliverPageHitTest(bytes[0] != 0);
    }
    region->base.release(&region->base);
  }
  message->base.release(&message->base);
  // Nonzero tells the runtime that the message was handled.
  return 1;
}

}  // namespace

// Takes the browser under the lock and asks for its host outside it, so callers can make host
// calls without holding browserMutex_. Null when no browser is attached.
CefRefPtr<CefBrowserHost> CefBrowserControl::Host() const {
  CefRefPtr<CefBrowser> browser;
  {
    std::lock_guard lock(browserMutex_);
    browser = browser_;
  }
  return browser ? browser->GetHost() : nullptr;
}

// Lets a method move itself to the UI thread. On that thread it returns false and the caller
// carries on; elsewhere it posts the call, returns true and the caller must stop. The posted call
// enters the same method again, this time on the UI thread.
template <typename Fn>
bool CefBrowserControl::PostIfOffUi(Fn&& call) {
  if (CefCurrentlyOn(TID_UI)) return false;
  // The task holds this reference, so the control outlives a call still in the queue.
  CefRefPtr<CefBrowserControl> self(this);
  CefPostTask(TID_UI, new ClosureTask([self, call = std::forward<Fn>(call)] { call(*self); }));
  return true;
}

void CefBrowserControl::SendMouseMove(std::int32_t x, std::int32_t y, std::uint32_t modifiers, bool leave) {
  if (PostIfOffUi([=](CefBrowserControl& c) { c.SendMouseMove(x, y, modifiers, leave); })) return;
  // Recorded even without a host, because StartDragging gets its starting point from here.
  lastMouseX_ = x;
  lastMouseY_ = y;
  CefRefPtr<CefBrowserHost> host = Host();
  if (!host) return;
  // During a drag the page gets drag-over events in place of mouse moves, and `leave` is not
  // passed on.
  if (dragging_) {
    host->DragTargetDragOver(MouseEvent(x, y, modifiers), static_cast<cef_drag_operations_mask_t>(dragAllowedOps_));
    std::lock_guard lock(statsMutex_);
    ++stats_.overs;
    return;
  }
  host->SendMouseMoveEvent(MouseEvent(x, y, modifiers), leave);
}

void CefBrowserControl::SendMouseButton(std::int32_t x, std::int32_t y, std::int32_t button, bool up,
                                        std::int32_t clickCount, std::uint32_t modifiers) {
  if (PostIfOffUi([=](CefBrowserControl& c) { c.SendMouseButton(x, y, button, up, clickCount, modifiers); })) return;
  lastMouseX_ = x;
  lastMouseY_ = y;
  CefRefPtr<CefBrowserHost> host = Host();
  if (!host) return;
  // The release of any button ends the drag; `button` is not examined. A press during a drag still
  // goes out as a normal click.
  if (up && dragging_) {
    // The page is both target and source of the drag, and CEF wants the target calls made before
    // the source calls. The source is then told the operation last reported to UpdateDragCursor.
    host->DragTargetDrop(MouseEvent(x, y, modifiers));
    host->DragSourceEndedAt(x, y, static_cast<cef_drag_operations_mask_t>(dragOperation_));
    host->DragSourceSystemDragEnded();
    dragging_ = false;
    dragData_ = nullptr;
    dragOperation_ = 0;
    std::lock_guard lock(statsMutex_);
    ++stats_.drops;
    return;
  }
  host->SendMouseClickEvent(MouseEvent(x, y, modifiers), static_cast<cef_mouse_button_type_t>(button), up,
                            clickCount);
}

void CefBrowserControl::SendMouseWheel(std::int32_t x, std::int32_t y, std::int32_t deltaX, std::int32_t deltaY,
                                       std::uint32_t modifiers) {
  if (PostIfOffUi([=](CefBrowserControl& c) { c.SendMouseWheel(x, y, deltaX, deltaY, modifiers); })) return;
  if (CefRefPtr<CefBrowserHost> host = Host()) host->SendMouseWheelEvent(MouseEvent(x, y, modifiers), deltaX, deltaY);
}

// The same character is sent as modified and unmodified, so the caller must already have applied
// Shift or the layout.
void CefBrowserControl::SendKeyEvent(std::int32_t type, std::uint32_t modifiers, std::int32_t windowsKeyCode,
                                     std::int32_t nativeKeyCode, char16_t character, bool systemKey) {
  if (PostIfOffUi([=](CefBrowserControl& c) {
        c.SendKeyEvent(type, modifiers, windowsKeyCode, nativeKeyCode, character, systemKey);
      })) {
    return;
  }
  CefRefPtr<CefBrowserHost> host = Host();
  if (!host) return;
  CefKeyEvent event;
  event.type = static_cast<cef_key_event_type_t>(type);
  event.modifiers = modifiers;
  event.windows_key_code = windowsKeyCode;
  event.native_key_code = nativeKeyCode;
  event.is_system_key = systemKey ? 1 : 0;
  event.character = character;
  event.unmodified_character = character;
  host->SendKeyEvent(event);
}

// Each unit is passed by value, so the text need not outlive the call even when the events are
// posted. A character outside the basic plane is two units and therefore six events.
void CefBrowserControl::SendText(hly::WStringView text) {
  for (const hly_wchar wide : text) {
    const auto unit = static_cast<char16_t>(wide);
    SendKeyEvent(KEYEVENT_RAWKEYDOWN, 0, unit, 0, unit, false);
    SendKeyEvent(KEYEVENT_CHAR, 0, unit, 0, unit, false);
    SendKeyEvent(KEYEVENT_KEYUP, 0, unit, 0, unit, false);
  }
}

// Sends the position to the page's renderer in an 8-byte shared region: x, then y, each as four
// bytes, lowest first.
void CefBrowserControl::SendCursor(std::int32_t x, std::int32_t y) {
  if (PostIfOffUi([=](CefBrowserControl& c) { c.SendCursor(x, y); })) return;
  CefRefPtr<CefBrowser> browser;
  {
    std::lock_guard lock(browserMutex_);
    browser = browser_;
  }
  CefRefPtr<CefFrame> frame = browser ? browser->GetMainFrame() : nullptr;
  if (!frame) return;
  CefRefPtr<CefSharedProcessMessageBuilder> builder =
      CefSharedProcessMessageBuilder::Create(HLY_W("halyard.cursor"), 8);
  if (!builder || !builder->IsValid()) return;
  auto* bytes = static_cast<std::uint8_t*>(builder->Memory());
  for (int i = 0; i < 4; ++i) {
    // Shifting the unsigned value keeps negative positions well defined: x = 300 gives 2C 01 00 00
    // and x = -1 gives FF FF FF FF.
    bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(x) >> (8 * i));
    bytes[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(y) >> (8 * i));
  }
  frame->SendProcessMessage(PID_RENDERER, builder->Build());
}

void CefBrowserControl::SetFocus(bool focus) {
  if (PostIfOffUi([focus](CefBrowserControl& c) { c.SetFocus(focus); })) return;
  if (CefRefPtr<CefBrowserHost> host = Host()) host->SetFocus(focus);
}

// The message has no payload; its name alone tells the page about the blur.
void CefBrowserControl::SendBlur() {
  if (PostIfOffUi([](CefBrowserControl& c) { c.SendBlur(); })) return;
  CefRefPtr<CefBrowser> browser;
  {
    std::lock_guard lock(browserMutex_);
    browser = browser_;
  }
  CefRefPtr<CefFrame> frame = browser ? browser->GetMainFrame() : nullptr;
  if (!frame) return;
  if (CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(HLY_W("halyard.blur"))) {
    frame->SendProcessMessage(PID_RENDERER, message);
  }
}

// Replaces the callback in the client's own structure, so the runtime reaches the interceptor
// through the same pointer. Calling it again for a known client only changes which control
// receives the answers.
cef_client_t* CefBrowserControl::InterceptClient(cef_client_t* client) {
  if (client == nullptr) return nullptr;
  std::lock_guard lock(Registry().mutex);
  InterceptEntry& entry = Registry().entries[client];
  entry.control = this;
  // A second install keeps the first previous callback: the interceptor never becomes its own.
  if (client->on_process_message_received != &HitTestMessageInterceptor) {
    entry.previous = client->on_process_message_received;
    client->on_process_message_received = &HitTestMessageInterceptor;
  }
  return client;
}

// Only the control reference is taken out. The entry stays with its previous callback, because the
// client still points at the interceptor and its other messages must go on.
void CefBrowserControl::ForgetClients() {
  std::vector<CefRefPtr<CefBrowserControl>> dropped;  // released with no lock held
  std::lock_guard lock(Registry().mutex);
  for (auto& [client, entry] : Registry().entries) {
    if (entry.control.get() == this) dropped.push_back(std::move(entry.control));
  }
}

// Runs the drag inside the page, with no system drag loop: the page becomes its own drop target,
// and SendMouseMove and SendMouseButton drive it from here until a button is released.
bool CefBrowserControl::StartDragging(CefRefPtr<CefBrowser>, CefRefPtr<CefDragData> dragData,
                                      DragOperationsMask allowedOps, int, int) {
  // A clone, so that clearing the file contents leaves the runtime's object alone. CEF does not
  // accept file contents in data dragged into a view, so they go before DragTargetDragEnter.
  dragData_ = dragData ? dragData->Clone() : nullptr;
  if (dragData_) dragData_->ResetFileContents();
  dragAllowedOps_ = static_cast<std::uint32_t>(allowedOps);
  // No operation is agreed until UpdateDragCursor reports one, so a drop before that ends the drag
  // as refused.
  dragOperation_ = 0;
  dragging_ = true;
  if (CefRefPtr<CefBrowserHost> host = Host()) {
    // Uses the last pointer position sent to the page, with the left button marked as held.
    const CefMouseEvent event = MouseEvent(lastMouseX_, lastMouseY_, EVENTFLAG_LEFT_MOUSE_BUTTON);
    host->DragTargetDragEnter(dragData_, event, allowedOps);
    host->DragTargetDragOver(event, allowedOps);
  }
  std::lock_guard lock(statsMutex_);
  ++stats_.takeovers;
  // True tells CEF that the drag was taken on; false would cancel it.
  return true;
}

// Keeps the operation the page would currently accept, for the DragSourceEndedAt call at the drop.
void CefBrowserControl::UpdateDragCursor(CefRefPtr<CefBrowser>, DragOperation operation) {
  dragOperation_ = static_cast<std::uint32_t>(operation);
}

}  // namespace Halyard::Cef
