// The input snippets of the game agent: keys, mouse buttons and timed sequences through the input
// driver, cursor moves straight to SendInput, and the work ids' states.
#include <Windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>

#include <fmt/format.h>

#include "client/core/snippets/SnippetRegistry.h"
#include "client/snippets/agent/GameWindow.h"
#include "client/snippets/agent/InputDriver.h"
#include "client/snippets/agent/KeyInput.h"
#include "client/snippets/agent/UiReader.h"
#include "hly/text.h"

namespace Keel::GameAgent {
namespace {

using hly::WString;

std::string Utf8(const WString& text) { return hly::Utf16ToUtf8(text); }

// The gate for the snippets that press keys or move the cursor. Those that only release or
// interrupt do not pass through it, so keys can still be let up after the game has lost the
// foreground.
GameWindowInfo RequireGameWindowInFront() {
  const GameWindowInfo window = FindGameWindow();
  if (!window.Found) throw std::runtime_error("The game's window was not found.");
  if (!window.InFront) throw std::runtime_error("The game's window is not in front, so input would go to another window.");
  return window;
}

// The window check comes before Submit, so a refused call leaves no work behind. The Flush sends
// the steps due at 0 at once and starts the jobs that play the later ones; the id returned is what
// WorkStateOf and InterruptWork take.
std::int64_t SubmitWork(std::string program, std::vector<InputStep> steps) {
  RequireGameWindowInFront();
  InputDriver& driver = InputDriver::Instance();
  const std::uint64_t id = driver.Submit(std::move(program), std::move(steps), NowMs());
  driver.Flush();
  return static_cast<std::int64_t>(id);
}

KeyId MouseKey(std::int32_t button) { return KeyId{static_cast<std::int32_t>(KeyKind::Mouse), 0, 0, button}; }

std::int64_t PressKey(WString program, WString keys, std::int32_t ms, std::stop_token) {
  return SubmitWork(Utf8(program), PressChord(Utf8(keys), ms));
}

std::int64_t Click(WString program, WString button, std::int32_t ms, std::stop_token) {
  // PressChord takes text, so the button makes a round trip: "right" becomes button 1, then the
  // name mouse_right, which is parsed back to the same key. A click thus shares the length limits
  // of a key press.
  const std::string name = KeyName(MouseKey(ParseMouseButton(Utf8(button))));
  return SubmitWork(Utf8(program), PressChord(name, ms));
}

std::int64_t Input(WString program, WString sequence, std::stop_token) {
  return SubmitWork(Utf8(program), ParseSequence(Utf8(sequence)));
}

void HoldKeys(const std::string& program, const std::vector<KeyId>& keys) {
  RequireGameWindowInFront();
  InputDriver& driver = InputDriver::Instance();
  driver.Hold(program, keys, NowMs());
  driver.Flush();
}

void ReleaseKeys(const std::string& program, std::vector<KeyId> keys) {
  InputDriver& driver = InputDriver::Instance();
  driver.Release(program, keys);
  driver.Flush();
}

// The keys stay down after the return, until they are released or HoldTimeoutMs (30 s) has passed.
// Calling again with the same keys restarts that time.
bool KeyDown(WString program, WString keys, std::stop_token) {
  HoldKeys(Utf8(program), ParseChord(Utf8(keys)));
  return true;
}

bool KeyUp(WString program, WString keys, std::stop_token) {
  std::vector<KeyId> parsed = ParseChord(Utf8(keys));
  // Lets the keys up in the opposite order to KeyDown: for "ctrl+c" first c, then ctrl.
  std::reverse(parsed.begin(), parsed.end());
  ReleaseKeys(Utf8(program), std::move(parsed));
  return true;
}

bool MouseDown(WString program, WString button, std::stop_token) {
  const KeyId key = MouseKey(ParseMouseButton(Utf8(button)));
  HoldKeys(Utf8(program), {key});
  return true;
}

bool MouseUp(WString program, WString button, std::stop_token) {
  const KeyId key = MouseKey(ParseMouseButton(Utf8(button)));
  ReleaseKeys(Utf8(program), {key});
  return true;
}

WString MoveMouseTo(double x, double y, std::stop_token) {
  // Written so that NaN fails too.
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) {
    throw std::invalid_argument(fmt::format("x and y are fractions of the game window, from 0 to 1, not {} and {}.", x, y));
  }
  const GameWindowInfo window = RequireGameWindowInFront();
  // Scaling by Width - 1 keeps x = 1 on the last pixel: at a width of 1920 it gives 1919, while
  // 0.5 gives 960. The added 0.5 rounds to the nearest pixel.
  const auto px = window.Left + static_cast<std::int32_t>(std::trunc(x * (window.Width - 1) + 0.5));
  const auto py = window.Top + static_cast<std::int32_t>(std::trunc(y * (window.Height - 1) + 0.5));
  // Absolute mouse input runs from 0 to 65535 over the whole virtual screen, whose origin is
  // negative when a monitor lies left of or above the primary one. With vx = -1920, vw = 3840 and
  // px = 0, dx is 1920 * 65535 / 3839 = 32776. The 64-bit types leave room for the product.
  const std::int64_t vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const std::int64_t vw = GetSystemMetrics(SM_CXVIRTUALSCREEN), vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // A one-pixel (or unreadable) virtual screen would divide by zero.
  const std::int64_t dx = (px - vx) * 65535 / std::max<std::int64_t>(vw - 1, 1);
  const std::int64_t dy = (py - vy) * 65535 / std::max<std::int64_t>(vh - 1, 1);
  SendMouseMove(static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy),
                MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE);
  return hly::Utf8ToUtf16(fmt::format("The cursor is at {}, {} of the window ({}x{} pixels).", px - window.Left,
                                      py - window.Top, window.Width, window.Height));
}

bool MoveMouseBy(std::int32_t dx, std::int32_t dy, std::stop_token) {
  RequireGameWindowInFront();
  // Without MOUSEEVENTF_ABSOLUTE the values are offsets from the current position, and Windows
  // applies the user's pointer speed and acceleration to them.
  SendMouseMove(dx, dy, MOUSEEVENTF_MOVE);
  return true;
}

std::int64_t ClickUi(WString program, WString text, std::int32_t index, std::stop_token stop) {
  RequireGameWindowInFront();
  const UiPart part = ChooseUiPart(CollectMenus(), Utf8(text), index);
  // Aims at the middle of the part. The clamp keeps a part that reaches past the window within the
  // range MoveMouseTo accepts: X = 0.9 with W = 0.3 gives 1.05 and becomes 1. The move must come
  // before the click, whose records carry no position.
  MoveMouseTo(std::clamp(part.X + part.W / 2, 0.0, 1.0), std::clamp(part.Y + part.H / 2, 0.0, 1.0), stop);
  return Click(std::move(program), HLY_W("left"), 60, stop);
}

WString WorkStateOf(std::int64_t id, std::stop_token) {
  const WorkState state = InputDriver::Instance().StateOf(static_cast<std::uint64_t>(id));
  return hly::Utf8ToUtf16(WorkStateName(state));
}

bool InterruptWork(WString program, std::int64_t id, std::stop_token) {
  InputDriver& driver = InputDriver::Instance();
  const std::string owner = driver.OwnerOf(static_cast<std::uint64_t>(id));
  // An id that was never given out and one already dropped from the finished list both end here.
  // Finished work still has its owner, so interrupting it passes both checks, changes nothing and
  // returns true.
  if (owner.empty()) throw std::invalid_argument(fmt::format("There is no work {}.", id));
  if (owner != Utf8(program)) throw std::invalid_argument(fmt::format("Work {} belongs to another program.", id));
  driver.Interrupt(static_cast<std::uint64_t>(id));
  driver.Flush();
  return true;
}

bool ReleaseProgram(WString program, std::stop_token) {
  InputDriver& driver = InputDriver::Instance();
  driver.ReleaseProgram(Utf8(program));
  driver.Flush();
  return true;
}

bool ReleaseAllInput(std::stop_token) {
  InputDriver& driver = InputDriver::Instance();
  driver.ReleaseAll();
  driver.Flush();
  return true;
}

std::int64_t LoadId(std::stop_token) {
  // Drawn on the first call and then kept, so the id stays the same for as long as the plug-in is
  // loaded.
  static const std::int64_t id = [] {
    std::random_device device;
    const std::uint32_t r1 = device();
    const std::uint32_t r2 = device();
    // Two 31-bit halves make 62 bits, so the signed result is never negative.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(r1 & 0x7FFFFFFFu) << 31) | (r2 & 0x7FFFFFFFu));
  }();
  return id;
}

struct InputSnippetRegistrations {
  InputSnippetRegistrations() {
    auto& registry = SnippetRuntime::SnippetRegistry::Instance();
    registry.Register("ga_press_key", &PressKey);
    registry.Register("ga_click", &Click);
    registry.Register("ga_input", &Input);
    registry.Register("ga_key_down", &KeyDown);
    registry.Register("ga_key_up", &KeyUp);
    registry.Register("ga_mouse_down", &MouseDown);
    registry.Register("ga_mouse_up", &MouseUp);
    registry.Register("ga_move_mouse_to", &MoveMouseTo);
    registry.Register("ga_move_mouse_by", &MoveMouseBy);
    registry.Register("ga_click_ui", &ClickUi);
    registry.Register("ga_work_state", &WorkStateOf);
    registry.Register("ga_interrupt_work", &InterruptWork);
    registry.Register("ga_release_program", &ReleaseProgram);
    registry.Register("ga_release_all_input", &ReleaseAllInput);
    registry.Register("ga_load_id", &LoadId);
  }
};
// Exists for its constructor alone: static initialisation at load time puts the snippets into the
// registry.
const InputSnippetRegistrations registrations;

}  // namespace
}  // namespace Keel::GameAgent
