// Child processes for tests, one text for both builds. A child runs a mode the test program
// registers (ChildMode). On Linux a fork of the test calls it; Windows has no fork, so there the
// program is started again through CreateProcessW with the mode named on its command line, and the
// mode's registrar runs it while the program's statics are made and ends the process with its
// result (a mode uses nothing but the system's calls: other files' statics may not be made yet).
// A child holds nothing of the test's: its standard streams are the null device, so that no
// runner waits on a child's copy of its output pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hly::test {

using ChildMain = int (*)();

class ChildMode {
 public:
  ChildMode(const char* name, ChildMain main);
};

class ChildProcess {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;
  // Starts a registered mode with `environment` laid over the test's own; throws if it cannot.
  explicit ChildProcess(const std::string& mode, const Environment& environment = {});
  ~ChildProcess();  // ends the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::uint32_t Id() const { return id_; }
  // The exit code once the child has ended within `ceiling`; nothing while it runs. -1 when another
  // waiter (the Win32 stand-in's process wait) took the code first.
  std::optional<int> Wait(std::chrono::milliseconds ceiling);

 private:
  std::uint32_t id_ = 0;
  void* handle_ = nullptr;  // Windows: the process handle
  std::optional<int> code_;
};

// Any process by its id (one a child started, say): whether it still runs; ending it.
bool ProcessRunning(std::uint32_t id);
void EndProcess(std::uint32_t id);
std::uint32_t ParentProcessId();

}  // namespace hly::test
