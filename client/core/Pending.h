// Rows of a full table whose class comes with a later piece of work. A pending row builds nothing;
// reached at run time it logs once at error level and gives the neutral value. Every marker is
// listed, so each later piece shrinks the list visibly.
#pragma once

#include <string>
#include <vector>

namespace Keel::Core {

struct PendingRow {
  const char* issue;  // short name of the work that builds it
  const char* what;
  bool operator==(const PendingRow& other) const;
};

// Registers a row (static initialisation) and returns it.
const PendingRow& RegisterPending(const char* issue, const char* what);
std::vector<PendingRow> PendingRows();
// Logs "[Pending] <what> is not built yet (<issue>)" the first time a row is reached.
void ReachPending(const PendingRow& row);
// Test seam: every row logs again on its next reach (a test run repeated in one process).
void ForgetReachedPendingForTesting();

}  // namespace Keel::Core

#define HLY_PENDING(issue, what) ::Keel::Core::RegisterPending(#issue, what)
