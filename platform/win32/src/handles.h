// One handle table for every kernel object the stand-in models (threads, snapshots, events,
// files, processes, jobs). Handle values are never reused, so a closed handle stays invalid.
#pragma once

#include <Windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <signal.h>

namespace hly::standin::win32::detail {

// The signal that parks a suspended thread. Stand-in locks that a suspender may need are taken with
// it blocked, so no thread parks while holding one.
int ParkSignal();
class ParkBlocked {
 public:
  ParkBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, ParkSignal());
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~ParkBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  ParkBlocked(const ParkBlocked&) = delete;
  ParkBlocked& operator=(const ParkBlocked&) = delete;

 private:
  sigset_t old_;
};


struct Object {
  virtual ~Object() = default;
  // Waitable objects answer under WaitLock(); Acquire consumes an auto-reset signal.
  virtual bool Waitable() const { return false; }
  virtual bool Signaled() { return false; }
  virtual void Acquire() {}
  // A waitable whose state changes without a SetEvent-like call (a process) is polled.
  virtual bool Polled() const { return false; }
};

HANDLE Insert(std::shared_ptr<Object> object);
std::shared_ptr<Object> Find(HANDLE handle);
template <typename T>
std::shared_ptr<T> Find(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(Find(handle));
}
// Removes the handle; the object dies with its last reference.
bool Close(HANDLE handle);
std::size_t LiveHandleCount();

// Every waitable's state is read and changed under this lock; a change notifies WaitSignal().
std::mutex& WaitLock();
std::condition_variable& WaitSignal();

}  // namespace hly::standin::win32::detail
