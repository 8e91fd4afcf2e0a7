/*
 * Keeps the list of registered rows and the set of those already reached, both under one lock; a
 * row's address is its identity in that set.
 */
#include "client/core/Pending.h"

#include <cstring>
#include <list>
#include <mutex>
#include <set>

#include "client/core/Log.h"

namespace Keel::Core {

namespace {
// Built on first use, because rows register during static initialisation, whose order across
// source files is not fixed.
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
std::list<PendingRow>& Rows() {
  static std::list<PendingRow> rows;
  return rows;
}
std::set<const PendingRow*>& Reached() {
  static std::set<const PendingRow*> reached;
  return reached;
}
}  // namespace

bool PendingRow::operator==(const PendingRow& other) const {
  return std::strcmp(issue, other.issue) == 0 && std::strcmp(what, other.what) == 0;
}

const PendingRow& RegisterPending(const char* issue, const char* what) {
  std::lock_guard lock(Lock());
  // A list never relocates its elements, so the returned reference survives later registrations.
  return Rows().emplace_back(PendingRow{issue, what});
}

std::vector<PendingRow> PendingRows() {
  std::lock_guard lock(Lock());
  return {Rows().begin(), Rows().end()};
}

void ReachPending(const PendingRow& row) {
  {
    std::lock_guard lock(Lock());
    if (!Reached().insert(&row).second) return;
  }
  // Logged after the lock is released.
  Log(kLogError, "[Pending] {} is not built yet ({})", row.what, row.issue);
}

void ForgetReachedPendingForTesting() {
  std::lock_guard lock(Lock());
  Reached().clear();
}

}  // namespace Keel::Core
