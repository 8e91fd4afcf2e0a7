// Key names, chords ("ctrl+s") and timed input sequences ("w:down@0; w:up@300") as the input
// snippets take them, turned into the timed key steps the input driver sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace Keel::GameAgent {

enum class KeyKind : std::int32_t { Keyboard = 0, Mouse = 1 };

struct KeyId {
  std::int32_t Kind = 0;       // KeyKind
  std::uint16_t ScanCode = 0;  // set-1 make code; 0 for mouse buttons
  std::uint8_t Extended = 0;   // sent with the extended-key flag
  std::int32_t Button = 0;     // 0 left, 1 right, 2 middle; 0 for keys

  friend bool operator==(const KeyId&, const KeyId&) = default;
  friend bool operator<(const KeyId& a, const KeyId& b) {
    return std::tie(a.Kind, a.ScanCode, a.Extended, a.Button) < std::tie(b.Kind, b.ScanCode, b.Extended, b.Button);
  }
};

struct InputStep {
  std::int32_t AtMs = 0;  // from the start of the work item
  KeyId Key;
  std::uint8_t Down = 0;

  friend bool operator==(const InputStep&, const InputStep&) = default;
};

inline constexpr std::int32_t MaxSequenceMs = 30000;
inline constexpr std::int32_t DefaultPressMs = 50;

// Every failure below is a std::invalid_argument whose text is the caller's message.
KeyId LookupKey(std::string_view name);
// The first table name of the key, or "scan code 0x.." for a key the table does not list.
std::string KeyName(const KeyId& key);
std::int32_t ParseMouseButton(std::string_view text);
std::vector<KeyId> ParseChord(std::string_view text);
std::vector<InputStep> PressChord(std::string_view text, std::int32_t ms);
std::vector<InputStep> ParseSequence(std::string_view text);

}  // namespace Keel::GameAgent
