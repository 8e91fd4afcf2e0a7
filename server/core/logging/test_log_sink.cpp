/*
 * Stores a copy of each event in arrival order behind one mutex, so threads may log while a test
 * reads. Readers get their own copies, which later events or clear() do not change.
 */
#include "server/core/logging/test_log_sink.hpp"

namespace Halyard::Core {

void TestLogSink::emit(const LogEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<LogEvent> TestLogSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> TestLogSink::messages(LogRenderStyle style) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  result.reserve(events_.size());
  for (const auto& e : events_) result.push_back(e.renderMessage(style));
  return result;
}

std::size_t TestLogSink::count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

void TestLogSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace Halyard::Core
