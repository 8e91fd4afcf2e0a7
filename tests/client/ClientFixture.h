// Common set-up of the client unit tests: a capture device on the default output list, injected
// faults cleared, no violations left, no game base.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/engine/game/GameModule.h"
#include "hly/standin/nativehost.h"
#include "hly/standin/ue4ss.h"
#include "hly/standin/win32.h"
#include "hly/text.h"

namespace hly::test {

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() : devices_({&capture_}) {}
  void SetUp() override {
    Keel::Core::g_GameBase = 0;
    Keel::Core::g_GameSize = 0;
    // The overlay stays loaded for the rest of the game's process, but this process runs many
    // tests: one an earlier test left would be found by its bare name. It stays mapped, since
    // resolved delay-load thunks may still point into it.
    standin::win32::HideLoadedModules(u"HalyardCef.dll");
  }
  void TearDown() override {
    standin::win32::ResetFaults();
    EXPECT_EQ(standin::Violations(), std::vector<std::string>{});
    standin::ClearViolations();
    Keel::Core::g_GameBase = 0;
    Keel::Core::g_GameSize = 0;
  }
  // Captured lines as UTF-8 "level|text" without the line feed the client adds.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& line : capture_.Lines()) {
      std::string text = Utf16ToUtf8(line.text);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(std::to_string(line.level) + "|" + text);
    }
    return out;
  }
  void ClearLines() { capture_.Clear(); }

  standin::ue::CaptureDevice capture_;

 private:
  standin::ue::ScopedDevices devices_;
};

inline std::string Hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Where the sandboxed game keeps the plug-in and the overlay.
inline constexpr char16_t kDir[] = u"C:\\Game\\Mods\\CorvaleMp\\dlls";
inline constexpr char16_t kDll[] = u"C:\\Game\\Mods\\CorvaleMp\\dlls\\main.dll";
inline constexpr char16_t kOverlay[] = u"C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCef.dll";

// The native-host stand-in starts and ends clean around a test.
struct FreshNativeHost {
  FreshNativeHost() { hly::standin::nativehost::Reset(); }
  ~FreshNativeHost() { hly::standin::nativehost::Reset(); }
};

}  // namespace hly::test
