// The renderer's half of the page hit test: the native `__halyard_hittest` that turns the page's
// answer into a "halyard.hittest" message, the embedded script that decides the answer, and the
// calls into it for the overlay's "halyard.cursor" and "halyard.blur".
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/cef_frame.h"
#include "include/cef_v8.h"

namespace Halyard::Cef::Child {

class PageHitTestReporter final : public CefV8Handler {
 public:
  explicit PageHitTestReporter(CefRefPtr<CefFrame> frame) : frame_(std::move(frame)) {}
  bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
               CefRefPtr<CefV8Value>& retval, CefString& exception) override;

 private:
  CefRefPtr<CefFrame> frame_;
  IMPLEMENT_REFCOUNTING(PageHitTestReporter);
};

// The embedded page script (UTF-8).
extern const char kPageHitTestScript[];

void InstallHitTestReporter(CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context);
struct CursorPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
bool ReadCursorPoint(const void* region, std::size_t size, CursorPoint& point);
void CallPageCursor(CefRefPtr<CefFrame> frame, std::int32_t x, std::int32_t y);
void CallPageBlur(CefRefPtr<CefFrame> frame);

}  // namespace Halyard::Cef::Child
