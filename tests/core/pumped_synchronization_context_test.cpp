/*
 * Checks a context that queues callbacks from any thread and runs them on a single pumping thread.
 * Post only queues, Pump runs what was queued when it began, and Send returns once its callback
 * has run, or throws. The first Pump, BindPumpThread or Start fixes the pump thread, and another
 * thread that pumps is refused. Errors of posted callbacks go to the log hook, those of sent
 * callbacks to the sender.
 */
#include "server/core/pumped_synchronization_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native/errors.hpp"

using Halyard::ArgumentNullException;
using Halyard::InvalidOperationException;
using Halyard::TimeoutException;
using Halyard::Utils::Async::bindToCurrentContext;
using Halyard::Utils::Async::continueWhenReady;
using Halyard::Utils::Async::currentThreadId;
using Halyard::Utils::Async::LogProperty;
using Halyard::Utils::Async::PumpedSynchronizationContext;

namespace {

// Keeps the template and the error text of each log call and ignores the properties. It must
// outlive the context, because the hook holds a pointer to it.
struct Log {
  std::mutex mutex;
  std::vector<std::string> entries;

  auto hook() {
    return [this](std::string_view messageTemplate, std::initializer_list<Halyard::Utils::Async::LogProperty>, std::exception_ptr error) {
      std::string entry(messageTemplate);
      try {
        if (error) std::rethrow_exception(error);
      } catch (const std::exception& e) {
        entry += std::string("|") + e.what();
      }
      // Locks only the append; the text is already complete.
      std::lock_guard guard(mutex);
      entries.push_back(entry);
    };
  }
};

// Compared as part of a whole log entry, so it has to match the context's message word for word.
constexpr const char* kDropped =
    "A continuation queued on the pumped synchronization context threw; dropping it and continuing to pump.";

TEST(PumpedSynchronizationContext, RefusesNullLoggerAndNullCallbacks) {
  try {
    PumpedSynchronizationContext context(nullptr);
    FAIL();
  } catch (const ArgumentNullException& e) {
    EXPECT_EQ(e.paramName(), "logger");
  }
  Log log;
  PumpedSynchronizationContext context(log.hook());
  // 0 means that no thread is bound as the pump yet.
  EXPECT_EQ(context.PumpThreadId(), 0u);
  // The unary plus gives the three lambdas one common function pointer type. The last one passes
  // an empty Action, which must be refused just like nullptr.
  for (auto call : {+[](PumpedSynchronizationContext& c) { c.Post(nullptr, nullptr); },
                    +[](PumpedSynchronizationContext& c) { c.Send(nullptr, nullptr); },
                    +[](PumpedSynchronizationContext& c) { c.Post(PumpedSynchronizationContext::Action{}); }}) {
    try {
      call(context);
      ADD_FAILURE();
    } catch (const ArgumentNullException& e) {
      EXPECT_EQ(e.paramName(), "d");
    }
  }
}

TEST(PumpedSynchronizationContext, PumpRunsOnlyWhatWasQueuedAtItsStart) {
  Log log;
  PumpedSynchronizationContext context(log.hook());
  std::vector<std::string> ran;
  int state = 5;
  // The state pointer is handed through unchanged, so 5 turns into "a5"; the variable has to live
  // until the callback has run.
  context.Post([&](void* s) { ran.push_back("a" + std::to_string(*static_cast<int*>(s))); }, &state);
  context.Post([&] {
    ran.push_back("b");
    EXPECT_EQ(PumpedSynchronizationContext::Current(), &context);
    context.Post([&] { ran.push_back("posted during pump"); });
  });
  context.Post([&] { ran.push_back("c"); });
  // 3 and not 4, because the callback posted by "b" waits for the next Pump. Otherwise a callback
  // that posts itself again could keep one Pump going forever.
  EXPECT_EQ(context.Pump(), 3);
  EXPECT_THAT(ran, testing::ElementsAre("a5", "b", "c"));
  // The context is current only while it runs callbacks; afterwards the earlier value, here none,
  // is back.
  EXPECT_EQ(PumpedSynchronizationContext::Current(), nullptr);
  EXPECT_EQ(context.PumpThreadId(), currentThreadId());
  EXPECT_EQ(context.Pump(), 1);
  EXPECT_EQ(ran.back(), "posted during pump");
  EXPECT_EQ(context.Pump(), 0);
}

TEST(PumpedSynchronizationContext, FailingItemIsCountedLoggedOnceAndThePumpGoesOn) {
  Log log;
  PumpedSynchronizationContext context(log.hook());
  bool after = false;
  context.Post([] { throw std::runtime_error("bad continuation"); });
  context.Post([&] { after = true; });
  // The count covers items taken from the queue, including the one that threw.
  EXPECT_EQ(context.Pump(), 2);
  EXPECT_TRUE(after);
  EXPECT_THAT(log.entries, testing::ElementsAre(std::string(kDropped) + "|bad continuation"));
}

TEST(PumpedSynchronizationContext, ASecondPumpingThreadIsRefusedNamingBothIds) {
  Log log;
  PumpedSynchronizationContext context(log.hook());
  // Pumping an empty queue is enough to make this thread the pump thread.
  context.Pump();
  const std::uint32_t owner = currentThreadId();
  bool ran = false;
  // Gives the refused thread something it could wrongly run; ran would reveal it.
  context.Post([&] { ran = true; });
  std::thread other([&] {
    try {
      context.Pump();
      ADD_FAILURE();
    } catch (const InvalidOperationException& e) {
      EXPECT_EQ(e.what(), "This context is already pumped by thread " + std::to_string(owner) +
                              " and must be pumped by exactly one thread; thread " +
                              std::to_string(currentThreadId()) +
                              " tried to pump it too. Create a separate context for that thread.");
    }
  });
  other.join();
  EXPECT_FALSE(ran);
  // Binding again from the thread that is already bound is allowed.
  EXPECT_NO_THROW(context.BindPumpThread());
  // The refused attempt left the item in the queue.
  EXPECT_EQ(context.Pump(), 1);
}

TEST(PumpedSynchronizationContext, SendOnThePumpThreadRunsAtOnceEvenInsideAPump) {
  Log log;
  PumpedSynchronizationContext context(log.hook());
  std::vector<std::string> ran;
  context.Post([&] {
    // Queuing and waiting here would block the only thread able to run the callback, so it runs
    // directly, ahead of "after send".
    context.Send([&] {
      ran.push_back("sent");
      EXPECT_EQ(PumpedSynchronizationContext::Current(), &context);
    });
    ran.push_back("after send");
  });
  EXPECT_EQ(context.Pump(), 1);
  EXPECT_THAT(ran, testing::ElementsAre("sent", "after send"));
  // The sent callback was not queued in addition to being run.
  EXPECT_EQ(context.Pump(), 0);
}

TEST(PumpedSynchronizationContext, CrossThreadSendWaitsForThePumpAndRaisesTheCallbacksError) {
  Log log;
  PumpedSynchronizationContext context(log.hook());
  // Bound before the sender starts, so Send finds another thread in charge and has to wait for it.
  context.BindPumpThread();
  std::atomic<bool> done{false};
  std::uint32_t ranOn = 0;
  std::string caught;
  std::thread sender([&] {
    context.Send([&] { ranOn = currentThreadId(); });
    try {
      // The exception crosses threads with its type intact, which is why the catch can name
      // std::logic_error.
      context.Send([] { throw std::logic_error("sent and failed"); });
    } catch (const std::logic_error& e) {
      caught = e.what();
    }
    // Set after both sends, so the loop below keeps pumping as long as the sender may be waiting.
    done = true;
  });
  while (!done) context.Pump();
  sender.join();
  EXPECT_EQ(ranOn, currentThreadId());
  EXPECT_EQ(caught, "sent and failed");
  EXPECT_TRUE(log.entries.empty()) << "a Send error goes to its sender, not the log";
}

TEST(PumpedSynchronizationContext, CrossThreadSendTimesOutWhenNobodyPumps) {
  Log log;
  // The 1000 ms limit appears as "1s" in the expected message.
  PumpedSynchronizationContext context(log.hook(), std::chrono::milliseconds(1000));
  std::latch bound(1), release(1);
  std::uint32_t pumpId = 0;
  std::thread pump([&] {
    pumpId = currentThreadId();
    context.BindPumpThread();
    bound.count_down();
    // The thread is bound and alive but never calls Pump, so the Send below can only time out.
    release.wait();
  });
  bound.wait();
  bool ran = false;
  try {
    context.Send([&] { ran = true; });
    ADD_FAILURE();
  } catch (const TimeoutException& e) {
    EXPECT_EQ(e.what(), "Timed out after 1s waiting for pump thread " + std::to_string(pumpId) +
                            " to run a cross-thread Send callback. The pump has stopped draining this context.");
  }
  release.count_down();
  pump.join();
  EXPECT_FALSE(ran);
}

TEST(PumpedSynchronizationContext, StartInstallsTheContextAndRestoresThePreviousOne) {
  Log log;
  PumpedSynchronizationContext outer(log.hook());
  PumpedSynchronizationContext inner(log.hook());
  outer.Start([&] {
    EXPECT_EQ(PumpedSynchronizationContext::Current(), &outer);
    // The throw leaves inner.Start early, and the next line checks that outer is current again
    // even then.
    EXPECT_THROW(inner.Start([] { throw std::runtime_error("start failed"); }), std::runtime_error);
    EXPECT_EQ(PumpedSynchronizationContext::Current(), &outer);
  });
  EXPECT_EQ(PumpedSynchronizationContext::Current(), nullptr);
  // A Start whose body threw has still bound the pump thread.
  EXPECT_EQ(inner.PumpThreadId(), currentThreadId());
}

TEST(PumpedSynchronizationContext, CompletionsContinueOnThePumpThread) {
  Log log;
  PumpedSynchronizationContext context(log.hook());
  std::vector<std::pair<int, std::uint32_t>> continued;
  std::promise<int> promise;
  context.Start([&] {
    // Picks up the context that is current at this moment, so it has to be called inside Start;
    // continueWhenReady gets its context as an argument.
    auto callback = bindToCurrentContext([&](int value) { continued.emplace_back(value, currentThreadId()); });
    continueWhenReady(context, promise.get_future(),
                      [&](std::future<int>& f) { continued.emplace_back(f.get(), currentThreadId()); });
    std::thread worker([callback, &promise]() mutable {
      callback(1);
      promise.set_value(2);
    });
    // Joining inside Start means both completions have happened before the first Pump, though
    // neither has continued yet.
    worker.join();
  });
  EXPECT_TRUE(continued.empty());
  context.Pump();
  // Pump skips what is queued while it runs, so a second one collects anything the first has
  // added.
  context.Pump();
  const auto self = currentThreadId();
  // The order of the two completions is left open; what counts is that both ran on this thread and
  // not on the worker.
  EXPECT_THAT(continued, testing::UnorderedElementsAre(std::pair{1, self}, std::pair{2, self}));
}

}  // namespace
