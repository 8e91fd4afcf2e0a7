// The child-process job and the sweep of surviving children, one text for both builds: the children
// are tests/support/child_process.hpp's (a fork here, the program started again on Windows).
#include <Windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hly/standin/cef.h"
#include "tests/overlay/OverlayFixture.h"
#include "tests/support/child_process.hpp"

namespace {

namespace cef = hly::standin::cef;
using ::testing::ElementsAre;

// A child that waits until it is ended.
const hly::test::ChildMode kWaiter("overlay-waiter", [] {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  return 0;
});

class OverlayJob : public hly::test::OverlayTest {};

// The game process joins a kill-on-close job before the runtime starts (children inherit it).
TEST_F(OverlayJob, TheGameJoinsAKillOnCloseJobBeforeTheRuntimeStarts) {
  Deploy();
  std::int32_t status = -1;
  handle = Create(&status);
  ASSERT_EQ(status, 0);
  BOOL inJob = FALSE;
  ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), nullptr, &inJob));
  EXPECT_TRUE(inJob);
  // No handle: the job of the calling process.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  ASSERT_TRUE(QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr));
  EXPECT_EQ(limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE,
            static_cast<DWORD>(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE));
}

// Destroying the overlay shuts the runtime down and then ends every child still running.
TEST_F(OverlayJob, TheSweepEndsEveryChildStillRunningAfterShutdown) {
  Deploy();
  std::int32_t status = -1;
  handle = Create(&status);
  ASSERT_EQ(status, 0);
  hly::test::ChildProcess first("overlay-waiter"), second("overlay-waiter");
  cef::TakeLogEntries();
  x.Destroy(handle);
  handle = nullptr;
  EXPECT_TRUE(first.Wait(std::chrono::seconds(30)).has_value());
  EXPECT_TRUE(second.Wait(std::chrono::seconds(30)).has_value());
  EXPECT_THAT(cef::TakeLogEntries(), ElementsAre("0|Terminated 2 surviving child process(es) after CefShutdown"));
}

}  // namespace
