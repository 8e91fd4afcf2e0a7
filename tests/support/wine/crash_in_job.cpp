// The Wine stage's own check that a crash is counted as a failure: the program puts itself in a
// kill-on-close job, as the overlay puts the game, and then dies of a structured exception (the
// delay-load helper's "module not found"). Wine's debugger, if it is not switched off, would end
// the process with the job and the exit code 0. Registered as expected to fail.
#include <Windows.h>

#include <gtest/gtest.h>

TEST(StageCheck, PassesBeforeTheCrash) { SUCCEED(); }

TEST(StageCheck, DiesOfAStructuredExceptionInsideAKillOnCloseJob) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  ASSERT_TRUE(AssignProcessToJobObject(job, GetCurrentProcess()));
  RaiseException(0xC06D007Eu, 0, 0, nullptr);
}

TEST(StageCheck, PassesAfterTheCrash) { SUCCEED(); }
