#include <Windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "client/core/ProcessTraceLog.h"
#include "hly/clock.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/beside_program.hpp"

namespace {

using namespace Keel::Core;
namespace ue = hly::standin::ue;

TEST(LogMessageExport, ThroughTheLoadedPluginReachesEveryDefaultDevice) {
  ue::CaptureDevice aware(true);
  ue::CaptureDevice plain(false);
  ue::ScopedDevices devices({&aware, &plain});
  ue::ModLoader loader;
  ASSERT_TRUE(loader.Load(hly::test::besideProgram(HLY_TEST_MAIN_SO).string())) << loader.Error();
  using LogFn = void (*)(std::int32_t, const hly_wchar*);
  auto log = reinterpret_cast<LogFn>(loader.Symbol("LogMessage"));
  ASSERT_NE(log, nullptr);
  log(2, HLY_W("x"));
  log(4, nullptr);
  EXPECT_TRUE(aware.Lines().empty());
  EXPECT_TRUE(plain.Lines().empty());
  log(4, HLY_W("x\u00e9"));
  log(0, HLY_W("y"));
  EXPECT_EQ(aware.Lines(), (std::vector<ue::CapturedLine>{{4, HLY_W("x\u00e9")}, {0, HLY_W("y")}}));
  EXPECT_EQ(plain.Lines(), (std::vector<ue::CapturedLine>{{-1, HLY_W("x\u00e9")}, {-1, HLY_W("y")}}));
  EXPECT_TRUE(loader.Unload());
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(HLY_W("ntdll.dll"));
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class TraceLogTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("hly-trace-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "Process.log";
    // 2026-03-29 00:59:30 UTC; the injected zone is one hour ahead.
    hly::clock::SetOverride({[] { return hly::clock::TimePoint(std::chrono::seconds(1774745970)); },
                             [](hly::clock::TimePoint) { return std::chrono::seconds(3600); }});
  }
  void TearDown() override {
    hly::clock::SetOverride({});
#if !defined(_WIN32)
    hly::standin::win32::SetWineMode(false);  // the stand-in's (the real API's Wine mode is Wine itself)
#endif
    std::filesystem::remove_all(dir_);
    ClientFixture::TearDown();
  }
  hly::WString Path() const { return hly::Utf8ToUtf16(path_.string()); }
  std::vector<std::string> FileLines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(TraceLogTest, WithoutTracingTheFileExistsAndStaysEmpty) {
  ProcessTraceLog log;
  log.Open(Path(), 64);
  log.Append(HLY_W("ignored"));
  log.Write("ignored {}", 1);
  log.Flush();
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);
}

TEST_F(TraceLogTest, SixtyFourthLineWakesTheWriterAndDestructionWritesTheRest) {
  {
    ProcessTraceLog log;
    log.EnableTracingForTesting();
    log.Open(Path(), 64);
    for (int i = 0; i < 63; ++i) log.Write("line {}", i);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.QueuedForTesting(), 63u);
    EXPECT_EQ(std::filesystem::file_size(path_), 0u);
    log.Append(HLY_W("line 63"));
    for (int i = 0; i < 2000 && log.QueuedForTesting() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(FileLines().size(), 64u);
    log.Append(HLY_W("last"));
  }
  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 65u);
  // The injected local time; UTC where the process runs under Wine (the Wine stage's real API).
  const std::string stamp = UnderWine() ? "[2026-03-29 00:59:30] " : "[2026-03-29 01:59:30] ";
  EXPECT_EQ(lines.front(), stamp + "line 0");
  EXPECT_EQ(lines.back(), stamp + "last");
}

TEST_F(TraceLogTest, TimeIsLocalExceptUnderWine) {
  EXPECT_EQ(hly::Utf16ToUtf8(FormatCurrentTime("{:%Y-%m-%d %X}")), "2026-03-29 01:59:30");
  hly::standin::win32::SetWineMode(true);
  EXPECT_EQ(hly::Utf16ToUtf8(FormatCurrentTime("{:%Y-%m-%d %X}")), "2026-03-29 00:59:30");
  hly::standin::win32::SetWineMode(false);

  // The zone is asked at every call, so a daylight-saving change shows from one call to the next.
  auto now = std::make_shared<hly::clock::TimePoint>(std::chrono::seconds(1774745970));
  const hly::clock::TimePoint change{std::chrono::seconds(1774746000)};  // 01:00 UTC
  hly::clock::SetOverride({[now] { return *now; },
                           [change](hly::clock::TimePoint t) { return std::chrono::seconds(t < change ? 3600 : 7200); }});
  EXPECT_EQ(hly::Utf16ToUtf8(FormatCurrentTime("{:%Y-%m-%d %X}")), "2026-03-29 01:59:30");
  *now += std::chrono::seconds(60);
  EXPECT_EQ(hly::Utf16ToUtf8(FormatCurrentTime("{:%Y-%m-%d %X}")), "2026-03-29 03:00:30");
  // Zone data that cannot be loaded: UTC, and the zone is asked again next time.
  int asked = 0;
  hly::clock::SetOverride({[now] { return *now; }, [&asked](hly::clock::TimePoint) -> std::chrono::seconds {
                             if (++asked == 1) throw std::runtime_error("no zone data");
                             return std::chrono::seconds(7200);
                           }});
  EXPECT_EQ(hly::Utf16ToUtf8(FormatCurrentTime("{:%Y-%m-%d %X}")), "2026-03-29 01:00:30");
  EXPECT_EQ(hly::Utf16ToUtf8(FormatCurrentTime("{:%Y-%m-%d %X}")), "2026-03-29 03:00:30");
}

}  // namespace
