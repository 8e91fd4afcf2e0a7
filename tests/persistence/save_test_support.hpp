// Helpers for the save store, manager and service tests: a temporary save root, a logger that keeps
// every event, and snapshots of small archives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "server/core/guid.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/persistence/async_save_manager.hpp"
#include "server/persistence/save_archive.hpp"

namespace Halyard::Relay::Persistence::Testing {

namespace fs = std::filesystem;

// The constructor only picks a fresh path and creates nothing on disk; writeText makes the
// directories it needs. The Guid in the name keeps concurrent tests apart.
struct TempRoot {
  TempRoot() : path(fs::temp_directory_path() / ("hly-saves-" + Core::Guid::newGuid().toString())) {}
  ~TempRoot() {
    // The error code overload reports a failed removal in `ec` instead of throwing, since an
    // exception leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
  fs::path operator/(const std::string& relative) const { return path / relative; }
  fs::path path;
};

// Binary mode keeps the bytes as stored, with no line-ending translation. A file that can't be
// opened reads as an empty string.
inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates missing parent directories first and replaces the contents of an existing file.
inline void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline SnapshotPtr snapshotOf(const SaveSlot& slot, std::string_view metadata, std::string_view content) {
  return std::make_shared<const SaveSnapshot>(SaveSnapshot{slot, std::make_shared<const Bytes>(bytesOf(metadata)),
                                                           std::make_shared<const Bytes>(bytesOf(content))});
}

// The content entry of the archive at `path`.
inline std::string contentOf(const fs::path& path) {
  const std::string file = readText(path);
  // `file` must outlive the span, which points into it; the returned string is a copy of its own.
  const auto entries = SaveArchive::Read(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  return std::string(asText(entries.Content));
}

// The logger is built from `sink`, so `sink` must stay declared before `logger`: members are
// initialised in declaration order.
struct CapturedLog {
  CapturedLog()
      : sink(std::make_shared<Core::TestLogSink>()),
        logger(Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Verbose).writeTo(sink).createLogger()) {}

  // Events whose template is exactly `messageTemplate`.
  int count(std::string_view messageTemplate) const {
    int n = 0;
    // The comparison adds 1 or 0. It looks at the template, so the values filled into an event
    // don't matter.
    for (const auto& e : sink->events()) n += e.messageTemplate == messageTemplate;
    return n;
  }
  // Events at `level` or above.
  int atLeast(Core::LogLevel level) const {
    int n = 0;
    for (const auto& e : sink->events()) n += e.level >= level;
    return n;
  }
  std::string all() const {
    std::string text;
    for (const auto& m : sink->messages()) text += m + "\n";
    return text;
  }

  std::shared_ptr<Core::TestLogSink> sink;
  Core::Logger logger;
};

}  // namespace Halyard::Relay::Persistence::Testing
