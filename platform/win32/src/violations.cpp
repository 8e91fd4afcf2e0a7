/*
 * Keeps one process-wide list of violation messages behind a single mutex, so reports can come
 * from several threads while others copy, filter out or empty the list.
 */
#include "hly/standin/violations.h"

#include <mutex>

namespace hly::standin {

namespace {
std::mutex g_lock;
std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}
}  // namespace

void ReportViolation(std::string what) {
  std::lock_guard lock(g_lock);
  Log().push_back(std::move(what));
}

std::vector<std::string> Violations() {
  std::lock_guard lock(g_lock);
  return Log();
}

std::vector<std::string> TakeViolations(const std::string& name) {
  std::lock_guard lock(g_lock);
  std::vector<std::string> taken;
  auto& log = Log();
  for (auto it = log.begin(); it != log.end();) {
    if (it->find(name) != std::string::npos) {
      taken.push_back(std::move(*it));
      // erase returns the entry after the removed one, so advancing here as well would skip it.
      it = log.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void ClearViolations() {
  std::lock_guard lock(g_lock);
  Log().clear();
}

}  // namespace hly::standin
