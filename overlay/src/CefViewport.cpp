/*
 * Guards two flags with one lock and makes closing final: after Close, SetPresenting(true) still
 * leaves presenting false, since nothing here clears closed_.
 */
#include "overlay/src/CefViewport.h"

namespace Halyard::Cef {

void CefViewport::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  presenting_ = false;
}

bool CefViewport::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void CefViewport::SetPresenting(bool presenting) {
  std::lock_guard lock(mutex_);
  presenting_ = presenting && !closed_;
}

bool CefViewport::Presenting() const {
  std::lock_guard lock(mutex_);
  return presenting_;
}

}  // namespace Halyard::Cef
