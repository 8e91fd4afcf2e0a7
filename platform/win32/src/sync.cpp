// Events and waits. Every waitable's state lives under one lock with one condition variable, so
// a wait on several objects sees them consistently; objects whose state changes outside the
// stand-in (processes, threads it did not create) are polled.
#include <chrono>
#include <vector>

#include "handles.h"
#include "hly/standin/win32.h"

namespace hly::standin::win32 {

namespace {

struct EventObject : detail::Object {
  bool manualReset = false;
  bool signaled = false;
  bool Waitable() const override { return true; }
  bool Signaled() override { return signaled; }
  void Acquire() override {
    if (!manualReset) signaled = false;
  }
};

constexpr auto kPollInterval = std::chrono::milliseconds(5);

DWORD Wait(const HANDLE* handles, DWORD count, bool all, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<detail::Object>> objects;
  bool polled = false;
  for (DWORD i = 0; i < count; ++i) {
    auto object = detail::Find(handles[i]);
    if (object == nullptr || !object->Waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    polled = polled || object->Polled();
    objects.push_back(std::move(object));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock lock(detail::WaitLock());
  for (;;) {
    if (all) {
      bool every = true;
      for (auto& o : objects) every = every && o->Signaled();
      if (every) {
        for (auto& o : objects) o->Acquire();
        return WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->Signaled()) {
          objects[i]->Acquire();
          return WAIT_OBJECT_0 + i;
        }
      }
    }
    if (milliseconds == 0) return WAIT_TIMEOUT;
    const auto now = std::chrono::steady_clock::now();
    if (milliseconds != INFINITE && now >= deadline) return WAIT_TIMEOUT;
    auto until = milliseconds == INFINITE ? now + std::chrono::hours(1) : deadline;
    if (polled) until = std::min(until, now + kPollInterval);
    detail::WaitSignal().wait_until(lock, until);
  }
}

EventObject* AsEvent(HANDLE handle, std::shared_ptr<EventObject>& keep) {
  keep = detail::Find<EventObject>(handle);
  if (keep == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return keep.get();
}

}  // namespace

}  // namespace hly::standin::win32

using namespace hly::standin::win32;

extern "C" {

HANDLE WINAPI CreateEventW(void* attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (attributes != nullptr || name != nullptr) {
    // Named and inheritable events are not modelled.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto event = std::make_shared<EventObject>();
  event->manualReset = manualReset != FALSE;
  event->signaled = initialState != FALSE;
  return detail::Insert(std::move(event));
}

BOOL WINAPI SetEvent(HANDLE handle) {
  std::shared_ptr<EventObject> event;
  if (AsEvent(handle, event) == nullptr) return FALSE;
  {
    std::lock_guard lock(detail::WaitLock());
    event->signaled = true;
  }
  detail::WaitSignal().notify_all();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE handle) {
  std::shared_ptr<EventObject> event;
  if (AsEvent(handle, event) == nullptr) return FALSE;
  std::lock_guard lock(detail::WaitLock());
  event->signaled = false;
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return Wait(&handle, 1, false, milliseconds); }

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return Wait(handles, count, waitAll != FALSE, milliseconds);
}

}  // extern "C"
