// The one snippet in flight per process: the exports record the request and read the outcome; the
// engine tick's Pump starts and steps it on the game thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "client/core/snippets/SnippetRegistry.h"

namespace Keel::SnippetRuntime {

struct ManagedSnippetDriver {
  std::function<bool(const std::string& name, const SnippetValue* args, std::int32_t count)> Begin;
  std::function<void()> Step;
  std::function<bool(bool& done, bool& ok, std::vector<std::uint8_t>& resultBytes, std::string& message)> Poll;
  std::function<void()> Cancel;

  bool Complete() const { return Begin && Step && Poll && Cancel; }
};

class SnippetRunner {
 public:
  static SnippetRunner& Instance();

  // False only while a snippet is in flight or its end has not been polled. A negative count or null
  // arguments count as none, a negative text length as the empty text.
  bool Begin(std::string name, const SnippetValue* args, std::int32_t count, std::int32_t timeoutMs);
  // Returns whether a snippet was active; on a reported end the slot is free again. The addresses
  // stay valid until the next successful Begin.
  bool Poll(bool& finished, bool& ok, const std::uint8_t*& result, std::int32_t& resultLength, const char*& message);
  void Pump();
  void Finish(bool ok, std::vector<std::uint8_t> result, std::string message);

  ManagedSnippetDriver ManagedDriver;

 private:
  SnippetRunner() = default;
  std::string TimeoutText() const;

  bool Active = false;
  bool Finished = false;
  bool Ok = false;
  bool Managed = false;
  bool ManagedBegun = false;
  bool NativeStarted = false;
  std::optional<SnippetExecution> Execution;
  std::string Name;
  std::vector<SnippetValue> Args;
  std::vector<std::string> ArgTexts;
  std::stop_source Stop;
  bool HasDeadline = false;
  std::int64_t DeadlineNs = 0;
  std::int32_t TimeoutMs = 0;
  bool TimedOut = false;
  std::vector<std::uint8_t> Result;
  std::string Message;
};

}  // namespace Keel::SnippetRuntime
