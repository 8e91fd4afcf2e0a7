#include "tests/support/sandbox/Sandbox.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "hly/standin/win32.h"

namespace hly::test {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
  static std::atomic<int> counter{0};
  root_ = (fs::temp_directory_path() /
           ("hly-sandbox-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1))))
              .string();
  fs::remove_all(root_);
  fs::create_directories(root_);
  standin::win32::SetSandboxRoot(root_);
  standin::win32::SetWorkingDirectory({});  // the game's folder, whatever an earlier test chose
}

Sandbox::~Sandbox() {
  standin::win32::SetSandboxRoot({});
  standin::win32::SetWorkingDirectory({});
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string Sandbox::HostPath(const std::u16string& windowsPath) const {
  const std::string host = standin::win32::HostPath(windowsPath);
  if (host.empty()) throw std::invalid_argument("not a sandbox path");
  return host;
}

void Sandbox::Deploy(const std::string& hostFile, const std::u16string& windowsPath) const {
  const fs::path target = HostPath(windowsPath);
  fs::create_directories(target.parent_path());
  fs::copy_file(hostFile, target, fs::copy_options::overwrite_existing);
}

void Sandbox::Link(const std::string& hostFile, const std::u16string& windowsPath) const {
  const fs::path target = HostPath(windowsPath);
  fs::create_directories(target.parent_path());
  fs::create_symlink(fs::absolute(hostFile), target);
}

void Sandbox::Write(const std::u16string& windowsPath, const std::string& content) const {
  const fs::path target = HostPath(windowsPath);
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << content;
}

}  // namespace hly::test
