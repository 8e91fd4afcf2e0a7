// Timed key work and held keys, counted per key so that a key shared by several holders goes down
// once and comes up once. Game thread only: the snippets and the driver's own flush job run there.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/snippets/agent/KeyInput.h"

namespace Keel::GameAgent {

enum class WorkState : std::int32_t { Unknown = 0, Running = 1, Finished = 2, Interrupted = 3 };
std::string_view WorkStateName(WorkState state);

struct KeyEvent {
  KeyId Key;
  std::uint8_t Down = 0;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

inline constexpr std::uint64_t HoldTimeoutMs = 30000;
inline constexpr std::size_t FinishedWorkLimit = 4096;

// Whole milliseconds of the performance counter.
std::uint64_t NowMs();

class InputDriver {
 public:
  // The plug-in's driver; at unload it lets every key up before it goes.
  static InputDriver& Instance();

  std::uint64_t Submit(std::string program, std::vector<InputStep> steps, std::uint64_t nowMs);
  void Hold(const std::string& program, const std::vector<KeyId>& keys, std::uint64_t nowMs);
  void Release(const std::string& program, const std::vector<KeyId>& keys);
  void Interrupt(std::uint64_t id);
  void ReleaseProgram(const std::string& program);
  void ReleaseAll();
  std::vector<KeyEvent> Advance(std::uint64_t nowMs);
  bool IsIdle() const { return running_.empty() && holds_.empty(); }
  WorkState StateOf(std::uint64_t id) const;
  std::string OwnerOf(std::uint64_t id) const;
  // Advances at NowMs and sends; while busy keeps one flush job queued for the next engine tick.
  void Flush();

 private:
  struct WorkItem {
    std::string Program;
    std::uint64_t StartMs = 0;
    std::vector<InputStep> Steps;
    std::uint64_t NextStep = 0;
    std::vector<KeyId> HeldKeys;
  };
  struct FinishedWork {
    WorkState State = WorkState::Unknown;
    std::string Program;
  };
  struct KeyHold {
    std::string Program;
    KeyId Key;
    std::uint64_t ExpiresAtMs = 0;
  };

  void RaiseKey(const KeyId& key);
  void DropKey(const KeyId& key);
  void EndWork(std::uint64_t id, WorkState state);

  std::uint64_t nextWorkId_ = 1;
  std::map<std::uint64_t, WorkItem> running_;
  std::map<std::uint64_t, FinishedWork> finished_;
  std::deque<std::uint64_t> finishedOrder_;
  std::vector<KeyHold> holds_;
  std::map<KeyId, std::int32_t> keyCounts_;
  std::vector<KeyEvent> pending_;
  bool flushScheduled_ = false;
};

// One SendInput record per event; key-downs are dropped (and logged) while the game window is not in
// front, key-ups always go, so a key never stays down in the game.
void SendKeyEvents(const std::vector<KeyEvent>& events);
// What the driver does at unload: ends all work and holds and sends the resulting key-ups.
void LetEverythingUp(InputDriver& driver);
// One mouse record with these coordinates and MOUSEEVENTF_ flags, sent at once past the driver.
void SendMouseMove(std::int32_t dx, std::int32_t dy, std::uint32_t flags);

}  // namespace Keel::GameAgent
