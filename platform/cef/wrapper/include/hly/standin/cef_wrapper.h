// Test control of the static browser-runtime wrapper (one copy per module that links it).
#pragma once

namespace hly::standin::cef {

// Bridges between C++ objects and the runtime's structures alive in this module; zero once every
// object handed across has been released.
int LiveWrapperObjects();

}  // namespace hly::standin::cef
