// Ties the browser runtime's sub-processes to the game: the game process joins a kill-on-close job
// before the runtime starts any child (children inherit the job), and after CefShutdown every
// direct child still running is terminated.
#pragma once

#include <Windows.h>

namespace Halyard::Cef {

class ChildProcessJob {
 public:
  ChildProcessJob() = default;
  ChildProcessJob(const ChildProcessJob&) = delete;
  ChildProcessJob& operator=(const ChildProcessJob&) = delete;
  // The handle is never closed: the system closes it when the game ends, killing the job's members.
  ~ChildProcessJob() = default;

  // True when the process is in the job (also when it already was).
  bool Create();
  // Terminates the surviving direct children of this process.
  static void SweepSurvivors();

 private:
  HANDLE job_ = nullptr;
};

}  // namespace Halyard::Cef
