#include "tests/support/child_process.hpp"

#include <map>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <Windows.h>
#include <TlHelp32.h>

#include <cwchar>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#endif

namespace hly::test {

namespace {
std::map<std::string, ChildMain>& Modes() {
  static std::map<std::string, ChildMain> modes;
  return modes;
}

#if defined(_WIN32)
constexpr wchar_t kModeFlag[] = L"--hly-child=";

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The mode this process was started for, if any (the flag is the command line's last word).
std::wstring RequestedMode() {
  const wchar_t* line = GetCommandLineW();
  const wchar_t* flag = line != nullptr ? std::wcsstr(line, kModeFlag) : nullptr;
  return flag != nullptr ? std::wstring(flag + std::wcslen(kModeFlag)) : std::wstring();
}

std::wstring OwnPath() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&Modes), &self);
  wchar_t name[MAX_PATH];
  const DWORD n = GetModuleFileNameW(self, name, MAX_PATH);
  return std::wstring(name, n);
}

// The test's environment block with `changes` laid over it (names compare without case).
std::vector<wchar_t> EnvironmentBlock(const ChildProcess::Environment& changes) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    const std::wstring prefix = Wide(name) + L"=";
    std::erase_if(entries, [&](const std::wstring& e) { return _wcsnicmp(e.c_str(), prefix.c_str(), prefix.size()) == 0; });
    entries.push_back(prefix + Wide(value));
  }
  std::vector<wchar_t> out;
  for (const std::wstring& e : entries) out.insert(out.end(), e.c_str(), e.c_str() + e.size() + 1);
  out.push_back(L'\0');
  return out;
}
#endif
}  // namespace

ChildMode::ChildMode(const char* name, ChildMain main) {
  Modes()[name] = main;
#if defined(_WIN32)
  if (RequestedMode() == Wide(name)) ExitProcess(static_cast<UINT>(main()));
#endif
}

#if defined(_WIN32)

ChildProcess::ChildProcess(const std::string& mode, const Environment& environment) {
  if (Modes().count(mode) == 0) throw std::invalid_argument("no child mode " + mode);
  const std::wstring path = OwnPath();
  std::wstring command = L"\"" + path + L"\" " + kModeFlag + Wide(mode);
  std::vector<wchar_t> block = EnvironmentBlock(environment);
  // The null device is the one handle it inherits: an inheritable handle of the test's (the pipe of a
  // death test's child, say) held by a child that outlives it would keep its reader waiting.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> list(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  BOOL started = InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                 UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &null, sizeof null,
                                           nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError = null;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  started = started && CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, block.data(),
                                      nullptr, &startup.StartupInfo, &info);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!started) throw std::runtime_error("CreateProcessW failed: " + std::to_string(error));
  CloseHandle(info.hThread);
  handle_ = info.hProcess;
  id_ = info.dwProcessId;
}

ChildProcess::~ChildProcess() {
  if (!Wait(std::chrono::milliseconds(0))) {
    TerminateProcess(handle_, 1);
    WaitForSingleObject(handle_, 30000);
  }
  CloseHandle(handle_);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds ceiling) {
  if (code_) return code_;
  if (WaitForSingleObject(handle_, static_cast<DWORD>(ceiling.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(handle_, &code);
  code_ = static_cast<int>(code);
  return code_;
}

bool ProcessRunning(std::uint32_t id) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

void EndProcess(std::uint32_t id) {
  if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id)) {
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
}

std::uint32_t ParentProcessId() {
  DWORD parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

#else

ChildProcess::ChildProcess(const std::string& mode, const Environment& environment) {
  const auto found = Modes().find(mode);
  if (found == Modes().end()) throw std::invalid_argument("no child mode " + mode);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    close_range(3, ~0u, 0);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    _exit(found->second());
  }
  id_ = static_cast<std::uint32_t>(pid);
}

ChildProcess::~ChildProcess() {
  // Only a child not yet reaped is signalled (its id cannot have been reused).
  if (!Wait(std::chrono::milliseconds(0))) {
    kill(static_cast<pid_t>(id_), SIGKILL);
    Wait(std::chrono::seconds(30));
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds ceiling) {
  if (code_) return code_;
  const auto until = std::chrono::steady_clock::now() + ceiling;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    if (got > 0) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return code_;
    }
    if (got < 0 && errno != EINTR) {
      code_ = -1;  // reaped by another waiter
      return code_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool ProcessRunning(std::uint32_t id) {
  std::ifstream in("/proc/" + std::to_string(id) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

void EndProcess(std::uint32_t id) { kill(static_cast<pid_t>(id), SIGKILL); }

std::uint32_t ParentProcessId() { return static_cast<std::uint32_t>(getppid()); }

#endif

}  // namespace hly::test
