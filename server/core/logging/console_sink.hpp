// Writes each event as one rendered line to a stream (standard output by default), flushed at once so
// that piped output loses nothing when the process dies.
#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

#include "server/core/logging/log_output_template.hpp"
#include "server/core/logging/log_sink.hpp"

namespace Halyard::Core {

class ConsoleSink : public ILogSink {
 public:
  static constexpr std::string_view kDefaultOutputTemplate =
      "[{Timestamp:HH:mm:ss} {Level:u3}] {Message:lj}{NewLine}{Exception}";

  explicit ConsoleSink(std::FILE* stream = stdout, std::string_view outputTemplate = kDefaultOutputTemplate);

  void emit(const LogEvent& event) override;

 private:
  std::FILE* stream_;
  LogOutputTemplate template_;
  std::mutex mutex_;
};

}  // namespace Halyard::Core
