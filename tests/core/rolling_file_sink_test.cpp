/*
 * Drives the sink against real files in a temporary folder and compares file names and contents
 * exactly. The fixture holds one settable time: the sink reads it through its options and events
 * copy it as their timestamp, so a test crosses midnight or twenty days by adding to it. The sink
 * is closed or destroyed before its files are read, except in the timer test, which needs it open.
 * The zone is fixed at +02:00, so the dates in file names are local ones.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/core/logging/rolling_file_sink.hpp"

using namespace Halyard::Core;
using namespace std::chrono;

namespace {

class RollingFileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes that run at the same time out of each other's
    // folder; clearing it first drops what an earlier run with the same id left.
    dir = std::filesystem::temp_directory_path() /
          ("hly_roll_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The clock lambda captures the fixture, so a sink made from these options must not outlive it,
  // and a later change to now reaches a sink that already exists.
  RollingFileSinkOptions options(std::uint64_t limit = 1 << 20) {
    RollingFileSinkOptions o;
    o.path = dir / "logs" / "server-.log";
    o.fileSizeLimitBytes = limit;
    o.flushToDiskInterval = milliseconds(0);
    o.clock = [this] { return now; };
    o.utcOffset = [](system_clock::time_point) { return 7200; };
    return o;
  }
  LogEvent event(std::string text) {
    LogEvent e;
    e.timestamp = now;
    e.utcOffsetSeconds = 7200;
    e.level = LogLevel::Warning;
    e.messageTemplate = std::move(text);
    return e;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "logs")) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  // A file that does not exist yet reads as an empty string, which the polling loop of the timer
  // test relies on.
  std::string read(const std::string& name) const {
    std::ifstream in(dir / "logs" / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir;
  // 2024-03-05 21:59:59.250 UTC: 23:59:59.250 in the +02:00 zone of these tests.
  system_clock::time_point now = sys_days{year{2024} / 3 / 5} + hours{21} + minutes{59} + seconds{59} + milliseconds{250};
};

TEST_F(RollingFileSinkTest, WritesTheFileLineLayoutAndRollsAtLocalMidnight) {
  RollingFileSink sink(options());
  sink.emit(event("before midnight"));
  // Local time passes from 23:59:59.250 to 00:00:00.250 while the UTC date stays March 5, so a
  // roll by UTC date would fail here.
  now += seconds{1};
  sink.emit(event("after midnight"));
  sink.close();
  EXPECT_EQ(files(), (std::vector<std::string>{"server-20240305.log", "server-20240306.log"}));
  EXPECT_EQ(read("server-20240305.log"), "2024-03-05 23:59:59.250 +02:00 [WRN] before midnight\n");
  EXPECT_EQ(read("server-20240306.log"), "2024-03-06 00:00:00.250 +02:00 [WRN] after midnight\n");
}

TEST_F(RollingFileSinkTest, RollsBeforeALineWouldPassTheSizeLimitAndResumesAfterRestart) {
  const std::string line = "2024-03-05 23:59:59.250 +02:00 [WRN] 0123456789\n";  // 49 bytes
  {
    RollingFileSink sink(options(100));
    // Two lines fit in 100 bytes and a third does not, so five lines spread over three files as 2,
    // 2 and 1.
    for (int i = 0; i < 5; ++i) sink.emit(event("0123456789"));
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"server-20240305.log", "server-20240305_001.log",
                                                "server-20240305_002.log"}));
  EXPECT_EQ(read("server-20240305.log"), line + line);
  EXPECT_EQ(read("server-20240305_002.log"), line);
  {
    RollingFileSink sink(options(100));  // a restart appends to the newest file of the day
    sink.emit(event("0123456789"));
    EXPECT_EQ(sink.currentPath().filename(), "server-20240305_002.log");
  }
  EXPECT_EQ(read("server-20240305_002.log"), line + line);
}

TEST_F(RollingFileSinkTest, KeepsTheNewestFourteenFiles) {
  std::filesystem::create_directories(dir / "logs");
  std::ofstream(dir / "logs" / "unrelated.log") << "x";
  std::ofstream(dir / "logs" / "server-notadate.log") << "x";
  RollingFileSink sink(options());
  for (int day = 0; day < 20; ++day) {
    sink.emit(event("day"));
    now += hours{24};
  }
  sink.close();
  const auto names = files();
  // Twenty daily files are cut to fourteen, March 11 to 24; the two names without a date are
  // neither counted nor removed, which makes 16.
  EXPECT_EQ(names.size(), 16u);
  EXPECT_EQ(names.front(), "server-20240311.log");  // days 0-5 (March 5 to 10) were removed
  EXPECT_EQ(names[13], "server-20240324.log");
  EXPECT_EQ(names[14], "server-notadate.log");
  EXPECT_EQ(names[15], "unrelated.log");
}

TEST_F(RollingFileSinkTest, TheTimerFlushesBufferedLinesToDisk) {
  auto o = options();
  o.flushToDiskInterval = milliseconds(20);
  RollingFileSink sink(o);
  sink.emit(event("soon on disk"));
  // Polls for about a second at most (200 times 5 ms) and stops as soon as the line shows up, so a
  // slow machine does not fail the test.
  for (int i = 0; i < 200 && read("server-20240305.log").empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(read("server-20240305.log"), "2024-03-05 23:59:59.250 +02:00 [WRN] soon on disk\n");
  sink.close();
  sink.emit(event("dropped after close"));
  EXPECT_EQ(read("server-20240305.log"), "2024-03-05 23:59:59.250 +02:00 [WRN] soon on disk\n");
}

TEST_F(RollingFileSinkTest, AnExceptionFollowsTheMessage) {
  RollingFileSink sink(options());
  auto e = event("failed {Port}");
  // The property fills the {Port} hole of the template; the exception text goes on a line of its
  // own after the message.
  e.properties.push_back({"Port", LogValue(7777)});
  e.exception = "Halyard::IOException: bind failed";
  sink.emit(e);
  sink.close();
  EXPECT_EQ(read("server-20240305.log"),
            "2024-03-05 23:59:59.250 +02:00 [WRN] failed 7777\nHalyard::IOException: bind failed\n");
}

}  // namespace
