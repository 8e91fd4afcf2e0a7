// Threads and Toolhelp. A suspended thread of this process really stops: a signal parks it in a
// handler until it is resumed, and SuspendThread returns once it is parked. Snapshots list the
// threads of every process, as the system's do. Debug registers are a per-thread data shadow.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <TlHelp32.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
  bool foreign = false;  // a thread of another process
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

// Parking. A slot names the thread asked to park; its handler announces Parked and waits there
// until Release. The lock of the state above is taken with the signal blocked, so a thread never
// parks holding it.
enum ParkState : int { kFree = 0, kRequested = 1, kParked = 2, kRelease = 3 };
struct ParkSlot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{kFree};
};
constexpr std::size_t kParkSlots = 64;
ParkSlot g_park[kParkSlots];


using detail::ParkSignal;

void OnParkSignal(int) {
  const int savedErrno = errno;
  const auto me = static_cast<pid_t>(syscall(SYS_gettid));
  for (ParkSlot& slot : g_park) {
    if (slot.tid.load() != me || slot.state.load() != kRequested) continue;
    slot.state.store(kParked);
    while (slot.state.load() != kRelease) {
      timespec pause{0, 200000};
      nanosleep(&pause, nullptr);
    }
    slot.state.store(kFree);
    slot.tid.store(0);
    break;
  }
  errno = savedErrno;
}

void InstallParkHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = &OnParkSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(ParkSignal(), &action, nullptr);
  });
}

// S().lock with the park signal blocked for the holder.
class Locked {
 public:
  Locked() : lock_(S().lock) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  detail::ParkBlocked blocked_;
  std::lock_guard<std::mutex> lock_;
};

// Parks another thread of this process; false when it cannot be reached (gone) or never parks.
bool Park(DWORD threadId) {
  InstallParkHandler();
  ParkSlot* slot = nullptr;
  for (ParkSlot& s : g_park) {
    pid_t expected = 0;
    if (s.tid.compare_exchange_strong(expected, static_cast<pid_t>(threadId))) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    hly::standin::ReportViolation("more than 64 threads suspended at once");
    return false;
  }
  slot->state.store(kRequested);
  if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(threadId), ParkSignal()) != 0) {
    slot->state.store(kFree);
    slot->tid.store(0);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (slot->state.load() != kParked) {
    if (std::chrono::steady_clock::now() > deadline) {
      hly::standin::ReportViolation("thread " + std::to_string(threadId) + " did not stop when suspended");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

void Unpark(DWORD threadId) {
  for (ParkSlot& s : g_park) {
    if (s.tid.load() == static_cast<pid_t>(threadId) && s.state.load() == kParked) {
      s.state.store(kRelease);
      return;
    }
  }
}

// Threads of other processes: (thread id, process id).
std::vector<std::pair<DWORD, DWORD>> ForeignThreads() {
  std::vector<std::pair<DWORD, DWORD>> out;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || static_cast<pid_t>(pid) == self) continue;
    if (DIR* tasks = opendir(("/proc/" + std::string(entry->d_name) + "/task").c_str())) {
      while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] != '.') {
          out.emplace_back(static_cast<DWORD>(std::strtoul(task->d_name, nullptr, 10)), static_cast<DWORD>(pid));
        }
      }
      closedir(tasks);
    }
  }
  closedir(proc);
  return out;
}

bool IsForeignThread(DWORD threadId) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(threadId)).c_str(), &st) == 0;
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
  Locked lock;
  S().debug[threadId] = registers;
}

DebugRegisters GetDebugRegisters(DWORD threadId) {
  Locked lock;
  auto it = S().debug.find(threadId);
  return it == S().debug.end() ? DebugRegisters{} : it->second;
}

namespace detail {
int ParkSignal() { return SIGRTMIN + 4; }
}  // namespace detail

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
  Locked lock;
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
  const bool own = std::find(ids.begin(), ids.end(), threadId) != ids.end();
  if (!own && !IsForeignThread(threadId)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto thread = std::make_shared<ThreadObject>();
  thread->threadId = threadId;
  thread->access = access;
  thread->foreign = !own;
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
  if (h->foreign) {
    hly::standin::ReportViolation("SuspendThread on thread " + std::to_string(h->threadId) + " of another process");
    SetLastError(ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  int previous = 0;
  {
    Locked lock;
    previous = S().suspendCounts[h->threadId]++;
  }
  // The first suspension stops the thread; suspending oneself only counts.
  if (previous == 0 && h->threadId != GetCurrentThreadId() && !Park(h->threadId)) {
    Locked lock;
    --S().suspendCounts[h->threadId];
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  return static_cast<DWORD>(previous);
}

DWORD WINAPI ResumeThread(HANDLE thread) {
  auto h = detail::Find<ThreadObject>(thread);
  if (h == nullptr || (h->access & THREAD_SUSPEND_RESUME) == 0) {
    SetLastError(h == nullptr ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  int previous = 0;
  {
    Locked lock;
    int& count = S().suspendCounts[h->threadId];
    previous = count;
    if (count > 0) --count;
  }
  if (previous == 1) Unpark(h->threadId);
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
  if (h->foreign) {
    hly::standin::ReportViolation("GetThreadContext on thread " + std::to_string(h->threadId) + " of another process");
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Only the debug registers are modelled for another thread.
  if ((context->ContextFlags & ~static_cast<DWORD>(CONTEXT_DEBUG_REGISTERS)) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  Locked lock;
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
  if (h->foreign) {
    hly::standin::ReportViolation("SetThreadContext on thread " + std::to_string(h->threadId) + " of another process");
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if ((context->ContextFlags & ~static_cast<DWORD>(CONTEXT_DEBUG_REGISTERS)) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  Locked lock;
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
    // Other processes' threads first: a reader that forgets the owner filter meets them at once.
    for (const auto& [id, owner] : ForeignThreads()) {
      THREADENTRY32 entry{};
      entry.dwSize = sizeof entry;
      entry.th32ThreadID = id;
      entry.th32OwnerProcessID = owner;
      entry.tpBasePri = 8;
      snapshot->threads.push_back(entry);
    }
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
