// The one guard around every export and binding slot body: nothing leaves a C entry as an exception.
#pragma once

#include <exception>
#include <string_view>

#include "client/core/Log.h"

namespace Halyard::Cef {

// `what` names the entry kind in the line ("An overlay call", "A binding call").
template <typename R, typename Fn>
R Guarded(std::string_view what, R fallback, Fn&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    Keel::Core::Log(Keel::Core::kLogError, "[Cef] {} failed: {}", what, e.what());
  } catch (...) {
    Keel::Core::Log(Keel::Core::kLogError, "[Cef] {} failed.", what);
  }
  return fallback;
}

}  // namespace Halyard::Cef
