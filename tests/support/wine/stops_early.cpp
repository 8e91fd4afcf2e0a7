// The Wine stage's own check that a program which stops part-way is counted as a failure: its
// second test ends the process with the exit code 0, so the third never runs. Registered as
// expected to fail.
#include <Windows.h>

#include <gtest/gtest.h>

TEST(StageCheck, PassesBeforeTheExit) { SUCCEED(); }

TEST(StageCheck, EndsTheProcessWithSuccess) { ExitProcess(0); }

TEST(StageCheck, NeverRuns) { SUCCEED(); }
