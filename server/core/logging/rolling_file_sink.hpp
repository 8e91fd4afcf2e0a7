// Writes rendered log lines to a file that rolls over each local day and whenever it would grow past
// a size limit, keeping only the newest files. The base path "logs/server-.log" gives files named
// "server-20240305.log", then "server-20240305_001.log", "_002", ... for size roll-overs on the same
// day; a restart appends to the newest file of the day. Lines are buffered and flushed to disk on a
// timer (and by flush()), so a busy server does not pay a system call per line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "server/core/logging/log_output_template.hpp"
#include "server/core/logging/log_sink.hpp"

namespace Halyard::Core {

struct RollingFileSinkOptions {
  static constexpr std::string_view kDefaultOutputTemplate =
      "{Timestamp:yyyy-MM-dd HH:mm:ss.fff zzz} [{Level:u3}] {Message:lj}{NewLine}{Exception}";

  std::filesystem::path path;
  std::uint64_t fileSizeLimitBytes = 134'217'728;  // 128 MiB
  std::size_t retainedFileCountLimit = 14;
  // Zero: no timer; lines reach the disk on flush(), close() or when the buffer fills.
  std::chrono::milliseconds flushToDiskInterval{1000};
  std::string outputTemplate{kDefaultOutputTemplate};
  // The wall clock that decides the day of a file; tests inject their own.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Seconds east of UTC at a time point (the local zone by default), for the day boundary.
  std::function<std::int32_t(std::chrono::system_clock::time_point)> utcOffset;
};

class RollingFileSink : public ILogSink {
 public:
  explicit RollingFileSink(RollingFileSinkOptions options);
  ~RollingFileSink() override;
  RollingFileSink(const RollingFileSink&) = delete;
  RollingFileSink& operator=(const RollingFileSink&) = delete;

  // A file that cannot be opened or written loses the line; the failure is reported once on
  // standard error until a write succeeds again.
  void emit(const LogEvent& event) override;

  // Writes buffered lines through to the disk.
  void flush();
  // Flushes, stops the timer and closes the file; later events are dropped.
  void close();

  // The file currently written, empty before the first event.
  std::filesystem::path currentPath() const;

  // The file name for a local date (yyyymmdd) and a sequence number (0 for the first file of a day).
  std::string fileNameFor(std::uint32_t yyyymmdd, unsigned sequence) const;

 private:
  std::uint32_t localDate(std::chrono::system_clock::time_point when) const;
  void openFor(std::uint32_t date, unsigned sequence);
  void applyRetention();
  void closeFile();
  void flushLocked();

  RollingFileSinkOptions options_;
  LogOutputTemplate template_;
  std::string stem_;
  std::string extension_;
  std::filesystem::path directory_;

  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::filesystem::path currentPath_;
  std::uint32_t currentDate_ = 0;
  unsigned currentSequence_ = 0;
  std::uint64_t currentSize_ = 0;
  bool dirty_ = false;
  bool closed_ = false;
  bool failureReported_ = false;

  std::condition_variable wake_;
  std::thread flusher_;
};

}  // namespace Halyard::Core
