#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "hly/standin/ue4ss.h"
#include "hly/standin/violations.h"

namespace hly::standin::ue {

bool IsMapped(const std::string& path) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    std::size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    found = n >= path.size() && std::strcmp(line + n - path.size(), path.c_str()) == 0;
  }
  std::fclose(maps);
  return found;
}

ModLoader::~ModLoader() {
  if (handle_ != nullptr) Unload();
}

bool ModLoader::Load(const std::string& libraryPath) {
  error_.clear();
  if (handle_ != nullptr) {
    error_ = "a mod is already loaded";
    return false;
  }
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("hly-mods-" + std::to_string(getpid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path copy = dir / (fs::path(libraryPath).stem().string() + "-" + std::to_string(++generation_) + "-" +
                               std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".so");
  if (!fs::copy_file(libraryPath, copy, fs::copy_options::overwrite_existing, ec)) {
    error_ = "cannot copy " + libraryPath + ": " + ec.message();
    return false;
  }
  handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : "dlopen failed";
    fs::remove(copy, ec);
    return false;
  }
  copy_ = fs::canonical(copy, ec).string();
  return true;
}

void* ModLoader::Symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

bool ModLoader::Unload() {
  if (handle_ == nullptr) return true;
  dlclose(handle_);
  handle_ = nullptr;
  const bool gone = !IsMapped(copy_);
  if (!gone) ReportViolation("ModLoader: " + copy_ + " still mapped after dlclose");
  std::error_code ec;
  std::filesystem::remove(copy_, ec);
  return gone;
}

}  // namespace hly::standin::ue
