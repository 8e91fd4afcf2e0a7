// Shared helpers of the mod-hosting tests: a logger that keeps its events, and scratch folders.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "tests/support/beside_program.hpp"

namespace Halyard::Relay::Server::Mods::Testing {

struct CapturedLog {
  std::shared_ptr<Halyard::Core::TestLogSink> sink = std::make_shared<Halyard::Core::TestLogSink>();
  Halyard::Core::Logger logger = Halyard::Core::LoggerConfiguration()
                                     .minimumLevel(Halyard::Core::LogLevel::Verbose)
                                     .writeTo(sink)
                                     .createLogger();

  // "<level letter> <template>|<value>|<value>..." per event; null values as "null".
  std::vector<std::string> lines(Halyard::Core::LogLevel atLeast = Halyard::Core::LogLevel::Verbose) const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) {
      if (e.level < atLeast) continue;
      std::string line = std::string(1, "VDIWEF"[static_cast<int>(e.level)]) + " " + e.messageTemplate;
      for (const auto& p : e.properties) {
        line += "|" + (p.value.kind() == Halyard::Core::LogValue::Kind::Null ? std::string("null") : p.value.text());
      }
      out.push_back(line);
    }
    return out;
  }
};

// A fresh folder under the system temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hly-mods-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
    const auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }

 private:
  std::filesystem::path path_;
};

#ifdef HLY_MOD_FIXTURES
// A file of a C# fixture project as the build made it.
inline std::string fixture(const std::string& project, const std::string& file) {
  return (hly::test::besideProgram(HLY_MOD_FIXTURES) / project / "release" / file).string();
}
#endif

}  // namespace Halyard::Relay::Server::Mods::Testing
