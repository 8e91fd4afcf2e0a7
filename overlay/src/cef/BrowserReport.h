// The statistics report of one browser (the statistics verb): what arrived of its frames and how the
// surface exchange stands, then what of it is wrong.
#pragma once

namespace Halyard::Cef {

class CefBrowserControl;

// Lines under "[CefBrowser]"; an error line for a null control.
void LogBrowserReport(CefBrowserControl* control);

}  // namespace Halyard::Cef
