/*
 * Finds the display text for a puppet and keeps it at an address the game may hold for good. Set
 * escapes and interns a nickname; the lookup prefers that nickname and otherwise caches a numbered
 * default for each pair of reference and owner. Nicknames, defaults and interned texts have
 * separate locks, and no two of them are held together.
 */
#include "client/engine/detours/PlayerNicknames.h"

#include <cstring>
#include <mutex>

#include "client/engine/detours/LocalizationBypass.h"

namespace Keel::Hooks {

PlayerNicknames& PlayerNicknames::Instance() {
  static PlayerNicknames store;
  return store;
}

const char* PlayerNicknames::Intern(std::string text) {
  std::lock_guard lock(internLock_);
  // Elements of the set keep their address when it rehashes, and nothing is erased, so the pointer
  // stays good. An equal text yields the earlier pointer.
  return interned_.insert(std::move(text)).first->c_str();
}

void PlayerNicknames::Set(std::int32_t key, const char* name) {
  if (name == nullptr || name[0] == '\0') {
    std::unique_lock lock(nicknamesLock_);
    nicknames_.erase(key);
    return;
  }
  std::string raw(name);
  const char* display = Intern(LocalizationBypassHook::MakeBypassText(raw));
  std::unique_lock lock(nicknamesLock_);
  nicknames_.insert_or_assign(key, Nickname{std::move(raw), display});
}

std::string PlayerNicknames::Get(std::uint32_t key) const {
  std::shared_lock lock(nicknamesLock_);
  const auto it = nicknames_.find(static_cast<std::int32_t>(key));
  return it == nicknames_.end() ? std::string() : it->second.raw;
}

const char* PlayerNicknames::DisplayNameFor(std::uint32_t referenceId, std::uint16_t owner) {
  {
    std::shared_lock lock(nicknamesLock_);
    const auto it = nicknames_.find(owner);
    if (it != nicknames_.end()) return it->second.display;
  }
  const auto key = std::make_pair(referenceId, owner);
  {
    std::shared_lock lock(generatedLock_);
    const auto it = generated_.find(key);
    if (it != generated_.end()) return it->second;
  }
  const char* text = Intern("##Player #" + std::to_string(owner));
  std::unique_lock lock(generatedLock_);
  // Another thread may have added the key between the two locks; emplace then keeps that entry.
  return generated_.emplace(key, text).first->second;
}

void PlayerNicknames::ForgetReference(std::uint32_t referenceId) {
  std::unique_lock lock(generatedLock_);
  // Keys sort by reference first, so owners 0 to 0xFFFF span all entries of this reference.
  generated_.erase(generated_.lower_bound({referenceId, 0}), generated_.upper_bound({referenceId, 0xFFFF}));
}

void PlayerNicknames::ClearForTesting() {
  {
    std::unique_lock lock(nicknamesLock_);
    nicknames_.clear();
  }
  std::unique_lock lock(generatedLock_);
  generated_.clear();
}

}  // namespace Keel::Hooks
