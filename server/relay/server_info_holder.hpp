// Allocation details the master-server reporting reads ("mode" and "region" of the second map).
// Filled by whoever learns them; read from the reporting thread, so both maps are guarded.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Halyard::Relay {

// Keeps two separate string maps behind an interface, with one mutex covering both. Setters insert
// a key or replace its value, and the map getters return copies, so a caller iterates without the
// lock and sees no later writes. Two calls are two lockings: Info followed by Metadata can
// straddle another thread's update.
class IServerInfoHolder {
 public:
  virtual ~IServerInfoHolder() = default;
  virtual std::map<std::string, std::string> Info() const = 0;
  virtual std::map<std::string, std::string> Metadata() const = 0;
  virtual void SetInfo(std::string key, std::string value) = 0;
  virtual void SetMetadata(std::string key, std::string value) = 0;
  virtual std::optional<std::string> TryGetMetadata(const std::string& key) const = 0;
};

class ServerInfoHolder final : public IServerInfoHolder {
 public:
  std::map<std::string, std::string> Info() const override {
    std::lock_guard lock(mutex_);
    // The copy is complete before the guard releases the mutex; returning a reference would let
    // callers read during a write.
    return info_;
  }
  std::map<std::string, std::string> Metadata() const override {
    std::lock_guard lock(mutex_);
    return metadata_;
  }
  void SetInfo(std::string key, std::string value) override {
    std::lock_guard lock(mutex_);
    info_[std::move(key)] = std::move(value);
  }
  void SetMetadata(std::string key, std::string value) override {
    std::lock_guard lock(mutex_);
    metadata_[std::move(key)] = std::move(value);
  }
  std::optional<std::string> TryGetMetadata(const std::string& key) const override {
    std::lock_guard lock(mutex_);
    const auto it = metadata_.find(key);
    // A key stored with an empty value yields an engaged optional, so nullopt means absent.
    return it == metadata_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> info_;
  std::map<std::string, std::string> metadata_;
};

}  // namespace Halyard::Relay
