// The child-process job and the sweep of surviving children on the Windows API (the Wine stage):
// the children are this program again, started with CreateProcessW, waiting until they are ended.
#include <Windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hly/standin/cef.h"
#include "tests/overlay/OverlayFixture.h"

namespace {

namespace cef = hly::standin::cef;
using ::testing::ElementsAre;

constexpr char kWaitForever[] = "HLY_OVERLAY_CHILD_WAITS";

// A child started by the test below waits here, before any test runs, until it is ended.
const bool g_child = [] {
  if (std::getenv(kWaitForever) == nullptr) return false;
  for (;;) Sleep(INFINITE);
}();

class OverlayJob : public hly::test::OverlayTest {};

// The game process joins the job before the runtime starts (kill-on-close: Wine answers no limits
// for the job of the calling process, so only the membership is checked); destroying the overlay
// shuts the runtime down and then ends every child still running.
TEST_F(OverlayJob, TheGameJoinsTheJobAndTheSweepEndsSurvivingChildren) {
  Deploy();
  std::int32_t status = -1;
  handle = Create(&status);
  ASSERT_EQ(status, 0);
  BOOL inJob = FALSE;
  ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), nullptr, &inJob));
  EXPECT_TRUE(inJob);

  // This program's file by an address in it (the fake image answers for the main module).
  HMODULE self = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&g_child), &self));
  wchar_t program[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(self, program, MAX_PATH), 0u);
  SetEnvironmentVariableW(L"HLY_OVERLAY_CHILD_WAITS", L"1");
  PROCESS_INFORMATION children[2] = {};
  for (PROCESS_INFORMATION& child : children) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring line = L"\"" + std::wstring(program) + L"\"";
    ASSERT_TRUE(CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    CloseHandle(child.hThread);
    BOOL childInJob = FALSE;
    IsProcessInJob(child.hProcess, nullptr, &childInJob);
    EXPECT_TRUE(childInJob);  // children inherit the job
  }
  SetEnvironmentVariableW(L"HLY_OVERLAY_CHILD_WAITS", nullptr);
  cef::TakeLogEntries();
  x.Destroy(handle);
  handle = nullptr;
  for (PROCESS_INFORMATION& child : children) {
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(child.hProcess, &code);
    EXPECT_EQ(code, 0u);  // the sweep's TerminateProcess code
    CloseHandle(child.hProcess);
  }
  EXPECT_THAT(cef::TakeLogEntries(), ElementsAre("0|Terminated 2 surviving child process(es) after CefShutdown"));
}

}  // namespace
