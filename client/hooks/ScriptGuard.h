// The script guard reports each opcode run on a process-less actor once per process.
#pragma once

namespace Keel::Hooks {

// Test seam: every opcode is reported again (a test run repeated in one process).
void ForgetReportedScriptOpcodesForTesting();

}  // namespace Keel::Hooks
