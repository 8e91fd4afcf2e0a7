/*
 * Turns text into keys and timed input steps, and rejects bad text with a std::invalid_argument
 * that quotes the faulty part. One table serves both directions, from name to key and from key
 * back to name for messages. Chords are parsed on top of the key lookup, and presses and sequences
 * on top of chords. A sequence is first spread into single events, then sorted by time, then
 * replayed to check that each key goes down and up in turn, so the returned steps leave no key
 * down.
 */
#include "client/snippets/agent/KeyInput.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>

namespace Keel::GameAgent {
namespace {

struct KeyRow {
  std::string_view Name;
  KeyId Key;
};

// The leading 0 marks a keyboard key; the mouse rows of the table have 1 there and use the last
// field for the button.
constexpr KeyId Kb(std::uint16_t scan, std::uint8_t extended = 0) { return KeyId{0, scan, extended, 0}; }

const std::vector<KeyRow>& KeyTable() {
  // Searched front to back: where two names share a key, the first is the one messages show.
  static const std::vector<KeyRow> table = [] {
    std::vector<KeyRow> rows;
    // One-character names are views into these lasting texts.
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
    static constexpr std::string_view kDigits = "123456789";
    auto run = [&rows](std::string_view letters, std::uint16_t first) {
      for (char c : letters) rows.push_back({kLetters.substr(static_cast<std::size_t>(c - 'a'), 1), Kb(first++)});
    };
    // Scan codes follow the physical row, not the alphabet: q is 0x10, w is 0x11 and so on up to p
    // at 0x19.
    run("qwertyuiop", 0x10);
    run("asdfghjkl", 0x1E);
    run("zxcvbnm", 0x2C);
    for (std::uint16_t i = 0; i < 9; ++i)
      rows.push_back({kDigits.substr(i, 1), Kb(static_cast<std::uint16_t>(0x02 + i))});
    // Stands apart because 0 comes after 9 on the keyboard: the loop gives 1 to 9 the codes 0x02
    // to 0x0A.
    rows.push_back({"0", Kb(0x0B)});
    static const char* const kF[] = {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10"};
    for (std::uint16_t i = 0; i < 10; ++i) rows.push_back({kF[i], Kb(static_cast<std::uint16_t>(0x3B + i))});
    // f11 and f12 are listed here because their codes do not follow f10, which is 0x44. Many
    // navigation and numpad keys share a code and differ only in the extended flag, such as up and
    // numpad8, both 0x48.
    const KeyRow rest[] = {
        {"f11", Kb(0x57)}, {"f12", Kb(0x58)}, {"space", Kb(0x39)}, {"enter", Kb(0x1C)}, {"esc", Kb(0x01)},
        {"escape", Kb(0x01)}, {"tab", Kb(0x0F)}, {"backspace", Kb(0x0E)}, {"shift", Kb(0x2A)}, {"ctrl", Kb(0x1D)},
        {"alt", Kb(0x38)}, {"right_shift", Kb(0x36)}, {"right_ctrl", Kb(0x1D, 1)}, {"right_alt", Kb(0x38, 1)},
        {"caps_lock", Kb(0x3A)}, {"up", Kb(0x48, 1)}, {"down", Kb(0x50, 1)}, {"left", Kb(0x4B, 1)},
        {"right", Kb(0x4D, 1)}, {"insert", Kb(0x52, 1)}, {"delete", Kb(0x53, 1)}, {"home", Kb(0x47, 1)},
        {"end", Kb(0x4F, 1)}, {"page_up", Kb(0x49, 1)}, {"page_down", Kb(0x51, 1)}, {"numpad0", Kb(0x52)},
        {"numpad1", Kb(0x4F)}, {"numpad2", Kb(0x50)}, {"numpad3", Kb(0x51)}, {"numpad4", Kb(0x4B)},
        {"numpad5", Kb(0x4C)}, {"numpad6", Kb(0x4D)}, {"numpad7", Kb(0x47)}, {"numpad8", Kb(0x48)},
        {"numpad9", Kb(0x49)}, {"numpad_plus", Kb(0x4E)}, {"numpad_minus", Kb(0x4A)},
        {"numpad_multiply", Kb(0x37)}, {"numpad_divide", Kb(0x35, 1)}, {"numpad_enter", Kb(0x1C, 1)},
        {"numpad_period", Kb(0x53)}, {"`", Kb(0x29)}, {"grave", Kb(0x29)}, {"-", Kb(0x0C)}, {"=", Kb(0x0D)},
        {"[", Kb(0x1A)}, {"]", Kb(0x1B)}, {";", Kb(0x27)}, {"'", Kb(0x28)}, {"\\", Kb(0x2B)}, {",", Kb(0x33)},
        {".", Kb(0x34)}, {"/", Kb(0x35)}, {"mouse_left", KeyId{1, 0, 0, 0}}, {"mouse_right", KeyId{1, 0, 0, 1}},
        {"mouse_middle", KeyId{1, 0, 0, 2}}};
    rows.insert(rows.end(), std::begin(rest), std::end(rest));
    return rows;
  }();
  return table;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Spaces and tabs only: a line break is part of the text it stands in.
std::string_view Strip(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Empty parts are kept, so n separators give n + 1 parts and an empty text gives one empty part.
// ParseChord relies on this to reject "a++b", which splits into a, an empty part and b.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// An optional '-' and at least one digit, nothing else, within 32 bits.
bool ParseWholeNumber(std::string_view text, std::int32_t& value) {
  if (text.empty() || text.front() == '+') return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The pointer check refuses trailing text: "60ms" yields 60 but stops at the m. A number beyond
  // 32 bits is reported through ec.
  return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

[[noreturn]] void Fail(std::string message) { throw std::invalid_argument(message); }

// One key going down or up. Entry is the index of the entry it came from and Order its place
// within that entry; together they settle the order of events that share a time.
struct SequenceEvent {
  std::int32_t AtMs;
  std::size_t Entry;
  std::size_t Order;
  KeyId Key;
  bool Down;
};

}  // namespace

KeyId LookupKey(std::string_view name) {
  // The table's names are all lower case, so "Esc" and "ESC" both find esc.
  const std::string lowered = Lower(name);
  for (const KeyRow& row : KeyTable())
    if (row.Name == lowered) return row.Key;
  Fail(fmt::format(
      "Unknown key \"{}\". Keys are named for a US keyboard: a-z, 0-9, f1-f12, space, enter, esc, tab, backspace, "
      "shift, ctrl, alt, right_shift, right_ctrl, right_alt, caps_lock, up, down, left, right, insert, delete, home, "
      "end, page_up, page_down, numpad0-numpad9, numpad_plus, numpad_minus, numpad_multiply, numpad_divide, "
      "numpad_enter, numpad_period, the punctuation keys by their character (` - = [ ] ; ' \\ , . /), and "
      "mouse_left, mouse_right, mouse_middle.",
      name));
}

std::string KeyName(const KeyId& key) {
  for (const KeyRow& row : KeyTable())
    if (row.Key == key) return std::string(row.Name);
  // For keys outside the table, so that a message or log line can still name them.
  return fmt::format("scan code {:#04x}", key.ScanCode);
}

std::int32_t ParseMouseButton(std::string_view text) {
  const std::string lowered = Lower(text);
  if (lowered == "left") return 0;
  if (lowered == "right") return 1;
  if (lowered == "middle") return 2;
  Fail(fmt::format("Unknown mouse button \"{}\": left, right or middle.", text));
}

std::vector<KeyId> ParseChord(std::string_view text) {
  std::vector<KeyId> keys;
  for (std::string_view part : Split(text, '+')) {
    part = Strip(part);
    if (part.empty()) Fail(fmt::format("The chord \"{}\" has an empty key.", text));
    const KeyId key = LookupKey(part);
    // Compares keys and not names, so "esc+escape" is refused as well.
    if (std::find(keys.begin(), keys.end(), key) != keys.end())
      Fail(fmt::format("A key is in the chord \"{}\" twice: {}.", text, KeyName(key)));
    keys.push_back(key);
  }
  return keys;
}

std::vector<InputStep> PressChord(std::string_view text, std::int32_t ms) {
  if (ms < 1 || ms > MaxSequenceMs) Fail(fmt::format("A press lasts 1 to {} ms, not {}.", MaxSequenceMs, ms));
  const std::vector<KeyId> keys = ParseChord(text);
  std::vector<InputStep> steps;
  // For "ctrl+c" and 60 the steps are ctrl down and c down at 0, then c up and ctrl up at 60, so
  // the modifier surrounds the key.
  for (const KeyId& key : keys) steps.push_back({0, key, 1});
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) steps.push_back({ms, *it, 0});
  return steps;
}

std::vector<InputStep> ParseSequence(std::string_view text) {
  std::vector<std::string_view> entries;
  for (std::string_view entry : Split(text, ';')) {
    entry = Strip(entry);
    // Blank entries are dropped, so a trailing semicolon does no harm, while a text of nothing but
    // separators counts as empty.
    if (!entry.empty()) entries.push_back(entry);
  }
  if (entries.empty()) Fail("The sequence is empty; it needs entries such as w:down@0; w:up@300.");

  std::vector<SequenceEvent> events;
  for (std::size_t number = 0; number < entries.size(); ++number) {
    const std::string_view entry = entries[number];
    auto entryFail = [entry](const std::string& message) {
      Fail(fmt::format("Sequence entry \"{}\": {}", entry, message));
    };
    const auto at = entry.find('@');
    if (at == std::string_view::npos) entryFail(fmt::format("every entry has a time, such as {}@250.", entry));
    const std::string_view keyPart = Strip(entry.substr(0, at));
    std::string_view keysText = keyPart;
    std::string_view action;
    bool hasAction = false;
    // The part after the colon is optional; without it the entry is a press of DefaultPressMs.
    if (const auto colon = keyPart.find(':'); colon != std::string_view::npos) {
      keysText = Strip(keyPart.substr(0, colon));
      action = Strip(keyPart.substr(colon + 1));
      hasAction = true;
    }
    std::int32_t time = 0;
    if (!ParseWholeNumber(Strip(entry.substr(at + 1)), time) || time < 0)
      entryFail(fmt::format("the time after @ is milliseconds from 0, such as {}@250.", keysText));

    std::vector<KeyId> keys;
    try {
      keys = ParseChord(keysText);
    } catch (const std::invalid_argument& e) {
      // Raises the chord's message again with the whole entry in front, so the reader can tell
      // which part of a long sequence is meant.
      entryFail(e.what());
    }

    enum class Kind { Down, Up, Press } kind = Kind::Press;
    std::int32_t length = DefaultPressMs;
    if (hasAction) {
      const std::string word = Lower(action);
      if (word == "down") {
        kind = Kind::Down;
      } else if (word == "up") {
        kind = Kind::Up;
      } else {
        // Two checks for two messages: a wrong word or a negative number gets the help on what may
        // stand here, while 0 or a length that is too long gets the allowed range.
        if (!ParseWholeNumber(word, length) || length < 0)
          entryFail(fmt::format(
              "after the key comes down, up or a press length in ms, such as {0}:down@0, {0}:up@300 or {0}:400@0.",
              keysText));
        if (length < 1 || length > MaxSequenceMs) entryFail(fmt::format("a press lasts 1 to {} ms.", MaxSequenceMs));
      }
    }
    // Added in 64 bits, because a time near the 32-bit limit plus a length would overflow before
    // the check below could refuse it.
    const std::int64_t end = static_cast<std::int64_t>(time) + (kind == Kind::Press ? length : 0);
    if (end > MaxSequenceMs)
      entryFail(fmt::format("it {} at {} ms; a sequence lasts at most {} ms.", kind == Kind::Press ? "ends" : "is",
                            end, MaxSequenceMs));

    // Runs on through downs and ups: "ctrl+c:100@0" gives ctrl down 0, c down 1, c up 2 and ctrl
    // up 3.
    std::size_t order = 0;
    if (kind != Kind::Up)
      for (const KeyId& key : keys) events.push_back({time, number, order++, key, true});
    if (kind != Kind::Down) {
      // Fits, since the check above has already held end to MaxSequenceMs.
      const auto upAt = static_cast<std::int32_t>(end);
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) events.push_back({upAt, number, order++, *it, false});
    }
  }

  // std::sort is not stable, so entry and order must decide ties. In "w:100@0; w:50@100" the up at
  // 100 belongs to the earlier entry and comes before the new down, so the text is accepted. With
  // the two entries swapped the down comes first and fails as already down.
  std::sort(events.begin(), events.end(), [](const SequenceEvent& a, const SequenceEvent& b) {
    return std::tie(a.AtMs, a.Entry, a.Order) < std::tie(b.AtMs, b.Entry, b.Order);
  });
  // The keys that are down at this point of the replay, each with the entry that pressed it, so
  // the message at the end can quote that entry.
  std::map<KeyId, std::size_t> held;
  std::vector<InputStep> steps;
  steps.reserve(events.size());
  for (const SequenceEvent& event : events) {
    const auto found = held.find(event.Key);
    if (event.Down && found != held.end())
      Fail(fmt::format("Sequence entry \"{}\": {} is already down.", entries[event.Entry], KeyName(event.Key)));
    if (!event.Down && found == held.end())
      Fail(fmt::format("Sequence entry \"{}\": {} comes up but is not down.", entries[event.Entry],
                       KeyName(event.Key)));
    // Past the two checks a down always meets a free key and an up a held one, so found is valid
    // for the erase.
    if (event.Down)
      held.emplace(event.Key, event.Entry);
    else
      held.erase(found);
    steps.push_back({event.AtMs, event.Key, static_cast<std::uint8_t>(event.Down ? 1 : 0)});
  }
  if (!held.empty()) {
    // The key from the earliest entry; among several from it, the first in key order.
    auto stuck = held.begin();
    for (auto it = held.begin(); it != held.end(); ++it)
      if (it->second < stuck->second) stuck = it;
    const std::string name = KeyName(stuck->first);
    Fail(fmt::format("Sequence entry \"{}\": {} goes down and never comes up; add {}:up@<ms>.", entries[stuck->second],
                     name, name));
  }
  return steps;
}

}  // namespace Keel::GameAgent
