// Browser-runtime stand-in: start-up, the UI thread and its task queue, shutdown. Calls into the
// client (its callbacks and its objects' release) are made without the runtime's lock held, since
// they may call back into the runtime.
#include "include/capi/cef_app_capi.h"
#include "include/capi/cef_task_capi.h"
#include "include/internal/cef_logging_internal.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "hly/standin/cef.h"
#include "internal.h"

namespace hly::standin::cef {

namespace {

using Clock = std::chrono::steady_clock;

// One unit of queued work. A client task carries a reference that the queue owns until the task
// has run or been discarded.
struct Entry {
  Clock::time_point due;
  std::uint64_t seq = 0;
  // Checked first by the UI loop; internal runs only when this is null.
  cef_task_t* task = nullptr;        // the client's task, or
  std::function<void()> internal;    // the runtime's own
};

// All state of the runtime, guarded by lock. That mutex is not recursive, so code holding it must
// not create or destroy counted objects, because CountObject locks it again.
struct State {
  std::mutex lock;
  // Wakes the UI thread for a new entry or a stop; idle below wakes those waiting in WaitIdle.
  std::condition_variable wake;
  std::condition_variable idle;
  // Stays true after shutdown, so one process initializes once unless Reset clears it.
  bool everInitialized = false;
  bool running = false;
  bool stopping = false;
  // True while an entry runs outside the lock, when the queue alone would look empty.
  bool busy = false;
  bool failNext = false;
  std::thread ui;
  std::thread::id uiId;
  DWORD uiThreadId = 0;
  std::thread::id initializer;
  std::vector<Entry> queue;  // kept sorted by (due, seq)
  std::uint64_t seq = 0;
  std::size_t discarded = 0;
  cef_app_t* app = nullptr;
  cef_browser_process_handler_t* browserHandler = nullptr;
  cef_render_process_handler_t* renderHandler = nullptr;
  std::optional<Settings> settings;
  std::vector<std::u16string> switches;
  std::vector<Scheme> schemes;
  int liveObjects = 0;
  std::size_t leasesLeft = 0;
  std::vector<std::string> log;
};
// Never destroyed, so objects released during static destruction can still lower the count.
State& S() {
  static State* s = new State;
  return *s;
}

std::u16string Text(const cef_string_t* s) {
  if (s == nullptr || s->str == nullptr) return {};
  return std::u16string(s->str, s->length);
}

void ReleaseStruct(cef_base_ref_counted_t* base) {
  if (base != nullptr) base->release(base);
}

// The browser process's command line, recording what the application appends.
struct CommandLine {
  cef_command_line_t c{};
  std::atomic<int> refs{1};

  static CommandLine* From(void* self) { return reinterpret_cast<CommandLine*>(self); }
  static CommandLine* Make() {
    auto* line = new CommandLine;
    line->c.base.size = sizeof(cef_command_line_t);
    line->c.base.add_ref = [](cef_base_ref_counted_t* self) { From(self)->refs.fetch_add(1); };
    line->c.base.release = [](cef_base_ref_counted_t* self) -> int {
      if (From(self)->refs.fetch_sub(1) != 1) return 0;
      delete From(self);
      detail::CountObject(-1);
      return 1;
    };
    line->c.base.has_one_ref = [](cef_base_ref_counted_t* self) -> int { return From(self)->refs.load() == 1; };
    line->c.base.has_at_least_one_ref = [](cef_base_ref_counted_t* self) -> int { return From(self)->refs.load() >= 1; };
    // Matches a bare switch or one with a value: "lang" finds "lang" and "lang=en" but not
    // "language", whose next character is not an equals sign. The list is the shared one, so
    // different command-line objects see the same switches.
    line->c.has_switch = [](cef_command_line_t*, const cef_string_t* name) -> int {
      const std::u16string n = Text(name);
      std::lock_guard lock(S().lock);
      return std::any_of(S().switches.begin(), S().switches.end(), [&](const std::u16string& s) {
        return s == n || (s.size() > n.size() && s.compare(0, n.size(), n) == 0 && s[n.size()] == u'=');
      });
    };
    line->c.append_switch = [](cef_command_line_t*, const cef_string_t* name) {
      std::lock_guard lock(S().lock);
      S().switches.push_back(Text(name));
    };
    line->c.append_switch_with_value = [](cef_command_line_t*, const cef_string_t* name, const cef_string_t* value) {
      std::lock_guard lock(S().lock);
      // Stored as one "name=value" string, the form has_switch looks for.
      S().switches.push_back(Text(name) + u"=" + Text(value));
    };
    detail::CountObject(1);
    return line;
  }
};

// Scoped: lives for the one callback it is handed to.
struct Registrar {
  cef_scheme_registrar_t c{};
  Registrar() {
    c.base.size = sizeof(cef_scheme_registrar_t);
    c.add_custom_scheme = [](cef_scheme_registrar_t*, const cef_string_t* name, int options) -> int {
      const std::u16string n = Text(name);
      std::lock_guard lock(S().lock);
      // An empty name is refused, and so is one already listed; the first registration keeps its
      // options.
      if (n.empty()) return 0;
      for (const auto& s : S().schemes) {
        if (s.name == n) return 0;  // registered once
      }
      S().schemes.push_back({n, options});
      return 1;
    };
  }
};

// Under the lock.
void Enqueue(Entry entry) {
  // The sequence number breaks ties, so entries due at the same instant run in the order they were
  // posted. With entries due at 10 and 30 queued, a new one due at 10 lands between them.
  entry.seq = ++S().seq;
  auto at = std::upper_bound(S().queue.begin(), S().queue.end(), entry, [](const Entry& a, const Entry& b) {
    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
  });
  S().queue.insert(at, std::move(entry));
  // The new entry may be due before the one the UI thread is sleeping for, so it must look at the
  // front again.
  S().wake.notify_all();
}

// Runs one entry at a time, earliest first. Each wait goes back to the top of the loop, so a
// spurious wake-up or an earlier new entry is handled by checking everything again.
void UiLoop() {
  std::unique_lock lock(S().lock);
  for (;;) {
    // Tested before the queue, so a stop leaves even overdue entries unrun for StopUiThread to
    // collect.
    if (S().stopping) break;
    if (S().queue.empty()) {
      S().wake.wait(lock);
      continue;
    }
    if (const auto due = S().queue.front().due; due > Clock::now()) {
      // A copy: wait_until reads its deadline after the lock is given up, when a post may have
      // moved the queue's entries.
      S().wake.wait_until(lock, due);
      continue;
    }
    Entry entry = std::move(S().queue.front());
    S().queue.erase(S().queue.begin());
    // Set under the same lock that removed the entry, so WaitIdle cannot see an empty queue while
    // its last task has yet to run.
    S().busy = true;
    lock.unlock();
    if (entry.task != nullptr) {
      if (entry.task->execute != nullptr) entry.task->execute(entry.task);
      // Gives up the reference that posting handed over, now that the task has run.
      ReleaseStruct(&entry.task->base);
    } else if (entry.internal) {
      entry.internal();
    }
    entry = Entry{};  // what the work captured goes without the lock: it may call back in
    lock.lock();
    S().busy = false;
    S().idle.notify_all();
  }
}

// Stops the UI thread and takes what it still held (released by the caller, outside the lock).
std::vector<Entry> StopUiThread(std::unique_lock<std::mutex>& lock) {
  S().stopping = true;
  S().wake.notify_all();
  std::thread ui = std::move(S().ui);
  // The UI thread needs the lock to see the stop flag and leave, so joining with it held would
  // deadlock.
  lock.unlock();
  if (ui.joinable()) ui.join();
  lock.lock();
  // Taken after the join. Running is still true until then, so work posted during the wait was
  // accepted and is collected here too.
  std::vector<Entry> left = std::move(S().queue);
  S().queue.clear();
  S().discarded += left.size();
  S().stopping = false;
  S().running = false;
  S().uiId = {};
  S().uiThreadId = 0;
  // WaitIdle also accepts a stopped runtime, so its waiters must be woken to notice.
  S().idle.notify_all();
  return left;
}

// Outside the lock: drops work that never ran.
void Discard(std::vector<Entry>& left) {
  for (auto& entry : left) {
    if (entry.task != nullptr) ReleaseStruct(&entry.task->base);
  }
  // Destroys the runtime's own closures along with whatever they captured.
  left.clear();
}

// Takes the runtime's references to the client's objects (released by the caller, outside the lock).
std::vector<cef_base_ref_counted_t*> TakeClientObjects() {
  std::vector<cef_base_ref_counted_t*> taken;
  if (S().app != nullptr) taken.push_back(&std::exchange(S().app, nullptr)->base);
  if (S().browserHandler != nullptr) taken.push_back(&std::exchange(S().browserHandler, nullptr)->base);
  if (S().renderHandler != nullptr) taken.push_back(&std::exchange(S().renderHandler, nullptr)->base);
  return taken;
}

}  // namespace

namespace detail {

// Work refused because the runtime is not running is dropped without being called.
bool PostInternal(std::function<void()> fn, std::chrono::milliseconds delay) {
  std::lock_guard lock(S().lock);
  if (!S().running) return false;
  Entry entry;
  entry.due = Clock::now() + delay;
  entry.internal = std::move(fn);
  Enqueue(std::move(entry));
  return true;
}

bool OnUiThread() {
  std::lock_guard lock(S().lock);
  return S().running && std::this_thread::get_id() == S().uiId;
}

void CountObject(int delta) {
  std::lock_guard lock(S().lock);
  S().liveObjects += delta;
}

}  // namespace detail

std::size_t LeasesLeftAtShutdown() {
  std::lock_guard lock(S().lock);
  return S().leasesLeft;
}

// Survives shutdown, so the settings can still be inspected until Reset.
std::optional<Settings> InitializedWith() {
  std::lock_guard lock(S().lock);
  return S().settings;
}

std::vector<std::u16string> Switches() {
  std::lock_guard lock(S().lock);
  return S().switches;
}

std::vector<Scheme> CustomSchemes() {
  std::lock_guard lock(S().lock);
  return S().schemes;
}

// Consumed by the next cef_initialize that passes its argument checks; a call refused earlier
// leaves it pending.
void FailNextInitialize() {
  std::lock_guard lock(S().lock);
  S().failNext = true;
}

bool Running() {
  std::lock_guard lock(S().lock);
  return S().running;
}

DWORD UiThreadId() {
  std::lock_guard lock(S().lock);
  return S().uiThreadId;
}

// Idle means nothing is running and nothing is due yet. A task posted with a 500 ms delay does not
// hold this up by itself until its time comes. Returns false on timeout.
bool WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(S().lock);
  return S().idle.wait_for(lock, timeout, [] {
    return !S().busy && (S().queue.empty() || S().queue.front().due > Clock::now() || !S().running);
  });
}

// Reading resets the count; tasks run normally are not in it, only those left over when the UI
// thread stopped.
std::size_t TakeDiscardedTasks() {
  std::lock_guard lock(S().lock);
  return std::exchange(S().discarded, 0);
}

int LiveRuntimeObjects() {
  std::lock_guard lock(S().lock);
  return S().liveObjects;
}

std::vector<std::string> TakeLogEntries() {
  std::lock_guard lock(S().lock);
  return std::exchange(S().log, {});
}

// Returns the process to a state where cef_initialize works again, whether or not the runtime is
// up. The live object count is left as it is, because objects the client still holds will lower it
// when they are released.
void Reset() {
  detail::EndAllRenderers(true);
  std::unique_lock lock(S().lock);
  S().log.clear();
  std::vector<Entry> tasks;
  if (S().running) tasks = StopUiThread(lock);
  auto objects = TakeClientObjects();
  S().everInitialized = false;
  S().failNext = false;
  S().initializer = {};
  S().settings.reset();
  S().switches.clear();
  S().schemes.clear();
  S().discarded = 0;
  S().leasesLeft = 0;
  // Releasing tasks and client objects may call back into the runtime, so the state is fully
  // cleared first and the lock given up.
  lock.unlock();
  Discard(tasks);
  for (auto* object : objects) ReleaseStruct(object);
  detail::ResetBrowsers();
  detail::ResetMessages();
  renderer::ResetRenderer();
}

}  // namespace hly::standin::cef

using namespace hly::standin::cef;

// The return value tells the caller how to go on: -1 means this is the browser process and
// start-up continues, while 0 or more is an exit code. The application's reference is given up on
// each path.
extern "C" int cef_execute_process(const cef_main_args_t*, cef_app_t* application, void*) {
  const int channel = detail::RendererChannel();
  if (channel >= 0) {
    // A renderer sub-process: the application's start-up callbacks as a sub-process sees them, then
    // the renderer's main thread until the browser process lets go.
    if (application != nullptr) {
      if (application->on_before_command_line_processing != nullptr) {
        const std::u16string type = u"renderer";
        // Borrows the characters of type, which outlives the call; the null dtor keeps the string
        // from freeing them.
        const cef_string_t processType{const_cast<char16*>(reinterpret_cast<const char16*>(type.c_str())), type.size(), nullptr};
        // The application receives the command line's only reference. One it never releases stays
        // in the live object count.
        application->on_before_command_line_processing(application, &processType, &CommandLine::Make()->c);
      }
      if (application->on_register_custom_schemes != nullptr) {
        Registrar registrar;
        application->on_register_custom_schemes(application, &registrar.c);
      }
      if (application->get_render_process_handler != nullptr) {
        // Handed over before RunRenderer starts, so the handler is already in place when the main
        // loop begins.
        hly::standin::cef::renderer::TakeRenderProcessHandler(application->get_render_process_handler(application));
      }
    }
    const int code = detail::RunRenderer(channel, application);
    if (application != nullptr) ReleaseStruct(&application->base);
    return code;
  }
  // Renderer mode without a channel: the handler is taken, but no loop runs here and the result is
  // 0.
  const bool renderer = hly::standin::cef::renderer::RendererMode();
  if (renderer && application != nullptr && application->get_render_process_handler != nullptr) {
    hly::standin::cef::renderer::TakeRenderProcessHandler(application->get_render_process_handler(application));
  }
  if (application != nullptr) ReleaseStruct(&application->base);
  return renderer ? 0 : -1;
}

// Checks the arguments, runs the application's callbacks without the lock, then starts the UI
// thread. It takes over the application's reference: a refusal releases it, and success keeps it
// until shutdown or Reset.
extern "C" int cef_initialize(const cef_main_args_t* args, const cef_settings_t* settings, cef_app_t* application,
                              void*) {
  std::unique_lock lock(S().lock);
  // Common exit for a refused start. A null violation means failing quietly, and the lock goes
  // before the application's release can run client code.
  auto refuse = [&](const char* violation) {
    if (violation != nullptr) hly::standin::ReportViolation(violation);
    lock.unlock();
    if (application != nullptr) ReleaseStruct(&application->base);
    return 0;
  };
  if (S().everInitialized) return refuse("cef_initialize: the runtime was initialized twice in this process");
  if (args == nullptr || settings == nullptr) return refuse(nullptr);
  // A different size means the caller was built against another record layout, so the fields read
  // below could not be relied on.
  if (settings->size != sizeof(cef_settings_t)) return refuse("cef_initialize: settings size differs from the record");
  if (settings->multi_threaded_message_loop != 1 || settings->external_message_pump != 0) {
    return refuse("cef_initialize: a message loop other than the multi-threaded one is not modelled");
  }
  // Comes before everInitialized is set, so the caller may try again after a forced failure.
  if (std::exchange(S().failNext, false)) return refuse(nullptr);
  Settings recorded;
  recorded.noSandbox = settings->no_sandbox;
  recorded.multiThreadedMessageLoop = settings->multi_threaded_message_loop;
  recorded.windowlessRenderingEnabled = settings->windowless_rendering_enabled;
  recorded.logSeverity = settings->log_severity;
  recorded.browserSubprocessPath = Text(&settings->browser_subprocess_path);
  recorded.cachePath = Text(&settings->cache_path);
  recorded.rootCachePath = Text(&settings->root_cache_path);
  recorded.logFile = Text(&settings->log_file);
  recorded.resourcesDirPath = Text(&settings->resources_dir_path);
  recorded.localesDirPath = Text(&settings->locales_dir_path);
  recorded.cookieableSchemesList = Text(&settings->cookieable_schemes_list);
  // Set before the callbacks run, so a nested cef_initialize from one of them is refused.
  S().everInitialized = true;
  S().initializer = std::this_thread::get_id();
  // The command line and the registrar lock the state themselves, so holding it across the
  // callbacks would deadlock. Running is still false here, so tasks posted from these callbacks
  // are refused.
  lock.unlock();

  // The application's start-up callbacks, on this thread, before the call returns.
  cef_browser_process_handler_t* browserHandler = nullptr;
  cef_render_process_handler_t* renderHandler = nullptr;
  if (application != nullptr) {
    if (application->on_before_command_line_processing != nullptr) {
      const cef_string_t browserProcess{nullptr, 0, nullptr};  // the browser process has no type
      application->on_before_command_line_processing(application, &browserProcess, &CommandLine::Make()->c);
    }
    if (application->on_register_custom_schemes != nullptr) {
      Registrar registrar;
      application->on_register_custom_schemes(application, &registrar.c);
    }
    if (application->get_browser_process_handler != nullptr) {
      browserHandler = application->get_browser_process_handler(application);
    }
    if (application->get_render_process_handler != nullptr) {
      renderHandler = application->get_render_process_handler(application);
    }
  }

  lock.lock();
  S().settings = std::move(recorded);
  S().app = application;
  S().browserHandler = browserHandler;
  S().renderHandler = renderHandler;
  S().running = true;
  // The new thread blocks on the state lock until this function returns, so it cannot run work
  // against half-set state.
  S().ui = std::thread([] {
    {
      std::lock_guard inner(S().lock);
      S().uiThreadId = GetCurrentThreadId();
    }
    UiLoop();
  });
  // Written before the UI thread can take the lock, so the first task already sees itself as being
  // on the UI thread.
  S().uiId = S().ui.get_id();
  if (browserHandler != nullptr && browserHandler->on_context_initialized != nullptr) {
    Entry entry;
    entry.due = Clock::now();
    // Holds a bare pointer. The handler's reference sits in the state and is taken out only after
    // the UI thread has been joined, so the pointer outlasts this entry.
    entry.internal = [browserHandler] { browserHandler->on_context_initialized(browserHandler); };
    // Posting needs running, which became true under this same lock, so the queue was empty and
    // this notice is its first entry.
    Enqueue(std::move(entry));
  }
  return 1;
}

// Counts open browsers and leases, ends the renderers, stops the UI thread, releases the client's
// objects and counts what is left. Without a running runtime, or on the UI thread, it reports and
// changes nothing.
extern "C" void cef_shutdown() {
  std::unique_lock lock(S().lock);
  if (!S().running) {
    hly::standin::ReportViolation("CefShutdown without a running runtime");
    return;
  }
  if (std::this_thread::get_id() == S().uiId) {
    hly::standin::ReportViolation("CefShutdown on the UI thread");
    return;
  }
  if (std::this_thread::get_id() != S().initializer) {
    // Only reported; the shutdown still goes ahead.
    hly::standin::ReportViolation("CefShutdown off the initializing thread");
  }
  lock.unlock();
  // Counted while the UI thread still runs, so the figures show what the client left open and not
  // the effect of the teardown.
  const int open = detail::OpenBrowsers();
  const std::size_t leases = detail::OutstandingSurfaces();
  if (open > 0) {
    hly::standin::ReportViolation("CefShutdown: " + std::to_string(open) + " browser(s) still open at CefShutdown");
  }
  detail::EndAllRenderers(false);  // the runtime's sub-processes end with it
  lock.lock();
  S().leasesLeft = leases;
  auto tasks = StopUiThread(lock);
  auto objects = TakeClientObjects();
  lock.unlock();
  Discard(tasks);
  for (auto* object : objects) ReleaseStruct(object);
  lock.lock();
  // Checked last because releasing the client's tasks and objects can drop runtime objects they
  // held, and those should not be reported.
  if (S().liveObjects > 0) {
    hly::standin::ReportViolation("CefShutdown: " + std::to_string(S().liveObjects) +
                                  " runtime object reference(s) held at CefShutdown");
  }
}

// Takes over the task's reference whatever the outcome: a queued task gives it up after running or
// being discarded, a refused one at once. Returns 1 only if queued.
extern "C" int cef_post_delayed_task(cef_thread_id_t threadId, cef_task_t* task, int64_t delayMs) {
  if (task == nullptr) return 0;
  std::unique_lock lock(S().lock);
  if (threadId != TID_UI) {
    hly::standin::ReportViolation("cef_post_task: threads other than TID_UI are not modelled");
  } else if (S().running) {
    Entry entry;
    // A negative delay counts as 0, so it cannot put the task ahead of work that was already due.
    entry.due = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(delayMs, 0));
    entry.task = task;
    Enqueue(std::move(entry));
    return 1;
  }
  // Reached for a thread other than TID_UI and when the runtime is down. The release may run
  // client code, so the lock goes first.
  lock.unlock();
  ReleaseStruct(&task->base);
  return 0;
}

extern "C" int cef_post_task(cef_thread_id_t threadId, cef_task_t* task) {
  return cef_post_delayed_task(threadId, task, 0);
}

// Thread ids other than TID_UI give 0, as does any call while the runtime is not running.
extern "C" int cef_currently_on(cef_thread_id_t threadId) {
  std::lock_guard lock(S().lock);
  return threadId == TID_UI && S().running && std::this_thread::get_id() == S().uiId;
}

// The log is usable without a running runtime, as the real one is before CefInitialize.
extern "C" void cef_log(const char*, int, int severity, const char* message) {
  std::lock_guard lock(S().lock);
  // Severity 2 with message "x" is kept as "2|x", and a null message as "2|". The source file and
  // line are not recorded.
  S().log.push_back(std::to_string(severity) + "|" + (message != nullptr ? message : ""));
}
