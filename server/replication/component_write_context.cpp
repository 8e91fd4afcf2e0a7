/*
 * Holds one write context per thread and swaps it for the length of a scope. Entering checks the
 * two times, saves the present context in the scope, then overwrites it; disposing the scope puts
 * the saved copy back. Nested scopes therefore have to end in reverse order of entry.
 */
#include "server/replication/component_write_context.hpp"

#include "native/errors.hpp"

namespace Halyard::Relay {
namespace {

thread_local ComponentWriteContext threadContext;

}  // namespace

ComponentWriteContext ComponentWriteContext::Current() noexcept { return threadContext; }

ComponentWriteContextScope ComponentWriteContext::EnterServerApplyDelta(std::uint32_t currentTime,
                                                                       std::uint32_t lastObserved,
                                                                       IChangeTrackingStore* changeTracking) {
  if (lastObserved > currentTime)
    throw ArgumentOutOfRangeException("lastObserved", "Last observed time cannot be greater than current time");
  // Copies the old context before the next line replaces it; in the other order, Dispose would
  // restore the new one.
  ComponentWriteContextScope scope(threadContext);
  threadContext = ComponentWriteContext{changeTracking, currentTime, lastObserved, false};
  return scope;
}

ComponentWriteContextScope ComponentWriteContext::Enter(const ComponentWriteContext& context) {
  if (context.LastObservedTime > context.CurrentTime)
    throw ArgumentOutOfRangeException("lastObserved", "Last observed time cannot be greater than current time");
  ComponentWriteContextScope scope(threadContext);
  threadContext = context;
  return scope;
}

void ComponentWriteContextScope::Dispose() noexcept {
  if (Disposed) return;
  // Makes the destructor a no-op after an explicit Dispose.
  Disposed = true;
  threadContext = Previous;
}

}  // namespace Halyard::Relay
