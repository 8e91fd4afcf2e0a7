// The sandbox on the real Windows API (the Wine stage): Windows paths are the real ones, in the
// stage's own prefix. What a sandbox writes, and the folders it had to make, go when it does, so
// the next test starts without them, as with the stand-in's fresh root. A file Windows will not
// delete (the image of a loaded module) is moved aside into the sandbox's own folder, which Windows
// allows, so its path is free again.
#include "tests/support/sandbox/Sandbox.h"

#include <Windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "hly/text.h"

namespace hly::test {

namespace fs = std::filesystem;

namespace {
// What every live sandbox made, newest last (a folder before what is inside it).
std::mutex g_lock;
std::vector<fs::path> g_made;

fs::path WindowsPath(const std::u16string& windowsPath) {
  if (windowsPath.size() < 3 || windowsPath[1] != u':') throw std::invalid_argument("not a sandbox path");
  return fs::path(std::wstring(windowsPath.begin(), windowsPath.end())).lexically_normal();
}

void MakeFolders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty() && !fs::exists(p) && p != p.root_path(); p = p.parent_path()) missing.push_back(p);
  std::lock_guard lock(g_lock);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    fs::create_directory(*it);
    g_made.push_back(*it);
  }
}

bool SameContent(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(y));
}

void Remember(const fs::path& file) {
  std::lock_guard lock(g_lock);
  g_made.push_back(file);
}

void RemoveOrMoveAside(const fs::path& file, const fs::path& aside) {
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    fs::remove_all(file, ec);
    return;
  }
  if (fs::remove(file, ec) || !fs::exists(file, ec)) return;
  static std::atomic<int> counter{0};
  fs::create_directories(aside, ec);
  const fs::path moved = aside / ("aside-" + std::to_string(counter.fetch_add(1)) + "-" + file.filename().string());
  MoveFileExW(file.wstring().c_str(), moved.wstring().c_str(), MOVEFILE_REPLACE_EXISTING);
}
// Removes what it can below `folder`, and the folder when it is empty then (a link to a library
// some process has loaded stays).
void RemoveWhatCanGo(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder, ec)) entries.push_back(entry.path());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) fs::remove(*it, ec);
  fs::remove(folder, ec);
}

// A process by its id and start time (ids are soon reused).
std::string ProcessTag(HANDLE process, DWORD pid) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
  const auto start = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::to_string(pid) + "-" + std::to_string(start);
}

const std::string& OwnTag() {
  static const std::string tag = ProcessTag(GetCurrentProcess(), GetCurrentProcessId());
  return tag;
}

// Roots that ended processes left behind, with what they moved aside (copies of libraries, free
// once their process is gone), so that runs do not pile them up in the prefix. A root is named
// "hly-sandbox-<process id>-<its start time>-<count>".
void RemoveRootsOfEndedProcesses(const fs::path& temp) {
  std::error_code ec;
  const std::string prefix = "hly-sandbox-";
  for (const fs::directory_entry& entry : fs::directory_iterator(temp, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string tag = name.substr(prefix.size(), name.rfind('-') - prefix.size());
    if (tag == OwnTag()) continue;
    const DWORD pid = static_cast<DWORD>(std::strtoul(tag.c_str(), nullptr, 10));
    if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
      DWORD code = 0;
      const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE && ProcessTag(process, pid) == tag;
      CloseHandle(process);
      if (running) continue;
    }
    RemoveWhatCanGo(entry.path());
  }
}
}  // namespace

Sandbox::Sandbox() {
  static const bool swept = (RemoveRootsOfEndedProcesses(fs::temp_directory_path()), true);
  (void)swept;
  static std::atomic<int> counter{0};
  // A fresh root: an ended process of the same id may have left one that cannot go yet.
  do {
    root_ = (fs::temp_directory_path() / ("hly-sandbox-" + OwnTag() + "-" + std::to_string(counter.fetch_add(1)))).string();
  } while (fs::exists(root_));
  fs::create_directories(root_);
}

Sandbox::~Sandbox() {
  std::error_code ec;
  std::lock_guard lock(g_lock);
  for (auto it = g_made.rbegin(); it != g_made.rend(); ++it) RemoveOrMoveAside(*it, fs::path(root_) / "aside");
  g_made.clear();
  RemoveWhatCanGo(root_);
}

std::string Sandbox::HostPath(const std::u16string& windowsPath) const { return WindowsPath(windowsPath).string(); }

void Sandbox::Deploy(const std::string& hostFile, const std::u16string& windowsPath) const {
  const fs::path target = WindowsPath(windowsPath);
  MakeFolders(target.parent_path());
  const bool existed = fs::exists(target);
  // Windows refuses to write a library's file while the library is loaded (an earlier test of the
  // process may have bound it for good): the same bytes already there are the deployment.
  if (existed && SameContent(hostFile, target)) return;
  // Never through an earlier link: that would write the linked file.
  if (existed) RemoveOrMoveAside(target, fs::path(root_) / "aside");
  fs::copy_file(hostFile, target);
  Remember(target);
}

void Sandbox::Link(const std::string& hostFile, const std::u16string& windowsPath) const {
  const fs::path target = WindowsPath(windowsPath);
  MakeFolders(target.parent_path());
  const bool existed = fs::exists(target);
  if (existed && !fs::equivalent(hostFile, target)) RemoveOrMoveAside(target, fs::path(root_) / "aside");
  if (!fs::exists(target)) fs::create_hard_link(hostFile, target);
  Remember(target);
}

void Sandbox::Write(const std::u16string& windowsPath, const std::string& content) const {
  const fs::path target = WindowsPath(windowsPath);
  MakeFolders(target.parent_path());
  const bool existed = fs::exists(target);
  if (existed) RemoveOrMoveAside(target, fs::path(root_) / "aside");  // never through an earlier link
  std::ofstream(target, std::ios::binary) << content;
  Remember(target);
}

}  // namespace hly::test
