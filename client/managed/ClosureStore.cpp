/*
 * Runs a stored closure for managed code, logging exceptions instead of letting them out.
 */
#include "client/managed/ClosureStore.h"

#include <exception>

#include "client/core/Log.h"

namespace Hly::Interop {

void ClosureStore::Invoke(void* closure, void* record) noexcept {
  try {
    auto* self = static_cast<ClosureBase*>(closure);
    // Call casts the record to the event type given to Add, without checking it.
    self->Call(self, record);
  } catch (const std::exception& e) {
    try {
      Keel::Core::Log(Keel::Core::kLogError, "[Closure] exception escaped: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      Keel::Core::Log(Keel::Core::kLogError, "[Closure] exception escaped.");
    } catch (...) {
    }
  }
}

}  // namespace Hly::Interop
