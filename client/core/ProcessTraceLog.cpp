/*
 * Queues time-stamped lines and writes them to a file in batches. Append adds to the queue and
 * wakes the writer thread at the threshold; the writer, Flush and the destructor all drain through
 * FlushLocked. One lock covers the queue, the file handle and the stop flag, while the open and
 * tracing flags are atomics, so a disabled Append returns without locking.
 */
#include "client/core/ProcessTraceLog.h"

#include <Windows.h>

#include <fmt/chrono.h>

#include "hly/clock.h"

namespace Keel::Core {

namespace {
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(HLY_W("ntdll.dll"));
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
}  // namespace

hly::WString FormatCurrentTime(std::string_view pattern) {
  const hly::clock::TimePoint utc = hly::clock::UtcNow();
  hly::clock::TimePoint shown = utc;
  if (!UnderWine()) {
    try {
      shown = utc + hly::clock::LocalOffset(utc);
    } catch (...) {
      // Zone data unavailable: UTC, and the lookup is tried again next time.
    }
  }
  // The offset is already added, so splitting the sum as UTC yields local fields: 12:00 UTC at +2
  // h shows 14:00.
  const std::tm tm = hly::clock::UtcFields(std::chrono::system_clock::to_time_t(shown));
  return hly::Utf8ToUtf16(fmt::format(fmt::runtime(pattern), tm));
}

ProcessTraceLog::~ProcessTraceLog() {
  {
    std::lock_guard lock(lock_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  // Picks up lines appended after the writer's last pass, before the file closes.
  Flush();
  std::lock_guard lock(lock_);
  CloseFile();
}

void ProcessTraceLog::CloseFile() {
  if (file_ != nullptr) CloseHandle(file_);
  file_ = nullptr;
}

void ProcessTraceLog::Open(hly::WStringView path, std::size_t flushThreshold) {
  std::unique_lock lock(lock_);
  if (writer_.joinable()) {
    stopRequested_ = true;
    wake_.notify_all();
    // The writer needs this lock to drain the queue and leave, so joining while holding it would
    // deadlock.
    lock.unlock();
    writer_.join();
    lock.lock();
  }
  CloseFile();
  flushThreshold_ = flushThreshold;
  // Through the Windows file API, so a name relative to the working directory means the game's.
  const hly::WString name(path);
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  file_ = file == INVALID_HANDLE_VALUE ? nullptr : file;
  stopRequested_ = false;
  writer_ = std::thread([this] { WriterLoop(); });
  open_.store(true);
}

void ProcessTraceLog::Append(hly::WStringView text) {
  if (!open_.load() || tracingEnabled_.load() == 0) return;
  std::lock_guard lock(lock_);
  hly::WString line = HLY_W("[");
  line += FormatCurrentTime("{:%Y-%m-%d %X}");
  line += HLY_W("] ");
  line += text;
  pending_.push_back(std::move(line));
  // With the default threshold of 20, 19 lines stay queued and the 20th wakes the writer.
  if (pending_.size() >= flushThreshold_) wake_.notify_one();
}

void ProcessTraceLog::Flush() {
  std::lock_guard lock(lock_);
  FlushLocked();
}

// The caller holds lock_. The queue is emptied even when there is no file.
void ProcessTraceLog::FlushLocked() {
  std::string batch;
  while (!pending_.empty()) {
    batch += hly::Utf16ToUtf8(pending_.front());
    batch += '\n';
    pending_.pop_front();
  }
  if (file_ == nullptr || batch.empty()) return;  // a file that could not be opened drops its lines
  DWORD written = 0;
  WriteFile(file_, batch.data(), static_cast<DWORD>(batch.size()), &written, nullptr);
}

std::size_t ProcessTraceLog::QueuedForTesting() {
  std::lock_guard lock(lock_);
  return pending_.size();
}

void ProcessTraceLog::WriterLoop() {
  std::unique_lock lock(lock_);
  for (;;) {
    // The wait tests the condition before sleeping, so a stop requested earlier is not missed.
    wake_.wait(lock, [&] { return pending_.size() >= flushThreshold_ || stopRequested_; });
    bool empty = true;
    if (!pending_.empty()) {
      FlushLocked();
      empty = pending_.empty();
    }
    if (stopRequested_ && empty) return;
  }
}

}  // namespace Keel::Core
