/*
 * Runs one named snippet at a time, from request to collected outcome. Begin copies the request
 * into the singleton's fields, Pump starts it and advances it through ManagedDriver or a native
 * execution, Finish stores the outcome, and Poll hands that out and frees the slot. These methods
 * share their state under SnippetLock, which has to allow re-entry by one thread, since Begin and
 * Pump call Finish while holding it.
 */
#include "client/core/snippets/SnippetRunner.h"

#include <mutex>

#include "hly/clock.h"

namespace Keel::SnippetRuntime {

SnippetRunner& SnippetRunner::Instance() {
  static SnippetRunner runner;
  return runner;
}

bool SnippetRunner::Begin(std::string name, const SnippetValue* args, std::int32_t count, std::int32_t timeoutMs) {
  std::lock_guard lock(SnippetLock());
  if (Active) return false;
  Active = true;
  Finished = Ok = ManagedBegun = NativeStarted = false;
  Execution.reset();
  Name = std::move(name);
  TimeoutMs = timeoutMs;
  TimedOut = false;
  Result.clear();
  Message.clear();
  Stop = std::stop_source();

  // Null arguments force the count to 0, so assign below gets an empty range.
  if (args == nullptr || count < 0) count = 0;
  Args.assign(args, args + count);
  ArgTexts.assign(static_cast<std::size_t>(count), std::string());
  // Texts are copied because Pump reads them after Begin has returned. ArgTexts already has its
  // full size: growing it from here on could move the strings and leave Text dangling.
  for (std::size_t i = 0; i < Args.size(); ++i) {
    SnippetValue& value = Args[i];
    if (value.Kind != static_cast<std::uint8_t>(SnippetValueKind::String)) continue;
    if (value.Text != nullptr && value.TextLength > 0) ArgTexts[i].assign(value.Text, static_cast<std::size_t>(value.TextLength));
    value.Text = ArgTexts[i].data();
    value.TextLength = static_cast<std::int32_t>(ArgTexts[i].size());
  }

  HasDeadline = timeoutMs > 0;
  // Widened before multiplying: 3000 ms is 3,000,000,000 ns, past the 32-bit range. Time counts
  // from Begin, not from the first Pump.
  if (HasDeadline) DeadlineNs = hly::clock::SteadyNs() + static_cast<std::int64_t>(timeoutMs) * 1'000'000;

  const SnippetEntry* entry = SnippetRegistry::Instance().Find(Name);
  // An unknown name still lets Begin return true; the failure reaches the caller through Poll.
  if (entry == nullptr) {
    Finish(false, {}, "unknown snippet '" + Name + "'");
  } else {
    Managed = entry->Native == 0;
  }
  return true;
}

bool SnippetRunner::Poll(bool& finished, bool& ok, const std::uint8_t*& result, std::int32_t& resultLength,
                         const char*& message) {
  std::lock_guard lock(SnippetLock());
  const bool wasActive = Active;
  if (!Active) {
    finished = false;
    return false;
  }
  finished = Finished;
  ok = Ok;
  // Freeing the slot clears Active alone: Result and Message must keep the bytes the caller now
  // points at.
  if (Finished) {
    result = Result.empty() ? nullptr : Result.data();
    resultLength = static_cast<std::int32_t>(Result.size());
    message = Message.c_str();
    Active = false;
  }
  return wasActive;
}

void SnippetRunner::Finish(bool ok, std::vector<std::uint8_t> result, std::string message) {
  std::lock_guard lock(SnippetLock());
  Finished = true;
  Ok = ok;
  Result = std::move(result);
  Message = std::move(message);
}

std::string SnippetRunner::TimeoutText() const {
  return "snippet '" + Name + "' timed out after " + std::to_string(TimeoutMs) + " ms";
}

void SnippetRunner::Pump() {
  std::lock_guard lock(SnippetLock());
  if (!Active || Finished) return;

  // TimedOut latches, so the stop is requested once. It does not end the snippet, which is still
  // stepped until it finishes by itself.
  if (HasDeadline && !TimedOut && hly::clock::SteadyNs() >= DeadlineNs) {
    TimedOut = true;
    if (Managed) {
      if (ManagedDriver.Complete()) ManagedDriver.Cancel();
    } else {
      Stop.request_stop();
    }
  }

  if (Managed) {
    if (!ManagedDriver.Complete()) {
      Finish(false, {}, "managed snippet driver unavailable");
      return;
    }
    if (!ManagedBegun) {
      if (!ManagedDriver.Begin(Name, Args.empty() ? nullptr : Args.data(), static_cast<std::int32_t>(Args.size()))) {
        Finish(false, {}, "managed SnippetBegin failed");
        return;
      }
      ManagedBegun = true;
    }
    ManagedDriver.Step();
    bool done = false;
    bool ok = false;
    std::vector<std::uint8_t> bytes;
    std::string message;
    if (!ManagedDriver.Poll(done, ok, bytes, message)) {
      Finish(false, {}, "managed SnippetPoll failed");
      return;
    }
    if (done) {
      // A success that comes after the deadline keeps its result; only a failure gets the timeout
      // text.
      if (!ok && TimedOut) message = TimeoutText();
      Finish(ok, std::move(bytes), std::move(message));
    }
    return;
  }

  if (!NativeStarted) {
    Execution.emplace(SnippetRegistry::Instance().Invoke(Name, Args.empty() ? nullptr : Args.data(),
                                                         static_cast<std::int32_t>(Args.size()), Stop.get_token()));
    NativeStarted = true;
  }
  if (Execution && Execution->Task && !Execution->Task.done()) Execution->Task.resume();

  // Ok starts false, so the two "internal" branches report failures. An unfinished task returns
  // before Finish and is resumed on the next Pump.
  InvokeOutcome outcome;
  if (!Execution) {
    outcome.Message = "internal: no execution";
  } else if (Execution->HasOutcome) {
    outcome = std::move(Execution->Outcome);
  } else if (Execution->Task && !Execution->Task.done()) {
    return;
  } else if (Execution->Finish) {
    outcome = Execution->Finish();
  } else {
    outcome.Message = "internal: no result";
  }
  if (!outcome.Ok && TimedOut) outcome.Message = TimeoutText();
  Finish(outcome.Ok, std::move(outcome.Result), std::move(outcome.Message));
}

}  // namespace Keel::SnippetRuntime
