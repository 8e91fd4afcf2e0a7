#include <gtest/gtest.h>

#include <Windows.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/core/snippets/SnippetRegistry.h"
#include "client/core/snippets/SnippetRunner.h"
#include "client/engine/ue/UeJobQueue.h"
#include "client/snippets/agent/GameWindow.h"
#include "client/snippets/agent/InputDriver.h"
#include "tests/client/ClientFixture.h"

namespace input_driver_test {

using namespace Keel::GameAgent;
using Keel::SnippetRuntime::SnippetValue;
namespace desk = hly::standin::win32;

const KeyId kW{0, 0x11, 0, 0};
const KeyId kA{0, 0x1E, 0, 0};
const KeyId kUp{0, 0x48, 1, 0};
const KeyId kLeftButton{1, 0, 0, 0};

KeyEvent Dn(KeyId key) { return {key, 1}; }
KeyEvent Up(KeyId key) { return {key, 0}; }
InputStep StepDn(std::int32_t at, KeyId key) { return {at, key, 1}; }
InputStep StepUp(std::int32_t at, KeyId key) { return {at, key, 0}; }

TEST(InputDriver, WorkIdsStartAtOneAndStepsPlayWhenDue) {
  InputDriver driver;
  EXPECT_EQ(driver.Submit("p", {StepDn(0, kW), StepDn(0, kA), StepUp(100, kA), StepUp(100, kW)}, 1000), 1u);
  EXPECT_EQ(driver.Submit("p", {StepDn(0, kUp), StepUp(1, kUp)}, 1000), 2u);
  EXPECT_EQ(driver.Advance(1000), (std::vector<KeyEvent>{Dn(kW), Dn(kA), Dn(kUp)}));
  EXPECT_EQ(driver.StateOf(1), WorkState::Running);
  EXPECT_EQ(driver.Advance(1099), (std::vector<KeyEvent>{Up(kUp)}));
  EXPECT_EQ(driver.StateOf(2), WorkState::Finished);
  EXPECT_EQ(driver.Advance(1100), (std::vector<KeyEvent>{Up(kA), Up(kW)}));
  EXPECT_EQ(driver.StateOf(1), WorkState::Finished);
  EXPECT_EQ(driver.OwnerOf(1), "p");
  EXPECT_TRUE(driver.IsIdle());
  EXPECT_EQ(driver.StateOf(999999), WorkState::Unknown);
  EXPECT_EQ(driver.OwnerOf(999999), "");
}

TEST(InputDriver, SharedKeysGoDownOnceAndUpAfterTheLastHolder) {
  InputDriver driver;
  driver.Hold("one", {kW}, 0);
  driver.Hold("two", {kW}, 0);
  EXPECT_EQ(driver.Advance(0), (std::vector<KeyEvent>{Dn(kW)}));
  // Work pressing a key a hold keeps down sends neither a down nor an up.
  driver.Submit("three", {StepDn(0, kW), StepUp(10, kW)}, 0);
  EXPECT_EQ(driver.Advance(10), std::vector<KeyEvent>{});
  driver.Release("one", {kW});
  driver.Release("one", {kW});  // not held any more: nothing
  EXPECT_EQ(driver.Advance(20), std::vector<KeyEvent>{});
  driver.Release("two", {kW});
  EXPECT_EQ(driver.Advance(30), (std::vector<KeyEvent>{Up(kW)}));
}

TEST(InputDriver, HoldsExpireThirtySecondsAfterTheirLastRefresh) {
  InputDriver driver;
  driver.Hold("p", {kW, kLeftButton}, 1000);
  EXPECT_EQ(driver.Advance(1000), (std::vector<KeyEvent>{Dn(kW), Dn(kLeftButton)}));
  driver.Hold("p", {kW}, 11000);  // refreshed
  EXPECT_EQ(driver.Advance(30999), std::vector<KeyEvent>{});
  EXPECT_EQ(driver.Advance(31000), (std::vector<KeyEvent>{Up(kLeftButton)}));
  EXPECT_EQ(driver.Advance(40999), std::vector<KeyEvent>{});
  EXPECT_EQ(driver.Advance(41000), (std::vector<KeyEvent>{Up(kW)}));
  EXPECT_TRUE(driver.IsIdle());
}

TEST(InputDriver, InterruptsAndReleasesLetKeysUpInReverseOrder) {
  InputDriver driver;
  const auto a = driver.Submit("p", {StepDn(0, kW), StepDn(0, kA), StepUp(500, kA), StepUp(500, kW)}, 0);
  const auto b = driver.Submit("q", {StepDn(0, kUp), StepUp(500, kUp)}, 0);
  driver.Hold("p", {kLeftButton}, 0);
  driver.Hold("q", {kLeftButton}, 0);
  driver.Advance(0);
  driver.ReleaseProgram("p");
  EXPECT_EQ(driver.Advance(1), (std::vector<KeyEvent>{Up(kA), Up(kW)}));
  EXPECT_EQ(driver.StateOf(a), WorkState::Interrupted);
  driver.Interrupt(a);  // ended already: keeps its state
  EXPECT_EQ(driver.StateOf(a), WorkState::Interrupted);
  driver.ReleaseAll();
  EXPECT_EQ(driver.Advance(2), (std::vector<KeyEvent>{Up(kUp), Up(kLeftButton)}));
  EXPECT_EQ(driver.StateOf(b), WorkState::Interrupted);
  EXPECT_TRUE(driver.IsIdle());
}

TEST(InputDriver, EndingsAreRememberedFor4096LaterEndings) {
  InputDriver driver;
  const auto first = driver.Submit("p", {}, 0);
  driver.Advance(0);
  for (std::size_t i = 0; i < FinishedWorkLimit - 1; ++i) driver.Submit("p", {}, 0);
  driver.Advance(0);
  EXPECT_EQ(driver.StateOf(first), WorkState::Finished);
  driver.Submit("p", {}, 0);
  driver.Advance(0);
  EXPECT_EQ(driver.StateOf(first), WorkState::Unknown);
  EXPECT_EQ(driver.OwnerOf(first), "");
  EXPECT_EQ(driver.StateOf(first + 1), WorkState::Finished);
}

// The snippets, against the desktop stand-in with the game's window in front.
class InputSnippets : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    desk::ResetDesktop();
    desk::WindowSpec other;
    other.className = u"ConsoleWindowClass";  // a window of the same process with another class
    desk::AddWindow(other);
    desk::WindowSpec game;
    game.className = u"UnrealWindow";
    game.frame = RECT{100, 50, 1380, 800};
    game.client = RECT{108, 80, 1372, 792};
    game_ = desk::AddWindow(game);
    desk::SetForeground(game_);
    Settle();
  }
  void TearDown() override {
    Settle();
    desk::ResetDesktop();
    ClientFixture::TearDown();
  }
  // Lets every key up and runs the driver's queued flush, so no test inherits another's input.
  void Settle() {
    desk::SetForeground(game_);
    Call("ga_release_all_input", {});
    Keel::Core::UeJobQueue::Instance().RunPending();
    desk::TakeSentInputs();
    ClearLines();
  }

  struct Outcome {
    bool ok = false;
    std::string message;
    std::vector<std::uint8_t> result;
    std::int64_t Long() const {
      std::int64_t v = 0;
      EXPECT_EQ(result.size(), 9u);
      if (result.size() == 9) std::memcpy(&v, result.data() + 1, 8);
      return v;
    }
    std::string Text() const { return result.size() >= 5 ? std::string(result.begin() + 5, result.end()) : ""; }
  };
  static Outcome Call(const std::string& name, std::vector<SnippetValue> args) {
    std::lock_guard lock(Keel::SnippetRuntime::SnippetLock());
    auto execution = Keel::SnippetRuntime::SnippetRegistry::Instance().Invoke(
        name, args.data(), static_cast<std::int32_t>(args.size()), {});
    EXPECT_TRUE(execution.HasOutcome) << name;
    return Outcome{execution.Outcome.Ok, execution.Outcome.Message, execution.Outcome.Result};
  }
  // Literals only: the value points at the text, which must outlive the case tables.
  static SnippetValue Str(const char* text) {
    return SnippetValue{5, {}, 0, text, static_cast<std::int32_t>(std::strlen(text)), {}};
  }
  static SnippetValue Int(std::int32_t v) { return SnippetValue{2, {}, static_cast<std::uint32_t>(v), nullptr, 0, {}}; }
  static SnippetValue Long(std::int64_t v) { return SnippetValue{3, {}, static_cast<std::uint64_t>(v), nullptr, 0, {}}; }
  static SnippetValue Dbl(double v) { return SnippetValue{1, {}, std::bit_cast<std::uint64_t>(v), nullptr, 0, {}}; }

  // Runs engine ticks until the work ends; a generous ceiling, the clock is the real one.
  static void TickUntilEnded(std::int64_t id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (InputDriver::Instance().StateOf(static_cast<std::uint64_t>(id)) == WorkState::Running &&
           std::chrono::steady_clock::now() < until) {
      Keel::Core::UeJobQueue::Instance().RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  HWND game_ = nullptr;
};

TEST_F(InputSnippets, FindGameWindowReportsTheClientAreaOnTheScreen) {
  GameWindowInfo info = FindGameWindow();
  EXPECT_TRUE(info.Found);
  EXPECT_EQ(info.Left, 108);
  EXPECT_EQ(info.Top, 80);
  EXPECT_EQ(info.Width, 1264);
  EXPECT_EQ(info.Height, 712);
  EXPECT_TRUE(info.InFront);
  desk::SetForeground(nullptr);
  EXPECT_FALSE(FindGameWindow().InFront);
  ShowWindow(game_, SW_HIDE);
  info = FindGameWindow();
  EXPECT_FALSE(info.Found);
  EXPECT_EQ(info.Width, 0);
  desk::WindowSpec foreign;  // another process's game window is never ours
  foreign.className = u"UnrealWindow";
  foreign.processId = GetCurrentProcessId() + 1;
  desk::SetForeground(desk::AddWindow(foreign));
  EXPECT_FALSE(FindGameWindow().Found);
}

std::vector<INPUT> Sent() {
  std::vector<INPUT> out;
  for (const auto& sent : desk::TakeSentInputs()) out.push_back(sent.input);
  return out;
}
// A key record as "scan/flags", a mouse record as "mouse flags".
std::vector<std::string> Described(const std::vector<INPUT>& inputs) {
  std::vector<std::string> out;
  for (const INPUT& in : inputs) {
    char text[64];
    if (in.type == INPUT_KEYBOARD) {
      std::snprintf(text, sizeof text, "%02x/%u vk%u", in.ki.wScan, static_cast<unsigned>(in.ki.dwFlags), in.ki.wVk);
    } else {
      std::snprintf(text, sizeof text, "mouse %d,%d %#x", static_cast<int>(in.mi.dx), static_cast<int>(in.mi.dy),
                    static_cast<unsigned>(in.mi.dwFlags));
    }
    out.emplace_back(text);
  }
  return out;
}

TEST_F(InputSnippets, PressesSendScanCodesAtOnceAndTheirEndsAtLaterTicks) {
  // Holds long enough that a busy machine never reaches the ends before the press's own first send.
  const Outcome first = Call("ga_press_key", {Str("bot"), Str("ctrl+up"), Int(250)});
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(Described(Sent()), (std::vector<std::string>{"1d/8 vk0", "48/9 vk0"}));
  TickUntilEnded(first.Long());
  EXPECT_EQ(Call("ga_work_state", {Long(first.Long())}).Text(), "finished");
  EXPECT_EQ(Described(Sent()), (std::vector<std::string>{"48/11 vk0", "1d/10 vk0"}));

  const Outcome click = Call("ga_click", {Str("bot"), Str("RIGHT"), Int(250)});
  ASSERT_TRUE(click.ok) << click.message;
  EXPECT_EQ(click.Long(), first.Long() + 1);
  TickUntilEnded(click.Long());
  EXPECT_EQ(Described(Sent()), (std::vector<std::string>{"mouse 0,0 0x8", "mouse 0,0 0x10"}));

  const Outcome input = Call("ga_input", {Str("bot"), Str("w:down@0; a@0; w:up@5")});
  ASSERT_TRUE(input.ok) << input.message;
  EXPECT_EQ(input.Long(), first.Long() + 2);
  TickUntilEnded(input.Long());
  EXPECT_EQ(Described(Sent()), (std::vector<std::string>{"11/8 vk0", "1e/8 vk0", "11/10 vk0", "1e/10 vk0"}));
  EXPECT_TRUE(InputDriver::Instance().IsIdle());
}

TEST_F(InputSnippets, TwoProgramsHoldingOneKeySendOneDownAndOneUp) {
  EXPECT_TRUE(Call("ga_key_down", {Str("one"), Str("w")}).ok);
  EXPECT_TRUE(Call("ga_key_down", {Str("two"), Str("W")}).ok);
  EXPECT_TRUE(Call("ga_mouse_down", {Str("two"), Str("left")}).ok);
  EXPECT_EQ(Described(Sent()), (std::vector<std::string>{"11/8 vk0", "mouse 0,0 0x2"}));
  EXPECT_TRUE(Call("ga_key_up", {Str("one"), Str("w")}).ok);
  EXPECT_TRUE(Call("ga_key_up", {Str("one"), Str("w")}).ok) << "a key the program does not hold";
  EXPECT_EQ(Sent().size(), 0u);
  EXPECT_TRUE(desk::ScanCodeDown(0x11, false)) << "still held by the second program";
  EXPECT_TRUE(Call("ga_release_program", {Str("two")}).ok);
  EXPECT_EQ(Described(Sent()), (std::vector<std::string>{"11/10 vk0", "mouse 0,0 0x4"}));
  EXPECT_FALSE(desk::ScanCodeDown(0x11, false));
  EXPECT_EQ(GetAsyncKeyState(VK_LBUTTON) & 0x8000, 0);
  EXPECT_TRUE(InputDriver::Instance().IsIdle());
}

TEST_F(InputSnippets, KeyDownsDueWhileTheGameIsInTheBackgroundAreDroppedAndTheirUpsSent) {
  const Outcome work = Call("ga_input", {Str("bot"), Str("w@20")});
  ASSERT_TRUE(work.ok) << work.message;
  EXPECT_EQ(Sent().size(), 0u);
  desk::SetForeground(nullptr);  // the player switched windows
  TickUntilEnded(work.Long());
  EXPECT_EQ(Described(Sent()), (std::vector<std::string>{"11/10 vk0"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"3|[GameAgent] w not pressed: the game's window is not in front."}));
}

TEST_F(InputSnippets, AShortSendIsLoggedWithTheError) {
  desk::LimitSendInput(1, 1450);
  ASSERT_TRUE(Call("ga_key_down", {Str("bot"), Str("ctrl+s")}).ok);
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"4|[GameAgent] SendInput sent 1 of 2 inputs (error 1450)."}));
  desk::LimitSendInput(std::nullopt, 0);
}

TEST_F(InputSnippets, FailuresNameTheWindowOrTheArgument) {
  struct Case {
    const char* name;
    std::vector<SnippetValue> args;
    bool inFront;
    std::string message;
  };
  const std::string notFound = "snippet threw: The game's window was not found.";
  const std::string behind = "snippet threw: The game's window is not in front, so input would go to another window.";
  const std::vector<Case> cases = {
      {"ga_press_key", {Str("p"), Str("w"), Int(100)}, false, behind},
      {"ga_click", {Str("p"), Str("left"), Int(100)}, false, behind},
      {"ga_input", {Str("p"), Str("w@0")}, false, behind},
      {"ga_key_down", {Str("p"), Str("w")}, false, behind},
      {"ga_mouse_down", {Str("p"), Str("middle")}, false, behind},
      {"ga_move_mouse_to", {Dbl(0.5), Dbl(0.5)}, false, behind},
      {"ga_move_mouse_by", {Int(5), Int(5)}, false, behind},
      {"ga_press_key", {Str("p"), Str("w"), Int(0)}, false, "snippet threw: A press lasts 1 to 30000 ms, not 0."},
      {"ga_click", {Str("p"), Str("side"), Int(10)}, true,
       "snippet threw: Unknown mouse button \"side\": left, right or middle."},
      {"ga_move_mouse_to", {Dbl(1.5), Dbl(0)}, true,
       "snippet threw: x and y are fractions of the game window, from 0 to 1, not 1.5 and 0."},
      {"ga_interrupt_work", {Str("p"), Long(999999)}, true, "snippet threw: There is no work 999999."},
  };
  for (const Case& c : cases) {
    desk::SetForeground(c.inFront ? game_ : nullptr);
    const Outcome outcome = Call(c.name, c.args);
    EXPECT_FALSE(outcome.ok) << c.name;
    EXPECT_EQ(outcome.message, c.message) << c.name;
  }
  desk::RemoveWindow(game_);
  EXPECT_EQ(Call("ga_key_down", {Str("p"), Str("w")}).message, notFound);
  EXPECT_EQ(Sent().size(), 0u);
  EXPECT_TRUE(InputDriver::Instance().IsIdle()) << "nothing is queued after a failure";
  EXPECT_TRUE(Call("ga_key_up", {Str("p"), Str("w")}).ok) << "letting go needs no window";
}

TEST_F(InputSnippets, WorkStatesAndOwners) {
  EXPECT_EQ(Call("ga_work_state", {Long(999999)}).Text(), "unknown");
  const Outcome work = Call("ga_press_key", {Str("bot"), Str("w"), Int(30000)});
  ASSERT_TRUE(work.ok);
  EXPECT_EQ(Call("ga_work_state", {Long(work.Long())}).Text(), "running");
  EXPECT_EQ(Call("ga_interrupt_work", {Str("Bot"), Long(work.Long())}).message,
            "snippet threw: Work " + std::to_string(work.Long()) + " belongs to another program.");
  EXPECT_TRUE(Call("ga_interrupt_work", {Str("bot"), Long(work.Long())}).ok);
  EXPECT_EQ(Call("ga_work_state", {Long(work.Long())}).Text(), "interrupted");
  EXPECT_EQ(Described(Sent()), (std::vector<std::string>{"11/8 vk0", "11/10 vk0"}));

  const Outcome quick = Call("ga_press_key", {Str("bot"), Str("w"), Int(1)});
  TickUntilEnded(quick.Long());
  EXPECT_TRUE(Call("ga_interrupt_work", {Str("bot"), Long(quick.Long())}).ok);
  EXPECT_EQ(Call("ga_work_state", {Long(quick.Long())}).Text(), "finished");
}

TEST_F(InputSnippets, MoveMouseToPlacesTheCursorOnTheClientArea) {
  desk::SetMonitors({desk::MonitorSpec{}, desk::MonitorSpec{RECT{-1280, 0, 0, 1024}, RECT{-1280, 0, 0, 1000}, false}});
  struct Case {
    double x, y;
    LONG screenX, screenY;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, 0, 108, 80, "The cursor is at 0, 0 of the window (1264x712 pixels)."},
      {1, 1, 1371, 791, "The cursor is at 1263, 711 of the window (1264x712 pixels)."},
      {0.5, 0.25, 740, 258, "The cursor is at 632, 178 of the window (1264x712 pixels)."},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Call("ga_move_mouse_to", {Dbl(c.x), Dbl(c.y)});
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.Text(), c.text);
    const std::vector<INPUT> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].mi.dwFlags, 0xC001u);
    POINT cursor{};
    GetCursorPos(&cursor);
    EXPECT_EQ(cursor.x, c.screenX) << c.x;
    EXPECT_EQ(cursor.y, c.screenY) << c.y;
  }
  EXPECT_TRUE(Call("ga_move_mouse_by", {Int(-8), Int(3)}).ok);
  EXPECT_EQ(Described(Sent()), (std::vector<std::string>{"mouse -8,3 0x1"}));
  EXPECT_TRUE(InputDriver::Instance().IsIdle()) << "cursor moves bypass the driver";
}

TEST_F(InputSnippets, AtUnloadEveryKeyComesUpEvenWithTheGameBehind) {
  InputDriver driver;  // the unload step runs on the plug-in's own driver; a local one shows it
  driver.Submit("p", {StepDn(0, kW), StepUp(1000, kW)}, NowMs());
  driver.Hold("q", {kUp, kLeftButton}, NowMs());
  SendKeyEvents(driver.Advance(NowMs()));
  EXPECT_TRUE(desk::ScanCodeDown(0x48, true));
  desk::SetForeground(nullptr);
  LetEverythingUp(driver);
  EXPECT_TRUE(driver.IsIdle());
  // Holds queue their downs when taken, work its steps when advanced.
  EXPECT_EQ(Described(Sent()), (std::vector<std::string>{"48/9 vk0", "mouse 0,0 0x2", "11/8 vk0", "11/10 vk0",
                                                         "48/11 vk0", "mouse 0,0 0x4"}));
  EXPECT_FALSE(desk::ScanCodeDown(0x11, false));
  EXPECT_FALSE(desk::ScanCodeDown(0x48, true));
}

TEST_F(InputSnippets, LoadIdIsOneNonNegativeValuePerProcess) {
  const std::int64_t id = Call("ga_load_id", {}).Long();
  EXPECT_GE(id, 0);
  EXPECT_EQ(Call("ga_load_id", {}).Long(), id);
}

TEST_F(InputSnippets, AFailureReachesThePollAsItsText) {
  auto& runner = Keel::SnippetRuntime::SnippetRunner::Instance();
  const SnippetValue args[] = {Dbl(1.5), Dbl(0)};
  ASSERT_TRUE(runner.Begin("ga_move_mouse_to", args, 2, 0));
  runner.Pump();
  bool finished = false, ok = true;
  const std::uint8_t* data = nullptr;
  std::int32_t length = 0;
  const char* message = "";
  runner.Poll(finished, ok, data, length, message);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(ok);
  EXPECT_STREQ(message, "snippet threw: x and y are fractions of the game window, from 0 to 1, not 1.5 and 0.");
}

}  // namespace input_driver_test
