#include "tests/support/server_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/beside_program.hpp"

extern char** environ;

namespace Halyard::TestSupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

namespace {

bool canBind(int family, int type, int port) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (family == AF_INET6) {
    int only6 = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof only6);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(fd);
  return ok;
}

// Ports the kernel never hands out by itself: below its ephemeral range when there is room.
std::pair<int, int> reservablePorts() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low - 1 >= 12000) return {10000, low - 1};
  return {high + 1, 65535};
}

std::mutex portsMutex;
// Lock files held until the process ends: no other test process reserves these ports meanwhile.
std::vector<int>& heldPortLocks() {
  static std::vector<int> fds;
  return fds;
}

}  // namespace

int freePort() {
  const auto [first, last] = reservablePorts();
  if (last < first) return 0;
  const fs::path locks = fs::temp_directory_path() / "hly-test-ports";
  std::error_code ec;
  fs::create_directories(locks, ec);
  fs::permissions(locks, fs::perms::all, fs::perm_options::add, ec);
  std::mt19937 random(std::random_device{}());
  const int span = last - first + 1;
  const int start = std::uniform_int_distribution<int>(0, span - 1)(random);
  std::lock_guard guard(portsMutex);
  for (int i = 0; i < std::min(span, 2000); ++i) {
    const int port = first + (start + i) % span;
    const int fd = ::open((locks / (std::to_string(port) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (canBind(AF_INET, SOCK_DGRAM, port) && canBind(AF_INET6, SOCK_DGRAM, port) &&
        canBind(AF_INET, SOCK_STREAM, port) && canBind(AF_INET6, SOCK_STREAM, port)) {
      heldPortLocks().push_back(fd);
      return port;
    }
    ::close(fd);
  }
  return 0;
}

ServerProcess::ServerProcess(const std::string& configJson) {
  std::string pattern = (fs::temp_directory_path() / "hly-server-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  dir_ = pattern;
  program_ = dir_ / "Halyard.Relay.Server.Corvale";
  // A link is as good as a copy to the program (it reads its own folder, not its file) and costs
  // nothing; across file systems it is a copy.
  std::error_code ec;
  const fs::path server = hly::test::besideProgram(HLY_SERVER_PROGRAM);
  fs::create_hard_link(server, program_, ec);
  if (ec) fs::copy_file(server, program_);
  // What the build lays beside the program: the runtime configuration and the plug-in host.
  const fs::path built = server.parent_path();
  for (const char* file : {"runtimeconfig.json", "Halyard.Relay.Server.PluginHost.dll", "Halyard.Relay.Server.PluginHost.pdb"}) {
    ec.clear();
    fs::create_hard_link(built / file, dir_ / file, ec);
    if (ec) fs::copy_file(built / file, dir_ / file, ec);
  }
  if (!configJson.empty()) config(configJson);
}

ServerProcess::~ServerProcess() {
  if (running()) {
    signal(SIGTERM);
    if (waitExit(kProcessEventCeiling) < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
  }
  for (int run = 1; run <= run_; ++run) {
    const std::string errors = readFile(outputFile("stderr", run));
    if (errors.find("Sanitizer:") != std::string::npos) ADD_FAILURE() << "run " << run << " of the server:\n" << errors;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ServerProcess::config(const std::string& json) { writeFile(dir_ / "config.json", json); }

fs::path ServerProcess::outputFile(const char* stream, int run) const {
  return dir_ / (std::string(stream) + "-" + std::to_string(run) + ".txt");
}

void ServerProcess::start(const std::vector<std::string>& environment, const std::vector<std::string>& args) {
  ASSERT_FALSE(running()) << "the previous run still runs";
  ++run_;
  exited_ = false;
  // Everything is prepared here: the child of a threaded test program runs nothing but the spawn.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : environment) replaced = replaced || extra.starts_with(name);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string programText = program_.string();
  std::vector<std::string> argText{programText};
  argText.insert(argText.end(), args.begin(), args.end());
  // HLY_WRAP names a program to run the server under (valgrind, say) when chasing a fault.
  const char* wrap = std::getenv("HLY_WRAP");
  if (wrap != nullptr) argText.insert(argText.begin(), wrap);
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  const std::string out = outputFile("stdout", run_).string();
  const std::string errors = outputFile("stderr", run_).string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = wrap != nullptr ? ::posix_spawnp(&pid_, wrap, &actions, nullptr, argv.data(), envp.data())
                                 : ::posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    FAIL() << "could not start " << program_ << ": " << std::strerror(rc);
  }
}

namespace {
// Under ThreadSanitizer the program starts the hosted runtime, and does everything else, several
// times slower (its start alone takes about ten seconds): the ceilings stretch with it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HLY_SERVER_PROCESS_TSAN 1
#endif
#endif
#if defined(HLY_SERVER_PROCESS_TSAN) || defined(__SANITIZE_THREAD__)
constexpr int kCeilingFactor = 6;
#else
constexpr int kCeilingFactor = 1;
#endif
}  // namespace

int ServerProcess::waitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + limit * kCeilingFactor;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

int ServerProcess::stop(std::chrono::milliseconds limit) {
  signal(SIGTERM);
  return waitExit(limit);
}

bool ServerProcess::waitOutput(const std::string& text, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit * kCeilingFactor;
  while (true) {
    if (out().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void ServerProcess::signal(int sig) const {
  if (running()) ::kill(pid_, sig);
}

std::optional<std::chrono::milliseconds> ServerProcess::loggedAt(const std::string& text) const {
  std::vector<std::filesystem::path> logs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs", ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("server-") && name.ends_with(".log")) logs.push_back(entry.path());
  }
  std::sort(logs.begin(), logs.end());
  for (const auto& log : logs) {
    std::istringstream in(readFile(log));
    for (std::string line; std::getline(in, line);) {
      // "yyyy-MM-dd HH:mm:ss.fff zzz [LVL] message"
      int h = 0, m = 0, s = 0, ms = 0;
      if (line.find(text) == std::string::npos || line.size() < 23) continue;
      if (std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) continue;
      return std::chrono::milliseconds(((h * 60 + m) * 60 + s) * 1000 + ms);
    }
  }
  return std::nullopt;
}

std::string ServerProcess::out() const { return readFile(outputFile("stdout", run_)); }
std::string ServerProcess::err() const { return readFile(outputFile("stderr", run_)); }

std::vector<std::string> ServerProcess::problems(const std::vector<std::string>& expected) const {
  const std::string text = out();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Console lines read "[HH:mm:ss LVL] message".
    const auto level = line.find("] ");
    if (level == std::string::npos || level < 4) continue;
    const std::string tag = line.substr(level - 4, 4);
    if (tag != " WRN" && tag != " ERR" && tag != " FTL") continue;
    const std::string message = line.substr(level + 2);
    // The set-up banner's message begins with a line break: its level stands on a line of its own.
    if (message.empty() && text.find(line + "\n" + std::string(62, '=')) != std::string::npos) continue;
    bool known = false;
    for (const auto& e : expected) known = known || line.find(e) != std::string::npos;
    if (!known) lines.push_back(message);
  }
  return lines;
}

}  // namespace Halyard::TestSupport
