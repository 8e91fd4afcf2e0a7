// The overlay library as the plug-in sees it: the 31 exports, recording every call, with
// programmable statuses and results, and a 136-byte native binding of recording slots. Built as
// fake_overlay.so and deployed as "HalyardCef.dll"; its state is reached through the extra export
// FakeOverlay_State. It carries its own transcription of the blocks; it never includes client headers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hly::test {

struct FakeOverlayCall {
  std::string name;
  std::vector<std::uint64_t> args;  // the handle first where the export takes one
  bool operator==(const FakeOverlayCall&) const = default;
};

struct FakeOverlayState {
  static constexpr std::size_t kLayoutSize = 152;
  static constexpr std::size_t kSettingsSize = 32;
  static constexpr std::size_t kBindingSlots = 17;

  mutable std::mutex lock;
  std::vector<FakeOverlayCall> calls;
  // Programming.
  std::int32_t createStatus = 0;
  std::map<std::string, std::int64_t> results;  // by export or slot name; default 0 (bool exports: 1)
  std::uint8_t probe[12] = {};                  // x, y, then blue, green, red, alpha
  // What Create copied.
  std::uint8_t layout[kLayoutSize] = {};
  std::uint8_t settings[kSettingsSize] = {};
  std::u16string settingsTexts[3];              // the three texts the settings point to, read at Create
  int creates = 0;
  void* handle = nullptr;
  std::uint64_t binding[kBindingSlots] = {};

  std::vector<FakeOverlayCall> Calls() const {
    std::lock_guard g(lock);
    return calls;
  }
  std::vector<std::string> CallNames() const {
    std::lock_guard g(lock);
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.name);
    return names;
  }
};

// The state of the fake overlay loaded under this Windows path or bare name, or null when it is not
// loaded (no reference is taken).
FakeOverlayState* LoadedFakeOverlay(const std::u16string& name = u"HalyardCef.dll");

// The overlay's exports the plug-in imports, in the documented order (without IsAvailable).
const std::vector<std::string>& OverlayImports();

}  // namespace hly::test
