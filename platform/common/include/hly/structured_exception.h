// Containment of one structured-exception code around a call, as an __except block whose filter
// names that code gives it on Windows. A C++ catch does not see a structured exception (MSVC's
// /EHsc, MinGW), so code that must survive one raised below it (the delay-load machinery's
// 0xC06D007E, for one) asks for it here.
#pragma once

#include <cstdint>
#include <type_traits>

#include "hly/platform.h"

namespace hly {

// Runs body(context). A structured exception with `code` raised on this thread inside it leaves the
// body there and the answer is false; other codes go on to the next handler. True when the body
// returned. With MSVC (and in the stand-in) this is an __except: a closer frame handler that takes
// the code comes first, and the frames in between are unwound. The MinGW form is a vectored handler,
// which runs before every frame handler: it takes the code even where a closer handler would have,
// and abandons the frames in between without their destructors.
HLY_STANDIN_API bool CallContainingStructuredException(std::uint32_t code, void (*body)(void*), void* context);

template <typename Fn>
bool ContainStructuredException(std::uint32_t code, Fn&& body) {
  using Body = std::remove_reference_t<Fn>;
  return CallContainingStructuredException(
      code, [](void* context) { (*static_cast<Body*>(context))(); }, const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace hly
