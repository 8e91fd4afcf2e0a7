// Test control of the UE4SS stand-in. Client code never includes this.
#pragma once

#include <DynamicOutput/DynamicOutput.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hly::standin::ue {

struct CapturedLine {
  std::int32_t level;  // -1 for a plain device
  RC::StringType text;
  bool operator==(const CapturedLine&) const = default;
};

// Records what reaches it; level-aware unless built plain.
class HLY_STANDIN_API CaptureDevice : public RC::Output::OutputDevice {
 public:
  explicit CaptureDevice(bool levelAware = true) : levelAware_(levelAware) {}
  bool has_optional_arg() const override { return levelAware_; }
  void receive(RC::StringViewType text) const override;
  void receive_with_optional_arg(RC::StringViewType text, std::int32_t level) const override;
  std::vector<CapturedLine> Lines() const;
  void Clear();

 private:
  bool levelAware_;
  mutable std::mutex lock_;
  mutable std::vector<CapturedLine> lines_;
};

// Puts devices on the default list for a scope (front to back as given) and takes them off after.
class HLY_STANDIN_API ScopedDevices {
 public:
  explicit ScopedDevices(std::vector<CaptureDevice*> devices);
  ~ScopedDevices();
  ScopedDevices(const ScopedDevices&) = delete;
  ScopedDevices& operator=(const ScopedDevices&) = delete;

 private:
  std::vector<CaptureDevice*> devices_;
};

// Loads a mod library the way the loader does: a fresh copy per load, dlopen'ed privately. Unload
// checks the copy really left the address space.
class HLY_STANDIN_API ModLoader {
 public:
  ModLoader() = default;
  ~ModLoader();
  ModLoader(const ModLoader&) = delete;
  ModLoader& operator=(const ModLoader&) = delete;

  // False (and the reason in Error()) when the copy or the load fails.
  bool Load(const std::string& libraryPath);
  void* Symbol(const char* name) const;
  // True when the old copy is unmapped afterwards; a copy left mapped is also a violation.
  bool Unload();
  bool Loaded() const { return handle_ != nullptr; }
  const std::string& CopyPath() const { return copy_; }
  const std::string& Error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string copy_;
  std::string error_;
  int generation_ = 0;
};

// True when a file path appears in the process's mappings.
HLY_STANDIN_API bool IsMapped(const std::string& path);

}  // namespace hly::standin::ue
