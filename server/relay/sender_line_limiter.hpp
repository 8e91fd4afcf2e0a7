// Lines logged about one sender's messages: past a few a second per player a silent logger; the
// next line let through is preceded by how many were suppressed.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "server/core/logging/logger.hpp"
#include "server/replication/network_id.hpp"

namespace Halyard::Relay {

// One sender's window of lines; its owner says which thread keeps it.
struct SenderLines {
  std::int64_t windowStartUs = 0;
  std::int32_t lines = 0;
  std::uint64_t suppressed = 0;
};

class SenderLineLimiter {
 public:
  explicit SenderLineLimiter(Core::Logger logger) : logger_(std::move(logger)) {}

  // The logger for the next line about `sender`, counted in `rates`: a silent one past the limit.
  const Core::Logger& Limited(SenderLines& rates, PlayerId sender);
  // The same over the loop thread's own windows, one per sender.
  const Core::Logger& For(PlayerId sender) { return Limited(lines_[sender], sender); }

 private:
  Core::Logger logger_;
  Core::Logger silent_;
  std::unordered_map<PlayerId, SenderLines> lines_;  // loop thread
};

}  // namespace Halyard::Relay
