/*
 * Appends rendered log lines to dated files, choosing the file from the clock and the bytes
 * already written. emit renders first, then under the lock opens another file if the day changed
 * or the line would not fit, and writes into the stdio buffer. Opening a file closes the previous
 * one and prunes old ones, while an optional timer thread pushes buffered lines to disk. One mutex
 * guards the file state, and the private helpers that touch that state expect the caller to hold
 * it.
 */
#include "server/core/logging/rolling_file_sink.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace Halyard::Core {
namespace {

std::int32_t localOffset(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// "yyyymmdd[_nnn]" between stem and extension; returns date * 10000 + sequence, or 0.
std::uint64_t parseRollKey(std::string_view name, std::string_view stem, std::string_view extension) {
  // The length test guarantees eight characters for the date and keeps stem and extension from
  // overlapping in a short name.
  if (name.size() < stem.size() + 8 + extension.size() || !name.starts_with(stem) || !name.ends_with(extension)) {
    return 0;
  }
  std::string_view middle = name.substr(stem.size(), name.size() - stem.size() - extension.size());
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view date = middle.substr(0, 8);
  std::string_view rest = middle.substr(8);
  if (!digits(date)) return 0;
  std::uint64_t sequence = 0;
  if (!rest.empty()) {
    // At most seven digits may follow the underscore, so stoull cannot overflow. The range check
    // below then keeps the sequence within the four decimal places the key has for it.
    if (rest.size() < 2 || rest[0] != '_' || !digits(rest.substr(1)) || rest.size() > 8) return 0;
    sequence = std::stoull(std::string(rest.substr(1)));
    if (sequence == 0 || sequence > 9999) return 0;
  }
  // "20240305_012" gives 202403050012 and the plain "20240305" gives 202403050000, so comparing
  // keys orders files by date, then by sequence.
  return std::stoull(std::string(date)) * 10000 + sequence;
}

}  // namespace

// The template is built from options_, as the parameter has been moved from by then; this relies
// on options_ being declared before template_.
RollingFileSink::RollingFileSink(RollingFileSinkOptions options)
    : options_(std::move(options)), template_(options_.outputTemplate) {
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.utcOffset) options_.utcOffset = localOffset;
  if (options_.retainedFileCountLimit == 0) options_.retainedFileCountLimit = 1;
  directory_ = options_.path.parent_path();
  stem_ = options_.path.stem().string();
  extension_ = options_.path.extension().string();
  if (options_.flushToDiskInterval.count() > 0) {
    // Started last, once the fields the thread reads are set.
    flusher_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!closed_) {
        // The wait releases the mutex, so emit can go on between flushes. An early wake-up merely
        // flushes sooner, and after close() the loop ends without touching the file.
        wake_.wait_for(lock, options_.flushToDiskInterval);
        if (!closed_) flushLocked();
      }
    });
  }
}

RollingFileSink::~RollingFileSink() { close(); }

std::string RollingFileSink::fileNameFor(std::uint32_t yyyymmdd, unsigned sequence) const {
  char middle[24];
  if (sequence == 0) {
    std::snprintf(middle, sizeof middle, "%08u", yyyymmdd);
  } else {
    // Three digits is a minimum width: 1 gives "_001" and 1000 gives "_1000", which parseRollKey
    // also accepts.
    std::snprintf(middle, sizeof middle, "%08u_%03u", yyyymmdd, sequence);
  }
  return stem_ + middle + extension_;
}

std::uint32_t RollingFileSink::localDate(std::chrono::system_clock::time_point when) const {
  const auto secs = std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
  // Shifting the time by the offset and reading it as UTC gives the local calendar day: 23:30 UTC
  // on 5 March 2024 with an offset of 3600 becomes 00:30 on 6 March, so 20240306.
  const std::time_t local = static_cast<std::time_t>(secs + options_.utcOffset(when));
  std::tm tm{};
  gmtime_r(&local, &tm);
  return static_cast<std::uint32_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
}

void RollingFileSink::openFor(std::uint32_t date, unsigned sequence) {
  closeFile();
  std::error_code ec;
  if (!directory_.empty()) std::filesystem::create_directories(directory_, ec);
  const auto path = directory_ / fileNameFor(date, sequence);
  file_ = std::fopen(path.c_str(), "ab");
  // closeFile has already left file_ null, so after a failed open the next emit looks up the day's
  // newest file and tries again.
  if (file_ == nullptr) {
    if (!failureReported_) {
      std::fprintf(stderr, "Cannot open log file %s: %s\n", path.c_str(), std::strerror(errno));
      failureReported_ = true;
    }
    return;
  }
  currentPath_ = path;
  currentDate_ = date;
  currentSequence_ = sequence;
  // A continued file already has content, and those bytes count toward the size limit.
  const auto size = std::filesystem::file_size(path, ec);
  currentSize_ = ec ? 0 : size;
  // Runs after the open, so the new file counts toward the retention limit.
  applyRetention();
}

void RollingFileSink::applyRetention() {
  std::error_code ec;
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> files;
  const auto dir = directory_.empty() ? std::filesystem::path(".") : directory_;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto key = parseRollKey(it->path().filename().string(), stem_, extension_);
    if (key != 0) files.emplace_back(key, it->path());
  }
  if (files.size() <= options_.retainedFileCountLimit) return;
  // Newest first, so the entries from the limit onward are the oldest. With 16 files and a limit
  // of 14, indexes 14 and 15 are removed.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = options_.retainedFileCountLimit; i < files.size(); ++i) {
    if (files[i].second == currentPath_) continue;
    std::filesystem::remove(files[i].second, ec);
  }
}

void RollingFileSink::emit(const LogEvent& event) {
  // Local, not thread_local: exit hooks log after the main thread's thread_locals are destroyed.
  std::string line;
  line.reserve(256);
  // Rendered before the lock is taken, so a slow render does not hold up other threads.
  template_.render(line, event);
  // The clock, not the event's own timestamp, decides which day's file gets the line.
  const auto now = options_.clock();
  std::lock_guard lock(mutex_);
  if (closed_) return;
  const std::uint32_t date = localDate(now);
  if (file_ == nullptr || date != currentDate_) {
    // A new day (or the first line): continue the newest file of that day, if any.
    unsigned sequence = 0;
    std::error_code ec;
    const auto dir = directory_.empty() ? std::filesystem::path(".") : directory_;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto key = parseRollKey(it->path().filename().string(), stem_, extension_);
      // Foreign names have key 0 and so match no real date. Key 202403050012 splits into date
      // 20240305 and sequence 12.
      if (key / 10000 == date) sequence = std::max(sequence, static_cast<unsigned>(key % 10000));
    }
    openFor(date, sequence);
  }
  // An empty file takes a line of any length; otherwise a line longer than the limit would roll
  // over without ever fitting. With a limit of 100 and 90 bytes written, a 10-byte line still fits
  // and an 11-byte one rolls.
  if (file_ != nullptr && currentSize_ > 0 && currentSize_ + line.size() > options_.fileSizeLimitBytes) {
    openFor(currentDate_, currentSequence_ + 1);
  }
  if (file_ == nullptr) return;
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    if (!failureReported_) {
      std::fprintf(stderr, "Cannot write log file %s: %s\n", currentPath_.c_str(), std::strerror(errno));
      failureReported_ = true;
    }
    return;
  }
  failureReported_ = false;
  currentSize_ += line.size();
  dirty_ = true;
}

void RollingFileSink::flushLocked() {
  if (file_ == nullptr || !dirty_) return;
  // fflush hands the stdio buffer to the kernel and fdatasync then forces it to disk, so the order
  // matters.
  std::fflush(file_);
  ::fdatasync(fileno(file_));
  dirty_ = false;
}

void RollingFileSink::flush() {
  std::lock_guard lock(mutex_);
  flushLocked();
}

void RollingFileSink::closeFile() {
  if (file_ == nullptr) return;
  flushLocked();
  std::fclose(file_);
  file_ = nullptr;
}

void RollingFileSink::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    closeFile();
  }
  wake_.notify_all();
  // Joined after the mutex is released, because the timer thread must retake it to leave its wait;
  // joining under the lock would deadlock.
  if (flusher_.joinable()) flusher_.join();
}

std::filesystem::path RollingFileSink::currentPath() const {
  std::lock_guard lock(mutex_);
  return currentPath_;
}

}  // namespace Halyard::Core
