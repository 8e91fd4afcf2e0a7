/*
 * Drives a host through starting, running and stopping, with services that record, fail, wait or
 * refuse to end. Services start in registration order; shutdown makes two passes in reverse, first
 * stopping on each started service and then stop, with one time-out covering both. Tests that
 * block in run() ask for the stop from another thread, after applicationStarted is signalled.
 * Calls that could hang run on a detached thread, and whatever that thread uses is held by shared
 * pointers so it outlives a failed test. The last tests cover lifetime callbacks, process signals
 * and failure subscriptions.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/errors.hpp"
#include "server/core/host/console_lifetime.hpp"
#include "server/core/host/host.hpp"
#include "server/core/host/posix_signal_registration.hpp"
#include "server/core/host/process_hooks.hpp"
#include "server/core/logging/test_log_sink.hpp"

using namespace Halyard;
using namespace Halyard::Core;
using namespace Halyard::Core::Hosting;
using namespace std::chrono_literals;

namespace {

// An ordered log of lifecycle calls. add takes the lock because calls may come from different
// threads; the tests read lines directly, once run() or stop() has returned. Services hold a
// reference to it, so it is declared ahead of the host.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

class RecordingService : public IHostedService {
 public:
  RecordingService(Journal& journal, std::string name, bool failStart = false)
      : journal_(journal), name_(std::move(name)), failStart_(failStart) {}
  void start(std::stop_token) override {
    journal_.add("start " + name_);
    // The call is recorded before the throw, so a failed start still shows in the journal.
    if (failStart_) throw InvalidOperationException("cannot start " + name_);
  }
  void stopping(std::stop_token, std::chrono::steady_clock::time_point) override { journal_.add("stopping " + name_); }
  void stop(std::stop_token) override { journal_.add("stop " + name_); }
  std::string name() const override { return name_; }

 protected:
  Journal& journal_;
  std::string name_;
  bool failStart_;
};

// Builds a provider from pairs of a name and whether its start fails. List order is registration
// order, and so start order. Each factory copies its pair, because it runs after the loop variable
// is gone.
std::shared_ptr<ServiceProvider> providerWith(Journal& journal, std::vector<std::pair<std::string, bool>> services) {
  ServiceCollection collection;
  for (const auto& service : services) {
    collection.addHostedService<RecordingService>([&journal, service](ServiceProvider&) {
      return std::make_shared<RecordingService>(journal, service.first, service.second);
    });
  }
  return std::make_shared<ServiceProvider>(std::move(collection));
}

TEST(HostLifetime, StartsInOrderAndStopsInReverse) {
  Journal journal;
  Host host(providerWith(journal, {{"a", false}, {"b", false}, {"c", false}}), Logger());
  // run() blocks the test's thread until shutdown, so the stop has to come from here. Waiting for
  // applicationStarted makes sure that all three starts are in the journal first.
  std::thread stopper([&] {
    while (!host.lifetime().applicationStarted().stop_requested()) std::this_thread::sleep_for(1ms);
    host.lifetime().stopApplication();
  });
  host.run();
  stopper.join();
  // No stop comes before the last stopping: c, b and a are all told of the shutdown before c is
  // stopped.
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"start a", "start b", "start c", "stopping c", "stopping b",
                                                     "stopping a", "stop c", "stop b", "stop a"}));
  EXPECT_TRUE(host.lifetime().applicationStopped().stop_requested());
}

TEST(HostLifetime, AFailingStartStopsWhatStartedAndIsRethrown) {
  Journal journal;
  auto sink = std::make_shared<TestLogSink>();
  Host host(providerWith(journal, {{"a", false}, {"b", true}, {"c", false}}),
            LoggerConfiguration().writeTo(sink).createLogger());
  try {
    host.run();
    ADD_FAILURE();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "cannot start b");
  }
  // b was called but did not start, so it gets neither stopping nor stop, and c is never reached.
  // Only a is wound down.
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"start a", "start b", "stopping a", "stop a"}));
  ASSERT_GE(sink->count(), 1u);
  EXPECT_EQ(sink->events()[0].level, LogLevel::Fatal);
}

// Its work throws after 5 ms without anyone asking for a stop, so the exception alone has to bring
// the host down.
class FailingBackground : public BackgroundService {
 protected:
  void execute(std::stop_token) override {
    std::this_thread::sleep_for(5ms);
    throw InvalidDataException("loop broke");
  }
};

class WaitingBackground : public BackgroundService {
 public:
  // Written by the work and read by the test from another thread, hence atomic. It turns true only
  // if the loop ended through its stop request.
  std::atomic<bool> sawStop{false};

 protected:
  void execute(std::stop_token stopping) override {
    while (!stopping.stop_requested()) std::this_thread::sleep_for(1ms);
    sawStop = true;
  }
};

// Nothing here calls stopApplication. run() returns only because the fault triggers the shutdown,
// which must still stop the healthy service before the exception reaches the caller.
TEST(HostLifetime, AFaultedBackgroundServiceStopsTheHostAndIsReported) {
  auto waiting = std::make_shared<WaitingBackground>();
  ServiceCollection collection;
  collection.addHostedService<WaitingBackground>([&](ServiceProvider&) { return waiting; });
  collection.addHostedService<FailingBackground>([](ServiceProvider&) { return std::make_shared<FailingBackground>(); });
  Host host(std::make_shared<ServiceProvider>(std::move(collection)), Logger());
  EXPECT_THROW(host.run(), InvalidDataException);
  EXPECT_TRUE(waiting->sawStop);
}

// Work that ignores its stop request and ends only when the test lets it.
class StubbornBackground : public BackgroundService {
 public:
  // Its work waits on members of this class: it must end before they go.
  ~StubbornBackground() override { stop({}); }
  std::string name() const override { return "stubborn"; }
  // May be called once per object, since a promise throws when its value is set a second time.
  // Until then the destructor blocks, because it waits for the work.
  void release() { released_.set_value(); }

 protected:
  void execute(std::stop_token) override { ended_.wait(); }

 private:
  std::promise<void> released_;
  // Must stay below released_: members are initialised in declaration order, and this one takes
  // its future from that promise.
  std::shared_future<void> ended_ = released_.get_future().share();
};

// A stop that returns only once the host's shutdown time-out has run out.
class OverrunningStop : public IHostedService {
 public:
  void start(std::stop_token) override {}
  void stop(std::stop_token cancel) override {
    std::mutex mutex;
    std::condition_variable_any cancelled;
    std::unique_lock lock(mutex);
    // The predicate is always false, so only the stop request on cancel ends the wait. The mutex
    // guards nothing and is there because the wait needs a lock.
    cancelled.wait(lock, cancel, [] { return false; });
  }
  std::string name() const override { return "overrunning"; }
};

// Runs `action` on a thread of its own and waits for it with a generous ceiling. A call that never
// returns is left behind with what it holds, so a hang fails the test instead of the whole run.
bool returnsWithin(std::function<void()> action, std::chrono::seconds ceiling = 30s) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([action = std::move(action), done] {
    action();
    done->set_value();
  }).detach();
  return ended.wait_for(ceiling) == std::future_status::ready;
}

// Counts exact matches of the whole message, so a changed wording gives 0 and a repeated warning
// gives 2.
std::size_t countMessages(const TestLogSink& sink, const std::string& text) {
  const auto messages = sink.messages();
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
}

// A service stopped after the shutdown time-out ran out, its token already requested, returns at
// once (with the warning) while its work still runs; its destructor waits for the work.
TEST(HostLifetime, ABackgroundServiceStoppedWithAnAlreadyRequestedTokenReturns) {
  auto sink = std::make_shared<TestLogSink>();
  auto lifetime = std::make_shared<HostApplicationLifetime>();
  auto service = std::make_shared<StubbornBackground>();
  // attach hands over the lifetime and the logger, and comes before start so the service has them
  // once its work runs.
  service->attach(*lifetime, LoggerConfiguration().writeTo(sink).createLogger());
  service->start({});
  auto cancel = std::make_shared<std::stop_source>();
  cancel->request_stop();
  if (!returnsWithin([service, cancel, lifetime] { service->stop(cancel->get_token()); })) {
    ADD_FAILURE() << "stop() did not return";
    // Leaks one reference on purpose. Without it the last owner could run the destructor, which
    // waits for the stuck work and would hang the whole run.
    new std::shared_ptr<StubbornBackground>(service);  // its thread is stuck: never destroyed
    return;
  }
  EXPECT_EQ(countMessages(*sink, "Background service \"stubborn\" did not stop in time"), 1u);
  // Has to happen before the last reference goes, or the destructor would wait forever for the
  // work.
  service->release();
}

// The host's stop goes on past a service whose stop outlasts the shutdown time-out, names it and
// fails the run; the background service stopped after it does not wait for its own work.
TEST(HostLifetime, AStopThatOutlastsTheShutdownTimeOutLeavesTheRestToReturn) {
  auto stubborn = std::make_shared<StubbornBackground>();
  auto sink = std::make_shared<TestLogSink>();
  ServiceCollection collection;
  // Registered first and therefore stopped last, by which time the other service has used up the
  // whole 100 ms.
  collection.addHostedService<StubbornBackground>([&](ServiceProvider&) { return stubborn; });
  collection.addHostedService<OverrunningStop>([](ServiceProvider&) { return std::make_shared<OverrunningStop>(); });
  auto host = std::make_shared<Host>(std::make_shared<ServiceProvider>(std::move(collection)),
                                     LoggerConfiguration().writeTo(sink).createLogger(), HostOptions{100ms});
  // Shared with the detached thread, which may still write to it after a failed test has returned.
  auto failure = std::make_shared<std::string>();
  std::thread stopper([host] {
    while (!host->lifetime().applicationStarted().stop_requested()) std::this_thread::sleep_for(1ms);
    host->lifetime().stopApplication();
  });
  const bool returned = returnsWithin([host, failure] {
    try {
      host->run();
    } catch (const TimeoutException& e) {
      *failure = e.what();
    }
  });
  stopper.join();
  if (!returned) {
    ADD_FAILURE() << "the host's stop did not return";
    new std::shared_ptr<Host>(host);  // its stopping thread is stuck: never destroyed
    return;
  }
  EXPECT_TRUE(host->lifetime().applicationStopped().stop_requested());
  // The service that took the time is named; the one stopped after it got none to take.
  EXPECT_EQ(host->stopOverruns(), std::vector<std::string>{"overrunning"});
  EXPECT_EQ(countMessages(*sink, "Hosted service \"overrunning\" did not stop within the shutdown time-out of 100 ms"), 1u);
  EXPECT_EQ(countMessages(*sink, "Background service \"stubborn\" did not stop in time"), 1u);
  EXPECT_EQ(*failure, "The host did not stop within its shutdown time-out of 100 ms: overrunning did not stop in time.");
  // Lets the work end, so that destroying the service does not block.
  stubborn->release();
}

// Stopping work (a last save) that waits until the host's deadline: it runs before any stop, counts
// against the shutdown time-out, is named when it outlasts it, and the stops after it see their
// cancellation at once.
class SavingAtStop : public RecordingService {
 public:
  explicit SavingAtStop(Journal& journal) : RecordingService(journal, "saving") {}
  void stopping(std::stop_token cancel, std::chrono::steady_clock::time_point deadline) override {
    std::mutex mutex;
    std::condition_variable_any cancelled;
    std::unique_lock lock(mutex);
    // With a predicate that is always false, wait_until itself returns false even after a
    // cancellation, so the second test decides. The limit of 30 s past the deadline turns a
    // missing cancellation into a "not cancelled" line instead of a hang.
    const bool seen = cancelled.wait_until(lock, cancel, deadline + 30s, [] { return false; }) || cancel.stop_requested();
    journal_.add(std::string("stopping saving, ") + (seen ? "cancelled" : "not cancelled"));
  }
  void stop(std::stop_token cancel) override {
    journal_.add(std::string("stop saving, ") + (cancel.stop_requested() ? "cancelled" : "not cancelled"));
  }
};

// saving is registered last, so its stopping runs first and uses up the 200 ms. relay still gets
// its stopping call, and both stops still run, with the token for saving already cancelled.
TEST(HostLifetime, StoppingWorkRunsBeforeAnyStopAndWithinTheShutdownTimeOut) {
  Journal journal;
  auto sink = std::make_shared<TestLogSink>();
  ServiceCollection collection;
  collection.addHostedService<RecordingService>(
      [&journal](ServiceProvider&) { return std::make_shared<RecordingService>(journal, "relay"); });
  collection.addHostedService<SavingAtStop>([&journal](ServiceProvider&) { return std::make_shared<SavingAtStop>(journal); });
  auto host = std::make_shared<Host>(std::make_shared<ServiceProvider>(std::move(collection)),
                                     LoggerConfiguration().writeTo(sink).createLogger(), HostOptions{200ms});
  host->start();
  if (!returnsWithin([host] { host->stop(); })) {
    ADD_FAILURE() << "the host's stop did not return";
    new std::shared_ptr<Host>(host);
    return;
  }
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"start relay", "start saving", "stopping saving, cancelled",
                                                     "stopping relay", "stop saving, cancelled", "stop relay"}));
  EXPECT_EQ(host->stopOverruns(), std::vector<std::string>{"saving"});
  EXPECT_EQ(countMessages(*sink, "Hosted service \"saving\" did not stop within the shutdown time-out of 200 ms"), 1u);
}

// The second stopApplication must not run the callback again, so calls stays at 1. Registering
// after the stop runs the callback inside the constructor, which makes it 2 without another
// request.
TEST(HostLifetime, StoppingCallbacksRunOnceAndLateRegistrationsRunAtOnce) {
  HostApplicationLifetime lifetime;
  int calls = 0;
  {
    HostApplicationLifetime::Registration r(lifetime.applicationStopping(), [&] { ++calls; });
    lifetime.stopApplication();
    lifetime.stopApplication();
    EXPECT_EQ(calls, 1);
  }
  HostApplicationLifetime::Registration late(lifetime.applicationStopping(), [&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(HostLifetime, SigtermStopsAHostRunningOnAnotherThread) {
  Journal journal;
  Host host(providerWith(journal, {{"relay", false}}), Logger());
  // Has to exist before the signal is raised: the default action of SIGTERM would end the test
  // process.
  ConsoleLifetime console(host.lifetime(), Logger());
  auto done = std::async(std::launch::async, [&] { host.run(); });
  while (!host.lifetime().applicationStarted().stop_requested()) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // Rethrows whatever run() threw, so a failed shutdown is not mistaken for a clean one.
  done.get();
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"start relay", "stopping relay", "stop relay"}));
}

// Two watchers share one signal. The first leaves the context alone and must not keep the second
// from being called; the second sets cancel, without which the default action would end the test
// process.
TEST(HostLifetime, SignalWatchersSeeEverySignalAndCancelTheDefault) {
  for (const int signal : {SIGINT, SIGQUIT, SIGHUP}) {
    // Fresh for each signal, as a promise can be set only once. Declared above the registrations,
    // it is destroyed after them, so a handler does not outlive what it writes to.
    std::promise<int> seen;
    auto first = PosixSignalRegistration::create(signal, [](PosixSignalContext&) {});
    auto second = PosixSignalRegistration::create(signal, [&](PosixSignalContext& context) {
      context.cancel = true;
      seen.set_value(context.signal);
    });
    ::raise(signal);
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << signalName(signal);
    EXPECT_EQ(future.get(), signal);
  }
  EXPECT_EQ(signalName(SIGHUP), "SIGHUP");
  // POSIX does not allow SIGKILL to be caught, so creating a watcher for it is refused at once.
  EXPECT_THROW(PosixSignalRegistration::create(SIGKILL, [](PosixSignalContext&) {}), NotSupportedException);
}

TEST(HostLifetime, UnobservedFailuresReachSubscribersUntilUnsubscribed) {
  int seen = 0;
  auto subscription = ProcessHooks::onUnobservedFailure([&](std::exception_ptr p) {
    if (p) ++seen;
  });
  ProcessHooks::reportUnobservedFailure(std::make_exception_ptr(IOException("x")));
  // Dropping the subscription ends it, so the second report finds no handler and seen stays at 1.
  subscription.reset();
  ProcessHooks::reportUnobservedFailure(std::make_exception_ptr(IOException("x")));
  EXPECT_EQ(seen, 1);
}

}  // namespace
