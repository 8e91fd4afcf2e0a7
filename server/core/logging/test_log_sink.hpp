// A sink that keeps every event it receives, for tests that check what was logged.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "server/core/logging/log_sink.hpp"

namespace Halyard::Core {

class TestLogSink : public ILogSink {
 public:
  void emit(const LogEvent& event) override;

  std::vector<LogEvent> events() const;
  // Messages rendered for display (text values quoted), oldest first.
  std::vector<std::string> messages(LogRenderStyle style = LogRenderStyle::Display) const;
  std::size_t count() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogEvent> events_;
};

}  // namespace Halyard::Core
