// Threads, handles and Toolhelp. Suspension is counted only; debug registers are a per-thread
// data shadow.
#include <dirent.h>
#include <unistd.h>

#include <TlHelp32.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "hly/standin/win32.h"

namespace hly::standin::win32 {

namespace {

enum class Kind { Thread, Snapshot };

struct Handle {
  Kind kind;
  DWORD threadId = 0;
  DWORD access = 0;
  std::vector<THREADENTRY32> entries;
  std::size_t next = 0;
};

struct State {
  std::mutex lock;
  std::set<Handle*> handles;
  std::map<DWORD, int> suspendCounts;
  std::map<DWORD, DebugRegisters> debug;
};
State& S() {
  static State* s = new State;
  return *s;
}

Handle* Lookup(HANDLE h, Kind kind) {
  auto* handle = static_cast<Handle*>(h);
  if (S().handles.count(handle) == 0 || handle->kind != kind) return nullptr;
  return handle;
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

extern "C" {

DWORD WINAPI GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

HANDLE WINAPI OpenThread(DWORD access, BOOL, DWORD threadId) {
  auto ids = ProcessThreadIds();
  if (std::find(ids.begin(), ids.end(), threadId) == ids.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* handle = new Handle{Kind::Thread, threadId, access, {}, 0};
  std::lock_guard lock(S().lock);
  S().handles.insert(handle);
  return handle;
}

DWORD WINAPI SuspendThread(HANDLE thread) {
  std::lock_guard lock(S().lock);
  Handle* h = Lookup(thread, Kind::Thread);
  if (h == nullptr || (h->access & THREAD_SUSPEND_RESUME) == 0) {
    SetLastError(h == nullptr ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  return static_cast<DWORD>(S().suspendCounts[h->threadId]++);
}

DWORD WINAPI ResumeThread(HANDLE thread) {
  std::lock_guard lock(S().lock);
  Handle* h = Lookup(thread, Kind::Thread);
  if (h == nullptr || (h->access & THREAD_SUSPEND_RESUME) == 0) {
    SetLastError(h == nullptr ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  int& count = S().suspendCounts[h->threadId];
  const int previous = count;
  if (count > 0) --count;
  return static_cast<DWORD>(previous);
}

BOOL WINAPI GetThreadContext(HANDLE thread, CONTEXT* context) {
  std::lock_guard lock(S().lock);
  Handle* h = Lookup(thread, Kind::Thread);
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
  const DebugRegisters& r = S().debug[h->threadId];
  context->Dr0 = r.dr[0], context->Dr1 = r.dr[1], context->Dr2 = r.dr[2], context->Dr3 = r.dr[3];
  context->Dr6 = r.dr6, context->Dr7 = r.dr7;
  return TRUE;
}

BOOL WINAPI SetThreadContext(HANDLE thread, const CONTEXT* context) {
  std::lock_guard lock(S().lock);
  Handle* h = Lookup(thread, Kind::Thread);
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
  if (h->threadId != GetCurrentThreadId() && S().suspendCounts[h->threadId] == 0) {
    hly::standin::ReportViolation("SetThreadContext on running thread " + std::to_string(h->threadId));
  }
  DebugRegisters& r = S().debug[h->threadId];
  r.dr[0] = context->Dr0, r.dr[1] = context->Dr1, r.dr[2] = context->Dr2, r.dr[3] = context->Dr3;
  r.dr6 = context->Dr6, r.dr7 = context->Dr7;
  return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
  std::lock_guard lock(S().lock);
  auto* h = static_cast<Handle*>(handle);
  if (S().handles.erase(h) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete h;
  return TRUE;
}

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if ((flags & TH32CS_SNAPTHREAD) == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  auto* handle = new Handle{Kind::Snapshot, 0, 0, {}, 0};
  for (DWORD id : ProcessThreadIds()) {
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    entry.th32ThreadID = id;
    entry.th32OwnerProcessID = GetCurrentProcessId();
    entry.tpBasePri = 8;
    handle->entries.push_back(entry);
  }
  std::lock_guard lock(S().lock);
  S().handles.insert(handle);
  return handle;
}

static BOOL NextEntry(HANDLE snapshot, THREADENTRY32* entry, bool first) {
  std::lock_guard lock(S().lock);
  Handle* h = Lookup(snapshot, Kind::Snapshot);
  if (h == nullptr || entry == nullptr || entry->dwSize < sizeof(THREADENTRY32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (first) h->next = 0;
  if (h->next >= h->entries.size()) {
    SetLastError(18);  // ERROR_NO_MORE_FILES
    return FALSE;
  }
  *entry = h->entries[h->next++];
  return TRUE;
}

BOOL WINAPI Thread32First(HANDLE snapshot, THREADENTRY32* entry) { return NextEntry(snapshot, entry, true); }
BOOL WINAPI Thread32Next(HANDLE snapshot, THREADENTRY32* entry) { return NextEntry(snapshot, entry, false); }

}  // extern "C"
