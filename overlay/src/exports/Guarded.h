// The one guard around every export and binding slot body: nothing leaves a C entry as an exception.
#pragma once

#include <exception>
#include <string_view>

#include "client/core/Log.h"

namespace Halyard::Cef {

// The entry kinds the lines name: an exported function, a slot of the native binding.
inline constexpr std::string_view kOverlayCall = "An overlay call";
inline constexpr std::string_view kBindingCall = "A binding call";

// `what` names the entry kind in the line.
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
