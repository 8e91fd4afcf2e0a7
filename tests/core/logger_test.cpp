/*
 * Exercises logging from message template to finished line: binding arguments to named holes,
 * rendering them in two styles, laying out whole lines, and routing events through levels, filters
 * and sinks. The template tests build events directly with a fixed time, so their output can be
 * compared exactly. The logger tests go through LoggerConfiguration and inspect what arrives in a
 * TestLogSink shared with the logger. Only the global logger is process-wide state, and its test
 * puts a silent one back at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native/errors.hpp"
#include "server/core/logging/console_sink.hpp"
#include "server/core/logging/log_banner.hpp"
#include "server/core/logging/log_output_template.hpp"
#include "server/core/logging/log_value_fmt.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/logging/test_log_sink.hpp"

using namespace Halyard;
using namespace Halyard::Core;
using namespace std::chrono;

namespace {

// 2024-03-05 05:08:09.045 UTC, seen from a zone two hours ahead.
LogEvent fixedEvent(LogLevel level, std::string messageTemplate, std::vector<LogValue> args,
                    std::int32_t offset = 7200) {
  LogEvent e;
  e.timestamp = sys_days{year{2024} / 3 / 5} + hours{5} + minutes{8} + seconds{9} + milliseconds{45};
  // The timestamp stays in UTC and the offset is applied only when a line is laid out: 05:08:09
  // plus 7200 seconds prints as 07:08:09.
  e.utcOffsetSeconds = offset;
  e.level = level;
  // Binding has to come before the template is moved into the event on the next line, or it would
  // read a moved-from string.
  e.properties = bindMessageTemplate(messageTemplate, args);
  e.messageTemplate = std::move(messageTemplate);
  return e;
}

// Offers nothing but toString() to the logger. Its text is bare in Display style and quoted in
// LiteralJson, the reverse of what happens to a plain string.
struct NetId {
  int counter;
  std::string toString() const { return "NetworkId(" + std::to_string(counter) + ")"; }
};

// Counts how often the logger turns it into text. The counter sits behind a pointer, so copies
// made while logging add to the same total.
struct CountingValue {
  std::atomic<int>* calls;
  std::string toString() const {
    ++*calls;
    return "counted";
  }
};

std::string readAll(std::FILE* f) {
  // After writing, the stream stands at its end, and C requires a repositioning call between
  // writing to a stream and reading from it.
  std::rewind(f);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

TEST(LogLevel, NamesAndShortForms) {
  const struct {
    LogLevel level;
    const char* name;
    const char* shortName;
  } cases[] = {{LogLevel::Verbose, "Verbose", "VRB"}, {LogLevel::Debug, "Debug", "DBG"},
               {LogLevel::Information, "Information", "INF"}, {LogLevel::Warning, "Warning", "WRN"},
               {LogLevel::Error, "Error", "ERR"}, {LogLevel::Fatal, "Fatal", "FTL"}};
  for (const auto& c : cases) {
    EXPECT_EQ(levelName(c.level), c.name);
    EXPECT_EQ(levelShortName(c.level), c.shortName);
  }
}

// Display style quotes strings and prints True, while LiteralJson prints strings bare and uses
// JSON spelling for true. In both, a hole without an argument stays as written, surplus arguments
// are dropped, and text that is not a valid hole is copied unchanged.
TEST(MessageTemplate, BindsInOrderAndRendersBothStyles) {
  const struct {
    // Named holes take arguments by position, but numbered ones use the number as index, so {1}
    // then {0} swaps them. A repeated name is one property whose later value wins: {A} and {A}
    // with 1 and 2 prints 2 twice.
    const char* tmpl;
    // Integers are captured as 64 bits wide, which is why -1 under :X gives sixteen F digits.
    // Alignment counts the quotes: "ab" padded to five gets one space in Display style and three
    // in LiteralJson.
    std::vector<LogValue> args;
    const char* display;
    const char* literalJson;
  } cases[] = {
      {"Network entity {Archetype} {NetId} created (locally)", {"Player", 42},
       "Network entity \"Player\" 42 created (locally)", "Network entity Player 42 created (locally)"},
      {"Say {Text}", {"a \"quoted\" word"}, "Say \"a \\\"quoted\\\" word\"", "Say a \"quoted\" word"},
      {"A {X} {Y}", {1}, "A 1 {Y}", "A 1 {Y}"},
      {"Only {X}", {1, 2, 3}, "Only 1", "Only 1"},
      {"{{literal}} {X} }} {{", {1}, "{literal} 1 } {", "{literal} 1 } {"},
      {"lone } and { brace {not valid!} {X", {}, "lone } and { brace {not valid!} {X",
       "lone } and { brace {not valid!} {X"},
      {"{1} then {0}", {"a", "b"}, "\"b\" then \"a\"", "b then a"},
      {"{A} and {A}", {1, 2}, "2 and 2", "2 and 2"},
      {"{@Obj} {$Text}", {7, "t"}, "7 \"t\"", "7 t"},
      {"Flag {B} none {N} opt {O}", {true, nullptr, std::optional<int>()}, "Flag True none null opt null",
       "Flag true none null opt null"},
      {"{D} {F} {Neg} {Big}", {0.1, 0.1f, -5, std::uint64_t{18446744073709551615u}},
       "0.1 0.1 -5 18446744073709551615", "0.1 0.1 -5 18446744073709551615"},
      {"{H:X8} {h:x} {D:D4} {Neg:D3} {F:F2} {Bits:X}", {255, 3054, 7, -7, 1.5, -1},
       "000000FF bee 0007 -007 1.50 FFFFFFFFFFFFFFFF", "000000FF bee 0007 -007 1.50 FFFFFFFFFFFFFFFF"},
      {"[{R,5}|{L,-5}]", {42, "ab"}, "[   42|\"ab\" ]", "[   42|ab   ]"},
      {"Id {Id}", {NetId{3}}, "Id NetworkId(3)", "Id \"NetworkId(3)\""},
      {"List {L}", {LogValue::sequence({1, "a", true})}, "List [1, \"a\", True]", "List [1,\"a\",true]"},
      {"Char {C} Enum {E}", {'x', LogLevel::Warning}, "Char \"x\" Enum 3", "Char x Enum 3"},
      {"Nan {N}", {std::nan("")}, "Nan NaN", "Nan \"NaN\""},
  };
  for (const auto& c : cases) {
    LogEvent e = fixedEvent(LogLevel::Information, c.tmpl, c.args);
    EXPECT_EQ(e.renderMessage(LogRenderStyle::Display), c.display) << c.tmpl;
    EXPECT_EQ(e.renderMessage(LogRenderStyle::LiteralJson), c.literalJson) << c.tmpl;
  }
}

TEST(MessageTemplate, PropertiesKeepTheirNamesInOrder) {
  const auto props = bindMessageTemplate("Cannot kick user [{Guid}], peer {Peer} not found", std::vector<LogValue>{"g", 5});
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].name, "Guid");
  EXPECT_EQ(props[0].value, LogValue("g"));
  EXPECT_EQ(props[1].name, "Peer");
  EXPECT_EQ(props[1].value, LogValue(5));
}

TEST(LogOutputTemplate, ConsoleAndFileLayouts) {
  LogEvent e = fixedEvent(LogLevel::Warning, "Network entity {Archetype} {NetId} created (locally)", {"Player", 42});
  EXPECT_EQ(LogOutputTemplate(ConsoleSink::kDefaultOutputTemplate).render(e),
            "[07:08:09 WRN] Network entity Player 42 created (locally)\n");
  const LogOutputTemplate file("{Timestamp:yyyy-MM-dd HH:mm:ss.fff zzz} [{Level:u3}] {Message:lj}{NewLine}{Exception}");
  EXPECT_EQ(file.render(e), "2024-03-05 07:08:09.045 +02:00 [WRN] Network entity Player 42 created (locally)\n");

  // The offset is -19800 seconds, so 05:08:09 moves back to 23:38:09 and the date falls to the
  // previous day.
  LogEvent west = fixedEvent(LogLevel::Fatal, "Down", {}, -(5 * 3600 + 30 * 60));
  west.exception = "Halyard::IOException: disk full";
  // An attached exception is followed by its own line break; in the event without one, the same
  // hole left nothing behind.
  EXPECT_EQ(file.render(west), "2024-03-04 23:38:09.045 -05:30 [FTL] Down\nHalyard::IOException: disk full\n");

  west.addOrUpdateProperty("SourceContext", "RelayServer");
  // Event properties can be used in the layout by name. An unknown name stays visible as
  // {Missing}, and a string property without a format keeps its quotes.
  EXPECT_EQ(LogOutputTemplate("{Level:w3} {Level} {SourceContext} {Missing} {{x}}").render(west),
            "ftl Fatal \"RelayServer\" {Missing} {x}");
}

class LoggerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the sink starts empty. Shared ownership lets
  // the test read it while the logger still holds it.
  std::shared_ptr<TestLogSink> sink = std::make_shared<TestLogSink>();
};

TEST_F(LoggerTest, MinimumLevelSkipsWorkBelowIt) {
  Logger log = LoggerConfiguration().minimumLevel(LogLevel::Information).writeTo(sink).createLogger();
  std::atomic<int> calls{0};
  log.debug("Ignored {V}", CountingValue{&calls});
  log.verbose("Ignored");
  // A disabled level must cost no formatting, so toString() may not have run for the debug call.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(log.isEnabled(LogLevel::Debug));
  log.information("Kept {V}", CountingValue{&calls});
  EXPECT_EQ(calls.load(), 1);
  ASSERT_EQ(sink->count(), 1u);
  EXPECT_EQ(sink->events()[0].level, LogLevel::Information);
  EXPECT_EQ(sink->events()[0].messageTemplate, "Kept {V}");
  EXPECT_EQ(sink->messages()[0], "Kept counted");

  // A default-built logger has no sinks and is disabled even for Fatal, so it can be called
  // without any setup.
  Logger silent;
  silent.fatal("nothing");
  EXPECT_FALSE(silent.isEnabled(LogLevel::Fatal));
}

TEST_F(LoggerTest, CategoryOverridesAndSinkRestrictions) {
  auto warnings = std::make_shared<TestLogSink>();
  Logger root = LoggerConfiguration()
                    .minimumLevel(LogLevel::Information)
                    .overrideLevel("Halyard.Relay.Server.MasterApi", LogLevel::Fatal)
                    .overrideLevel("Halyard.Relay", LogLevel::Debug)
                    .writeTo(sink)
                    .writeTo(warnings, LogLevel::Warning)
                    .createLogger();
  // The closest override decides. MasterApi drops Error although Halyard.Relay allows Debug, and
  // its children inherit that. Names match by whole dotted parts: MasterApiX falls back to
  // Halyard.Relay, and Halyard.RelayServer falls back to the general minimum, Information.
  const struct {
    const char* category;
    LogLevel level;
    bool written;
  } cases[] = {
      {"Halyard.Relay.Server.MasterApi", LogLevel::Error, false},
      {"Halyard.Relay.Server.MasterApi.TelemetryClient", LogLevel::Error, false},
      {"Halyard.Relay.Server.MasterApi", LogLevel::Fatal, true},
      {"Halyard.Relay.Server.MasterApiX", LogLevel::Debug, true},  // not below the override's dot
      {"Halyard.Relay", LogLevel::Debug, true},
      {"Halyard.RelayServer", LogLevel::Debug, false},
      {"RelayServer", LogLevel::Information, true},
      {"", LogLevel::Debug, false},
  };
  for (const auto& c : cases) {
    sink->clear();
    root.forContext(c.category).log(c.level, nullptr, "x");
    EXPECT_EQ(sink->count(), c.written ? 1u : 0u) << c.category << " " << levelName(c.level);
  }
  // The Fatal case in the loop reached this sink too and would spoil the count below.
  warnings->clear();
  sink->clear();
  root.information("info");
  root.warning("warn");
  EXPECT_EQ(sink->count(), 2u);
  ASSERT_EQ(warnings->count(), 1u);
  EXPECT_EQ(warnings->events()[0].messageTemplate, "warn");
}

TEST_F(LoggerTest, SourceContextEnrichersAndFilters) {
  const std::string dropped = "An error occurred while watching GameServer events, will retry.";
  Logger root = LoggerConfiguration()
                    .enrich([](LogEvent& e) { e.addPropertyIfAbsent("server_uuid", LogValue::scalar("u-1")); })
                    .exclude([dropped](const LogEvent& e) { return e.messageTemplate == dropped; })
                    .writeTo(sink)
                    .createLogger();
  Logger a = root.forContext("RelayServer");
  Logger b = root.forContext("RelayServer");
  a.information("from a");
  // The hole already supplies server_uuid, and the enricher adds it only if absent, so the
  // caller's value survives.
  b.information("from b {server_uuid}", LogValue::scalar("own"));
  a.error(dropped);
  // The filter compares the whole template, so one trailing space is enough to get through. Of the
  // five calls here, only the one before this is dropped.
  a.error(dropped + " ");
  root.information("no category");

  const auto events = sink->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].sourceContext(), "RelayServer");
  EXPECT_EQ(events[1].sourceContext(), "RelayServer");
  EXPECT_EQ(*events[0].findProperty("server_uuid"), LogValue::scalar("u-1"));
  EXPECT_EQ(*events[1].findProperty("server_uuid"), LogValue::scalar("own"));
  EXPECT_EQ(events[2].messageTemplate, dropped + " ");
  EXPECT_FALSE(events[3].sourceContext().has_value());
}

TEST_F(LoggerTest, AttachedErrorsAndFailingSinks) {
  struct Throwing : ILogSink {
    void emit(const LogEvent&) override { throw std::runtime_error("sink down"); }
  };
  // The throwing sink is registered first, so the second one receives the event only if the
  // failure is contained per sink.
  Logger log = LoggerConfiguration().writeTo(std::make_shared<Throwing>()).writeTo(sink).createLogger();
  try {
    try {
      throw IOException("disk full");
    } catch (...) {
      // throw_with_nested stores the exception being handled, so it must run inside this catch
      // block for the IOException to appear as the inner error.
      std::throw_with_nested(InvalidDataException("The save could not be decoded."));
    }
  } catch (const std::exception& ex) {
    EXPECT_NO_THROW(log.warning(ex, "The {Source} save of {Slot} could not be decoded.", "file", "world"));
  }
  ASSERT_EQ(sink->count(), 1u);
  const auto e = sink->events()[0];
  ASSERT_TRUE(e.exception.has_value());
  EXPECT_TRUE(e.exception->starts_with("Halyard::InvalidDataException: The save could not be decoded."
                                       "\n ---> Halyard::IOException: disk full"))
      << *e.exception;
  EXPECT_EQ(describeException(KeyNotFoundException("k")), "Halyard::KeyNotFoundException: k");
}

TEST_F(LoggerTest, ConsoleSinkWritesWholeLinesFromManyThreads) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Logger log = LoggerConfiguration().writeTo(std::make_shared<ConsoleSink>(out)).writeTo(sink).createLogger();
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) log.information("Thread {T} line {I} done", t, i);
    });
  }
  // The threads hold a reference to log, and the file may be read only when the last write is
  // done, so all are joined first.
  for (auto& th : threads) th.join();
  EXPECT_EQ(sink->count(), static_cast<std::size_t>(kThreads * kPerThread));
  const std::string text = readAll(out);
  std::fclose(out);
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    // The prefix "[07:08:09 INF] " is 15 characters long: a bracket, eight for the time, and six
    // more starting at index 9.
    ASSERT_EQ(line.size() >= 15 && line[0] == '[' && line.substr(9, 6) == " INF] ", true) << line;
    // Finds the first " done". Two messages run together on one line would place it before the end
    // and fail here.
    ASSERT_TRUE(line.find(" done") == line.size() - 5) << line;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(LoggerTest, GlobalLoggerIsSilentUntilInstalled) {
  // The global logger belongs to the whole process, so the test begins from a known silent state.
  Logger::setGlobal(Logger());
  EXPECT_FALSE(Logger::global().isEnabled(LogLevel::Fatal));
  Logger::setGlobal(LoggerConfiguration().writeTo(sink).createLogger());
  Logger::global().forContext("RelayServer").warning("hello");
  EXPECT_EQ(sink->count(), 1u);
  Logger::setGlobal(Logger());
}

TEST(LogBanner, SetupPinBannerIsExact) {
  const std::string tmpl = boxedBanner({"  No admin account yet. Admin setup PIN: {Pin}",
                                        "  Open http://localhost:{Port} on this machine and enter the PIN."});
  const std::string rule(62, '=');
  // The banner is still a template with its holes unfilled. It starts with a line break so that
  // the box begins below the line prefix, and has none at the end because the output template adds
  // one.
  EXPECT_EQ(tmpl, "\n" + rule + "\n  No admin account yet. Admin setup PIN: {Pin}\n" +
                      "  Open http://localhost:{Port} on this machine and enter the PIN.\n" + rule);

  // The PIN is passed as a string, which keeps its leading zeros; as a number it would print as
  // 4217.
  LogEvent e = fixedEvent(LogLevel::Warning, tmpl, {"004217", 7777});
  EXPECT_EQ(LogOutputTemplate(ConsoleSink::kDefaultOutputTemplate).render(e),
            "[07:08:09 WRN] \n" + rule + "\n  No admin account yet. Admin setup PIN: 004217\n" +
                "  Open http://localhost:7777 on this machine and enter the PIN.\n" + rule + "\n");
  EXPECT_EQ(boxedBanner({}), "\n" + rule + "\n" + rule);
}

TEST(LogValueFmt, CapturesFormattableValuesWithoutQuotes) {
  LogEvent e = fixedEvent(LogLevel::Information, "At {Pos}", {logFormatted(3.25)});
  EXPECT_EQ(e.renderMessage(), "At 3.25");
}

}  // namespace
