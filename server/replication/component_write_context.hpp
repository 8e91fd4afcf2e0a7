// Per-thread state that every generated component write consults: the change-tracking store
// whose per-field ticks arbitrate conflicting writes, the tick at which writes happen, the newest
// tick the sender of a delta had seen, and whether property writes also mark API changes.
#pragma once

#include <cstdint>
#include <typeindex>
#include <typeinfo>

namespace Halyard::Relay {

// Gives the per-field change ticks of an entity: the nested ChangeComponent companion of a
// generated component. Implemented over the entity store.
class IChangeTrackingStore {
 public:
  virtual ~IChangeTrackingStore() = default;

  // A writable reference to the entity's T; raises InvalidOperationException ("Invalid entity <id>"
  // or "Missing change <T> for entity <id>") when there is none.
  template <typename T>
  T& GetChangeComponent(std::int32_t entityId) {
    return *static_cast<T*>(getChangeComponent(typeid(T), entityId));
  }

 protected:
  virtual void* getChangeComponent(std::type_index type, std::int32_t entityId) = 0;
};

class ComponentWriteContextScope;

struct ComponentWriteContext {
  IChangeTrackingStore* ChangeTracking = nullptr;  // none: no conflict resolution
  std::uint32_t CurrentTime = 0;
  std::uint32_t LastObservedTime = 0;
  bool MarkApiChanges = false;

  // The rule of tracked reads for one field whose change tick is fieldTick: with no change tracking
  // every field is applied; otherwise a field changed locally after the sender's last observed tick
  // keeps its local value (false; the caller still consumes the bytes), and an applied field takes
  // the sender's tick whether or not its value changes.
  bool acceptTrackedField(std::uint32_t& fieldTick) const noexcept {
    if (ChangeTracking == nullptr) return true;
    if (LastObservedTime < fieldTick) return false;
    fieldTick = LastObservedTime;
    return true;
  }

  // A copy of the calling thread's context; all zero on a thread that never entered one.
  static ComponentWriteContext Current() noexcept;

  // Makes {changeTracking, currentTime, lastObserved, no API marks} the thread's context until the
  // scope is disposed. Raises ArgumentOutOfRangeException("lastObserved") when lastObserved is
  // later than currentTime, leaving the context unchanged.
  static ComponentWriteContextScope EnterServerApplyDelta(std::uint32_t currentTime, std::uint32_t lastObserved,
                                                          IChangeTrackingStore* changeTracking);
  // Makes `context` the thread's context until the scope is disposed: the general form, as a
  // client's sync systems enter it with MarkApiChanges on. The server itself uses only
  // EnterServerApplyDelta. Raises as that does when LastObservedTime is later than CurrentTime.
  static ComponentWriteContextScope Enter(const ComponentWriteContext& context);
};

// Restores the previous context once, on Dispose or destruction, on the thread that entered it.
class ComponentWriteContextScope {
 public:
  ComponentWriteContextScope(ComponentWriteContextScope&& other) noexcept
      : Disposed(other.Disposed), Previous(other.Previous) {
    other.Disposed = true;
  }
  ComponentWriteContextScope& operator=(ComponentWriteContextScope&&) = delete;
  ComponentWriteContextScope(const ComponentWriteContextScope&) = delete;
  ComponentWriteContextScope& operator=(const ComponentWriteContextScope&) = delete;
  ~ComponentWriteContextScope() { Dispose(); }

  void Dispose() noexcept;

  bool Disposed = false;
  ComponentWriteContext Previous;

 private:
  friend struct ComponentWriteContext;
  explicit ComponentWriteContextScope(const ComponentWriteContext& previous) noexcept : Previous(previous) {}
};

}  // namespace Halyard::Relay
