/*
 * Gives each new script context a halyard object and passes browser messages on to the bridge
 * behind it. Context creation stores the bridge under the frame's identifier, message delivery
 * looks it up by the same key, and context release drops it. Cursor and blur messages skip the
 * bridge and go straight to the page helpers.
 */
#include "overlay-child/src/PageApp.h"

#include "hly/platform.h"
#include "hly/text.h"
#include "overlay-child/src/PageHitTest.h"
#include "overlay-child/src/PageMessage.h"

namespace Halyard::Cef::Child {

namespace {

constexpr auto kAttributes =
    static_cast<cef_v8_propertyattribute_t>(V8_PROPERTY_ATTRIBUTE_READONLY | V8_PROPERTY_ATTRIBUTE_DONTDELETE);

std::string FrameKey(const CefRefPtr<CefFrame>& frame) {
  if (!frame) return {};
  const std::u16string id = frame->GetIdentifier().ToString16();
  // The cast only relabels the UTF-16 units, so it needs hly_wchar to be 16 bits wide.
  return hly::Utf16ToUtf8(hly::WStringView(reinterpret_cast<const hly_wchar*>(id.data()), id.size()));
}

}  // namespace

void PageApp::OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context) {
  CefRefPtr<PageBridgeV8> bridge = new PageBridgeV8(frame, context);
  CefRefPtr<CefV8Value> halyard = CefV8Value::CreateObject(nullptr, new PageBridgeInterceptor(bridge));
  for (const hly_wchar* member : {HLY_W("postMessage"), HLY_W("request"), HLY_W("on")}) {
    // None of the three names passes IsBridgeMemberName, so the interceptor declines these sets
    // and they become ordinary read-only properties.
    halyard->SetValue(member, CefV8Value::CreateFunction(member, bridge.get()), kAttributes);
  }
  context->GetGlobal()->SetValue(HLY_W("halyard"), halyard, kAttributes);
  bridges_[FrameKey(frame)] = bridge;
  InstallHitTestReporter(frame, context);
}

void PageApp::OnContextReleased(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context>) {
  // Pending requests of the released context are never settled: the page's owner settles them.
  bridges_.erase(FrameKey(frame));
}

bool PageApp::OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, cef_process_id_t,
                                       CefRefPtr<CefProcessMessage> message) {
  const std::u16string name = message->GetName().ToString16();
  if (name == u"halyard.cursor") {
    CefRefPtr<CefSharedMemoryRegion> region = message->GetSharedMemoryRegion();
    CursorPoint point;
    if (region && ReadCursorPoint(region->Memory(), region->Size(), point)) CallPageCursor(frame, point.x, point.y);
    return true;
  }
  if (name == u"halyard.blur") {
    CallPageBlur(frame);
    return true;
  }
  // False tells CEF the message was not handled. A halyard.host message counts as handled even
  // when its frame has no bridge or it fails to parse; it is then dropped.
  if (name != u"halyard.host") return false;
  const auto bridge = bridges_.find(FrameKey(frame));
  if (bridge == bridges_.end()) return true;
  CefRefPtr<CefSharedMemoryRegion> region = message->GetSharedMemoryRegion();
  const void* start = region ? region->Memory() : nullptr;
  const std::size_t size = region ? region->Size() : 0;
  PageMessageHeader header{};
  std::string_view messageName;
  std::string_view payload;
  if (PageMessage::Parse(start, size, header, messageName, payload)) {
    // The two views own no text; passing the region along holds a reference to the shared memory
    // during the call.
    bridge->second->DeliverHostMessage(header.requestId, header.kind, messageName, payload, region);
  }
  return true;
}

}  // namespace Halyard::Cef::Child
