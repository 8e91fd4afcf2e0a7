// Common set-up of the client unit tests: a capture device on the default output list, injected
// faults cleared, no violations left, no game base. A fixture that loads the plug-in checks its
// lines: every Warning or Error line the test did not name fails it, so a fault that only logs
// does not pass silently.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/core/ModulePin.h"
#include "client/engine/game/GameModule.h"
#include "hly/standin/nativehost.h"
#include "hly/standin/ue4ss.h"
#include "hly/standin/win32.h"
#include "hly/text.h"

namespace hly::test {

// The count of vectored exception handlers, which only the Win32 stand-in keeps (no Windows call
// lists them): empty where the real API serves the program, so a test checks it only there.
inline std::optional<std::size_t> StandInVectoredHandlers() {
#if defined(_WIN32)
  return std::nullopt;
#else
  return standin::win32::VectoredHandlerCount();
#endif
}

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
    // The client code linked into this program is one "copy": a pin an earlier test made would
    // keep every later root from being freed.
    Keel::Core::ForgetModuleKeptForTesting();
  }
  void TearDown() override {
    if (checkLines_) {
      for (const std::string& line : cleared_) ADD_FAILURE() << "unexpected log line: " << line;
      for (const std::string& line : UnexpectedLines()) ADD_FAILURE() << "unexpected log line: " << line;
    }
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
  // A checked fixture keeps the unnamed lines it clears, for the check at the end.
  void ClearLines() {
    if (checkLines_) {
      for (std::string& line : UnexpectedLines()) cleared_.push_back(std::move(line));
    }
    capture_.Clear();
  }

  // From now on every Warning or Error line must be named (CheckLines fixtures only).
  void CheckLines() { checkLines_ = true; }
  // Warning and Error lines containing `fragment` are expected from now on.
  void ExpectLine(std::string fragment) {
    std::lock_guard lock(expectedMutex_);
    expected_.push_back(std::move(fragment));
  }
  // What a start-up logs in an image that places none of the hand-installed detours' targets.
  void ExpectUnplacedSingleDetours() {
    for (const char* tag : {"[SendCommand]", "[SpawnActor]", "[StringParam]", "[DialogueResponseHook]", "[TopicSaidHook]",
                            "[LocalizationBypassHook]", "[ItemUseHook]", "[ConsoleCommandsHook]"}) {
      ExpectLine(std::string(tag) + " Failed to hook ");
    }
    ExpectLine("[ConsoleCommandsHook] Failed to commit command hooks");
  }
  // Every Warning or Error line captured so far ("level|text") that no expected fragment covers.
  std::vector<std::string> UnexpectedLines() const {
    std::lock_guard lock(expectedMutex_);
    std::vector<std::string> out;
    for (const auto& line : capture_.Lines()) {
      if (line.level < 3) continue;
      std::string text = Utf16ToUtf8(line.text);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      bool named = false;
      for (const std::string& fragment : expected_) named = named || text.find(fragment) != std::string::npos;
      if (!named) out.push_back(std::to_string(line.level) + "|" + text);
    }
    return out;
  }

  standin::ue::CaptureDevice capture_;

 private:
  standin::ue::ScopedDevices devices_;
  bool checkLines_ = false;
  mutable std::mutex expectedMutex_;
  std::vector<std::string> expected_;
  std::vector<std::string> cleared_;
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
