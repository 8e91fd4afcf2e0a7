#include "client/core/ProcessTraceLog.h"

#include <Windows.h>

#include <filesystem>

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
  const std::time_t seconds = std::chrono::system_clock::to_time_t(shown);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return hly::Utf8ToUtf16(fmt::format(fmt::runtime(pattern), tm));
}

ProcessTraceLog::~ProcessTraceLog() {
  {
    std::lock_guard lock(lock_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  Flush();
  std::lock_guard lock(lock_);
  if (file_.is_open()) file_.close();
}

void ProcessTraceLog::Open(hly::WStringView path, std::size_t flushThreshold) {
  std::unique_lock lock(lock_);
  if (writer_.joinable()) {
    stopRequested_ = true;
    wake_.notify_all();
    lock.unlock();
    writer_.join();
    lock.lock();
  }
  if (file_.is_open()) file_.close();
  flushThreshold_ = flushThreshold;
  file_.clear();
  file_.open(std::filesystem::path(hly::WString(path)), std::ios::out | std::ios::trunc);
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
  if (pending_.size() >= flushThreshold_) wake_.notify_one();
}

void ProcessTraceLog::Flush() {
  std::lock_guard lock(lock_);
  FlushLocked();
}

void ProcessTraceLog::FlushLocked() {
  while (!pending_.empty()) {
    file_ << hly::Utf16ToUtf8(pending_.front()) << '\n';
    pending_.pop_front();
  }
  file_.flush();
}

std::size_t ProcessTraceLog::QueuedForTesting() {
  std::lock_guard lock(lock_);
  return pending_.size();
}

void ProcessTraceLog::WriterLoop() {
  std::unique_lock lock(lock_);
  for (;;) {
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
