/*
 * Keeps child processes from outliving the game in two ways. Create puts the current process into
 * a job whose members end when its last handle closes, and SweepSurvivors walks a process snapshot
 * and terminates direct children. Failures go to the runtime's log with the Windows error code.
 */
#include "overlay/src/cef/ChildProcessJob.h"

#include <TlHelp32.h>

#include <string>

#include "overlay/src/cef/CefLog.h"

namespace Halyard::Cef {

namespace {

std::string LastError() { return std::to_string(GetLastError()); }

}  // namespace

bool ChildProcessJob::Create() {
  if (job_ != nullptr) return true;
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) {
    CefLogEntry(CefLogSeverity::Error,
                "CreateJobObject failed (" + LastError() + "); Chromium's children may outlive the game");
    return false;
  }
  // The limit is set before the process joins, so a failure here leaves the process outside the
  // job and closing the handle ends nothing.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    // The message is built before CloseHandle, which could replace the thread's error code.
    CefLogEntry(CefLogSeverity::Error, "SetInformationJobObject failed (" + LastError() + ")");
    CloseHandle(job);
    return false;
  }
  if (!AssignProcessToJobObject(job, GetCurrentProcess())) {
    CefLogEntry(CefLogSeverity::Error,
                "AssignProcessToJobObject failed (" + LastError() + "); Chromium's children may outlive the game");
    CloseHandle(job);
    return false;
  }
  // Stored only after every step has succeeded, so a non-null job_ means the process has joined,
  // and a failed Create can be tried again.
  job_ = job;
  return true;
}

void ChildProcessJob::SweepSurvivors() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE || snapshot == nullptr) {
    CefLogEntry(CefLogSeverity::Error,
                "CreateToolhelp32Snapshot failed (" + LastError() + "); leaving children to the job");
    return;
  }
  const DWORD self = GetCurrentProcessId();
  int terminated = 0;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    // Matches on the parent id alone; grandchildren are passed over.
    if (entry.th32ParentProcessID != self || entry.th32ProcessID == self) continue;
    HANDLE child = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
    if (child == nullptr) continue;
    if (TerminateProcess(child, 0)) ++terminated;
    CloseHandle(child);
  }
  CloseHandle(snapshot);
  CefLogEntry(CefLogSeverity::Info,
              "Terminated " + std::to_string(terminated) + " surviving child process(es) after CefShutdown");
}

}  // namespace Halyard::Cef
