/*
 * Checks what ServerExitDiagnostics leaves behind when a server ends: the records appended to
 * logs/last-exit.txt, the last reason it keeps and the lines it logs. The fixture gives each test
 * its own base folder and reads the file back, either whole or reduced to its record headers. The
 * tests provoke the endings for real where they can, with a raised SIGTERM and an abort in a child
 * process, and otherwise call the recording methods directly. The last test covers the text forms
 * alone and needs no file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "native/errors.hpp"
#include "server/core/host/console_lifetime.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/relay/server_exit_diagnostics.hpp"

using namespace Halyard;
using namespace Halyard::Core;
using namespace Halyard::Core::Hosting;
using namespace Halyard::Relay;
using namespace std::chrono;

namespace {

class ExitDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side out of each other's
    // folder. A leftover folder is removed first, since records are appended and old ones would be
    // counted.
    base = std::filesystem::temp_directory_path() /
           ("hly_exit_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base);
  }
  void TearDown() override { std::filesystem::remove_all(base); }
  // A missing file reads as an empty text, so headers() can be polled before the first record
  // exists.
  std::string file() const {
    std::ifstream in(base / "logs" / "last-exit.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Keeps only the first line of each record and drops its time and the detail lines below it:
  // "2024-03-05 05:08:09Z [Signal] signal SIGTERM" becomes "Signal: signal SIGTERM".
  std::vector<std::string> headers() const {
    static const std::regex header(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ \[(\w+)\] (.*)$)");
    std::vector<std::string> out;
    std::istringstream in(file());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_match(line, m, header)) out.push_back(m[1].str() + ": " + m[2].str());
    }
    return out;
  }

  std::filesystem::path base;
  std::shared_ptr<TestLogSink> sink = std::make_shared<TestLogSink>();
  Logger logger = LoggerConfiguration().minimumLevel(LogLevel::Debug).writeTo(sink).createLogger();
};

TEST_F(ExitDiagnosticsTest, TwoStartsAppendToOneFileThatTheFirstRecordCreates) {
  HostApplicationLifetime lifetime;
  { ServerExitDiagnostics first(lifetime, logger, {}, base); }
  { ServerExitDiagnostics second(lifetime, logger, {}, base); }
  const std::string pid = "pid " + std::to_string(::getpid());
  EXPECT_EQ(headers(), (std::vector<std::string>{"NotRecorded: server started", "NotRecorded: server started"}));
  const std::string text = file();
  EXPECT_NE(text.find("] server started\n" + pid + "\n"), std::string::npos) << text;
  // First and last occurrence differ, so the start record with this pid is there twice and the
  // second start did not overwrite the first.
  EXPECT_NE(text.rfind("] server started\n" + pid + "\n"), text.find("] server started\n" + pid + "\n"));
}

TEST_F(ExitDiagnosticsTest, SignalThenHostReturnThenProcessExitNamesTheLastReason) {
  HostApplicationLifetime lifetime;
  int closed = 0;
  // Created before the console lifetime, because the order of the signal watchers, and so of the
  // records, follows the order of registration.
  ServerExitDiagnostics diagnostics(lifetime, logger, [&] { ++closed; }, base);
  ConsoleLifetime console(lifetime, Logger());  // keeps SIGTERM from ending the test process
  ::raise(SIGTERM);
  // The signal's records arrive while the test runs on, so it polls for at most 500 times 2 ms,
  // about one second. Without the wait the record made next could land ahead of them.
  for (int i = 0; i < 500 && headers().size() < 3; ++i) std::this_thread::sleep_for(milliseconds(2));
  diagnostics.Record(ServerExitReason::HostLoopReturned, "the host loop returned");
  // Called directly, as a real exit would end the test. Its record carries the reason recorded
  // last, HostLoopReturned, and not the signal that began the shutdown.
  diagnostics.OnProcessExitHandler(0);
  const auto lines = headers();
  ASSERT_EQ(lines.size(), 5u) << file();
  EXPECT_EQ(lines[0], "NotRecorded: server started");
  // Watchers run in the order they registered: the diagnostics' own, then the console lifetime's.
  EXPECT_EQ(lines[1], "Signal: signal SIGTERM");
  EXPECT_EQ(lines[2], "StopRequested: host stop requested");
  EXPECT_EQ(lines[3], "HostLoopReturned: the host loop returned");
  EXPECT_TRUE(lines[4].starts_with("HostLoopReturned: process exit, code 0, uptime 00:00:")) << lines[4];
  EXPECT_TRUE(file().ends_with("\nthe host loop returned on its own\n"));
  // The callback ran once, although a signal, a stop request and a process exit were all recorded.
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(lifetime.applicationStopping().stop_requested());
  const auto messages = sink->messages(LogRenderStyle::LiteralJson);
  EXPECT_TRUE(messages.back().starts_with("Process exiting with code 0 after 00:00:")) << messages.back();
  EXPECT_TRUE(messages.back().ends_with(", recorded reason HostLoopReturned: the host loop returned on its own"));
}

TEST_F(ExitDiagnosticsTest, FaultsAndUnobservedFailuresCarryTheErrorText) {
  HostApplicationLifetime lifetime;
  ServerExitDiagnostics diagnostics(lifetime, logger, {}, base);
  diagnostics.RecordHostFaulted(InvalidOperationException("relay broke"));
  // The hook is process-wide and is not handed the diagnostics, which must have subscribed to it.
  // After Dispose the same call must leave no trace in the file.
  ProcessHooks::reportUnobservedFailure(std::make_exception_ptr(IOException("disk gone")));
  EXPECT_EQ(diagnostics.LastReason(), ServerExitReason::UnobservedTaskException);
  const std::string text = file();
  EXPECT_NE(text.find("[HostFaulted] the host loop threw\nHalyard::InvalidOperationException: relay broke\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[UnobservedTaskException] unobserved task exception\nHalyard::IOException: disk gone\n"),
            std::string::npos)
      << text;
  diagnostics.Dispose();
  ProcessHooks::reportUnobservedFailure(std::make_exception_ptr(IOException("after dispose")));
  EXPECT_EQ(file().find("after dispose"), std::string::npos);
}

// An abort (where an exception escaping the hosted runtime ends) leaves its record before the
// process goes, and the process still dies of the signal.
TEST_F(ExitDiagnosticsTest, AnAbortLeavesItsRecordBeforeTheProcessGoes) {
  // The statement runs in a child process, so the abort ends only that one. The parent then reads
  // the file the child left in the shared base folder.
  EXPECT_EXIT(
      {
        HostApplicationLifetime lifetime;
        ServerExitDiagnostics diagnostics(lifetime, logger, {}, base);
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const auto seen = headers();
  ASSERT_EQ(seen.size(), 2u) << file();
  EXPECT_EQ(seen[0], "NotRecorded: server started");
  EXPECT_EQ(seen[1], "UnhandledException: process aborted (SIGABRT)");
  // The signal-safe time stamp reads as the ordinary one does (the same minute, give or take one).
  const auto now = ServerExitDiagnostics::FormatUtc(system_clock::now());
  const auto before = ServerExitDiagnostics::FormatUtc(system_clock::now() - minutes(1));
  // The stamp has 20 characters and a space follows, so it starts 21 before the bracket. The first
  // 16 reach to the minute, as in "2024-03-05 05:08".
  const std::string last = file().substr(file().rfind("[UnhandledException]") - 21, 16);
  EXPECT_TRUE(last == now.substr(0, 16) || last == before.substr(0, 16)) << last << " vs " << now;
}

TEST_F(ExitDiagnosticsTest, AnUnwritableFileCostsOnlyTheRecord) {
  // A folder where the file should be: no one can append to it, not even root.
  std::filesystem::create_directories(base / "logs" / "last-exit.txt");
  HostApplicationLifetime lifetime;
  ServerExitDiagnostics diagnostics(lifetime, logger, {}, base);
  diagnostics.Record(ServerExitReason::StopRequested, "again");
  const auto messages = sink->messages(LogRenderStyle::LiteralJson);
  const std::string expected = "Could not write the exit marker to " + (base / "logs" / "last-exit.txt").string();
  // Two failures: the start record made by the constructor and the explicit one. Neither throws,
  // and the last reason is updated all the same.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), expected), 2);
  EXPECT_EQ(diagnostics.LastReason(), ServerExitReason::StopRequested);
}

TEST(ServerExitReasonText, DescribeAndUptimeForms) {
  EXPECT_EQ(ServerExitDiagnostics::Describe(ServerExitReason::Signal), "the process received a shutdown signal");
  try {
    // 7 is cast to a reason that Describe does not handle; it must throw and not return some
    // default text.
    ServerExitDiagnostics::Describe(static_cast<ServerExitReason>(7));
    ADD_FAILURE();
  } catch (const ArgumentOutOfRangeException& e) {
    EXPECT_EQ(e.paramName(), "reason");
    EXPECT_TRUE(std::string(e.what()).starts_with("Unhandled server exit reason"));
  }
  struct Case {
    nanoseconds uptime;
    const char* text;
  };
  // 49 hours are 2 days and 1 hour, hence "2.01". The fraction counts units of 100 ns in seven
  // digits and is left out when zero; 150 ns is cut to one unit, not rounded to two.
  const Case cases[] = {
      {seconds{0}, "00:00:00"},
      {hours{1} + minutes{2} + seconds{3}, "01:02:03"},
      {hours{49} + seconds{5} + milliseconds{250}, "2.01:00:05.2500000"},
      {nanoseconds{150}, "00:00:00.0000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerExitDiagnostics::FormatUptime(c.uptime), c.text);
  // The 999 ms are dropped, not rounded up to second 10.
  EXPECT_EQ(ServerExitDiagnostics::FormatUtc(sys_days{year{2024} / 3 / 5} + hours{5} + minutes{8} + seconds{9} +
                                             milliseconds{999}),
            "2024-03-05 05:08:09Z");
}

}  // namespace
