// The real program in a temporary folder of its own, with the given config.json: start, signal,
// wait for its exit or for a line of its output.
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

namespace Halyard::Relay::Testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A UDP port free on both loopback families right now.
inline int freeUdpPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd4 = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a4;
    ::bind(fd4, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
    ::getsockname(fd4, reinterpret_cast<sockaddr*>(&a4), &len);
    const int port = ntohs(a4.sin_port);
    const int fd6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
    int only6 = 1;
    ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof only6);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    const bool both = ::bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    ::close(fd6);
    ::close(fd4);
    if (both) return port;
  }
  return 0;
}

// The program copied into a temporary folder with the given config.json, so that it reads that file.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& configJson) {
    dir_ = fs::temp_directory_path() / ("hly-server-" + Core::Guid::newGuid().toString());
    fs::create_directories(dir_);
    program_ = dir_ / "Halyard.Relay.Server.Corvale";
    fs::copy_file(HLY_SERVER_PROGRAM, program_);
    // What the build lays beside the program: the runtime configuration and the plug-in host.
    const fs::path built = fs::path(HLY_SERVER_PROGRAM).parent_path();
    for (const char* file : {"runtimeconfig.json", "Halyard.Relay.Server.PluginHost.dll", "Halyard.Relay.Server.PluginHost.pdb"}) {
      std::error_code ec;
      fs::copy_file(built / file, dir_ / file, ec);
    }
    writeFile(dir_ / "config.json", configJson);
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void start(std::vector<std::string> environment = {}, std::vector<std::string> args = {}) {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(120);
      const auto out = (dir_ / "stdout.txt").string();
      const auto err = (dir_ / "stderr.txt").string();
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(121);
      for (const auto& e : environment) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(program_.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // HLY_WRAP names a program to run the server under (valgrind, say) when chasing a fault.
      if (const char* wrap = std::getenv("HLY_WRAP")) {
        argv.insert(argv.begin(), const_cast<char*>(wrap));
        ::execvp(wrap, argv.data());
      }
      ::execv(program_.c_str(), argv.data());
      ::_exit(122);
    }
  }

  // The exit status, or -1 when the process is still running after `limit`.
  int waitExit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  bool waitOutput(const std::string& text, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (stdoutText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void signal(int sig) const { ::kill(pid_, sig); }
  std::string stdoutText() const { return readFile(dir_ / "stdout.txt"); }
  std::string stderrText() const { return readFile(dir_ / "stderr.txt"); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  fs::path program_;
  pid_t pid_ = -1;
  bool exited_ = false;
};


}  // namespace Halyard::Relay::Testing
