// The engine's text system as the plug-in's text lookup uses it: the engine-string reserve and the
// text-from-key function placed in a fake image, answering from a table of keys. Texts carry a data
// object (display string in slot 2) and a shared-reference controller with thread-safe counts,
// transcribed here on their own; the counts show whether every share was given back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/game/GameImageBuilder.h"

namespace hly::test {

class FakeGameTexts {
 public:
  static constexpr std::uint64_t kReserve = 0xD8B510;
  static constexpr std::uint64_t kTextFromKey = 0x4883EA0;

  // Places both functions; the table starts empty.
  static void Install(GameImageBuilder& image);
  // A key's text (an empty text has no characters); keys not set have no text at all.
  static void Set(const std::string& key, const std::u16string& text);
  static void Clear();
  // The keys asked for, in order.
  static std::vector<std::u16string> Asked();
  static int Reserved();
  // Texts handed out whose share is still held.
  static int Held();
};

}  // namespace hly::test
