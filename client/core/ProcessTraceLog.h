// Process.log: high-frequency diagnostic lines queued by any thread and written in batches by a
// writer thread of its own. Tracing is never enabled by the plug-in, so the file stays empty.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "hly/text.h"

namespace Keel::Core {

// The current time formatted with `pattern` (fmt chrono syntax): UTC under Wine, else local time.
hly::WString FormatCurrentTime(std::string_view pattern);

class ProcessTraceLog {
 public:
  ProcessTraceLog() = default;
  ~ProcessTraceLog();
  ProcessTraceLog(const ProcessTraceLog&) = delete;
  ProcessTraceLog& operator=(const ProcessTraceLog&) = delete;

  void Open(hly::WStringView path, std::size_t flushThreshold);
  void Append(hly::WStringView text);
  // Whether a Write now would keep its line: callers with costly arguments ask first.
  bool Tracing() const { return open_.load() && tracingEnabled_.load() != 0; }
  template <typename... A>
  void Write(fmt::format_string<A...> format, A&&... args) {
    if (!open_.load() || tracingEnabled_.load() == 0) return;
    Append(hly::Utf8ToUtf16(fmt::format(format, std::forward<A>(args)...)));
  }
  void Flush();

  // Test seam: the plug-in itself never enables tracing.
  void EnableTracingForTesting() { tracingEnabled_.store(1); }
  std::size_t QueuedForTesting();

 private:
  void WriterLoop();
  void FlushLocked();
  void CloseFile();

  std::deque<hly::WString> pending_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread writer_;
  void* file_ = nullptr;  // a Win32 file handle; null when not open
  std::size_t flushThreshold_ = 20;
  bool stopRequested_ = false;
  std::atomic<bool> open_{false};
  std::atomic<std::int32_t> tracingEnabled_{0};
};

}  // namespace Keel::Core
