// Calls that come in from outside the plug-in (the managed client's binding blocks): nothing unwinds
// into the caller. A failure goes to the caller's escape line and the call answers its neutral value.
#pragma once

#include <exception>
#include <type_traits>

namespace Keel::Core {

// Logs that `slot` failed; `what` is the exception's text, "unknown exception" for one that is not a
// std::exception (null only when the exception said so). An exception it throws is dropped.
using EscapeLine = void (*)(const char* slot, const char* what);

namespace NoThrowDetail {
inline void Escape(EscapeLine escape, const char* slot, const char* what) noexcept {
  try {
    escape(slot, what);
  } catch (...) {
  }
}
}  // namespace NoThrowDetail

template <class F>
auto NoThrowCall(EscapeLine escape, const char* slot, F&& body) noexcept {
  using R = decltype(body());
  try {
    return body();
  } catch (const std::exception& e) {
    NoThrowDetail::Escape(escape, slot, e.what());
  } catch (...) {
    NoThrowDetail::Escape(escape, slot, "unknown exception");
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace Keel::Core
