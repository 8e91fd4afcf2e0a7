// The real program started in a folder of its own for the web's process tests: its output files,
// its exit, and the warning lines it printed beyond the expected ones.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/core/guid.hpp"

namespace Halyard::Web::Testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the server program as a child process in a temporary folder and lets a test watch it from
// outside. A test writes the configuration, calls start(), then polls the captured output or waits
// for the exit. Output is redirected to files numbered by run, so a restart in the same folder
// leaves the earlier run's text in place. The destructor ends the child and removes the folder.
inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that does not exist reads as empty text, which lets waitOutput() poll before the child
  // has opened its output.
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A port free for UDP (the relay) and TCP (the web host) on loopback.
inline int freePort() {
  // The kernel picks a TCP port, which may be taken for UDP; each further attempt asks for
  // another.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    ::close(tcp);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in u{};
    u.sin_family = AF_INET;
    // UDP is tried on every interface, not only loopback, so a port held on any local address is
    // passed over.
    u.sin_addr.s_addr = htonl(INADDR_ANY);
    u.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(udp, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0;
    ::close(udp);
    if (ok) return port;
  }
  // 0 tells the caller that no attempt found a port.
  return 0;
}

class ServerProcess {
 public:
  ServerProcess() {
    dir_ = fs::temp_directory_path() / ("hly-web-" + Core::Guid::newGuid().toString());
    fs::create_directories(dir_);
    // The program runs from a copy in the test's folder, beside the config.json that config()
    // writes.
    program_ = dir_ / "Halyard.Relay.Server.Corvale";
    fs::copy_file(HLY_SERVER_PROGRAM, program_);
  }
  ~ServerProcess() {
    // The child must be gone before its folder is removed, as it could still be writing there.
    kill();
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void kill() {
    // Once a child is reaped its id may belong to another process, so it is neither signalled nor
    // waited for again.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
  }

  void config(const std::string& json) { writeFile(dir_ / "config.json", json); }

  void start(std::vector<std::string> environment = {}) {
    exited_ = false;
    ++run_;
    pid_ = ::fork();
    // ASSERT_GE returns from the function on failure, which is why start() must return void.
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // From here to execv this is the child. It leaves through _exit, so the test program's exit
      // handlers do not run twice; 120, 121 and 122 tell a failed chdir, redirect or exec apart.
      if (::chdir(dir_.c_str()) != 0) ::_exit(120);
      const auto out = (dir_ / ("stdout" + std::to_string(run_) + ".txt")).string();
      const auto err = (dir_ / ("stderr" + std::to_string(run_) + ".txt")).string();
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(121);
      for (const auto& e : environment) ::putenv(const_cast<char*>(e.c_str()));
      char* argv[] = {const_cast<char*>(program_.c_str()), nullptr};
      ::execv(program_.c_str(), argv);
      ::_exit(122);
    }
  }

  int waitExit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A death by signal is reported as a shell does: SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    // Still running at the limit; the child is left alone and can be waited for again.
    return -1;
  }

  bool waitOutput(const std::string& text, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string out() const { return readFile(dir_ / ("stdout" + std::to_string(run_) + ".txt")); }
  std::string err() const { return readFile(dir_ / ("stderr" + std::to_string(run_) + ".txt")); }
  void signal(int sig) const { ::kill(pid_, sig); }
  const fs::path& dir() const { return dir_; }

  // Warning and error lines other than the expected ones.
  std::vector<std::string> unexpectedLines(const std::vector<std::string>& expected) const {
    std::vector<std::string> lines;
    std::istringstream in(out());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(" WRN]") == std::string::npos && line.find(" ERR]") == std::string::npos &&
          line.find(" FTL]") == std::string::npos) {
        continue;
      }
      // The set-up banner's message begins with a line break: its level stands on a line of its own.
      if (line.ends_with(" WRN] ") && out().find(line + "\n" + std::string(62, '=')) != std::string::npos) continue;
      bool known = false;
      // An expected entry matches anywhere in the line, so a fragment is enough.
      for (const auto& e : expected) known = known || line.find(e) != std::string::npos;
      if (!known) lines.push_back(line);
    }
    return lines;
  }

 private:
  fs::path dir_;
  fs::path program_;
  pid_t pid_ = -1;
  bool exited_ = false;
  // Raised before each fork; out() and err() read the files of the latest run.
  int run_ = 0;
};


}  // namespace Halyard::Web::Testing
