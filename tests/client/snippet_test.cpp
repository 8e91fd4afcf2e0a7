#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/core/snippets/SnippetRegistry.h"
#include "client/core/snippets/SnippetRunner.h"
#include "hly/standin/ue4ss.h"
#include "hly/text.h"
#include "tests/support/beside_program.hpp"

// A parameter type whose conversion fails, to reach the task starter's guard.
struct FailingArgument {};
namespace Keel::SnippetRuntime::detail {
template <>
struct ParamKind<FailingArgument> {
  static constexpr SnippetValueKind kind = SnippetValueKind::Int32;
  static FailingArgument Get(const SnippetValue&) { throw std::runtime_error("conversion failed"); }
};
}  // namespace Keel::SnippetRuntime::detail

namespace {

using namespace Keel::SnippetRuntime;
using Bytes = std::vector<std::uint8_t>;

SnippetValue Int(std::int32_t v) { return SnippetValue{2, {}, static_cast<std::uint32_t>(v), nullptr, 0, {}}; }
SnippetValue Long(std::int64_t v) { return SnippetValue{3, {}, static_cast<std::uint64_t>(v), nullptr, 0, {}}; }
SnippetValue Dbl(double v) { return SnippetValue{1, {}, std::bit_cast<std::uint64_t>(v), nullptr, 0, {}}; }
SnippetValue Str(const char* text, std::int32_t length) { return SnippetValue{5, {}, 0, text, length, {}}; }

struct End {
  bool finished = false;
  bool ok = false;
  Bytes result;
  std::string message;
  int pumps = 0;
};

// Polls once: the runner's answer as a value.
End PollNow(int* active = nullptr) {
  End end;
  const std::uint8_t* data = nullptr;
  std::int32_t length = 0;
  const char* message = "";
  const bool wasActive = SnippetRunner::Instance().Poll(end.finished, end.ok, data, length, message);
  if (active != nullptr) *active = wasActive ? 1 : 0;
  if (end.finished) {
    end.result.assign(data, data + length);
    end.message = message;
  }
  return end;
}

End RunSnippet(const char* name, std::vector<SnippetValue> args, std::int32_t timeoutMs = 0, int maxPumps = 1000) {
  auto& runner = SnippetRunner::Instance();
  EXPECT_TRUE(runner.Begin(name, args.data(), static_cast<std::int32_t>(args.size()), timeoutMs));
  for (int pump = 1; pump <= maxPumps; ++pump) {
    runner.Pump();
    End end = PollNow();
    if (end.finished) {
      end.pumps = pump;
      return end;
    }
    if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << name << " did not end";
  return {};
}

TEST(SnippetWire, EachKindHasItsByteForm) {
  struct Case {
    SnippetValue value;
    Bytes bytes;
  } cases[] = {
      {SnippetValue{0, {}, std::bit_cast<std::uint32_t>(1.5f), nullptr, 0, {}}, {0, 0x00, 0x00, 0xC0, 0x3F}},
      {Dbl(2.0), {1, 0, 0, 0, 0, 0, 0, 0, 0x40}},
      {Int(-2), {2, 0xFE, 0xFF, 0xFF, 0xFF}},
      {Long(0x0102030405060708), {3, 8, 7, 6, 5, 4, 3, 2, 1}},
      {SnippetValue{4, {}, 0x100, nullptr, 0, {}}, {4, 0}},  // only the low byte counts
      {SnippetValue{4, {}, 0x7, nullptr, 0, {}}, {4, 1}},
      {Str("h\xC3\xA9", 3), {5, 3, 0, 0, 0, 'h', 0xC3, 0xA9}},
      {Str(nullptr, 4), {5, 0, 0, 0, 0}},
      {SnippetValue{6, {}, 0x1122, nullptr, 0, {}}, {6, 0x22, 0x11, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Bytes out;
    SnippetWire::WriteValue(out, c.value);
    EXPECT_EQ(out, c.bytes) << "kind " << int(c.value.Kind);
  }
  Bytes out;
  try {
    SnippetWire::WriteValue(out, SnippetValue{7, {}, 0, nullptr, 0, {}});
    ADD_FAILURE() << "kind 7 was written";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "snippet wire: unknown type tag on write");
  }
  EXPECT_EQ(out, Bytes{7}) << "the kind byte is written before the error";
}

std::int32_t TestAdd(std::int32_t a, std::int32_t b, std::stop_token) { return a + b; }
hly::WString TestEcho(hly::WString s, std::stop_token) { return s; }
SnippetTask<std::int32_t> TestTask(std::int32_t a, std::stop_token) { co_return a; }
void Nothing(void*, std::stop_token) {}

TEST(SnippetRegistry, CatalogOfAddAndEchoIsFiftySixBytesInNameOrder) {
  SnippetRegistry registry;
  registry.Register("echo", &TestEcho);
  registry.Register("add", &TestAdd);
  const Bytes expected = {2, 0, 0, 0,                                                      // count
                          3, 0, 0, 0, 'a', 'd', 'd', 1, 2, 0, 0, 0,                        // add, native, 2 params
                          4, 0, 0, 0, 'a', 'r', 'g', '0', 2, 4, 0, 0, 0, 'a', 'r', 'g', '1', 2,  // int, int
                          4, 0, 0, 0, 'e', 'c', 'h', 'o', 1, 1, 0, 0, 0,                   // echo, native, 1 param
                          4, 0, 0, 0, 'a', 'r', 'g', '0', 5};                              // wstring
  EXPECT_EQ(expected.size(), 56u);
  EXPECT_EQ(registry.WriteCatalog(), expected);
  EXPECT_EQ(SnippetRegistry().WriteCatalog(), (Bytes{0, 0, 0, 0}));
}

TEST(SnippetRegistry, ALaterRegistrationReplacesEveryField) {
  SnippetRegistry registry;
  registry.Register("x", &TestTask);
  ASSERT_TRUE(registry.Find("x")->Starter);
  registry.Register("x", &Nothing);
  const SnippetEntry* entry = registry.Find("x");
  EXPECT_FALSE(entry->Starter) << "the task starter of the first registration is dropped";
  EXPECT_TRUE(entry->Invoker);
  EXPECT_EQ(entry->Kinds, std::vector<SnippetValueKind>{SnippetValueKind::Pointer});
  registry.AddEntry("x", 0, {SnippetValueKind::Double}, {});
  EXPECT_EQ(registry.Find("x")->Native, 0);
  EXPECT_EQ(registry.WriteCatalog(), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 'x', 0, 1, 0, 0, 0, 4, 0, 0, 0, 'a', 'r', 'g', '0', 1}));
  EXPECT_EQ(registry.Find("X"), nullptr) << "names match case-sensitively";
}

TEST(SnippetRegistry, ArgumentChecksNameTheFirstMismatch) {
  const std::vector<SnippetValueKind> addKinds = {SnippetValueKind::Int32, SnippetValueKind::Int32};
  const SnippetValue oneLong[] = {Long(1)};
  const SnippetValue intDouble[] = {Int(1), Dbl(1)};
  const SnippetValue unknownKind[] = {Int(1), SnippetValue{9, {}, 0, nullptr, 0, {}}};
  struct Case {
    const SnippetValue* args;
    std::int32_t count;
    const char* text;
  } cases[] = {
      {oneLong, 1, "snippet 'add' expects (arg0: int, arg1: int); got 1 args (arg0: long)"},
      {intDouble, 2,
       "snippet 'add' expects (arg0: int, arg1: int); got (arg0: int, arg1: double): arg 2 'arg1' is double, expected int"},
      {unknownKind, 2,
       "snippet 'add' expects (arg0: int, arg1: int); got (arg0: int, arg1: ?): arg 2 'arg1' is ?, expected int"},
      {nullptr, 0, "snippet 'add' expects (arg0: int, arg1: int); got 0 args ()"},
      {nullptr, 2, "snippet 'add' expects (arg0: int, arg1: int); got 0 args ()"},  // null arguments read as none
      {intDouble, -3, "snippet 'add' expects (arg0: int, arg1: int); got 0 args ()"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SnippetRegistry::CheckArguments("add", addKinds, c.args, c.count).value_or("<none>"), c.text);
  }
  const SnippetValue good[] = {Int(1), Int(2)};
  EXPECT_FALSE(SnippetRegistry::CheckArguments("add", addKinds, good, 2));
}

TEST(SnippetRunner, SynchronousSnippetEndsInTheFirstPump) {
  auto& runner = SnippetRunner::Instance();
  const SnippetValue args[] = {Int(2), Int(3)};
  ASSERT_TRUE(runner.Begin("add", args, 2, 0));
  EXPECT_FALSE(runner.Begin("add", args, 2, 0)) << "one snippet in flight";
  int active = 0;
  End running = PollNow(&active);
  EXPECT_EQ(active, 1);
  EXPECT_FALSE(running.finished);
  runner.Pump();
  End end = PollNow(&active);
  EXPECT_EQ(active, 1);
  EXPECT_TRUE(end.finished);
  EXPECT_TRUE(end.ok);
  EXPECT_EQ(end.result, (Bytes{2, 5, 0, 0, 0}));
  EXPECT_EQ(end.message, "");
  PollNow(&active);
  EXPECT_EQ(active, 0) << "the slot is free after the end was reported";
}

TEST(SnippetRunner, OutcomesOfTheTestSnippets) {
  char buffer[] = "h\xC3\xA9llo";
  const SnippetValue echoArg[] = {Str(buffer, 6)};
  auto& runner = SnippetRunner::Instance();
  ASSERT_TRUE(runner.Begin("echo", echoArg, 1, 0));
  std::memset(buffer, 'x', sizeof buffer - 1);  // the caller's buffer may go right after begin
  runner.Pump();
  End echo = PollNow();
  EXPECT_EQ(echo.result, (Bytes{5, 6, 0, 0, 0, 'h', 0xC3, 0xA9, 'l', 'l', 'o'}));

  struct Case {
    const char* name;
    std::vector<SnippetValue> args;
    bool ok;
    Bytes result;
    std::string message;
    int pumps;
  } cases[] = {
      {"mul", {Int(-4), Int(5)}, true, {2, 0xEC, 0xFF, 0xFF, 0xFF}, "", 1},
      {"add", {Int(INT32_MAX), Int(1)}, true, {2, 0, 0, 0, 0x80}, "", 1},  // wraps
      {"add_slow", {Int(2), Int(3)}, true, {2, 5, 0, 0, 0}, "", 4},
      {"echo", {Str(nullptr, 3)}, true, {5, 0, 0, 0, 0}, "", 1},
      {"echo", {Str("abc", -1)}, true, {5, 0, 0, 0, 0}, "", 1},  // a negative length is the empty text
      {"add", {Long(1)}, false, {}, "snippet 'add' expects (arg0: int, arg1: int); got 1 args (arg0: long)", 1},
      {"nope", {}, false, {}, "unknown snippet 'nope'", 1},
  };
  for (const auto& c : cases) {
    End end = RunSnippet(c.name, c.args);
    EXPECT_EQ(end.ok, c.ok) << c.name;
    EXPECT_EQ(end.result, c.result) << c.name;
    EXPECT_EQ(end.message, c.message) << c.name;
    if (c.ok) {
      EXPECT_EQ(end.pumps, c.pumps) << c.name;
    }
  }
}

TEST(SnippetRunner, UnknownAndNullNamesEndWithoutAPump) {
  for (const char* name : {"missing", ""}) {
    ASSERT_TRUE(SnippetRunner::Instance().Begin(name, nullptr, 0, 0));
    End end = PollNow();
    EXPECT_TRUE(end.finished);
    EXPECT_FALSE(end.ok);
    EXPECT_EQ(end.message, std::string("unknown snippet '") + name + "'");
  }
}

TEST(SnippetRunner, NegativeCountsAndNullArgumentsReachTheCheckAsNoArguments) {
  auto& runner = SnippetRunner::Instance();
  ASSERT_TRUE(runner.Begin("add", nullptr, 2, 0));
  runner.Pump();
  EXPECT_EQ(PollNow().message, "snippet 'add' expects (arg0: int, arg1: int); got 0 args ()");
  const SnippetValue args[] = {Int(1), Int(2)};
  ASSERT_TRUE(runner.Begin("add", args, -5, 0));
  runner.Pump();
  EXPECT_EQ(PollNow().message, "snippet 'add' expects (arg0: int, arg1: int); got 0 args ()");
}

TEST(SnippetRunner, SpinEndsWithTheTimeOutText) {
  const auto start = std::chrono::steady_clock::now();
  End end = RunSnippet("spin", {}, 50, 100000);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.message, "snippet 'spin' timed out after 50 ms");
  EXPECT_TRUE(end.result.empty());
}

TEST(SnippetRunner, ASuccessAfterTheDeadlineKeepsItsSuccess) {
  auto& runner = SnippetRunner::Instance();
  const SnippetValue args[] = {Int(1), Int(1)};
  ASSERT_TRUE(runner.Begin("add", args, 2, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  runner.Pump();
  End end = PollNow();
  EXPECT_TRUE(end.ok);
  EXPECT_EQ(end.message, "");
  // A failing native end after the deadline is rewritten, the argument message included.
  ASSERT_TRUE(runner.Begin("add", args, 1, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  runner.Pump();
  EXPECT_EQ(PollNow().message, "snippet 'add' timed out after 1 ms");
}

SnippetTask<std::int32_t> NeverStarts(FailingArgument, std::stop_token) { co_return 1; }

TEST(SnippetRunner, AThrowingTaskStartEndsTheSnippetInsteadOfRetrying) {
  SnippetRegistry::Instance().Register("t_failing_start", &NeverStarts);
  End end = RunSnippet("t_failing_start", {Int(1)}, 0, 3);
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.message, "snippet threw: conversion failed");
  EXPECT_EQ(end.pumps, 1);
}

std::int32_t Throws(std::int32_t code, std::stop_token) {
  if (code == 1) throw std::out_of_range("bad index");
  throw 42;
}

TEST(SnippetRunner, ThrownExceptionsBecomeTheMessage) {
  SnippetRegistry::Instance().Register("t_throws", &Throws);
  EXPECT_EQ(RunSnippet("t_throws", {Int(1)}).message, "snippet threw: bad index");
  EXPECT_EQ(RunSnippet("t_throws", {Int(2)}).message, "snippet threw a non-standard exception");
}

class ManagedSnippets : public ::testing::Test {
 protected:
  void SetUp() override {
    SnippetRegistry::Instance().AddEntry("m_sum", 0, {SnippetValueKind::Int32, SnippetValueKind::String}, {});
  }
  void TearDown() override { SnippetRunner::Instance().ManagedDriver = {}; }

  void InstallDriver(bool beginOk, int stepsToEnd, bool ok) {
    auto& driver = SnippetRunner::Instance().ManagedDriver;
    driver.Begin = [this, beginOk](const std::string& name, const SnippetValue* args, std::int32_t count) {
      begun.push_back(name + "/" + std::to_string(count) + "/" + std::string(args[1].Text, args[1].TextLength));
      return beginOk;
    };
    driver.Step = [this] { ++steps; };
    driver.Poll = [this, stepsToEnd, ok](bool& done, bool& success, Bytes& bytes, std::string& message) {
      done = steps >= stepsToEnd || cancels > 0;
      if (done) {
        success = ok;
        if (ok) bytes = {2, 9, 0, 0, 0};
        else message = "managed says no";
      }
      return true;
    };
    driver.Cancel = [this] { ++cancels; };
  }

  std::vector<std::string> begun;
  int steps = 0;
  int cancels = 0;
};

TEST_F(ManagedSnippets, RunThroughTheDriverOnceBegun) {
  const char text[] = "seven";
  End end = RunSnippet("m_sum", {Int(2), Str(text, 5)});
  EXPECT_EQ(end.message, "managed snippet driver unavailable");
  InstallDriver(true, 3, true);
  end = RunSnippet("m_sum", {Int(2), Str(text, 5)});
  EXPECT_TRUE(end.ok);
  EXPECT_EQ(end.result, (Bytes{2, 9, 0, 0, 0}));
  EXPECT_EQ(end.pumps, 3) << "a step on the begin's tick too";
  EXPECT_EQ(begun, std::vector<std::string>{"m_sum/2/seven"});
}

TEST_F(ManagedSnippets, FailuresKeepTheirOwnTextsExceptAfterTheDeadline) {
  const char text[] = "x";
  InstallDriver(false, 1, true);
  EXPECT_EQ(RunSnippet("m_sum", {Int(2), Str(text, 1)}).message, "managed SnippetBegin failed");
  InstallDriver(true, 1, false);
  EXPECT_EQ(RunSnippet("m_sum", {Int(2), Str(text, 1)}).message, "managed says no");
  InstallDriver(true, 1000000, false);
  End end = RunSnippet("m_sum", {Int(2), Str(text, 1)}, 20, 100000);
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.message, "snippet 'm_sum' timed out after 20 ms") << "once the managed side reports done";
  EXPECT_EQ(cancels, 1) << "cancel is asked once, when the deadline passes";
}

// Begin and poll from another thread while the game thread pumps (run under TSan in the threads label).
TEST(SnippetRunner, BeginAndPollFromAnotherThreadBesideThePump) {
  std::atomic<bool> stop{false};
  std::thread game([&] {
    while (!stop.load()) SnippetRunner::Instance().Pump();
  });
  int completed = 0;
  for (int i = 0; i < 200; ++i) {
    const SnippetValue args[] = {Int(i), Int(1)};
    if (!SnippetRunner::Instance().Begin("add", args, 2, 0)) continue;
    for (;;) {
      End end = PollNow();
      if (end.finished) {
        EXPECT_EQ(end.result, (Bytes{2, static_cast<std::uint8_t>(i + 1), 0, 0, 0}));
        ++completed;
        break;
      }
    }
  }
  stop = true;
  game.join();
  EXPECT_EQ(completed, 200);
}

}  // namespace

namespace {

// Through the exports of the loaded plug-in copy.
TEST(SnippetExports, CatalogAndPollThroughTheLoadedPlugin) {
  hly::standin::ue::CaptureDevice device(true);
  hly::standin::ue::ScopedDevices devices({&device});
  hly::standin::ue::ModLoader loader;
  ASSERT_TRUE(loader.Load(hly::test::besideProgram(HLY_TEST_MAIN_SO).string())) << loader.Error();
  using CatalogFn = const std::uint8_t* (*)(std::int32_t*);
  using BeginFn = std::int32_t (*)(const char*, const SnippetValue*, std::int32_t, std::int32_t);
  using PollFn = std::int32_t (*)(std::int32_t*, std::int32_t*, std::uint64_t*, std::int32_t*, std::uint64_t*);
  auto catalog = reinterpret_cast<CatalogFn>(loader.Symbol("keel_snippet_catalog"));
  auto begin = reinterpret_cast<BeginFn>(loader.Symbol("keel_snippet_begin"));
  auto poll = reinterpret_cast<PollFn>(loader.Symbol("keel_snippet_poll"));
  ASSERT_TRUE(catalog && begin && poll);

  std::int32_t size = -1;
  const std::uint8_t* bytes = catalog(&size);
  ASSERT_GE(size, 4);
  std::vector<std::string> names;
  std::size_t at = 4;
  auto u32 = [&](std::size_t pos) { return bytes[pos] | bytes[pos + 1] << 8 | bytes[pos + 2] << 16 | bytes[pos + 3] << 24; };
  for (std::uint32_t i = 0, n = u32(0); i < n; ++i) {
    const std::uint32_t length = u32(at);
    names.emplace_back(reinterpret_cast<const char*>(bytes + at + 4), length);
    at += 4 + length;
    EXPECT_EQ(bytes[at], 1) << names.back() << " is native";
    const std::uint32_t params = u32(at + 1);
    at += 5;
    for (std::uint32_t p = 0; p < params; ++p) at += 4 + u32(at) + 1;
  }
  EXPECT_EQ(at, static_cast<std::size_t>(size));
  // The engine probes ship; the snippets that take an address to read, free or fault at do not.
  EXPECT_EQ(names, (std::vector<std::string>{"add", "add_slow", "alch_dump", "alch_selftest", "alch_set", "echo", "ench_items",
                                             "ench_selftest", "extra_selftest", "ga_click", "ga_click_ui", "ga_console",
                                             "ga_enter_gameplay", "ga_focus_game", "ga_game_state", "ga_input", "ga_interrupt_work", "ga_key_down",
                                             "ga_key_up", "ga_load_id", "ga_look_at", "ga_look_at_object",
                                             "ga_mouse_down", "ga_mouse_up",
                                             "ga_move_along_path_to_location", "ga_move_along_path_to_object",
                                             "ga_move_mouse_by", "ga_move_mouse_to", "ga_move_straight_to_location",
                                             "ga_move_straight_to_object",
                                             "ga_multiplayer_connected", "ga_player", "ga_players", "ga_press_key",
                                             "ga_release_all_input",
                                             "ga_release_program", "ga_reset", "ga_session_defaults", "ga_ui",
                                             "ga_work_state", "item_data", "mul", "spin"}));

  std::int32_t finished = 7, ok = 7, length = 7;
  std::uint64_t result = 7, message = 0;
  EXPECT_EQ(poll(&finished, &ok, &result, &length, &message), 0);
  EXPECT_EQ(finished, 0);
  ASSERT_NE(message, 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(message), "");
  EXPECT_EQ(begin(nullptr, nullptr, 0, 0), 1);
  EXPECT_EQ(begin("add", nullptr, 0, 0), 0) << "the end is not polled yet";
  EXPECT_EQ(poll(&finished, &ok, &result, &length, &message), 1);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(message), "unknown snippet ''");
  EXPECT_EQ(poll(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(loader.Unload());
  for (const auto& line : device.Lines()) {
    EXPECT_LT(line.level, 3) << "unexpected log line: " << hly::Utf16ToUtf8(line.text);
  }
}

}  // namespace
