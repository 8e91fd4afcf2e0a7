// The administration log buffer: entries built from log events (levels, display rendering, source
// context, the 8,192-unit cut), the 1000-entry ring and Clear, and the live subscribers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/relay/server_logging.hpp"

namespace Halyard::Relay {
namespace {

Core::LogEvent event(std::string messageTemplate, std::vector<Core::LogProperty> properties = {},
                     Core::LogLevel level = Core::LogLevel::Information) {
  Core::LogEvent e;
  e.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  e.level = level;
  e.messageTemplate = std::move(messageTemplate);
  e.properties = std::move(properties);
  return e;
}

TEST(AdminPanelLogBuffer, EntriesFromEvents) {
  const std::pair<Core::LogLevel, const char*> levels[] = {
      {Core::LogLevel::Verbose, "DBG"}, {Core::LogLevel::Debug, "DBG"},   {Core::LogLevel::Information, "INF"},
      {Core::LogLevel::Warning, "WRN"}, {Core::LogLevel::Error, "ERR"}, {Core::LogLevel::Fatal, "FTL"}};
  for (const auto& [level, name] : levels) EXPECT_EQ(AdminPanelLogBuffer::ShortLevel(level), name);

  auto e = event("Player {Name} has {Count} items {Missing}",
                 {{"Name", Core::LogValue(std::string("a\"b"))}, {"Count", Core::LogValue(3)},
                  {"SourceContext", Core::LogValue(std::string("Halyard.Relay.Server.Thing"))}});
  e.exception = std::string(20'000, 'x');
  const auto entry = AdminPanelLogBuffer::ToEntry(e);
  EXPECT_EQ(entry.Message, "Player \"a\\\"b\" has 3 items {Missing}");
  EXPECT_EQ(entry.SourceContext, "Halyard.Relay.Server.Thing");
  ASSERT_TRUE(entry.Exception);
  EXPECT_EQ(*entry.Exception, std::string(8192, 'x') + "\u2026 [truncated]");
  EXPECT_EQ(entry.Level, "INF");
  EXPECT_EQ(entry.Timestamp, e.timestamp);
  EXPECT_FALSE(AdminPanelLogBuffer::ToEntry(event("plain")).SourceContext);
}

TEST(AdminPanelLogBuffer, TruncatesAtUtf16Units) {
  EXPECT_EQ(AdminPanelLogBuffer::Truncate(std::string(8192, 'a')), std::string(8192, 'a'));
  EXPECT_EQ(AdminPanelLogBuffer::Truncate(std::string(8193, 'a')), std::string(8192, 'a') + "\u2026 [truncated]");
  // 8,191 units then a character outside the basic plane (two units): over the limit, cut before it.
  const std::string text = std::string(8191, 'a') + "\U0001F600";
  EXPECT_EQ(AdminPanelLogBuffer::Truncate(text), std::string(8191, 'a') + "\u2026 [truncated]");
  // Multi-byte characters of one unit each: 8,192 of them stay whole.
  std::string wide;
  for (int i = 0; i < 8192; ++i) wide += "\u00e9";
  EXPECT_EQ(AdminPanelLogBuffer::Truncate(wide), wide);
}

TEST(AdminPanelLogBuffer, RingClearAndSubscribers) {
  AdminPanelLogBuffer buffer;
  EXPECT_TRUE(buffer.GetHistory().empty());
  auto early = buffer.Subscribe();
  for (int i = 0; i < 1030; ++i) buffer.emit(event("n{N}", {{"N", Core::LogValue(i)}}));
  auto history = buffer.GetHistory();
  ASSERT_EQ(history.size(), 1000u);
  EXPECT_EQ(history.front().Message, "n30");
  EXPECT_EQ(history.back().Message, "n1029");

  buffer.Clear();
  EXPECT_TRUE(buffer.GetHistory().empty());
  buffer.emit(event("after"));
  history = buffer.GetHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Message, "after");

  // The subscriber from before the Clear holds the newest 1024 and keeps receiving.
  EXPECT_EQ(early.Reader->Count(), 1024u);
  EXPECT_EQ((*early.Reader->TryRead())->Message, "n7");
  LogEntryRef last;
  while (auto next = early.Reader->TryRead()) last = *next;
  EXPECT_EQ(last->Message, "after");

  buffer.Unsubscribe(early.Id);
  buffer.emit(event("unheard"));
  EXPECT_TRUE(early.Reader->IsCompleted());
}

// Emitting from several threads while another clears and reads: run under TSan (and ASan: a tiny
// ring makes writers replace the very slots a reader is copying); every entry read is whole.
TEST(AdminPanelLogBuffer, EmitWhileClearingAndReading) {
  for (const std::int32_t capacity : {1000, 4}) {
    AdminPanelLogBuffer buffer(capacity);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      for (int round = 0; !done; ++round) {
        for (const auto& entry : buffer.GetHistory()) ASSERT_EQ(entry.Message.rfind("t", 0), 0u);
        if (round % 2 == 0) buffer.Clear();
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 5000; ++i) buffer.emit(event("t{T}", {{"T", Core::LogValue(t)}}));
      });
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_LE(buffer.GetHistory().size(), static_cast<std::size_t>(capacity));
  }
}

}  // namespace
}  // namespace Halyard::Relay
