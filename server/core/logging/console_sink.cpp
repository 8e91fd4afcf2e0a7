#include "server/core/logging/console_sink.hpp"

#include <string>

namespace Halyard::Core {

ConsoleSink::ConsoleSink(std::FILE* stream, std::string_view outputTemplate)
    : stream_(stream), template_(outputTemplate) {}

void ConsoleSink::emit(const LogEvent& event) {
  // Render outside the lock; only the write is serialised, so lines never interleave.
  thread_local std::string line;
  line.clear();
  template_.render(line, event);
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

}  // namespace Halyard::Core
