#if defined(_WIN32)
#include <Windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <UE4SSProgram.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "hly/standin/ue4ss.h"
#include "hly/standin/violations.h"
#include "hly/standin/win32.h"

namespace hly::standin::ue {

#if defined(_WIN32)
namespace {
// The loader's own view: a module stays findable by its path while any of it is mapped.
int getpid() { return static_cast<int>(GetCurrentProcessId()); }
constexpr const char* kModuleSuffix = ".dll";
std::string LastError() { return "error " + std::to_string(GetLastError()); }
}  // namespace

bool IsMapped(const std::string& path) { return GetModuleHandleA(path.c_str()) != nullptr; }

namespace {
// Windows does not say whether a module is pinned before it is freed: only a pinned copy outlives
// the loader's FreeLibrary (the loader holds the one reference).
bool KnownPinned(const std::string&) { return false; }
}  // namespace
#else
namespace {
constexpr const char* kModuleSuffix = ".so";
}  // namespace

bool IsMapped(const std::string& path) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    std::size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    // A mapping whose file was removed (a pinned copy) shows it with " (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (n >= kDeleted.size() && std::string_view(line + n - kDeleted.size()) == kDeleted) n -= kDeleted.size();
    found = n >= path.size() && std::string_view(line + n - path.size(), path.size()) == path;
  }
  std::fclose(maps);
  return found;
}

namespace {
// Pinned through GetModuleHandleExW: the unload leaves it mapped, as Windows does.
bool KnownPinned(const std::string& path) {
  const std::vector<std::string> pinned = hly::standin::win32::PinnedModules();
  return std::find(pinned.begin(), pinned.end(), path) != pinned.end();
}
}  // namespace
#endif

ModLoader::~ModLoader() {
  FinishEventThread();
  if (mod_ != nullptr) {
    Stop();
  } else if (handle_ != nullptr) {
    Unload();
  }
}

bool ModLoader::Load(const std::string& libraryPath, const std::u16string& windowsPath) {
#if defined(_WIN32)
  // A real module reports the file it was loaded from: the copy goes to the mod's own folder, where
  // the game's loader finds the mod and the mod its files.
  return LoadInto(libraryPath, windowsPath.substr(0, windowsPath.find_last_of(u'\\') + 1));
#else
  if (!Load(libraryPath)) return false;
  if (!windowsPath.empty()) hly::standin::win32::SetVirtualPath(copy_, windowsPath);
  return true;
#endif
}

bool ModLoader::Load(const std::string& libraryPath) { return LoadInto(libraryPath, {}); }

bool ModLoader::LoadInto(const std::string& libraryPath, const std::u16string& folder) {
  error_.clear();
  if (handle_ != nullptr) {
    error_ = "a mod is already loaded";
    return false;
  }
  namespace fs = std::filesystem;
  const fs::path dir = folder.empty() ? fs::temp_directory_path() / ("hly-mods-" + std::to_string(getpid())) : fs::path(folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A name never used before in this process: a copy left mapped (a mod that left a registration)
  // must not be overwritten, and dlopen would hand back its old mapping for the same file.
  static std::atomic<std::uint64_t> copies{0};
  const fs::path copy = dir / (fs::path(libraryPath).stem().string() + "-" + std::to_string(++copies) + kModuleSuffix);
  if (!fs::copy_file(libraryPath, copy, fs::copy_options::overwrite_existing, ec)) {
    error_ = "cannot copy " + libraryPath + ": " + ec.message();
    return false;
  }
  const fs::path real = fs::canonical(copy, ec);  // the name the mappings and dladdr will show
#if defined(_WIN32)
  HMODULE module = LoadLibraryExW(real.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  handle_ = module;
  if (handle_ == nullptr) {
    error_ = "LoadLibrary failed: " + LastError();
    fs::remove(copy, ec);
    return false;
  }
  // The name the loader reports for the module, as the registrations' module look-up reads it.
  char name[MAX_PATH];
  const DWORD n = GetModuleFileNameA(module, name, MAX_PATH);
  copy_ = n > 0 && n < MAX_PATH ? std::string(name, n) : real.string();
#else
  handle_ = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : "dlopen failed";
    fs::remove(copy, ec);
    return false;
  }
  copy_ = real.string();
#endif
  return true;
}

void* ModLoader::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
  return dlsym(handle_, name);
#endif
}

bool ModLoader::Unload() {
  if (handle_ == nullptr) return true;
  bool pinned = KnownPinned(copy_);
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(handle_));
  pinned = pinned || IsMapped(copy_);
#else
  dlclose(handle_);
  // A pinned copy keeps the name it reports.
  if (!pinned) hly::standin::win32::SetVirtualPath(copy_, {});
#endif
  handle_ = nullptr;
  const bool gone = !IsMapped(copy_);
  if (!gone && !pinned) ReportViolation("ModLoader: " + copy_ + " still mapped after unloading it");
  // Windows keeps a mapped module's file; here the mapping outlives it (the file of every pinned
  // copy would otherwise stay behind).
  std::error_code ec;
  std::filesystem::remove(copy_, ec);
  return gone || pinned;
}

namespace {
template <class F>
F Export(const ModLoader& loader, const char* name) {
  return reinterpret_cast<F>(loader.Symbol(name));
}
}  // namespace

RC::CppUserModBase* ModLoader::Start(const std::vector<std::uint8_t>* handoff) {
  error_.clear();
  if (handle_ == nullptr || mod_ != nullptr) {
    error_ = handle_ == nullptr ? "no mod loaded" : "the mod is already started";
    return nullptr;
  }
  if (handoff != nullptr) {
    auto start = Export<RC::CppUserModBase* (*)(const void*, std::int32_t)>(*this, "start_mod_with_handoff");
    if (start == nullptr) {
      error_ = "no start_mod_with_handoff export";
      return nullptr;
    }
    protocol_.push_back("start_mod_with_handoff");
    mod_ = start(handoff->data(), static_cast<std::int32_t>(handoff->size()));
  } else {
    auto start = Export<RC::CppUserModBase* (*)()>(*this, "start_mod");
    if (start == nullptr) {
      error_ = "no start_mod export";
      return nullptr;
    }
    protocol_.push_back("start_mod");
    mod_ = start();
  }
  if (mod_ == nullptr) {
    error_ = "the mod's start returned null";
    return nullptr;
  }
  protocol_.push_back("on_program_start");
  mod_->on_program_start();
  return mod_;
}

void ModLoader::Tick(float deltaSeconds) {
  hly::standin::ue::Tick(deltaSeconds);
  ticks_.fetch_add(1, std::memory_order_release);
}

void ModLoader::BetweenPolls() {
  if (!onEventThread_) {
    Tick(0.0f);
    return;
  }
  // The game thread ticks; a generous ceiling, so that a stopped game thread only ends the wait.
  const std::uint64_t seen = ticks_.load(std::memory_order_acquire);
  for (int i = 0; i < 30000 && ticks_.load(std::memory_order_acquire) == seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ModLoader::OnEventThread(std::function<bool()> work) {
  FinishEventThread();
  eventBusy_.store(true, std::memory_order_release);
  event_ = std::thread([this, work = std::move(work)] {
    onEventThread_ = true;
    eventResult_ = work();
    onEventThread_ = false;
    eventBusy_.store(false, std::memory_order_release);
  });
}

void ModLoader::StopOnEventThread() {
  OnEventThread([this] { return Stop(); });
}

void ModLoader::ReloadOnEventThread(const std::string& libraryPath, const std::u16string& windowsPath, int maxPolls) {
  OnEventThread([this, libraryPath, windowsPath, maxPolls] { return Reload(libraryPath, windowsPath, maxPolls); });
}

bool ModLoader::FinishEventThread() {
  if (event_.joinable()) event_.join();
  return eventResult_;
}

bool ModLoader::Stop() {
  bool ok = true;
  if (mod_ != nullptr) {
    if (auto uninstall = Export<void (*)(RC::CppUserModBase*)>(*this, "uninstall_mod")) {
      protocol_.push_back("uninstall_mod");
      uninstall(mod_);
    } else {
      ReportViolation("ModLoader: the mod has no uninstall_mod export");
      ok = false;
    }
    mod_ = nullptr;
  }
  // The release's loader cannot remove an engine-tick callback: a copy's callbacks stay registered,
  // and a mod that registered one must keep its code mapped (pin itself), as for anything else it
  // leaves behind.
  const std::vector<std::string> left = RegistrationsOwnedBy(copy_);
#if defined(_WIN32)
  if (!left.empty()) {
    // Only the unload tells whether the copy is pinned; callbacks of a copy that went cannot run.
    const bool stayed = Unload();
    if (!IsMapped(copy_)) {
      for (const std::string& what : left) ReportViolation("ModLoader: unloaded mod left a registration: " + what);
      DropTickCallbacksOf(copy_);
      return false;
    }
    return stayed && ok;
  }
#else
  if (!left.empty() && !KnownPinned(copy_)) {
    // Unmapping now would leave callers jumping into freed code: the copy stays mapped (leaked).
    for (const std::string& what : left) ReportViolation("ModLoader: unloaded mod left a registration: " + what);
    handle_ = nullptr;
    return false;
  }
#endif
  return Unload() && ok;
}

bool ModLoader::Reload(const std::string& libraryPath, const std::u16string& windowsPath, int maxPolls) {
  error_.clear();
  if (mod_ == nullptr) {
    error_ = "no started mod to reload";
    return false;
  }
  auto beginCleanup = Export<void (*)()>(*this, "begin_cleanup_before_unload");
  auto cleanupDone = Export<bool (*)()>(*this, "is_cleanup_before_unload_complete");
  auto save = Export<std::uint32_t (*)(void*, std::uint32_t)>(*this, "save_mod_state");
  if (beginCleanup != nullptr) {
    protocol_.push_back("begin_cleanup_before_unload");
    beginCleanup();
  }
  if (cleanupDone != nullptr) {
    for (int i = 0;; ++i) {
      protocol_.push_back("is_cleanup_before_unload_complete");
      if (cleanupDone()) break;
      if (i + 1 >= maxPolls) {
        error_ = "cleanup never completed";
        return false;
      }
      BetweenPolls();
    }
  }
  record_.clear();
  if (save != nullptr) {
    protocol_.push_back("save_mod_state(null,0)");
    const std::uint32_t size = save(nullptr, 0);
    if (size > 0) {
      record_.assign(size, 0);
      protocol_.push_back("save_mod_state(buffer)");
      save(record_.data(), size);
    }
  }
  if (!Stop()) {
    error_ = "the old copy did not unload cleanly";
    return false;
  }
  if (!Load(libraryPath, windowsPath)) return false;
  if (Start(record_.empty() ? nullptr : &record_) == nullptr) return false;
  if (auto restored = Export<bool (*)()>(*this, "is_restore_after_load_complete")) {
    for (int i = 0;; ++i) {
      protocol_.push_back("is_restore_after_load_complete");
      if (restored()) break;
      if (i + 1 >= maxPolls) {
        error_ = "restore never completed";
        return false;
      }
      BetweenPolls();
    }
  }
  return true;
}

namespace {
// A set of modifiers as one bit each; entries that name no modifier (the list's unused ones) add none.
template <class Range>
std::uint32_t ModifierSet(const Range& keys) {
  std::uint32_t set = 0;
  for (const RC::Input::ModifierKey k : keys) {
    if (k > RC::Input::MOD_KEY_START_OF_ENUM && k < RC::Input::MODIFIER_KEYS_MAX) set |= 1u << k;
  }
  return set;
}
}  // namespace

void ModLoader::PressKey(RC::Input::Key key, const std::vector<RC::Input::ModifierKey>& held) {
  if (mod_ == nullptr) return;
  const std::uint32_t down = ModifierSet(held);
  std::vector<RC::Input::EventCallbackCallable> fire;
  for (const auto& binding : RC::UE4SSProgram::get_program().KeyBindings()) {
    if (binding.key == key && ModifierSet(binding.modifiers) == down) fire.push_back(binding.callback);
  }
  std::thread([&] {
    for (auto& callback : fire) callback();
  }).join();
}

}  // namespace hly::standin::ue

namespace RC {
struct ProgramAccess {
  static std::uint8_t* Raw(UE4SSProgram& p) { return p.raw_; }
};
UE4SSProgram& UE4SSProgram::get_program() {
  static UE4SSProgram* program = new UE4SSProgram;
  return *program;
}
}  // namespace RC

namespace hly::standin::ue {
void SetProgramByte(std::uint8_t value) { RC::ProgramAccess::Raw(RC::UE4SSProgram::get_program())[3297] = value; }
}  // namespace hly::standin::ue
