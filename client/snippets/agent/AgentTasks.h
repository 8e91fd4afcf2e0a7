// The steps the agent's multi-tick snippets are built from: a read queued on the older engine's
// thread and awaited tick by tick (`OnKsr`, `KsrJob`), and the gameplay check before acting.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "client/contracts/ControlContracts.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::GameAgent {

// Shared by the waiting task and the queued job, so either may let go first. Result and Error are
// written on the engine thread before Done; the task reads them only after it saw Done.
template <class T>
struct KsrJob {
  T Result{};
  std::exception_ptr Error;
  std::atomic<bool> Done{false};

  // The result, or the read's exception raised again on this thread.
  T Take() {
    if (Error) std::rethrow_exception(Error);
    return std::move(Result);
  }
};

// Queues `read` on the engine-thread gate; it runs there during the gate's next drain. A gate that
// is stopped drops the job, which then never becomes done.
template <class F>
std::shared_ptr<KsrJob<std::invoke_result_t<F&>>> OnKsr(F read, Core::KsrThreadGate& gate = Core::TheKsrThreadGate()) {
  using T = std::invoke_result_t<F&>;
  auto job = std::make_shared<KsrJob<T>>();
  gate.Enqueue([job, read = std::move(read)]() mutable {
    try {
      job->Result = read();
    } catch (...) {
      job->Error = std::current_exception();
    }
    job->Done.exchange(true);
  });
  return job;
}

// The topmost open game menu's type code, 0 when none is open. Game thread.
std::int32_t GetOpenMenuCode();

// Throws std::runtime_error with the player-facing reason when the game cannot take an agent action
// now: loading (also with no game-flow control yet), not in gameplay, or (unless allowed) a menu open.
void RequireGameplay(Control::Contract::GameFlowControl* flow, bool allowMenu);

}  // namespace Keel::GameAgent
