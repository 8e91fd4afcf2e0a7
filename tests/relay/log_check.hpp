// Fails a test on every Warning or Error line it did not name: a fault that only logs must not pass
// silently. Tests name the lines they provoke; a check of a line through the fixture names it too.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "server/core/logging/test_log_sink.hpp"

namespace Halyard::Relay::Testing {

class UnexpectedLogCheck {
 public:
  // Warning and Error lines containing the fragment are expected from now on.
  void expect(std::string fragment) {
    std::lock_guard lock(mutex_);
    expected_.push_back(std::move(fragment));
  }
  // Every Warning and Error line the sink holds that no expected fragment covers, as rendered.
  std::vector<std::string> unexpected(const Core::TestLogSink& sink) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : sink.events()) {
      if (e.level < Core::LogLevel::Warning) continue;
      std::string line = e.renderMessage(Core::LogRenderStyle::Display);
      bool named = false;
      for (const auto& fragment : expected_) named = named || line.find(fragment) != std::string::npos;
      if (!named) out.push_back(std::string(Core::levelName(e.level)) + ": " + line + (e.exception ? "\n" + *e.exception : ""));
    }
    return out;
  }
  void verify(const Core::TestLogSink& sink) const {
    for (const auto& line : unexpected(sink)) ADD_FAILURE() << "unexpected log line: " << line;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> expected_;
};

}  // namespace Halyard::Relay::Testing
