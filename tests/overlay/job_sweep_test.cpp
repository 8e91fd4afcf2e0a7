// The child-process job and the sweep of surviving children, with children forked as the runtime's
// own would be (the Windows form, with processes made by CreateProcessW: job_sweep_windows_test.cpp).
#include <Windows.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hly/standin/cef.h"
#include "hly/standin/win32.h"
#include "tests/overlay/OverlayFixture.h"

namespace {

namespace cef = hly::standin::cef;
namespace win32 = hly::standin::win32;
using ::testing::ElementsAre;

class OverlayJob : public hly::test::OverlayTest {};

// The job holds the game process with kill-on-close before the runtime starts; destroying the
// overlay shuts the runtime down and then ends every child still running.
TEST_F(OverlayJob, TheJobHoldsTheGameAndTheSweepEndsSurvivingChildren) {
  Deploy();
  std::int32_t status = -1;
  handle = Create(&status);
  ASSERT_EQ(status, 0);
  bool held = false;
  for (const auto& job : win32::Jobs()) {
    held = held || (job.holdsCurrentProcess && job.limitFlags == JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
  }
  EXPECT_TRUE(held);

  pid_t children[2] = {};
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) pause();
    }
  }
  cef::TakeLogEntries();
  x.Destroy(handle);
  handle = nullptr;
  for (pid_t child : children) {
    int how = 0;
    ASSERT_EQ(waitpid(child, &how, 0), child);
    EXPECT_TRUE(WIFSIGNALED(how) && WTERMSIG(how) == SIGKILL);
  }
  EXPECT_THAT(cef::TakeLogEntries(), ElementsAre("0|Terminated 2 surviving child process(es) after CefShutdown"));
}

}  // namespace
