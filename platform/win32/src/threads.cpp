// Threads and Toolhelp. Suspension is counted only; debug registers are a per-thread
// data shadow.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <TlHelp32.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include "handles.h"
#include "hly/standin/win32.h"
#include "internal.h"

namespace hly::standin::win32 {

namespace {

// A thread handle: one from OpenThread names a thread by id; one from CreateThread also owns the
// thread's completion state, so a wait on it ends when the routine returns.
struct ThreadState {
  bool done = false;  // under WaitLock
  DWORD exitCode = STILL_ACTIVE;
};
struct ThreadObject : detail::Object {
  DWORD threadId = 0;
  DWORD access = 0;
  std::shared_ptr<ThreadState> state;
  bool Waitable() const override { return true; }
  bool Polled() const override { return state == nullptr; }
  bool Signaled() override {
    if (state != nullptr) return state->done;
    struct stat st {};
    return ::stat(("/proc/self/task/" + std::to_string(threadId)).c_str(), &st) != 0;  // the thread has ended
  }
};
struct SnapshotObject : detail::Object {
  std::vector<THREADENTRY32> threads;
  std::vector<PROCESSENTRY32W> processes;
  std::size_t nextThread = 0;
  std::size_t nextProcess = 0;
};

struct State {
  std::mutex lock;
  std::map<DWORD, int> suspendCounts;
  std::map<DWORD, DebugRegisters> debug;
};
State& S() {
  static State* s = new State;
  return *s;
}

}  // namespace

std::vector<DWORD> ProcessThreadIds() {
  std::vector<DWORD> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ids.push_back(static_cast<DWORD>(std::strtoul(entry->d_name, nullptr, 10)));
    }
    closedir(dir);
  }
  return ids;
}

void SetDebugRegisters(DWORD threadId, const DebugRegisters& registers) {
  std::lock_guard lock(S().lock);
  S().debug[threadId] = registers;
}

DebugRegisters GetDebugRegisters(DWORD threadId) {
  std::lock_guard lock(S().lock);
  auto it = S().debug.find(threadId);
  return it == S().debug.end() ? DebugRegisters{} : it->second;
}

}  // namespace hly::standin::win32

using namespace hly::standin::win32;

namespace {
template <typename Entry>
BOOL NextEntry(HANDLE handle, Entry* entry, bool first) {
  auto h = detail::Find<SnapshotObject>(handle);
  if (h == nullptr || entry == nullptr || entry->dwSize < sizeof(Entry)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(S().lock);
  auto& list = [&]() -> auto& {
    if constexpr (std::is_same_v<Entry, THREADENTRY32>) return h->threads; else return h->processes;
  }();
  std::size_t& next = std::is_same_v<Entry, THREADENTRY32> ? h->nextThread : h->nextProcess;
  if (first) next = 0;
  if (next >= list.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *entry = list[next++];
  return TRUE;
}

}  // namespace

extern "C" {

DWORD WINAPI GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

HANDLE WINAPI OpenThread(DWORD access, BOOL, DWORD threadId) {
  auto ids = ProcessThreadIds();
  if (std::find(ids.begin(), ids.end(), threadId) == ids.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto thread = std::make_shared<ThreadObject>();
  thread->threadId = threadId;
  thread->access = access;
  return detail::Insert(std::move(thread));
}

HANDLE WINAPI CreateThread(void* attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                           DWORD flags, LPDWORD threadId) {
  if (attributes != nullptr || start == nullptr || flags != 0) {
    // Security attributes and suspended creation are not modelled.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  (void)stackSize;
  auto state = std::make_shared<ThreadState>();
  std::promise<DWORD> started;
  std::future<DWORD> id = started.get_future();
  std::thread([state, start, parameter, started = std::move(started)]() mutable {
    started.set_value(GetCurrentThreadId());
    const DWORD code = start(parameter);
    {
      std::lock_guard lock(detail::WaitLock());
      state->exitCode = code;
      state->done = true;
    }
    detail::WaitSignal().notify_all();
  }).detach();
  auto thread = std::make_shared<ThreadObject>();
  thread->threadId = id.get();
  thread->access = THREAD_ALL_ACCESS;
  thread->state = std::move(state);
  if (threadId != nullptr) *threadId = thread->threadId;
  return detail::Insert(std::move(thread));
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto h = detail::Find<ThreadObject>(thread);
  if (h == nullptr || h->state == nullptr || exitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard lock(detail::WaitLock());
  *exitCode = h->state->exitCode;
  return TRUE;
}

DWORD WINAPI SuspendThread(HANDLE thread) {
  auto h = detail::Find<ThreadObject>(thread);
  if (h == nullptr || (h->access & THREAD_SUSPEND_RESUME) == 0) {
    SetLastError(h == nullptr ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  std::lock_guard lock(S().lock);
  return static_cast<DWORD>(S().suspendCounts[h->threadId]++);
}

DWORD WINAPI ResumeThread(HANDLE thread) {
  auto h = detail::Find<ThreadObject>(thread);
  if (h == nullptr || (h->access & THREAD_SUSPEND_RESUME) == 0) {
    SetLastError(h == nullptr ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  std::lock_guard lock(S().lock);
  int& count = S().suspendCounts[h->threadId];
  const int previous = count;
  if (count > 0) --count;
  return static_cast<DWORD>(previous);
}

BOOL WINAPI GetThreadContext(HANDLE thread, CONTEXT* context) {
  auto h = detail::Find<ThreadObject>(thread);
  if (h == nullptr || context == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((h->access & THREAD_GET_CONTEXT) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Only the debug registers are modelled for another thread.
  if ((context->ContextFlags & ~static_cast<DWORD>(CONTEXT_DEBUG_REGISTERS)) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::lock_guard lock(S().lock);
  const DebugRegisters& r = S().debug[h->threadId];
  context->Dr0 = r.dr[0], context->Dr1 = r.dr[1], context->Dr2 = r.dr[2], context->Dr3 = r.dr[3];
  context->Dr6 = r.dr6, context->Dr7 = r.dr7;
  return TRUE;
}

BOOL WINAPI SetThreadContext(HANDLE thread, const CONTEXT* context) {
  auto h = detail::Find<ThreadObject>(thread);
  if (h == nullptr || context == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((h->access & THREAD_SET_CONTEXT) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if ((context->ContextFlags & ~static_cast<DWORD>(CONTEXT_DEBUG_REGISTERS)) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::lock_guard lock(S().lock);
  if (h->threadId != GetCurrentThreadId() && S().suspendCounts[h->threadId] == 0) {
    hly::standin::ReportViolation("SetThreadContext on running thread " + std::to_string(h->threadId));
  }
  DebugRegisters& r = S().debug[h->threadId];
  r.dr[0] = context->Dr0, r.dr[1] = context->Dr1, r.dr[2] = context->Dr2, r.dr[3] = context->Dr3;
  r.dr6 = context->Dr6, r.dr7 = context->Dr7;
  return TRUE;
}

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if ((flags & ~static_cast<DWORD>(TH32CS_SNAPTHREAD | TH32CS_SNAPPROCESS)) != 0 || flags == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  auto snapshot = std::make_shared<SnapshotObject>();
  if ((flags & TH32CS_SNAPTHREAD) != 0) {
    for (DWORD id : ProcessThreadIds()) {
      THREADENTRY32 entry{};
      entry.dwSize = sizeof entry;
      entry.th32ThreadID = id;
      entry.th32OwnerProcessID = GetCurrentProcessId();
      entry.tpBasePri = 8;
      snapshot->threads.push_back(entry);
    }
  }
  if ((flags & TH32CS_SNAPPROCESS) != 0) snapshot->processes = detail::ProcessEntries();
  return detail::Insert(std::move(snapshot));
}

BOOL WINAPI Thread32First(HANDLE snapshot, THREADENTRY32* entry) { return NextEntry(snapshot, entry, true); }
BOOL WINAPI Thread32Next(HANDLE snapshot, THREADENTRY32* entry) { return NextEntry(snapshot, entry, false); }
BOOL WINAPI Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) { return NextEntry(snapshot, entry, true); }
BOOL WINAPI Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) { return NextEntry(snapshot, entry, false); }

}  // extern "C"
