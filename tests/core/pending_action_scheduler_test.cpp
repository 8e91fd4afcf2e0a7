/*
 * Checks a scheduler that holds a World and runs queued calls against it on one bound owner
 * thread. In the usual case the test thread binds itself as owner, calls are queued from
 * short-lived threads, Update drains them, and Context().ran shows what ran and in which order.
 * Calls made on the owner thread, or with no owner bound or expected, run at once instead. The
 * World has no lock, so the tests read it only after joining the threads that made calls.
 */
#include "server/core/pending_action_scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <barrier>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Halyard::InvalidOperationException;
using Halyard::TimeoutException;
using Halyard::Api::Helpers::PendingActionUpdater;
using Halyard::Api::Helpers::PendingTask;
using Halyard::Utils::Async::currentThreadId;
using Halyard::Utils::Async::LogProperty;
using Halyard::Utils::Async::setCurrentThreadName;

namespace {

// Flattens a log call into one string so a test can match it whole. Only the names of properties
// are kept, not their values.
struct SchedulerLog {
  std::mutex mutex;
  std::vector<std::string> entries;  // "template|GroupName|error text"

  // The hook captures this, so the log has to outlive the scheduler; the tests declare the log
  // first, which destroys it last.
  auto hook() {
    return [this](std::string_view messageTemplate, std::initializer_list<Halyard::Utils::Async::LogProperty> properties,
                  std::exception_ptr error) {
      std::string entry(messageTemplate);
      for (const auto& p : properties) entry += "|" + std::string(p.name);
      try {
        // Rethrowing is how the text behind an exception_ptr is reached. A null pointer adds no
        // error part, which leaves just the template and property names.
        if (error) std::rethrow_exception(error);
      } catch (const std::exception& e) {
        entry += std::string("|") + e.what();
      }
      // The entry is built before locking, so the mutex covers only the append.
      std::lock_guard guard(mutex);
      entries.push_back(entry);
    };
  }
};

// The context every call receives: a record of what ran, in order, and on which thread.
struct World {
  // Neither vector is synchronized, so two calls must not touch the same World at once.
  std::vector<std::string> ran;
  std::vector<std::uint32_t> threads;
};

// Appends to both vectors, so the same index in ran and threads belongs to the same call as long
// as recordNumber is not mixed in.
void record(World& world, std::string what) {
  world.ran.push_back(std::move(what));
  world.threads.push_back(currentThreadId());
}

// Writes entries such as "2:17", which the ordering test splits again at the colon. The thread is
// not recorded.
void recordNumber(World& world, int producer, int sequence) {
  world.ran.push_back(std::to_string(producer) + ":" + std::to_string(sequence));
}

using Scheduler = PendingActionUpdater<World>;

// Runs `fn` on a fresh thread and waits for it.
template <typename F>
void onOtherThread(F&& fn) {
  // The join lets callers pass lambdas that capture locals by reference, and makes what fn wrote
  // visible to the caller. An exception leaving fn would end the process, so bodies that expect
  // one catch it themselves.
  std::thread t(std::forward<F>(fn));
  t.join();
}

// Draining one shape completely before the next would give A, C, B; the expected A, B, C shows
// that order is kept between shapes.
TEST(PendingActionScheduler, QueuedCallsRunInQueuingOrderAcrossShapes) {
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  scheduler.BindOwnerThread();
  onOtherThread([&] {
    scheduler.Schedule(&record, std::string("A"));          // shape 1
    scheduler.Schedule([](World& w) { record(w, "B"); });  // shape 2
    scheduler.Schedule(&record, std::string("C"));          // shape 1 again
  });
  // The queuing thread has already finished, yet nothing ran: off the owner thread, Schedule only
  // queues.
  EXPECT_TRUE(scheduler.Context().ran.empty());
  EXPECT_TRUE(scheduler.Update());
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("A", "B", "C"));
  // The queue is empty by now, and Update reports that there was nothing to do.
  EXPECT_FALSE(scheduler.Update());
}

TEST(PendingActionScheduler, ConcurrentProducersKeepTheirOrderWhileTheOwnerRuns) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  scheduler.BindOwnerThread();

  std::atomic<int> finished{0};
  // One more than the producers because the owner arrives too: 4 + 1 = 5. This way queuing and
  // draining start together.
  std::latch start(kProducers + 1);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerProducer; ++i) {
        // Two shapes interleaved, so ordering must hold across groups too.
        if (i % 2 == 0) {
          scheduler.Schedule(&recordNumber, p, i);
        } else {
          scheduler.Schedule([](World& w, int producer, int seq) { recordNumber(w, producer, seq); }, p, i);
        }
      }
      // Counted only after the producer's last Schedule, so once the owner sees all four, no
      // further call can arrive.
      finished.fetch_add(1);
    });
  }
  start.arrive_and_wait();
  while (finished.load() < kProducers) scheduler.Update();
  for (auto& t : producers) t.join();
  // The last producers may have queued calls between the loop's final Update and its check of
  // finished; this run picks them up.
  scheduler.Update();

  const auto& ran = scheduler.Context().ran;
  // 4 producers times 5000 calls gives 20000 entries, so a lost or repeated call already shows in
  // the size.
  ASSERT_EQ(ran.size(), std::size_t{kProducers * kPerProducer});
  // Holds the sequence number due next from each producer. Entry "2:17" needs next[2] to be 17 and
  // raises it to 18, so a gap, repeat or swap within one producer fails, while producers may
  // interleave freely.
  std::vector<int> next(kProducers, 0);
  for (const auto& entry : ran) {
    const int producer = std::stoi(entry.substr(0, entry.find(':')));
    const int seq = std::stoi(entry.substr(entry.find(':') + 1));
    ASSERT_EQ(seq, next[producer]) << "producer " << producer;
    ++next[producer];
  }
}

TEST(PendingActionScheduler, OwnerThreadRunsQueuedCallsFirstThenItsOwnAtOnce) {
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  scheduler.BindOwnerThread();
  onOtherThread([&] {
    scheduler.Schedule(&record, std::string("queued 1"));
    scheduler.Schedule(&record, std::string("queued 2"));
  });
  // The owner cannot wait for itself to drain the queue, so the call runs inside RunSynchronously,
  // after the two calls queued earlier, and 21 comes back doubled as 42.
  const int result = scheduler.RunSynchronously(10, [](World& w, int x) {
    record(w, "own");
    return x * 2;
  }, 21);
  EXPECT_EQ(result, 42);
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("queued 1", "queued 2", "own"));
  // RunSynchronously has already emptied the queue, so nothing is left for Update.
  EXPECT_FALSE(scheduler.Update());
}

TEST(PendingActionScheduler, CallQueuedFromARunningCallOnTheOwnerRunsAtOnce) {
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  scheduler.BindOwnerThread();
  onOtherThread([&] {
    scheduler.Schedule([&scheduler](World& w) {
      record(w, "first");
      // This runs inside Update on the owner thread, so it executes before Schedule returns.
      // Queuing it would give "first", "second", "nested". Unlike an own call made outside a run,
      // it does not drain the waiting "second" first.
      scheduler.Schedule(&record, std::string("nested"));
    });
    scheduler.Schedule(&record, std::string("second"));
  });
  scheduler.Update();
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("first", "nested", "second"));
}

TEST(PendingActionScheduler, HoldDefersTheQueueButNotOwnCalls) {
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  scheduler.BindOwnerThread();
  scheduler.BeginHold();
  onOtherThread([&] { scheduler.Schedule(&record, std::string("queued")); });
  // One call is waiting, but under a hold Update leaves it queued and reports no work.
  EXPECT_FALSE(scheduler.Update());
  scheduler.Schedule(&record, std::string("own"));  // runs at once, skips the flush
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("own"));
  scheduler.EndHold();
  // Ending the hold does not lose the deferred call; the next Update runs it.
  EXPECT_TRUE(scheduler.Update());
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("own", "queued"));
  try {
    // The single BeginHold was already matched above, so this surplus EndHold must throw.
    scheduler.EndHold();
    FAIL() << "EndHold without a hold";
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "No hold in progress");
  }
}

TEST(PendingActionScheduler, WrongThreadIsRefusedNamingBothThreads) {
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  std::latch bound(1), done(1);
  // A plain integer is enough: it is written before bound counts down and read only after
  // bound.wait, which orders the two accesses.
  std::uint32_t ownerId = 0;
  std::thread owner([&] {
    setCurrentThreadName("relay-server-loop");
    ownerId = currentThreadId();
    scheduler.BindOwnerThread();
    bound.count_down();
    // Keeps the owner thread alive until the other thread has finished its checks.
    done.wait();
  });
  bound.wait();
  EXPECT_EQ(scheduler.OwnerThread(), "relay-server-loop #" + std::to_string(ownerId));

  onOtherThread([&] {
    setCurrentThreadName("web-1");
    const std::string expected =
        "This call should be made from the thread that created the scheduler. Expected: relay-server-loop #" +
        std::to_string(ownerId) + ", Actual: web-1 #" + std::to_string(currentThreadId());
    // The unary plus turns each captureless lambda into a plain function pointer; as lambdas they
    // would have four different types, and the list could not be deduced.
    for (auto call : {+[](Scheduler& s) { s.EnsureThread(); }, +[](Scheduler& s) { s.BeginHold(); },
                      +[](Scheduler& s) { s.EndHold(); }, +[](Scheduler& s) { s.Update(); }}) {
      try {
        call(scheduler);
        ADD_FAILURE() << "expected a refusal";
      } catch (const InvalidOperationException& e) {
        // EndHold is called without a hold here, yet the thread message is expected, so the thread
        // check has to come before the hold check.
        EXPECT_EQ(e.what(), expected);
      }
    }
  });
  done.count_down();
  owner.join();
}

TEST(PendingActionScheduler, SynchronousRunTimesOutAndTheCallStillRunsLater) {
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  setCurrentThreadName("relay-server-loop");
  scheduler.BindOwnerThread();
  // Built after naming the thread, because the name is part of the text that the time-out message
  // quotes.
  const std::string owner = "relay-server-loop #" + std::to_string(currentThreadId());

  onOtherThread([&] {
    try {
      // The owner is blocked in onOtherThread's join and cannot call Update, so the 20 ms are
      // bound to run out.
      scheduler.RunSynchronously(20, &record, std::string("late"));
      ADD_FAILURE() << "expected a time-out";
    } catch (const TimeoutException& e) {
      EXPECT_EQ(e.what(), "Timed out after 20 ms waiting for a scheduled action to be executed by the "
                          "scheduler thread (" + owner + ")");
    }
  });
  // The time-out ends only the wait. The call stays in the queue with its own copy of the argument
  // and runs now.
  EXPECT_TRUE(scheduler.Update());
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("late"));

  // The abandoned completion must never hand its value to a later call of the same shape.
  std::atomic<bool> stop{false};
  int later = 0;
  // A separate thread is needed, since on the owner thread the call would run at once without
  // using a completion. Meanwhile the owner keeps updating until stop is set.
  std::thread waiter([&] {
    later = scheduler.RunSynchronously(-1, [](World&, int v) { return v; }, 7);
    stop = true;
  });
  while (!stop) scheduler.Update();
  waiter.join();
  EXPECT_EQ(later, 7);
  // Other tests can run on this same thread, so the name is cleared again.
  setCurrentThreadName("");
}

TEST(PendingActionScheduler, ErrorOfAQueuedCallReachesTheWaiterAndTheQueueGoesOn) {
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  scheduler.BindOwnerThread();

  // Makes the owner wait until both calls are queued, so that the single Update below covers the
  // failing call and the one after it.
  std::latch queued(1);
  std::string caught;
  std::thread caller([&] {
    // The body only throws, so the return type is spelled out to give the task an int result.
    auto failing = scheduler.ScheduleTask([](World&) -> int { throw std::runtime_error("boom"); });
    scheduler.Schedule(&record, std::string("after"));
    queued.count_down();
    try {
      scheduler.WaitForCompletion(failing, 5000);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  queued.wait();
  // A call that threw still counts as work done.
  EXPECT_TRUE(scheduler.Update());
  caller.join();
  EXPECT_EQ(caught, "boom");
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("after"));
  // The error is logged as well as rethrown to the waiter.
  EXPECT_THAT(log.entries, testing::ElementsAre("Error executing pending action|boom"));
}

TEST(PendingActionScheduler, TasksThatRanAtOnceOrWereDroppedBehave) {
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  scheduler.BindOwnerThread();
  // On the owner thread the task carries its outcome.
  auto ok = scheduler.ScheduleTask([](World&, int x) { return x + 1; }, 1);
  // A limit of 0 is enough because the task had finished before ScheduleTask returned: 1 + 1 = 2.
  EXPECT_EQ(scheduler.WaitForCompletion(ok, 0), 2);
  // The call throws while ScheduleTask is still running, but the error is kept in the task and
  // surfaces only in WaitForCompletion.
  auto failed = scheduler.ScheduleTask([](World&) { throw std::out_of_range("inline"); });
  EXPECT_THROW(scheduler.WaitForCompletion(failed, 0), std::out_of_range);

  // A task nobody waits for still runs; its completion goes back to the pool for the next call.
  onOtherThread([&] { (void)scheduler.ScheduleTask(&record, std::string("dropped")); });
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // "dropped" was queued earlier and so runs first: ran.size() is 1, "xy" adds 2, and the result
    // is 3.
    EXPECT_EQ(scheduler.RunSynchronously(-1, [](World& w, std::string s) { return w.ran.size() + s.size(); },
                                         std::string("xy")),
              3u);
    done = true;
  });
  while (!done) scheduler.Update();
  waiter.join();
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("dropped"));
}

TEST(PendingActionScheduler, ManySynchronousCallsFromSeveralThreadsGetTheirOwnResults) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  scheduler.BindOwnerThread();
  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Unique per call because i stays below 100000: thread 2, call 7 sends 200007 and must get
        // 200008. A result handed to another caller would not match.
        const int v = t * 100000 + i;
        if (scheduler.RunSynchronously(60000, [](World&, int x) { return x + 1; }, v) != v + 1) ++wrong;
      }
      // Raised after the thread's last call, so the owner keeps updating for as long as a caller
      // may still be waiting.
      ++done;
    });
  }
  while (done.load() < kThreads) scheduler.Update();
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PendingActionScheduler, WithoutOwnerEveryCallRunsAtOnceOnItsThread) {
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  std::uint32_t caller = 0;
  onOtherThread([&] {
    caller = currentThreadId();
    scheduler.Schedule(&record, std::string("now"));
    // With no owner there is nobody to wait for, so this runs directly and sees the one entry
    // recorded just before.
    EXPECT_EQ(scheduler.RunSynchronously(1, [](World& w) { return w.ran.size(); }), 1u);
  });
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("now"));
  // The recorded id is that of the calling thread, which shows that no other thread ran the call.
  EXPECT_THAT(scheduler.Context().threads, testing::ElementsAre(caller));

  // Unbinding at shutdown: calls queued before run with the next call, on the caller's thread.
  scheduler.BindOwnerThread();
  onOtherThread([&] { scheduler.Schedule(&record, std::string("queued")); });
  // Unbinding neither runs nor discards the call queued above.
  scheduler.UnbindOwnerThread();
  onOtherThread([&] { scheduler.Schedule(&record, std::string("after stop")); });
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("now", "queued", "after stop"));
}

TEST(PendingActionScheduler, WhileAnOwnerIsExpectedCallsWaitForItInsteadOfRunningAtOnce) {
  // A starting relay: its network thread may call before the loop thread binds itself.
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  std::atomic<bool> starting{false};
  // Consulted while no owner is bound: true makes calls queue, false lets them run at once. It is
  // read from calling threads, hence the atomic.
  scheduler.QueueWhileUnbound([&] { return starting.load(); });
  onOtherThread([&] { scheduler.Schedule(&record, std::string("before start")); });  // nobody expected: at once
  starting = true;
  onOtherThread([&] { scheduler.Schedule(&record, std::string("early")); });
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("before start"));
  scheduler.BindOwnerThread();
  scheduler.Update();
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("before start", "early"));
  // "early" ran on the thread that bound itself, not on the one that queued it.
  EXPECT_EQ(scheduler.Context().threads.back(), currentThreadId());
  // After the stop, calls run at once again.
  scheduler.UnbindOwnerThread();
  // Left at true, the next call would be queued for an owner that no longer comes.
  starting = false;
  onOtherThread([&] { scheduler.Schedule(&record, std::string("after stop")); });
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("before start", "early", "after stop"));
  EXPECT_TRUE(log.entries.empty());
}

// What a queued call captured is released once it ran (or failed), not when a call of its shape
// next runs: a call holding an owner of the scheduler's world would otherwise keep it alive.
TEST(PendingActionScheduler, WhatACallCapturedGoesOnceItRan) {
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  scheduler.BindOwnerThread();
  // Both uses go through this one lambda, so the queued closures have the same type and thus the
  // same shape.
  const auto shape = [&scheduler](std::shared_ptr<int> held) {
    // The pointer is moved into the closure, which leaves the scheduler's stored call as the only
    // owner of the value.
    onOtherThread([&] { scheduler.Schedule([held = std::move(held)](World& w) { record(w, std::to_string(*held)); }); });
  };
  auto ran = std::make_shared<int>(1);
  // Taken before the move below, and it does not keep the value alive, so expired() tells exactly
  // when the stored call let go.
  const std::weak_ptr<int> ranWatch = ran;
  shape(std::move(ran));
  EXPECT_FALSE(ranWatch.expired());  // queued
  EXPECT_TRUE(scheduler.Update());
  EXPECT_TRUE(ranWatch.expired());

  auto failed = std::make_shared<int>(2);
  const std::weak_ptr<int> failedWatch = failed;
  shape(std::move(failed));
  EXPECT_EQ(scheduler.FailQueued(std::make_exception_ptr(InvalidOperationException("gone"))), 1u);
  // Failing a call has to destroy its captures just as running it does.
  EXPECT_TRUE(failedWatch.expired());
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("1"));
}

TEST(PendingActionScheduler, FailQueuedCompletesQueuedCallsWithTheErrorInsteadOfRunningThem) {
  // An owner that will not come or is gone: waiters get the error, nothing runs later.
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  scheduler.BindOwnerThread();
  // Both tasks are declared out here because they are waited on after the thread that fills them
  // has ended.
  PendingTask<std::size_t> sized;
  PendingTask<void> plain;
  onOtherThread([&] {
    scheduler.Schedule(&record, std::string("dropped"));
    sized = scheduler.ScheduleTask([](World& w) { return w.ran.size(); });
    plain = scheduler.ScheduleTask(&record, std::string("failed"));
  });
  const auto error = std::make_exception_ptr(InvalidOperationException("the owner is gone"));
  // The count includes the plain Schedule call, though nobody waits for its outcome.
  EXPECT_EQ(scheduler.FailQueued(error), 3u);
  // FailQueued also releases the owner; the test made no separate unbind call.
  EXPECT_FALSE(scheduler.HasOwnerThread());
  try {
    scheduler.WaitForCompletion(sized, 1000);
    ADD_FAILURE() << "the failed call completed";
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "the owner is gone");
  }
  EXPECT_THROW(scheduler.WaitForCompletion(plain, 1000), InvalidOperationException);
  EXPECT_FALSE(scheduler.Update());
  EXPECT_TRUE(scheduler.Context().ran.empty());
  EXPECT_EQ(scheduler.FailQueued(error), 0u);

  // Called from inside a queued call, the run in progress fails the rest; an owner bound again
  // runs later calls.
  scheduler.BindOwnerThread();
  onOtherThread([&] {
    scheduler.Schedule([&](World& w) {
      record(w, "first");
      EXPECT_EQ(scheduler.FailQueued(error), 0u);  // counted by the run in progress
    });
    scheduler.Schedule(&record, std::string("second"));
  });
  // "first" did run, so Update reports work although "second" was failed.
  EXPECT_TRUE(scheduler.Update());
  EXPECT_FALSE(scheduler.HasOwnerThread());
  // Without an owner the next call would run at once on the other thread instead of waiting for
  // Update.
  scheduler.BindOwnerThread();
  onOtherThread([&] { scheduler.Schedule(&record, std::string("third")); });
  EXPECT_TRUE(scheduler.Update());
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("first", "third"));
  // Calls ended by FailQueued are not logged, unlike calls that throw while running.
  EXPECT_TRUE(log.entries.empty());
}

TEST(PendingActionScheduler, NoCallIsLeftWaitingWhenTheExpectedOwnerIsReleasedWhileCallsArrive) {
  // Callers race the release: each call runs (on the owner or, after the release, at once) or fails
  // with the release's error; none may be queued after the release and wait out its time-out.
  for (int round = 0; round < 20; ++round) {
    SchedulerLog log;
    Scheduler scheduler(World{}, log.hook());
    std::atomic<bool> expecting{true};
    scheduler.QueueWhileUnbound([&] { return expecting.load(); });
    std::atomic<bool> released{false};
    std::atomic<int> ran{0}, failed{0}, timedOut{0};
    std::vector<std::thread> callers;
    // Counted down by the four callers only; the owner waits on it so that updating begins once
    // all of them are running.
    std::latch ready(4);
    for (int c = 0; c < 4; ++c) {
      callers.emplace_back([&] {
        ready.count_down();
        // Each caller makes at least 200 calls and goes on until the release is over, so its calls
        // fall on both sides of it.
        for (int i = 0; i < 200 || !released.load(); ++i) {
          try {
            // The limit is long enough that only a call left behind in the queue should reach it;
            // it then shows up as a count instead of a hang.
            scheduler.RunSynchronously(20'000, [](World&) { return 0; });
            ++ran;
          } catch (const TimeoutException&) {
            ++timedOut;
          } catch (const InvalidOperationException&) {
            ++failed;
          }
        }
      });
    }
    std::thread owner([&] {
      scheduler.BindOwnerThread();
      ready.wait();
      // Between 20 and 39 updates depending on the round, which shifts the moment of release
      // against the callers.
      for (int i = 0; i < 20 + round; ++i) scheduler.Update();
      // Cleared before FailQueued on purpose: once the owner is unbound, a predicate still
      // returning true would let new calls queue with nobody to run them.
      expecting = false;  // the owner stays bound until FailQueued
      scheduler.FailQueued(std::make_exception_ptr(InvalidOperationException("released")));
      released = true;
    });
    owner.join();
    for (auto& t : callers) t.join();
    EXPECT_EQ(timedOut.load(), 0) << "round " << round;
    // 4 callers times at least 200 calls makes 800 outcomes, each either run or failed.
    EXPECT_GE(ran.load() + failed.load(), 800) << "round " << round;
    EXPECT_TRUE(log.entries.empty());
  }
}

TEST(PendingActionScheduler, ArgumentsAreCopiedWhenQueuedAndMakeSafeCopiesOffTheOwnerThread) {
  SchedulerLog log;
  Scheduler scheduler(World{}, log.hook());
  scheduler.BindOwnerThread();

  Halyard::Core::ByteWriter ownWriter;
  ownWriter.put<std::uint8_t>(1);
  // On the owner thread the call runs before Schedule returns, so the caller's writer can be used
  // directly.
  EXPECT_FALSE(scheduler.MakeSafe(ownWriter).IsCopy());

  onOtherThread([&] {
    std::vector<std::uint8_t> buffer{9, 1, 2, 3};
    Halyard::Core::ByteReader reader(buffer);
    // Consumes the leading 9. The copy must continue from the reader's position, giving "123" and
    // not "9123".
    reader.get<std::uint8_t>();
    scheduler.Schedule(
        [](World& w, Halyard::Api::Helpers::SafeByteReader r) {
          std::string bytes;
          while (!r->atEnd()) bytes += std::to_string(r->get<std::uint8_t>());
          record(w, bytes);
        },
        scheduler.MakeSafe(reader));
    Halyard::Core::ByteWriter writer;
    writer.put<std::uint16_t>(0x0504);
    auto safe = scheduler.MakeSafe(writer);
    EXPECT_TRUE(safe.IsCopy());
    EXPECT_EQ(safe->size(), writer.size());
    std::string text = "kept";
    scheduler.Schedule(&record, text);
    // Nothing has run yet at this point. A call that kept references to the caller's data could
    // not produce "123" and "kept" below.
    std::fill(buffer.begin(), buffer.end(), 0);  // the caller reuses its buffers
    text = "changed";
  });
  scheduler.Update();
  EXPECT_THAT(scheduler.Context().ran, testing::ElementsAre("123", "kept"));
}

}  // namespace
