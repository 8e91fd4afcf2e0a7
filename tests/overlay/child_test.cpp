// The browser sub-process library through its export, on the stand-ins: the runtime's answer passed
// through unchanged, the application handed over, and a console window let go of.
#include <Windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "hly/standin/cef.h"
#include "hly/standin/win32.h"
#include "tests/support/beside_program.hpp"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr char16_t kChild[] = u"C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCefChild.dll";
constexpr char16_t kRuntime[] = u"C:\\Game\\Mods\\HalyardCef\\dlls\\hlycef.dll";

using RunWinMainFn = std::int32_t (*)(HINSTANCE, LPWSTR, std::int32_t, void*, const void*);

TEST(SubProcess, RunWinMainHandsTheProcessToTheRuntimeAndLetsGoOfTheConsole) {
  hly::standin::cef::Reset();
  hly::standin::ClearViolations();
  hly::test::Sandbox sandbox;
  sandbox.Deploy(hly::test::besideProgram(HLY_CHILD_SO).string(), kChild);
  fs::create_symlink(fs::absolute(hly::test::besideProgram(HLY_CEF_RUNTIME_SO)), sandbox.HostPath(kRuntime));
  HMODULE library = LoadLibraryExW(reinterpret_cast<LPCWSTR>(kChild), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(library, nullptr);
  auto run = reinterpret_cast<RunWinMainFn>(reinterpret_cast<void*>(GetProcAddress(library, "RunWinMain")));
  ASSERT_NE(run, nullptr);

  hly::standin::win32::SetConsoleAttached(true);
  // The runtime answers -1 for a process it does not run as a sub-process; that is the exit code.
  EXPECT_EQ(run(nullptr, nullptr, 0, nullptr, nullptr), -1);
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (GetConsoleWindow() != nullptr && std::chrono::steady_clock::now() < ceiling) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(GetConsoleWindow(), nullptr);
  // The application object went to the runtime with the call and no reference of ours is left.
  EXPECT_EQ(hly::standin::cef::LiveRuntimeObjects(), 0);
  for (const auto& v : hly::standin::Violations()) ADD_FAILURE() << "violation: " << v;
  hly::standin::ClearViolations();
  hly::standin::win32::SetConsoleAttached(false);
}

}  // namespace
