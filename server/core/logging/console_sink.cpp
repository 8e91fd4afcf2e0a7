#include "server/core/logging/console_sink.hpp"

#include <string>

namespace Halyard::Core {

ConsoleSink::ConsoleSink(std::FILE* stream, std::string_view outputTemplate)
    : stream_(stream), template_(outputTemplate) {}

void ConsoleSink::emit(const LogEvent& event) {
  // Render outside the lock; only the write is serialised, so lines never interleave. The buffer is
  // local, not thread_local: exit hooks log after the main thread's thread_locals are destroyed.
  std::string line;
  line.reserve(256);
  template_.render(line, event);
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

}  // namespace Halyard::Core
