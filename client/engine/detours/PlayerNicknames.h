// The players' display names for their puppets, which all share one base form.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace Keel::Hooks {

class PlayerNicknames {
 public:
  // Process-wide; lives from library load to process exit.
  static PlayerNicknames& Instance();

  // A non-empty name replaces the key's nickname; null or empty removes it. Nicknames are other
  // players' input, so they are stored in bypass form like every other name handed to the game.
  void Set(std::int32_t key, const char* name);
  // The nickname as it was set; empty for an unknown key.
  std::string Get(std::uint32_t key) const;

  // The text the game shows for a puppet reference owned by `owner`: the owner's nickname, else
  // "##Player #<owner>". The pointer stays valid for the life of the process, since the game
  // keeps it for an unknown time.
  const char* DisplayNameFor(std::uint32_t referenceId, std::uint16_t owner);
  // The puppet is released: its reference id may be reused for another reference.
  void ForgetReference(std::uint32_t referenceId);

  // Tests: an empty store (interned texts stay alive).
  void ClearForTesting();

 private:
  // Texts are interned and never freed: equal texts share one copy, so replaced nicknames and
  // reused references do not grow the store without bound.
  const char* Intern(std::string text);

  struct Nickname {
    std::string raw;
    const char* display;
  };
  mutable std::shared_mutex nicknamesLock_;
  std::unordered_map<std::int32_t, Nickname> nicknames_;

  mutable std::shared_mutex generatedLock_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, const char*> generated_;

  std::mutex internLock_;
  std::unordered_set<std::string> interned_;
};

}  // namespace Keel::Hooks
