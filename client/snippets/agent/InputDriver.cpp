/*
 * Turns timed key sequences and open-ended holds into key-down and key-up events and sends them to
 * Windows. Work items and holds each claim keys through RaiseKey and give them back through
 * DropKey, which queue an event in pending_ only when a key's count leaves or reaches zero.
 * Advance expires holds, plays the steps that are due and hands over the queue; Flush sends it and
 * posts itself again while work or holds remain. Submitting, holding and releasing only change
 * this state, so a Flush must follow them.
 */
#include "client/snippets/agent/InputDriver.h"

#include <Windows.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "client/core/Log.h"
#include "client/engine/ue/UeJobQueue.h"
#include "client/snippets/agent/GameWindow.h"

namespace Keel::GameAgent {

std::string_view WorkStateName(WorkState state) {
  switch (state) {
    case WorkState::Running: return "running";
    case WorkState::Finished: return "finished";
    case WorkState::Interrupted: return "interrupted";
    default: return "unknown";
  }
}

std::uint64_t NowMs() {
  LARGE_INTEGER frequency{}, count{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&count);
  const auto f = static_cast<std::uint64_t>(frequency.QuadPart), c = static_cast<std::uint64_t>(count.QuadPart);
  // In two parts, so the nanoseconds do not overflow after a long uptime.
  const std::uint64_t ns = c / f * 1'000'000'000ULL + c % f * 1'000'000'000ULL / f;
  // With f = 10,000,000 and c = 25,000,000 the whole part gives 2 s and the remainder 500,000,000
  // ns, so the result is 2500.
  return ns / 1'000'000ULL;
}

namespace {

// The driver lets every key up when the plug-in's static objects go, so no key stays down in the game.
struct DriverHolder {
  InputDriver driver;
  ~DriverHolder() { LetEverythingUp(driver); }
};

void SendInputBatch(std::vector<INPUT>& records) {
  if (records.empty()) return;
  const UINT inserted = SendInput(static_cast<UINT>(records.size()), records.data(), static_cast<int>(sizeof(INPUT)));
  if (inserted != records.size()) {
    Core::Log(Core::kLogError, "[GameAgent] SendInput sent {} of {} inputs (error {}).", inserted, records.size(),
              GetLastError());
  }
}

INPUT KeyRecord(const KeyEvent& event) {
  INPUT record{};
  if (event.Key.Kind == static_cast<std::int32_t>(KeyKind::Mouse)) {
    static constexpr DWORD kDown[] = {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_MIDDLEDOWN};
    static constexpr DWORD kUp[] = {MOUSEEVENTF_LEFTUP, MOUSEEVENTF_RIGHTUP, MOUSEEVENTF_MIDDLEUP};
    // Keeps the index inside the two tables; a button above 2 counts as the middle one.
    const auto button = static_cast<std::size_t>(std::clamp(event.Key.Button, 0, 2));
    record.type = INPUT_MOUSE;
    record.mi.dwFlags = event.Down != 0 ? kDown[button] : kUp[button];
    return record;
  }
  record.type = INPUT_KEYBOARD;
  record.ki.wScan = event.Key.ScanCode;
  // With KEYEVENTF_SCANCODE Windows goes by wScan and ignores the virtual key. The extended flag
  // separates keys that share a code, such as ctrl and right_ctrl, both 0x1D.
  record.ki.dwFlags = KEYEVENTF_SCANCODE | (event.Key.Extended != 0 ? KEYEVENTF_EXTENDEDKEY : 0) |
                      (event.Down != 0 ? 0 : KEYEVENTF_KEYUP);
  return record;
}

}  // namespace

InputDriver& InputDriver::Instance() {
  static DriverHolder holder;
  return holder.driver;
}

std::uint64_t InputDriver::Submit(std::string program, std::vector<InputStep> steps, std::uint64_t nowMs) {
  const std::uint64_t id = nextWorkId_++;
  // Nothing is pressed yet. nowMs becomes the base of the steps' times: a step at 300 submitted at
  // 10,000 is due at 10,300.
  running_.emplace(id, WorkItem{std::move(program), nowMs, std::move(steps), 0, {}});
  return id;
}

void InputDriver::Hold(const std::string& program, const std::vector<KeyId>& keys, std::uint64_t nowMs) {
  for (const KeyId& key : keys) {
    auto it = std::find_if(holds_.begin(), holds_.end(),
                           [&](const KeyHold& h) { return h.Program == program && h.Key == key; });
    if (it != holds_.end()) {
      // Holding again only moves the expiry. Another RaiseKey here would add a count that the
      // single DropKey of this hold could not take back.
      it->ExpiresAtMs = nowMs + HoldTimeoutMs;
      continue;
    }
    holds_.push_back(KeyHold{program, key, nowMs + HoldTimeoutMs});
    RaiseKey(key);
  }
}

void InputDriver::Release(const std::string& program, const std::vector<KeyId>& keys) {
  for (const KeyId& key : keys) {
    auto it = std::find_if(holds_.begin(), holds_.end(),
                           [&](const KeyHold& h) { return h.Program == program && h.Key == key; });
    // A key this program does not hold is skipped, so the counts of other holders stay right.
    if (it == holds_.end()) continue;
    holds_.erase(it);
    DropKey(key);
  }
}

void InputDriver::RaiseKey(const KeyId& key) {
  // A new entry starts at 0, so the first holder queues the key-down and a second one only takes
  // the count from 1 to 2.
  if (keyCounts_[key]++ == 0) pending_.push_back(KeyEvent{key, 1});
}

void InputDriver::DropKey(const KeyId& key) {
  auto it = keyCounts_.find(key);
  if (it == keyCounts_.end()) return;
  // With two holders the count goes from 2 to 1 and the key stays down; the last one erases the
  // entry and queues the key-up.
  if (--it->second > 0) return;
  keyCounts_.erase(it);
  pending_.push_back(KeyEvent{key, 0});
}

void InputDriver::EndWork(std::uint64_t id, WorkState state) {
  auto it = running_.find(id);
  if (it == running_.end()) return;
  WorkItem item = std::move(it->second);
  running_.erase(it);
  // Keys that the steps have not let up yet come up in reverse order, so in ctrl+c the modifier
  // goes last.
  for (auto key = item.HeldKeys.rbegin(); key != item.HeldKeys.rend(); ++key) DropKey(*key);
  finished_[id] = FinishedWork{state, std::move(item.Program)};
  finishedOrder_.push_back(id);
  // Only the newest FinishedWorkLimit results are kept; an older id then reads as Unknown and has
  // no owner.
  while (finishedOrder_.size() > FinishedWorkLimit) {
    finished_.erase(finishedOrder_.front());
    finishedOrder_.pop_front();
  }
}

void InputDriver::Interrupt(std::uint64_t id) {
  if (running_.contains(id)) EndWork(id, WorkState::Interrupted);
}

void InputDriver::ReleaseProgram(const std::string& program) {
  // Ids are gathered first because EndWork erases from running_, which would invalidate the
  // iterator of a loop over it.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, item] : running_) {
    if (item.Program == program) ids.push_back(id);
  }
  for (std::uint64_t id : ids) EndWork(id, WorkState::Interrupted);
  std::vector<KeyId> keys;
  for (const KeyHold& hold : holds_) {
    if (hold.Program == program) keys.push_back(hold.Key);
  }
  Release(program, keys);
}

void InputDriver::ReleaseAll() {
  while (!running_.empty()) EndWork(running_.begin()->first, WorkState::Interrupted);
  while (!holds_.empty()) {
    // A copy, since the erase below destroys the hold that the key lives in.
    const KeyId key = holds_.front().Key;
    holds_.erase(holds_.begin());
    DropKey(key);
  }
}

std::vector<KeyEvent> InputDriver::Advance(std::uint64_t nowMs) {
  for (std::size_t i = 0; i < holds_.size();) {
    if (nowMs < holds_[i].ExpiresAtMs) {
      ++i;
      continue;
    }
    const KeyId key = holds_[i].Key;
    // The index stays put after an erase, because the next hold moves into this place.
    holds_.erase(holds_.begin() + static_cast<std::ptrdiff_t>(i));
    DropKey(key);
  }
  std::vector<std::uint64_t> complete;
  for (auto& [id, item] : running_) {
    // Plays every step that is due, so a late call catches up: with steps at 0 and 60 and a first
    // call at 100 ms, both are handled in this one pass, in order.
    while (item.NextStep < item.Steps.size()) {
      const InputStep& step = item.Steps[item.NextStep];
      // A negative time never comes from the parser; it counts as due at once.
      if (nowMs < item.StartMs + static_cast<std::uint64_t>(std::max(step.AtMs, 0))) break;
      ++item.NextStep;
      if (step.Down != 0) {
        item.HeldKeys.push_back(step.Key);
        RaiseKey(step.Key);
        continue;
      }
      auto held = std::find(item.HeldKeys.begin(), item.HeldKeys.end(), step.Key);
      // An up for a key this item does not hold is passed over; dropping it would lower another
      // holder's count.
      if (held == item.HeldKeys.end()) continue;
      item.HeldKeys.erase(held);
      DropKey(step.Key);
    }
    // Ended after the loop, since EndWork changes running_. An item without steps is complete on
    // its first pass.
    if (item.NextStep >= item.Steps.size()) complete.push_back(id);
  }
  for (std::uint64_t id : complete) EndWork(id, WorkState::Finished);
  // Leaves pending_ empty, so each event is handed out once.
  return std::exchange(pending_, {});
}

WorkState InputDriver::StateOf(std::uint64_t id) const {
  if (running_.contains(id)) return WorkState::Running;
  auto it = finished_.find(id);
  return it != finished_.end() ? it->second.State : WorkState::Unknown;
}

std::string InputDriver::OwnerOf(std::uint64_t id) const {
  if (auto it = running_.find(id); it != running_.end()) return it->second.Program;
  if (auto it = finished_.find(id); it != finished_.end()) return it->second.Program;
  return {};
}

void InputDriver::Flush() {
  SendKeyEvents(Advance(NowMs()));
  if (flushScheduled_ || IsIdle()) return;
  flushScheduled_ = true;
  Core::UeJobQueue::Instance().Post([this] {
    // Cleared before the nested call, which would otherwise return at the check above and break
    // the chain of jobs.
    flushScheduled_ = false;
    Flush();
  });
}

void SendKeyEvents(const std::vector<KeyEvent>& events) {
  if (events.empty()) return;
  const GameWindowInfo window = FindGameWindow();
  const bool inFront = window.Found && window.InFront;
  std::vector<INPUT> records;
  records.reserve(events.size());
  for (const KeyEvent& event : events) {
    if (event.Down != 0 && !inFront) {
      Core::Log(Core::kLogWarning, "[GameAgent] {} not pressed: the game's window is not in front.", KeyName(event.Key));
      continue;
    }
    records.push_back(KeyRecord(event));
  }
  SendInputBatch(records);
}

void LetEverythingUp(InputDriver& driver) {
  // ReleaseAll only queues the key-ups; Advance then has no work or holds left to play and just
  // hands them over.
  driver.ReleaseAll();
  SendKeyEvents(driver.Advance(NowMs()));
}

void SendMouseMove(std::int32_t dx, std::int32_t dy, std::uint32_t flags) {
  std::vector<INPUT> records(1);
  records[0].type = INPUT_MOUSE;
  records[0].mi.dx = dx;
  records[0].mi.dy = dy;
  records[0].mi.dwFlags = flags;
  SendInputBatch(records);
}

}  // namespace Keel::GameAgent
