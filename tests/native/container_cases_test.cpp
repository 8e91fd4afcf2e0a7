/*
 * Runs the shared container cases against the server's expected outcomes.
 */
#include "container_cases.h"

TEST(ContainerCases, ServerBuild) { hly::test::native_cases::RunAll(/*plugin=*/false); }
