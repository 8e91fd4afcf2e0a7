// The render-process handler of every sub-process: a page bridge per script context, kept by frame,
// and the routing of the overlay's and the managed client's messages to it.
#pragma once

#include <string>

#include "include/cef_app.h"

namespace Halyard::Cef::Child {

class PageApp final : public CefRenderProcessHandler {
 public:
  PageApp() = default;

 private:
  IMPLEMENT_REFCOUNTING(PageApp);
};

}  // namespace Halyard::Cef::Child
