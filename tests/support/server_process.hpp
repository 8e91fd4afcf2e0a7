// The real server program as a child process in a temporary folder of its own (its working folder,
// so it reads the config.json written there): start it, signal it, wait for its exit or for a line
// of its output. The child is stopped with SIGTERM when the fixture goes, so that a sanitizer in it
// sees a normal exit and reports what it found; a report in any run's stderr fails the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Halyard::TestSupport {

// How long a test waits for an event of a child process (a line, an exit, a request). A wait ends
// as soon as its event comes, so the ceiling costs nothing on a quiet machine; it is generous because
// a sanitized child on a loaded CI machine runs many times slower than on a developer's.
inline constexpr std::chrono::seconds kProcessEventCeiling{120};

std::string readFile(const std::filesystem::path& path);
// Creates the parent folders.
void writeFile(const std::filesystem::path& path, const std::string& text);

// A port that UDP and TCP, IPv4 and IPv6, can bind on any address right now. It lies below the
// kernel's ephemeral range, so no outgoing connection or port-0 bind takes it, and a lock file keeps
// every other test process from handing it out until this process ends. 0 when none was found.
int freePort();

class ServerProcess {
 public:
  // The program built with the tests, copied into the new folder; `configJson` becomes its
  // config.json unless empty.
  explicit ServerProcess(const std::string& configJson = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void config(const std::string& json);
  // Later runs start `launcher` (a script that starts the program itself) in place of the copy.
  void launchThrough(const std::filesystem::path& launcher) { program_ = launcher; }
  // A new run in the same folder: `environment` entries ("NAME=value") replace inherited ones.
  // Each run has its own output files; out() and err() read the latest run's.
  void start(const std::vector<std::string>& environment = {}, const std::vector<std::string>& args = {});

  // The exit status (128 + signal when killed), or -1 when the process still runs after `limit`.
  int waitExit(std::chrono::milliseconds limit);
  // SIGTERM, then waitExit(limit).
  int stop(std::chrono::milliseconds limit);
  bool waitOutput(const std::string& text, std::chrono::milliseconds limit) const;
  void signal(int sig) const;
  bool running() const noexcept { return pid_ > 0 && !exited_; }
  pid_t pid() const noexcept { return pid_; }

  std::string out() const;
  std::string err() const;
  const std::filesystem::path& dir() const noexcept { return dir_; }

  // When the program's own log (logs/server-*.log, millisecond stamps) first has a line containing
  // `text`: the time of day as the program's clock read it. For durations that are the behaviour
  // under test, taken between two lines of the program, so that the test's own scheduling on a
  // loaded machine does not count.
  std::optional<std::chrono::milliseconds> loggedAt(const std::string& text) const;

  // Messages of the latest run's console lines at warning level or above, except those containing
  // one of `expected` and the set-up banner's level line.
  std::vector<std::string> problems(const std::vector<std::string>& expected = {}) const;

 private:
  std::filesystem::path outputFile(const char* stream, int run) const;

  std::filesystem::path dir_;
  std::filesystem::path program_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int run_ = 0;
};

}  // namespace Halyard::TestSupport
