/*
 * Carries hit-test traffic between the page's script and the browser process.
 * InstallHitTestReporter puts a native function on the page's global object and then starts the
 * embedded script; calls to that function arrive in Execute and leave as a shared-memory message.
 * In the other direction, ReadCursorPoint decodes a position from a region, and CallPageCursor and
 * CallPageBlur call named functions of the page.
 */
#include "overlay-child/src/PageHitTest.h"

#include <cstring>

#include "hly/platform.h"
#include "hly/text.h"
#include "include/cef_shared_process_message_builder.h"

namespace Halyard::Cef::Child {

namespace {

// Calls a function of the page's global object inside the frame's current context.
void CallPageFunction(const CefRefPtr<CefFrame>& frame, const hly_wchar* name, const CefV8ValueList& arguments) {
  CefRefPtr<CefV8Context> context = frame ? frame->GetV8Context() : nullptr;
  // Enter and Exit must stay paired, so both failures return before a context has been entered.
  if (!context || !context->Enter()) return;
  CefRefPtr<CefV8Value> function = context->GetGlobal()->GetValue(name);
  if (function && function->IsFunction()) function->ExecuteFunction(nullptr, arguments);
  context->Exit();
}

}  // namespace

bool PageHitTestReporter::Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
                                  CefRefPtr<CefV8Value>&, CefString& exception) {
  if (arguments.size() != 1) {
    // Returning true marks the call as handled; the exception text is what makes the script's call
    // throw.
    exception = HLY_W("__halyard_hittest is ours and takes one boolean");
    return true;
  }
  const std::uint32_t over = arguments[0]->GetBoolValue() ? 1 : 0;
  CefRefPtr<CefSharedProcessMessageBuilder> builder =
      CefSharedProcessMessageBuilder::Create(HLY_W("halyard.hittest"), 4);
  if (!builder || !builder->IsValid()) return true;  // the answer is lost; the script does not repeat it
  std::memcpy(builder->Memory(), &over, sizeof over);
  frame_->SendProcessMessage(PID_BROWSER, builder->Build());
  return true;
}

void InstallHitTestReporter(CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context) {
  constexpr auto kHidden = static_cast<cef_v8_propertyattribute_t>(
      V8_PROPERTY_ATTRIBUTE_READONLY | V8_PROPERTY_ATTRIBUTE_DONTENUM | V8_PROPERTY_ATTRIBUTE_DONTDELETE);
  // Set before the script below is run, so that the script can find it. The context is not entered
  // here and must already be current.
  context->GetGlobal()->SetValue(
      HLY_W("__halyard_hittest"),
      CefV8Value::CreateFunction(HLY_W("__halyard_hittest"), new PageHitTestReporter(frame)), kHidden);
  const hly::WString script = hly::Utf8ToUtf16(kPageHitTestScript);
  frame->ExecuteJavaScript(CefString(std::u16string(reinterpret_cast<const char16_t*>(script.data()), script.size())),
                           frame->GetURL(), 0);
}

bool ReadCursorPoint(const void* region, std::size_t size, CursorPoint& point) {
  // Bytes past the eighth are ignored, and the point is left untouched on failure.
  if (region == nullptr || size < 8) return false;
  std::memcpy(&point.x, region, 4);
  std::memcpy(&point.y, static_cast<const std::uint8_t*>(region) + 4, 4);
  return true;
}

void CallPageCursor(CefRefPtr<CefFrame> frame, std::int32_t x, std::int32_t y) {
  CallPageFunction(frame, HLY_W("__halyard_cursor"), {CefV8Value::CreateInt(x), CefV8Value::CreateInt(y)});
}

void CallPageBlur(CefRefPtr<CefFrame> frame) { CallPageFunction(frame, HLY_W("__halyard_blur"), {}); }

}  // namespace Halyard::Cef::Child
