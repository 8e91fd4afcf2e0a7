// Processes and job objects. Toolhelp lists procfs; only real children of this process may be
// terminated (assumption: a test never ends a process it did not start). A job records its limits
// and processes; closing its last handle with kill-on-close ends its children, and a job that
// holds the current process would end the game itself, which is reported as a violation.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "handles.h"
#include "hly/standin/win32.h"
#include "hly/text.h"
#include "internal.h"

namespace hly::standin::win32 {

namespace {

struct State {
  std::mutex lock;
  JobFault fault;
  std::vector<std::weak_ptr<detail::Object>> jobs;
  // Under WaitLock: exit codes of children already reaped, and codes asked of TerminateProcess.
  std::map<pid_t, DWORD> exitCodes;
  std::map<pid_t, DWORD> terminateCodes;
};
State& S() {
  static State* s = new State;
  return *s;
}

DWORD Fault(const char* call) {
  JobFault fault;
  {
    std::lock_guard lock(S().lock);
    fault = S().fault;
  }
  return fault ? fault(call) : 0;
}

struct Stat {
  bool exists = false;
  char state = 0;
  pid_t parent = 0;
  DWORD threads = 0;
  std::string name;
};
Stat ReadStat(pid_t pid) {
  Stat out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return out;
  const std::size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return out;
  out.exists = true;
  out.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // Fields after the name: state (3), ppid (4), ..., num_threads (20).
  if (fields.size() > 17) {
    out.state = fields[0][0];
    out.parent = static_cast<pid_t>(std::atoi(fields[1].c_str()));
    out.threads = static_cast<DWORD>(std::strtoul(fields[17].c_str(), nullptr, 10));
  }
  return out;
}

bool IsOurChild(pid_t pid) { return ReadStat(pid).parent == getpid(); }

struct ProcessObject : detail::Object {
  pid_t pid = 0;
  DWORD access = 0;
  bool Waitable() const override { return true; }
  bool Polled() const override { return true; }
  // Under WaitLock: whether the process has ended, reaping our own child once.
  bool Ended(DWORD* code) {
    auto it = S().exitCodes.find(pid);
    if (it == S().exitCodes.end()) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        auto asked = S().terminateCodes.find(pid);
        const DWORD c = asked != S().terminateCodes.end() ? asked->second
                        : WIFEXITED(status)                ? static_cast<DWORD>(WEXITSTATUS(status))
                                                           : 0xC000013Au;  // ended by a signal
        it = S().exitCodes.emplace(pid, c).first;
      } else if (r == 0) {
        return false;
      } else {
        // Not our child (or reaped elsewhere): gone from procfs or a zombie means ended.
        const Stat st = ReadStat(pid);
        if (st.exists && st.state != 'Z') return false;
        if (code != nullptr) *code = 0;
        return true;
      }
    }
    if (code != nullptr) *code = it->second;
    return true;
  }
  bool Signaled() override { return Ended(nullptr); }
};

// The keeper of this process's kill-on-close jobs: forked twice, so that it is nobody's child here,
// and from then on only system calls. It holds each member it is told of by a pidfd and kills them
// all when this process ends (or its end of the channel goes without a word), as Windows does when it
// closes a dead process's handles; then it leaves. A job closed here ends its members itself.
[[noreturn]] void JobKeeperMain(int channel, int holder) {
  // The channel becomes descriptor 0 and the holder's pidfd 1; nothing else of the holder's stays.
  const int channelCopy = fcntl(channel, F_DUPFD, 3);
  const int holderCopy = holder >= 0 ? fcntl(holder, F_DUPFD, 3) : -1;
  dup2(channelCopy, 0);
  if (holderCopy >= 0) dup2(holderCopy, 1);
  close_range(holderCopy >= 0 ? 2 : 1, ~0u, 0);
  constexpr int kMost = 512;
  pollfd fds[kMost + 2] = {};
  fds[0] = {0, POLLIN, 0};
  fds[1] = {holderCopy >= 0 ? 1 : -1, POLLIN, 0};
  pid_t pids[kMost] = {};
  int count = 0;  // members, from fds[2]
  const auto add = [&](pid_t pid) {
    bool held = false;  // a process in several jobs is told of once per job
    for (int i = 0; i < count; ++i) held = held || (fds[2 + i].fd >= 0 && pids[i] == pid);
    const int member = held ? -1 : static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (member < 0) return;
    int slot = 0;
    while (slot < count && fds[2 + slot].fd >= 0) ++slot;  // reuse the slot of an ended member
    if (slot == count && count < kMost) ++count;
    if (slot < count) {
      fds[2 + slot] = {member, POLLIN, 0};
      pids[slot] = pid;
    } else {
      close(member);
    }
  };
  // One member id from the channel; false at its end.
  const auto readOne = [&]() -> bool {
    std::int32_t pid = 0;
    ssize_t n = 0;
    do {
      n = read(0, &pid, sizeof pid);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof pid)) return false;
    add(static_cast<pid_t>(pid));
    return true;
  };
  // Members told just before the holder ended are killed too.
  const auto killAll = [&] {
    for (pollfd pending{0, POLLIN, 0}; poll(&pending, 1, 0) > 0 && (pending.revents & POLLIN) != 0 && readOne();) {
    }
    for (int i = 0; i < count; ++i) {
      if (fds[2 + i].fd >= 0) syscall(SYS_pidfd_send_signal, fds[2 + i].fd, SIGKILL, nullptr, 0);
    }
    _exit(0);
  };
  for (;;) {
    if (poll(fds, static_cast<nfds_t>(2 + count), -1) < 0) {
      if (errno == EINTR) continue;
      killAll();
    }
    if (fds[1].revents != 0) killAll();  // the holder ended
    for (int i = 0; i < count; ++i) {
      if (fds[2 + i].fd >= 0 && fds[2 + i].revents != 0) {
        close(fds[2 + i].fd);  // that member ended
        fds[2 + i].fd = -1;
      }
    }
    if (fds[0].revents != 0 && !readOne()) killAll();  // the channel went without a word
  }
}

// The holder's end of a new keeper's channel, or -1.
int StartJobKeeper() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  // Opened here, so that the keeper holds this process even if it runs only after it ended.
  const int holder = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  const pid_t middle = fork();
  if (middle < 0) {
    close(pair[0]);
    close(pair[1]);
    if (holder >= 0) close(holder);
    return -1;
  }
  if (middle == 0) {
    if (fork() == 0) JobKeeperMain(pair[1], holder);
    _exit(0);
  }
  close(pair[1]);
  if (holder >= 0) close(holder);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  return pair[0];
}

struct Keeper {
  std::mutex lock;
  int channel = -1;
};
Keeper& K() {
  static Keeper* k = new Keeper;
  return *k;
}

// A member of a kill-on-close job, other than this process, for the keeper.
void KeepMember(pid_t pid) {
  std::lock_guard lock(K().lock);
  const std::int32_t value = static_cast<std::int32_t>(pid);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (K().channel < 0) {
      K().channel = StartJobKeeper();
      if (K().channel < 0) return;
    }
    if (send(K().channel, &value, sizeof value, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof value)) return;
    close(std::exchange(K().channel, -1));  // it is gone (killed): a new one takes over
  }
}

struct JobObject : detail::Object {
  std::mutex lock;
  DWORD limitFlags = 0;
  bool holdsSelf = false;
  std::vector<pid_t> processes;

  // Under lock.
  void KeepMembers() {
    if ((limitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) == 0) return;
    for (pid_t p : processes) {
      if (p != getpid()) KeepMember(p);
    }
  }
  // Under lock.
  void AddMember(pid_t pid) {
    processes.push_back(pid);
    if (pid == getpid()) {
      holdsSelf = true;
    } else if ((limitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0) {
      KeepMember(pid);
    }
  }
  ~JobObject() override {
    if ((limitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) == 0) return;
    std::vector<pid_t> victims = processes;
    if (holdsSelf) {
      hly::standin::ReportViolation(
          "job object with kill-on-close closed while it holds the current process: Windows would end the game");
      // Processes started after the assignment belong to the job too.
      for (const PROCESSENTRY32W& e : detail::ProcessEntries()) {
        if (e.th32ParentProcessID == static_cast<DWORD>(getpid())) victims.push_back(static_cast<pid_t>(e.th32ProcessID));
      }
    }
    for (pid_t pid : victims) {
      if (pid != getpid() && IsOurChild(pid)) ::kill(pid, SIGKILL);
    }
  }
};

}  // namespace

void SetJobFault(JobFault fault) {
  std::lock_guard lock(S().lock);
  S().fault = std::move(fault);
}

std::vector<JobRecord> Jobs() {
  std::vector<JobRecord> out;
  std::lock_guard lock(S().lock);
  for (auto& weak : S().jobs) {
    auto job = std::static_pointer_cast<JobObject>(weak.lock());
    if (job == nullptr) continue;
    std::lock_guard jobLock(job->lock);
    JobRecord r;
    r.limitFlags = job->limitFlags;
    r.holdsCurrentProcess = job->holdsSelf;
    for (pid_t pid : job->processes) r.processes.push_back(static_cast<DWORD>(pid));
    out.push_back(std::move(r));
  }
  return out;
}

void AdoptChildProcess(DWORD processId) {
  std::vector<std::shared_ptr<JobObject>> jobs;
  {
    std::lock_guard lock(S().lock);
    for (auto& weak : S().jobs) {
      if (auto job = std::static_pointer_cast<JobObject>(weak.lock())) jobs.push_back(std::move(job));
    }
  }
  for (auto& job : jobs) {
    std::lock_guard jobLock(job->lock);
    if (job->holdsSelf) job->AddMember(static_cast<pid_t>(processId));
  }
}

namespace detail {
std::vector<PROCESSENTRY32W> ProcessEntries() {
  std::vector<PROCESSENTRY32W> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const Stat st = ReadStat(static_cast<pid_t>(pid));
    if (!st.exists) continue;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    e.th32ProcessID = static_cast<DWORD>(pid);
    e.cntThreads = st.threads;
    e.th32ParentProcessID = static_cast<DWORD>(st.parent);
    e.pcPriClassBase = 8;
    const std::u16string name = hly::Utf8ToUtf16(st.name);
    name.copy(e.szExeFile, std::min<std::size_t>(name.size(), MAX_PATH - 1));
    out.push_back(e);
  }
  closedir(dir);
  return out;
}
}  // namespace detail

}  // namespace hly::standin::win32

using namespace hly::standin::win32;

namespace {
// The process a handle names, where the handle carries the access the call needs: every bit of
// `allOf` and, when given, one of `anyOf` (the own process's pseudo handle carries all).
bool ProcessIdWithAccess(HANDLE handle, DWORD allOf, DWORD anyOf, pid_t& pid) {
  if (handle == GetCurrentProcess()) {
    pid = getpid();
    return true;
  }
  auto process = detail::Find<ProcessObject>(handle);
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if ((process->access & allOf) != allOf || (anyOf != 0 && (process->access & anyOf) == 0)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  pid = process->pid;
  return true;
}

// Every job still open, oldest first.
std::vector<std::shared_ptr<JobObject>> OpenJobs() {
  std::vector<std::shared_ptr<JobObject>> jobs;
  std::lock_guard lock(S().lock);
  for (auto& weak : S().jobs) {
    if (auto job = std::static_pointer_cast<JobObject>(weak.lock())) jobs.push_back(std::move(job));
  }
  return jobs;
}
}  // namespace

extern "C" {

HANDLE WINAPI OpenProcess(DWORD access, BOOL, DWORD processId) {
  if (processId == 0 || !ReadStat(static_cast<pid_t>(processId)).exists) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto process = std::make_shared<ProcessObject>();
  process->pid = static_cast<pid_t>(processId);
  process->access = access;
  return detail::Insert(std::move(process));
}

BOOL WINAPI TerminateProcess(HANDLE handle, UINT exitCode) {
  if (handle == GetCurrentProcess()) {
    hly::standin::ReportViolation("TerminateProcess on the current process");
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  auto process = detail::Find<ProcessObject>(handle);
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((process->access & PROCESS_TERMINATE) == 0 || !IsOurChild(process->pid)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  {
    std::lock_guard lock(detail::WaitLock());
    if (process->Ended(nullptr)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    S().terminateCodes[process->pid] = exitCode;
  }
  ::kill(process->pid, SIGKILL);
  return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE handle, LPDWORD exitCode) {
  auto process = detail::Find<ProcessObject>(handle);
  if (process == nullptr || exitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((process->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::lock_guard lock(detail::WaitLock());
  if (!process->Ended(exitCode)) *exitCode = STILL_ACTIVE;
  return TRUE;
}

HANDLE WINAPI CreateJobObjectW(void* attributes, LPCWSTR name) {
  if (attributes != nullptr || name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);  // named and inheritable jobs are not modelled
    return nullptr;
  }
  if (const DWORD error = Fault("CreateJobObjectW")) {
    SetLastError(error);
    return nullptr;
  }
  auto job = std::make_shared<JobObject>();
  {
    std::lock_guard lock(S().lock);
    S().jobs.push_back(job);
  }
  return detail::Insert(std::move(job));
}

BOOL WINAPI SetInformationJobObject(HANDLE handle, JOBOBJECTINFOCLASS infoClass, LPVOID info, DWORD length) {
  auto job = detail::Find<JobObject>(handle);
  if (job == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD flags = 0;
  if (infoClass == JobObjectExtendedLimitInformation || infoClass == JobObjectBasicLimitInformation) {
    const DWORD expected = infoClass == JobObjectExtendedLimitInformation ? sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)
                                                                          : sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION);
    if (info == nullptr || length != expected) {
      SetLastError(ERROR_BAD_LENGTH);
      return FALSE;
    }
    flags = static_cast<const JOBOBJECT_BASIC_LIMIT_INFORMATION*>(info)->LimitFlags;
  } else {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if ((flags & ~static_cast<DWORD>(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);  // only kill-on-close is modelled
    return FALSE;
  }
  if (const DWORD error = Fault("SetInformationJobObject")) {
    SetLastError(error);
    return FALSE;
  }
  std::lock_guard lock(job->lock);
  job->limitFlags = flags;
  job->KeepMembers();
  return TRUE;
}

BOOL WINAPI AssignProcessToJobObject(HANDLE handle, HANDLE processHandle) {
  auto job = detail::Find<JobObject>(handle);
  if (job == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  pid_t pid = 0;
  if (!ProcessIdWithAccess(processHandle, PROCESS_SET_QUOTA | PROCESS_TERMINATE, 0, pid)) return FALSE;
  if (const DWORD error = Fault("AssignProcessToJobObject")) {
    SetLastError(error);
    return FALSE;
  }
  std::lock_guard lock(job->lock);
  job->AddMember(pid);
  return TRUE;
}

BOOL WINAPI QueryInformationJobObject(HANDLE handle, JOBOBJECTINFOCLASS infoClass, LPVOID info, DWORD length,
                                      LPDWORD returnLength) {
  std::shared_ptr<JobObject> job;
  if (handle != nullptr) {
    job = detail::Find<JobObject>(handle);
  } else {
    // As Windows: no handle is the calling process's job, the innermost when jobs nest (here the
    // newest that holds it).
    const std::vector<std::shared_ptr<JobObject>> jobs = OpenJobs();
    const pid_t self = getpid();
    for (auto it = jobs.rbegin(); it != jobs.rend() && job == nullptr; ++it) {
      std::lock_guard lock((*it)->lock);
      if (std::find((*it)->processes.begin(), (*it)->processes.end(), self) != (*it)->processes.end()) job = *it;
    }
  }
  if (job == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (infoClass != JobObjectExtendedLimitInformation && infoClass != JobObjectBasicLimitInformation) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const DWORD size = infoClass == JobObjectExtendedLimitInformation ? sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)
                                                                    : sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION);
  if (info == nullptr || length < size) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  std::memset(info, 0, size);
  {
    std::lock_guard lock(job->lock);
    static_cast<JOBOBJECT_BASIC_LIMIT_INFORMATION*>(info)->LimitFlags = job->limitFlags;
  }
  if (returnLength != nullptr) *returnLength = size;
  return TRUE;
}

// A null job asks whether the process is in any job.
BOOL WINAPI IsProcessInJob(HANDLE processHandle, HANDLE handle, PBOOL result) {
  pid_t pid = 0;
  if (!ProcessIdWithAccess(processHandle, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, pid)) {
    return FALSE;
  }
  std::vector<std::shared_ptr<JobObject>> jobs;
  if (handle != nullptr) {
    auto job = detail::Find<JobObject>(handle);
    if (job == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    jobs.push_back(std::move(job));
  } else {
    jobs = OpenJobs();
  }
  bool in = false;
  for (auto& job : jobs) {
    std::lock_guard lock(job->lock);
    in = in || std::find(job->processes.begin(), job->processes.end(), pid) != job->processes.end();
  }
  if (result != nullptr) *result = in ? TRUE : FALSE;
  return TRUE;
}

}  // extern "C"
