#include "handles.h"

#include <map>

#include "hly/standin/win32.h"

namespace hly::standin::win32 {
namespace detail {

namespace {
struct Table {
  std::mutex lock;
  std::uintptr_t next = 0x1000;
  std::map<std::uintptr_t, std::shared_ptr<Object>> objects;
};
Table& T() {
  static Table* t = new Table;
  return *t;
}
}  // namespace

HANDLE Insert(std::shared_ptr<Object> object) {
  ParkBlocked blocked;
  std::lock_guard lock(T().lock);
  const std::uintptr_t value = T().next;
  T().next += 4;
  T().objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> Find(HANDLE handle) {
  ParkBlocked blocked;
  std::lock_guard lock(T().lock);
  auto it = T().objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == T().objects.end() ? nullptr : it->second;
}

bool Close(HANDLE handle) {
  std::shared_ptr<Object> dying;
  {
    ParkBlocked blocked;
  std::lock_guard lock(T().lock);
    auto it = T().objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == T().objects.end()) return false;
    dying = std::move(it->second);
    T().objects.erase(it);
  }
  return true;  // `dying` is released outside the table's lock (a job kills its processes then)
}

std::size_t LiveHandleCount() {
  ParkBlocked blocked;
  std::lock_guard lock(T().lock);
  return T().objects.size();
}

std::mutex& WaitLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::condition_variable& WaitSignal() {
  static std::condition_variable* c = new std::condition_variable;
  return *c;
}

}  // namespace detail

std::size_t LiveHandles() { return detail::LiveHandleCount(); }

}  // namespace hly::standin::win32

extern "C" BOOL WINAPI CloseHandle(HANDLE handle) {
  if (!hly::standin::win32::detail::Close(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
