// Browser-runtime stand-in, reached as the client reaches it: the static wrapper's C++ classes over
// the runtime's C structures, the runtime delay-loaded as libcef.dll and redirected to its file.
// Start-up with the application's callbacks, the UI thread and its tasks, shutdown and references.
// The wrapper library's conversions between C structures and C++ objects.
#define WRAPPING_CEF_SHARED

#include <Windows.h>
#include <delayimp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hly/standin/cef.h"
#include "hly/standin/cef_wrapper.h"
#include "hly/standin/violations.h"
#include "hly/text.h"
#include "include/cef_app.h"
#include "include/cef_task.h"
#include "include/capi/cef_browser_capi.h"
#include "include/capi/cef_client_capi.h"
#include "include/capi/cef_render_handler_capi.h"
#include "include/cef_client.h"
#include "include/cef_shared_process_message_builder.h"
#include "libcef_dll/cpptoc/client_cpptoc.h"
#include "libcef_dll/cpptoc/render_handler_cpptoc.h"
#include "libcef_dll/ctocpp/browser_ctocpp.h"
#include "hly/standin/d3d12.h"
#include "tests/support/beside_program.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>

namespace {

// Counts requests to load libcef.dll. It is not reset between tests, so a test can only ask for at
// least one.
std::atomic<int> g_runtimeLoads{0};

// The delay-load helper calls this hook at several stages. A non-null result before the library
// load is taken as the module handle, and the helper then skips its own load. Null at another
// stage or for another library leaves the default behaviour in place.
FARPROC WINAPI Redirect(unsigned what, DelayLoadInfo* info) {
  if (what == dliNotePreLoadLibrary && std::string(info->szDll) == "libcef.dll") {
    ++g_runtimeLoads;
    // The file is addressed by its path beside the test program, so the ordinary library search
    // plays no part. The altered search path makes Windows look for that file's own dependencies
    // in its directory first.
    const auto path = hly::Utf8ToUtf16(hly::test::besideProgram(HLY_CEF_RUNTIME_SO).string());
    return reinterpret_cast<FARPROC>(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  }
  return nullptr;
}

}  // namespace

// The helper finds its hook through this exact symbol. The extern "C" gives it the unmangled name
// and external linkage, which a plain const variable at namespace scope would not have.
extern "C" const PfnDliHook __pfnDliNotifyHook2 = &Redirect;

namespace {

namespace cef = hly::standin::cef;

// Live Counted objects across all types and threads. The Cef fixture expects 0 after each test, so
// one forgotten reference to an application, task or client fails the test that leaked it.
std::atomic<int> g_alive{0};

// Counts itself, so a test sees when the runtime and the wrapper let go of it.
template <typename Base>
class Counted : public Base {
 public:
  Counted() { ++g_alive; }
  ~Counted() override { --g_alive; }
};

// Wraps a callable as a reference-counted runtime task. The callable and its captures die with the
// last reference, so g_alive also shows when a posted lambda has been let go.
class Task final : public Counted<CefTask> {
 public:
  explicit Task(std::function<void()> body) : body_(std::move(body)) {}
  void Execute() override { body_(); }

 private:
  std::function<void()> body_;
  IMPLEMENT_REFCOUNTING(Task);
};

// No reference is kept here: the new task is handed straight to the post call. When posting fails,
// the result is false and the task is gone as well, which the task order test checks after
// shutdown.
bool Post(std::function<void()> body, int64_t delayMs = 0) {
  return delayMs == 0 ? CefPostTask(TID_UI, new Task(std::move(body)))
                      : CefPostDelayedTask(TID_UI, new Task(std::move(body)), delayMs);
}

// The overlay's application object as the runtime host makes it.
class App final : public Counted<CefApp>, public CefBrowserProcessHandler {
 public:
  void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> line) override {
    // Recorded before the early return below, so the list shows every call, including one for a
    // process type that gets no switches.
    processTypes.push_back(processType.ToString16());
    if (!processType.empty()) return;
    line->AppendSwitch(u"enable-gpu");
    line->AppendSwitch(u"force_high_performance_gpu");
    sawSwitch = line->HasSwitch(u"enable-gpu");
    // Holds the command line beyond the callback on purpose, for the test that expects such a
    // reference to be reported at shutdown.
    if (keepCommandLine) kept = line;
  }
  void OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar) override {
    // The four flags are 1, 8, 16 and 64, which add up to the 89 that the start-up test expects in
    // the recorded scheme.
    firstRegistration = registrar->AddCustomScheme(u"halyard", CEF_SCHEME_OPTION_STANDARD | CEF_SCHEME_OPTION_SECURE |
                                                                   CEF_SCHEME_OPTION_CORS_ENABLED |
                                                                   CEF_SCHEME_OPTION_FETCH_ENABLED);
    // A repeated name must be turned down. The result fields start with the opposite of the
    // expected answers, false for the first and true for the second, so a callback that never ran
    // can't pass the test.
    secondRegistration = registrar->AddCustomScheme(u"halyard", 1);
  }
  // The handler is the application object itself and shares its reference count. HasOneRef on the
  // application therefore also shows that the runtime has released the handler.
  CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
  void OnContextInitialized() override {
    contextThread = GetCurrentThreadId();
    contextOnUi = CefCurrentlyOn(TID_UI);
  }

  std::vector<std::u16string> processTypes;
  bool sawSwitch = false;
  bool firstRegistration = false;
  bool secondRegistration = true;
  bool keepCommandLine = false;
  CefRefPtr<CefCommandLine> kept;
  // Written on the UI thread and read by the test thread, hence atomic; the same goes for
  // contextOnUi.
  std::atomic<DWORD> contextThread{0};
  std::atomic<bool> contextOnUi{false};
  IMPLEMENT_REFCOUNTING(App);
};

// CefString built from a field's address attaches to that field, so each assignment writes into
// `settings`, which then owns the text. Fields not named here keep their defaults, and the
// start-up test checks two of them: cachePath is empty and the log severity is
// LOGSEVERITY_DEFAULT.
void Fill(CefSettings& settings) {
  settings.no_sandbox = 1;
  settings.multi_threaded_message_loop = 1;
  settings.windowless_rendering_enabled = 1;
  CefString(&settings.browser_subprocess_path) = u"C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCefChild.exe";
  CefString(&settings.root_cache_path) = u"C:\\Users\\p\\AppData\\Local\\Halyard\\CefCache";
  CefString(&settings.log_file) = u"C:\\Users\\p\\AppData\\Local\\Halyard\\CefCache\\cef.log";
  CefString(&settings.resources_dir_path) = u"C:\\Game\\Mods\\HalyardCef\\dlls";
  CefString(&settings.locales_dir_path) = u"C:\\Game\\Mods\\HalyardCef\\dlls\\locales";
  CefString(&settings.cookieable_schemes_list) = u"halyard";
}

class Cef : public ::testing::Test {
 protected:
  void SetUp() override {
    cef::Reset();
    hly::standin::ClearViolations();
  }
  // Shutdown comes first because the runtime holds the application until then, and the counts
  // below would not reach 0. A violation the test expected must already have been removed with
  // TakeViolations; what is left becomes a failure here. A derived fixture has to drop its own
  // references before calling this.
  void TearDown() override {
    if (cef::Running()) CefShutdown();
    EXPECT_EQ(cef::LiveWrapperObjects(), 0);
    EXPECT_EQ(cef::LiveRuntimeObjects(), 0);
    EXPECT_EQ(g_alive.load(), 0);
    for (const auto& v : hly::standin::Violations()) ADD_FAILURE() << "violation: " << v;
    hly::standin::ClearViolations();
    cef::Reset();
  }
  // Starts the runtime with the overlay's settings and application.
  CefRefPtr<App> Start() {
    // The returned pointer is the test's own reference, next to those the runtime takes. The start
    // is checked with EXPECT because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    CefRefPtr<App> app = new App;
    CefSettings settings;
    Fill(settings);
    EXPECT_TRUE(CefInitialize(CefMainArgs(GetModuleHandleW(nullptr)), settings, app.get(), nullptr));
    return app;
  }
};

// As CEF's: a string built from a structure (const or not) reads and writes that structure while it
// lives; only a copy owns its text.
TEST(CefStrings, AStringBuiltFromAStructureAttachesToItAndOnlyACopyOwnsItsText) {
  std::u16string first = u"first", second = u"second!";
  // The null destructor marks the text as borrowed: `first` and `second` own the characters and
  // must outlive the structure's use of them.
  cef_string_t raw{first.data(), first.size(), nullptr};
  const cef_string_t* view = &raw;
  const CefString attached(view);
  const CefString copy(attached);
  EXPECT_EQ(attached.ToString16(), u"first");
  // Changes the structure behind the back of both strings. The attached one must follow to the new
  // pointer and length, while the copy keeps the old text.
  raw = {second.data(), second.size(), nullptr};
  EXPECT_EQ(attached.ToString16(), u"second!") << "a copy was taken instead of attaching";
  EXPECT_EQ(copy.ToString16(), u"first");
  EXPECT_EQ(attached.GetStruct(), view);

  // Writing through a string attached to a const pointer still changes `raw`. The assigned text is
  // allocated, so the structure now has a destructor for it.
  CefString writer(view);
  writer = u"written";
  EXPECT_EQ(std::u16string_view(raw.str, raw.length), u"written");
  EXPECT_NE(raw.dtor, nullptr);  // the structure owns the assigned text
  // Frees the text that the assignment allocated and empties the structure. The attached string
  // then reads as empty; the copy is untouched because it has its own buffer.
  CefString::Clear(&raw);
  EXPECT_TRUE(attached.empty());
  EXPECT_EQ(copy.ToString16(), u"first");
  EXPECT_TRUE(CefString(static_cast<const cef_string_t*>(nullptr)).empty());
}

// As CEF's wrapper: a browser structure laid out for other headers (its size says so) is refused.
TEST(CefWrapper, TheWrapperRefusesABrowserStructureOfAnotherSize) {
  cef_browser_t shorter{};
  // The size stops right where get_main_frame begins, so the structure claims not to have that
  // member or those after it. Wrapping it must give null instead of an object that would call past
  // the end.
  shorter.base.size = offsetof(cef_browser_t, get_main_frame);
  EXPECT_FALSE(CefBrowserCToCpp_Wrap(&shorter));
  ASSERT_EQ(hly::standin::Violations().size(), 1u);
  EXPECT_NE(hly::standin::Violations()[0].find("CefBrowserCToCpp::Wrap"), std::string::npos);
  // This test runs without the fixture, so the expected record has to be removed here by hand.
  hly::standin::ClearViolations();
}

// Follows one runtime from start to refused restart. Settings, switches and schemes can be checked
// as soon as CefInitialize returns, but the context callback runs on the UI thread and is checked
// only after WaitIdle.
TEST_F(Cef, StartUpRunsTheApplicationCallbacksThenContextInitializedOnTheUiThread) {
  auto app = Start();
  EXPECT_GE(g_runtimeLoads.load(), 1) << "the runtime is reached through the delay-load redirect";
  ASSERT_TRUE(cef::Running());
  const auto settings = cef::InitializedWith();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->noSandbox, 1);
  EXPECT_EQ(settings->windowlessRenderingEnabled, 1);
  EXPECT_EQ(settings->browserSubprocessPath, u"C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCefChild.exe");
  EXPECT_EQ(settings->logFile, u"C:\\Users\\p\\AppData\\Local\\Halyard\\CefCache\\cef.log");
  EXPECT_EQ(settings->localesDirPath, u"C:\\Game\\Mods\\HalyardCef\\dlls\\locales");
  EXPECT_EQ(settings->cookieableSchemesList, u"halyard");
  EXPECT_EQ(settings->cachePath, u"");
  EXPECT_EQ(settings->logSeverity, LOGSEVERITY_DEFAULT);

  // The browser process (empty type) gets the two switches; the scheme registers once.
  EXPECT_EQ(app->processTypes, std::vector<std::u16string>{u""});
  EXPECT_EQ(cef::Switches(), (std::vector<std::u16string>{u"enable-gpu", u"force_high_performance_gpu"}));
  EXPECT_TRUE(app->sawSwitch);
  // A single entry shows that the second registration, made with options 1, neither added a scheme
  // nor changed the options of the first.
  EXPECT_EQ(cef::CustomSchemes(), (std::vector<cef::Scheme>{{u"halyard", 89}}));
  EXPECT_TRUE(app->firstRegistration);
  EXPECT_FALSE(app->secondRegistration);

  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_EQ(app->contextThread.load(), cef::UiThreadId());
  // The UI thread is the runtime's own and not the thread that called CefInitialize, as the
  // multi-threaded message loop setting asks for.
  EXPECT_NE(app->contextThread.load(), GetCurrentThreadId());
  EXPECT_TRUE(app->contextOnUi.load());
  EXPECT_FALSE(CefCurrentlyOn(TID_UI));

  // The runtime holds the application (and its handler) until shutdown, then lets go.
  EXPECT_GT(cef::LiveWrapperObjects(), 0);
  CefShutdown();
  EXPECT_FALSE(cef::Running());
  EXPECT_EQ(cef::LiveWrapperObjects(), 0);
  // `app` is the last reference left, so the application object outlives the runtime only because
  // the test still holds it.
  EXPECT_TRUE(app->HasOneRef());

  // The runtime cannot start twice in one process.
  CefRefPtr<App> again = new App;
  CefSettings settings2;
  Fill(settings2);
  EXPECT_FALSE(CefInitialize(CefMainArgs(), settings2, again.get(), nullptr));
  // TakeViolations hands back the matching records and removes them, so the fixture's TearDown
  // doesn't report them again.
  EXPECT_EQ(hly::standin::TakeViolations("initialized twice").size(), 1u);
  // An empty list shows that the refusal came before any application callback was run.
  EXPECT_TRUE(again->processTypes.empty());
}

TEST_F(Cef, AFailedStartReleasesTheApplicationAndALaterStartSucceeds) {
  // Arms one failure. The start at the end of this test succeeds without anything being disarmed
  // in between.
  cef::FailNextInitialize();
  {
    // The inner block ends the test's own reference, so the count of 0 checked after it proves
    // that the failed start kept none.
    CefRefPtr<App> app = new App;
    CefSettings settings;
    Fill(settings);
    EXPECT_FALSE(CefInitialize(CefMainArgs(), settings, app.get(), nullptr));
    EXPECT_TRUE(app->HasOneRef());
    EXPECT_FALSE(cef::Running());
  }
  EXPECT_EQ(g_alive.load(), 0);

  // Refused records start nothing either; each is named.
  struct Case {
    // `violation` is the text looked up in the records. `spoil` runs after Fill, so a case differs
    // from valid settings in one field and the refusal can be put down to that field.
    const char* violation;
    void (*spoil)(CefSettings&);
  };
  const Case cases[] = {
      {"settings size", [](CefSettings& s) { s.size = sizeof(cef_settings_t) - 8; }},
      {"message loop", [](CefSettings& s) { s.multi_threaded_message_loop = 0; }},
  };
  for (const auto& c : cases) {
    CefRefPtr<App> app = new App;
    CefSettings settings;
    Fill(settings);
    c.spoil(settings);
    EXPECT_FALSE(CefInitialize(CefMainArgs(), settings, app.get(), nullptr)) << c.violation;
    EXPECT_EQ(hly::standin::TakeViolations(c.violation).size(), 1u) << c.violation;
    EXPECT_TRUE(app->HasOneRef());
  }

  auto app = Start();
  EXPECT_TRUE(cef::Running());
}

// Work is posted in the order 100 (after 300 ms), 50 (after 150 ms), 0 to 4, a task that posts 9,
// then 5. While the gate is shut nothing runs, so 9 is posted when 5 is already queued and has to
// come out after it.
TEST_F(Cef, TasksRunOnTheUiThreadInDueOrderAndAreReleasedAfterRunning) {
  auto app = Start();
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> offUi{0};
  // Returns a task body that holds its own copy of `n` and references to the test's locals.
  // Numbers from 50 up mark delayed work, which the check below uses to tell the two kinds apart.
  auto record = [&](int n) {
    return [&, n] {
      if (!CefCurrentlyOn(TID_UI)) ++offUi;
      std::lock_guard guard(lock);
      order.push_back(n);
    };
  };
  // The UI thread waits at a gate until everything is posted, so the order is the queue's alone.
  std::atomic<bool> open{false};
  ASSERT_TRUE(Post([&] {
    while (!open.load()) std::this_thread::yield();
  }));
  // Taken before the delayed tasks are posted, so the time measured up to ran50 can't come out
  // shorter than the real delay.
  const auto posted = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ran50;
  // The longer delay is posted first. If posting order decided, 100 would run before 50.
  ASSERT_TRUE(Post(record(100), 300));
  ASSERT_TRUE(Post(
      [&] {
        ran50 = std::chrono::steady_clock::now();
        record(50)();
      },
      150));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Post(record(i)));
  // A task posted by a task runs after the ones already queued.
  ASSERT_TRUE(Post([&] { Post(record(9)); }));
  ASSERT_TRUE(Post(record(5)));
  open = true;
  // The sleep starts after both delayed posts, so 350 ms reaches past the later due time of 300
  // ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  ASSERT_TRUE(cef::WaitIdle());
  {
    std::lock_guard guard(lock);
    // Undelayed work in posting order; delayed work by due time, never before it.
    std::vector<int> undelayed, delayed;
    // The two kinds are compared separately, because how they interleave depends on how long
    // posting took. Within each kind the order is fixed.
    for (int n : order) (n >= 50 ? delayed : undelayed).push_back(n);
    EXPECT_EQ(undelayed, (std::vector<int>{0, 1, 2, 3, 4, 5, 9}));
    EXPECT_EQ(delayed, (std::vector<int>{50, 100}));
    EXPECT_GE(ran50 - posted, std::chrono::milliseconds(150));
  }
  EXPECT_EQ(offUi.load(), 0);
  EXPECT_EQ(g_alive.load(), 1) << "only the application is alive; every task was released";

  // Work still queued at shutdown is dropped and released, never run.
  ASSERT_TRUE(Post(record(-1), 10000));
  CefShutdown();
  // The one discarded task is the one due in ten seconds. The count of live objects falls back to
  // the application alone, so dropping a task also releases it.
  EXPECT_EQ(cef::TakeDiscardedTasks(), 1u);
  EXPECT_EQ(g_alive.load(), 1);
  // No UI thread: posting fails and the task is released at once.
  EXPECT_FALSE(Post(record(-2)));
  EXPECT_EQ(g_alive.load(), 1);
  std::lock_guard guard(lock);
  // Seven undelayed and two delayed numbers. A tenth entry would mean that -1 or -2 had been run
  // after all.
  EXPECT_EQ(order.size(), 9u);
}

// Goes through the wrong ways to shut down and to post. The runtime stays usable after the refused
// calls, so one start serves the rest of the test.
TEST_F(Cef, ShutdownContractViolationsAreNamed) {
  CefShutdown();
  EXPECT_EQ(hly::standin::TakeViolations("CefShutdown without a running runtime").size(), 1u);

  auto app = Start();
  // Shutdown from the UI thread would wait for itself: refused, the runtime stays up.
  ASSERT_TRUE(Post([] { CefShutdown(); }));
  // The shutdown attempt is itself a task, so its record is certain to exist only once the queue
  // has drained.
  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_EQ(hly::standin::TakeViolations("CefShutdown on the UI thread").size(), 1u);
  EXPECT_TRUE(cef::Running());
  // Threads other than the UI thread are not modelled.
  EXPECT_FALSE(CefPostTask(TID_IO, new Task([] {})));
  EXPECT_EQ(hly::standin::TakeViolations("not modelled").size(), 1u);

  // From another thread than the one that started it: reported, and the runtime still ends.
  std::thread([] { CefShutdown(); }).join();
  EXPECT_EQ(hly::standin::TakeViolations("off the initializing thread").size(), 1u);
  // The runtime has really ended here, so the fixture's TearDown doesn't call CefShutdown again.
  EXPECT_FALSE(cef::Running());
}

TEST_F(Cef, ACommandLineKeptPastShutdownIsReported) {
  // Start can't be used: the command line callback runs inside CefInitialize, and keepCommandLine
  // has to be set before that.
  CefRefPtr<App> app = new App;
  app->keepCommandLine = true;
  CefSettings settings;
  Fill(settings);
  ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, app.get(), nullptr));
  CefShutdown();
  EXPECT_EQ(hly::standin::TakeViolations("reference(s) held at CefShutdown").size(), 1u);
  // The kept command line is still a live runtime object. It must go before TearDown, which
  // expects that count to be 0.
  app->kept = nullptr;
}

// Producers on three threads post while the UI thread runs: each producer's tasks keep their order.
TEST_F(Cef, TasksFromThreeThreadsKeepEachThreadsOrder) {
  auto app = Start();
  constexpr int kPerThread = 200;
  std::mutex lock;
  // One list for each producer. How the three threads interleave is left open; what is fixed is
  // that each list reads 0 to 199 in order, with nothing lost or doubled.
  std::vector<std::vector<int>> seen(3);
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Post([&, t, i] {
          std::lock_guard guard(lock);
          seen[t].push_back(i);
        });
      }
    });
  }
  // Joining comes before waiting: with a producer still posting, the queue could look idle between
  // two of its tasks.
  for (auto& p : producers) p.join();
  ASSERT_TRUE(cef::WaitIdle());
  std::lock_guard guard(lock);
  for (int t = 0; t < 3; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

}  // namespace

// Windowless browsers, driven through the runtime's C structures as the managed client builds them.
namespace {

// A counted C structure of the test's own: the structure first, its count beside it.
template <typename C>
struct Counted_ {
  // `c` must stay the first member. The runtime only knows the address of the C structure, and
  // From turns that same address back into the Counted_ around it.
  C c{};
  // Starts at 1 for the test's own reference. The test owns the memory, so reaching 0 frees
  // nothing.
  std::atomic<int> refs{1};
  static Counted_* From(void* self) { return reinterpret_cast<Counted_*>(self); }
  void Init() {
    c.base.size = sizeof(C);
    c.base.add_ref = [](cef_base_ref_counted_t* self) { From(self)->refs.fetch_add(1); };
    // fetch_sub gives the count before the decrement, so an old value of 1 means that the last
    // reference has just gone and the result is 1.
    c.base.release = [](cef_base_ref_counted_t* self) -> int { return From(self)->refs.fetch_sub(1) == 1; };
    c.base.has_one_ref = [](cef_base_ref_counted_t* self) -> int { return From(self)->refs.load() == 1; };
    c.base.has_at_least_one_ref = [](cef_base_ref_counted_t* self) -> int { return From(self)->refs.load() >= 1; };
  }
};

// What the client callbacks saw. They run on the UI thread while the test reads from its own, so
// `seen` and `paints` are touched under `lock`. Calls made on another thread are counted in
// `offUi` instead of failing at once.
struct Events {
  std::mutex lock;
  std::vector<std::string> seen;
  std::vector<cef_accelerated_paint_info_t> paints;
  std::atomic<int> offUi{0};
  int width = 320, height = 200;
  std::chrono::steady_clock::time_point closedAt;
  void Add(std::string what) {
    if (!CefCurrentlyOn(TID_UI)) ++offUi;
    std::lock_guard guard(lock);
    seen.push_back(std::move(what));
  }
};
// The callbacks below are lambdas without captures, as C function pointers require, so they reach
// the current test's record through this global. It must be set before the runtime can call any of
// them.
Events* g_events = nullptr;

void Adopt(cef_browser_t* browser) { browser->base.release(&browser->base); }  // callee's reference

// A client written directly against the C structures. Its two getters hand out the handler members
// with an added reference, which the caller gives back. Once all three counts are 1 again, the
// runtime has released everything.
struct TestClient {
  Counted_<cef_client_t> client;
  Counted_<cef_render_handler_t> render;
  Counted_<cef_life_span_handler_t> lifeSpan;

  TestClient() {
    client.Init();
    render.Init();
    lifeSpan.Init();
    client.c.get_render_handler = [](cef_client_t* self) {
      // `self` is the address of the cef_client_t, which starts both its Counted_ and the
      // TestClient, so the cast reaches the handlers stored next to it.
      auto* t = reinterpret_cast<TestClient*>(self);
      t->render.c.base.add_ref(&t->render.c.base);
      return &t->render.c;
    };
    client.c.get_life_span_handler = [](cef_client_t* self) {
      auto* t = reinterpret_cast<TestClient*>(self);
      t->lifeSpan.c.base.add_ref(&t->lifeSpan.c.base);
      return &t->lifeSpan.c;
    };
    render.c.get_view_rect = [](cef_render_handler_t*, cef_browser_t* browser, cef_rect_t* rect) {
      *rect = {0, 0, g_events->width, g_events->height};
      Adopt(browser);
    };
    render.c.on_accelerated_paint = [](cef_render_handler_t*, cef_browser_t* browser, cef_paint_element_type_t type,
                                       size_t, const cef_rect_t*, const cef_accelerated_paint_info_t* info) {
      // Add takes and frees the lock itself, so it has to run before the guard below: std::mutex
      // can't be locked twice by one thread.
      g_events->Add("paint " + std::to_string(type));
      std::lock_guard guard(g_events->lock);
      g_events->paints.push_back(*info);
      Adopt(browser);
    };
    render.c.on_pool_surface_retired = [](cef_render_handler_t*, cef_browser_t* browser, uint64_t id) {
      g_events->Add("retired " + std::to_string(id));
      Adopt(browser);
    };
    lifeSpan.c.on_after_created = [](cef_life_span_handler_t*, cef_browser_t* browser) {
      g_events->Add("after_created " + std::to_string(browser->get_identifier(browser)));
      Adopt(browser);
    };
    lifeSpan.c.on_before_close = [](cef_life_span_handler_t*, cef_browser_t* browser) {
      // Stored before Add locks the mutex, so a test that takes the lock after "before_close" was
      // added also sees this time.
      g_events->closedAt = std::chrono::steady_clock::now();
      g_events->Add("before_close");
      Adopt(browser);
    };
  }
  // Only the test's own references left: the runtime let go of everything it was given.
  bool Released() const { return client.refs == 1 && render.refs == 1 && lifeSpan.refs == 1; }
};
// The getters above cast a client pointer to TestClient. Moving another member in front of
// `client` would make them read the wrong memory, so the build stops here instead.
static_assert(offsetof(TestClient, client) == 0);

class CefBrowsers : public Cef {
 protected:
  void SetUp() override {
    Cef::SetUp();
    g_events = &events_;
    app_ = Start();
  }
  void TearDown() override {
    // The application goes before the base TearDown, which expects no live counted objects.
    // g_events stays set through the shutdown there, since callbacks may still arrive until it is
    // done.
    app_ = nullptr;
    Cef::TearDown();
    g_events = nullptr;
    hly::standin::d3d12::Reset();
  }
  // The returned browser carries a reference that the test has to release, as does a host taken
  // from it. One left over keeps the browser's record alive and fails the checks at the end.
  cef_browser_t* Create() {
    cef_window_info_t window{1, 1, nullptr};
    client_.client.c.base.add_ref(&client_.client.c.base);  // handed to the runtime
    return cef_browser_host_create_browser_sync(&window, &client_.client.c, nullptr, nullptr, nullptr, nullptr);
  }
  Events events_;
  TestClient client_;
  CefRefPtr<App> app_;
};

// Two leases, a third paint turned away, one surface reused, then a new view size. Surface ids
// name a single lease and pool ids name the texture behind it, and the test depends on that
// difference throughout.
TEST_F(CefBrowsers, PaintsLeaseSharedSurfacesWithinTheLimitAndAResizeRetiresThePool) {
  cef_browser_t* browser = Create();
  ASSERT_NE(browser, nullptr);
  const int id = browser->get_identifier(browser);
  cef_browser_host_t* host = browser->get_host(browser);
  host->set_surface_lease(host, 2);
  ASSERT_TRUE(cef::WaitIdle());

  const auto first = cef::Paint(id, 0x11223344u);
  const auto second = cef::Paint(id);
  const auto starved = cef::Paint(id);
  ASSERT_TRUE(first.painted);
  ASSERT_TRUE(second.painted);
  EXPECT_FALSE(starved.painted) << "both leases are out";
  EXPECT_NE(first.surfaceId, second.surfaceId);
  EXPECT_NE(first.poolSurfaceId, second.poolSurfaceId);
  // Reads the last texel of a 320 by 200 surface, at 319 and 199, so the colour has to cover the
  // surface to its far corner.
  EXPECT_EQ(hly::standin::d3d12::ReadTexel(first.handle, 319, 199), 0x11223344u);
  {
    std::lock_guard guard(events_.lock);
    ASSERT_EQ(events_.paints.size(), 2u);
    const auto& info = events_.paints[0];
    EXPECT_EQ(info.size, 160u);
    EXPECT_EQ(info.shared_texture_handle, first.handle);
    EXPECT_EQ(info.format, CEF_COLOR_TYPE_BGRA_8888);
    EXPECT_EQ(info.extra.coded_size.width, 320);
    EXPECT_EQ(info.extra.visible_rect.height, 200);
    EXPECT_EQ(info.surface_id, first.surfaceId);
    EXPECT_EQ(info.pool_surface_id, first.poolSurfaceId);
  }

  // A returned surface is painted again; returning it twice, or an unknown one, is a fault.
  host->release_surface(host, first.surfaceId);
  // One lease is free again and the second surface is still out, so the only pool surface
  // available is the first one.
  const auto third = cef::Paint(id);
  ASSERT_TRUE(third.painted);
  EXPECT_EQ(third.poolSurfaceId, first.poolSurfaceId);
  // The first lease has already ended. Its id is refused although the same pool surface is out
  // again as `third`, because that lease has a new id. Together with the unknown 999 this makes
  // two records.
  host->release_surface(host, first.surfaceId);
  host->release_surface(host, 999);
  EXPECT_EQ(hly::standin::TakeViolations("release_surface of a surface not leased").size(), 2u);

  // A new view size retires the pool; the surface still out closes only when it comes back.
  events_.width = 640;
  cef::NewCaptureSession(id);
  // The second surface comes back after the size change, while the third stays out. That leaves
  // one leased surface of the old size to watch across the change.
  host->release_surface(host, second.surfaceId);
  const auto resized = cef::Paint(id);
  ASSERT_TRUE(resized.painted);
  EXPECT_EQ(resized.width, 640);
  EXPECT_NE(resized.poolSurfaceId, first.poolSurfaceId);
  EXPECT_NE(resized.poolSurfaceId, second.poolSurfaceId);
  EXPECT_EQ(resized.captureSessionId, first.captureSessionId + 1);
  // The old texture must stay readable while the client still holds its lease, even though new
  // paints already use the 640 wide pool. It disappears with the release that follows.
  EXPECT_TRUE(hly::standin::d3d12::ReadTexel(third.handle, 0, 0).has_value()) << "still leased";
  host->release_surface(host, third.surfaceId);
  EXPECT_FALSE(hly::standin::d3d12::ReadTexel(third.handle, 0, 0).has_value());
  host->release_surface(host, resized.surfaceId);

  // Every client callback ran on the UI thread.
  EXPECT_EQ(events_.offUi.load(), 0);
  {
    std::lock_guard guard(events_.lock);
    EXPECT_EQ(events_.seen.front(), "after_created " + std::to_string(id));
    // The first pool surface was leased twice, as `first` and as `third`, yet its retirement is
    // announced once.
    EXPECT_EQ(std::count(events_.seen.begin(), events_.seen.end(),
                         "retired " + std::to_string(first.poolSurfaceId)),
              1);
  }

  host->close_browser(host, 1);
  // Both references go back before the wait. The browser's record is dropped only when it is
  // closed and nobody refers to it any longer.
  host->base.release(&host->base);
  browser->base.release(&browser->base);
  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_TRUE(cef::Browser(id).has_value() == false) << "the browser is gone once every reference is";
  EXPECT_TRUE(client_.Released());
}

// The requests come from the test thread and the confirmation from the UI thread. The browser's
// record stays readable after closing because the test still holds the browser and its host.
TEST_F(CefBrowsers, CloseConfirmsOnTheUiThreadAfterTheDelayAndHostCallsAreRecordedWithTheirThread) {
  cef::SetCloseDelay(std::chrono::milliseconds(50));
  cef_browser_t* browser = Create();
  ASSERT_NE(browser, nullptr);
  const int id = browser->get_identifier(browser);
  cef_browser_host_t* host = browser->get_host(browser);
  host->was_resized(host);
  host->invalidate(host, PET_VIEW);
  host->was_hidden(host, 1);
  // Taken before the first close request, so the interval up to closedAt can't come out shorter
  // than the configured 50 ms.
  const auto start = std::chrono::steady_clock::now();
  host->close_browser(host, 0);
  host->close_browser(host, 0);  // a second request changes nothing
  // Sleeping 80 ms passes the 50 ms delay, so the confirmation is due before the queue is waited
  // on.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ASSERT_TRUE(cef::WaitIdle());
  const auto state = cef::Browser(id);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->closed);
  {
    std::lock_guard guard(events_.lock);
    EXPECT_GE(events_.closedAt - start, std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(client_.Released()) << "the runtime lets go of the handlers at close";
  EXPECT_FALSE(cef::Paint(id).painted);
  std::vector<std::string> calls;
  for (const auto& call : state->calls) {
    calls.push_back(call.what);
    EXPECT_EQ(call.threadId, GetCurrentThreadId());
  }
  // Calls are listed in the order made. The second close request is recorded like the first
  // although it has no effect; the 0 after "invalidate" is PET_VIEW.
  EXPECT_EQ(calls, (std::vector<std::string>{"was_resized", "invalidate 0", "was_hidden 1", "close_browser 0",
                                             "close_browser 0"}));
  {
    std::lock_guard guard(events_.lock);
    EXPECT_EQ(events_.seen.back(), "before_close");
  }
  host->base.release(&host->base);
  browser->base.release(&browser->base);
  ASSERT_TRUE(cef::WaitIdle());  // the last paint's task lets go of its reference on the UI thread
  EXPECT_FALSE(cef::Browser(id).has_value());
}

TEST_F(CefBrowsers, ShutdownWithAnOpenBrowserAndLeasedSurfacesIsReported) {
  cef_browser_t* browser = Create();
  ASSERT_NE(browser, nullptr);
  cef_browser_host_t* host = browser->get_host(browser);
  // This surface is never given back, so exactly one lease is left at shutdown.
  ASSERT_TRUE(cef::Paint(browser->get_identifier(browser)).painted);
  // The host's reference is returned here and the browser's is kept, so shutdown finds a browser
  // that is still open and still referenced, and reports each under its own text.
  host->base.release(&host->base);
  CefShutdown();
  EXPECT_EQ(hly::standin::TakeViolations("still open at CefShutdown").size(), 1u);
  EXPECT_EQ(hly::standin::TakeViolations("held at CefShutdown").size(), 1u);
  EXPECT_EQ(cef::LeasesLeftAtShutdown(), 1u);
  // The runtime lets go of what it never closed when the process ends.
  browser->base.release(&browser->base);
  // Called here and not left to TearDown, because the client's counts return to 1 only once the
  // runtime has dropped the browser it never closed.
  cef::Reset();
  EXPECT_TRUE(client_.Released());
}

}  // namespace

// The same browsers through the wrapper's C++ classes, as the overlay's browser control sees them.
namespace {

// One object serves as client, render handler and life span handler with a single reference count,
// so HasOneRef covers all three roles at once.
class Handlers final : public Counted<CefClient>, public CefRenderHandler, public CefLifeSpanHandler {
 public:
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  void GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override { rect = {0, 0, 100, 50}; }
  // The browser is null when the test below calls the C callback directly; there is no lease to
  // return then, so the release is skipped.
  void OnAcceleratedPaint(CefRefPtr<CefBrowser> browser, PaintElementType, const RectList&,
                          const CefAcceleratedPaintInfo& info) override {
    std::lock_guard guard(lock);
    paints.push_back(info);
    // Stays false after the first call on a wrong thread, so one check at the end covers every
    // paint.
    onUi = onUi && CefCurrentlyOn(TID_UI);
    // Giving the surface back at once keeps a lease of one painting.
    if (browser) browser->GetHost()->ReleaseSurface(info.surface_id);
  }
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override { created = browser->GetIdentifier(); }
  void OnBeforeClose(CefRefPtr<CefBrowser>) override { closed = true; }

  std::mutex lock;
  std::vector<CefAcceleratedPaintInfo> paints;
  bool onUi = true;
  std::atomic<int> created{0};
  std::atomic<bool> closed{false};
  IMPLEMENT_REFCOUNTING(Handlers);
};

// The same traffic as in the C tests, passed through bridges in both directions: the client
// wrapped for the runtime, the browser wrapped for the test. A bridge that kept a reference would
// show in the final checks.
TEST_F(Cef, WrapperClassesCarryPaintsAndHostCallsAndLetGoOfEveryBridge) {
  auto app = Start();
  CefRefPtr<Handlers> handlers = new Handlers;
  cef_window_info_t window{1, 1, nullptr};
  cef_browser_t* c = cef_browser_host_create_browser_sync(&window, CefClientCppToC_Wrap(handlers.get()), nullptr, nullptr,
                                                          nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  CefRefPtr<CefBrowser> browser = CefBrowserCToCpp_Wrap(c);  // adopts the creation's reference
  const int id = browser->GetIdentifier();
  // Each paint can follow the last without a wait because the handler returns its surface inside
  // the callback. That is also why no lease is left when the state is read below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cef::Paint(id).painted) << i;
  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_EQ(handlers->created.load(), id);
  {
    std::lock_guard guard(handlers->lock);
    ASSERT_EQ(handlers->paints.size(), 3u);
    EXPECT_TRUE(handlers->onUi);
    EXPECT_EQ(handlers->paints[2].extra.coded_size.width, 100);
    EXPECT_EQ(handlers->paints[2].size, 160u);
    EXPECT_EQ(cef::Browser(id)->leased, 0u);
  }

  // A shorter record from the runtime: only its own bytes are copied, the rest reads 0.
  cef_render_handler_t* render = CefRenderHandlerCppToC_Wrap(handlers.get());
  // The declared size ends where surface_id begins. The coded size of 7 by 9 lies inside it, while
  // 55 and 66 lie behind it and would show up in the result if the wrapper copied the whole
  // structure.
  cef_accelerated_paint_info_t shortInfo{};
  shortInfo.size = offsetof(cef_accelerated_paint_info_t, surface_id);
  shortInfo.extra.coded_size = {7, 9};
  shortInfo.surface_id = 55;
  shortInfo.pool_surface_id = 66;
  render->on_accelerated_paint(render, nullptr, PET_VIEW, 0, nullptr, &shortInfo);
  // Wrapping the handlers gave this call a reference of its own, which has to go back or the
  // HasOneRef check at the end fails.
  render->base.release(&render->base);
  {
    std::lock_guard guard(handlers->lock);
    ASSERT_EQ(handlers->paints.size(), 4u);
    // The copy reports the full size of its own structure and not the shorter one it was made
    // from.
    EXPECT_EQ(handlers->paints[3].size, 160u);
    EXPECT_EQ(handlers->paints[3].extra.coded_size.height, 9);
    EXPECT_EQ(handlers->paints[3].surface_id, 0u);
    EXPECT_EQ(handlers->paints[3].pool_surface_id, 0u);
  }

  browser->GetHost()->CloseBrowser(true);
  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_TRUE(handlers->closed.load());
  // Drops the wrapper's hold on the C browser. Only after that and a drained queue is the
  // browser's record gone.
  browser = nullptr;
  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_FALSE(cef::Browser(id).has_value());
  EXPECT_TRUE(handlers->HasOneRef()) << "the runtime let go of the handlers it was given";
  hly::standin::d3d12::Reset();
}

}  // namespace

// Input, page drags, software paints and page messages through the wrapper's classes, as the
// overlay's browser control uses them.
namespace {

// Copies the bytes so that the result doesn't depend on the region staying alive. A missing or
// invalid region gives an empty vector, which Page logs as bytes=0.
std::vector<std::uint8_t> RegionBytes(CefRefPtr<CefSharedMemoryRegion> region) {
  if (!region || !region->IsValid()) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(region->Memory());
  return {bytes, bytes + region->Size()};
}

// A client that turns each callback into one line of text, so a test can compare a whole
// conversation at once. Its answers are set from outside: handleMessages for page messages and
// onStartDrag for drags.
class Page final : public Counted<CefClient>, public CefRenderHandler {
 public:
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
  void GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override { rect = {0, 0, 4, 3}; }
  // Logs the last pixel, read as 32 bits: with the 4 by 3 view this is index 11. A buffer smaller
  // than the view or filled only in part would not show the expected colour there.
  void OnPaint(CefRefPtr<CefBrowser>, PaintElementType type, const RectList& dirty, const void* buffer, int width,
               int height) override {
    std::lock_guard guard(lock);
    seen.push_back("paint " + std::to_string(type) + " " + std::to_string(width) + "x" + std::to_string(height) +
                   " dirty=" + std::to_string(dirty.size()) + " last=" +
                   std::to_string(static_cast<const std::uint32_t*>(buffer)[width * height - 1]));
    onUi = onUi && CefCurrentlyOn(TID_UI);
  }
  bool StartDragging(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> data, DragOperationsMask ops, int x,
                     int y) override {
    {
      // This guard ends before onStartDrag is called. The callback drives the host, and anything
      // that led back into this page would otherwise block on a mutex the thread already holds.
      std::lock_guard guard(lock);
      seen.push_back("start_dragging " + std::to_string(ops) + " " + std::to_string(x) + " " + std::to_string(y) +
                     " readOnly=" + std::to_string(data->IsReadOnly()) + " text=" +
                     hly::Utf16ToUtf8(data->GetFragmentText().ToString16()));
    }
    // Without a callback the drag is refused.
    return onStartDrag ? onStartDrag(browser, data, ops) : false;
  }
  void UpdateDragCursor(CefRefPtr<CefBrowser>, DragOperation operation) override {
    std::lock_guard guard(lock);
    seen.push_back("update_drag_cursor " + std::to_string(operation));
  }
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefProcessId source,
                                CefRefPtr<CefProcessMessage> message) override {
    std::lock_guard guard(lock);
    const auto bytes = RegionBytes(message->GetSharedMemoryRegion());
    seen.push_back("message " + hly::Utf16ToUtf8(message->GetName().ToString16()) + " from " +
                   std::to_string(source) + " browser=" + std::to_string(browser->GetIdentifier()) +
                   " main=" + std::to_string(frame->IsMain()) + " bytes=" + std::to_string(bytes.size()));
    onUi = onUi && CefCurrentlyOn(TID_UI);
    // The answer travels back through the wrapper and becomes the result of DeliverPageMessage: 1
    // for true and 0 for false.
    return handleMessages;
  }

  // Returns a copy made under the lock, so the test can compare it while the UI thread goes on
  // adding lines.
  std::vector<std::string> Seen() {
    std::lock_guard guard(lock);
    return seen;
  }

  std::mutex lock;
  std::vector<std::string> seen;
  bool onUi = true;
  bool handleMessages = true;
  std::function<bool(CefRefPtr<CefBrowser>, CefRefPtr<CefDragData>, DragOperationsMask)> onStartDrag;
  IMPLEMENT_REFCOUNTING(Page);
};

class CefPage : public Cef {
 protected:
  void SetUp() override {
    Cef::SetUp();
    app_ = Start();
    page_ = new Page;
    cef_window_info_t window{1, 1, nullptr};
    cef_browser_t* c = cef_browser_host_create_browser_sync(&window, CefClientCppToC_Wrap(page_.get()), nullptr, nullptr,
                                                            nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    browser_ = CefBrowserCToCpp_Wrap(c);  // adopts the creation's reference
    id_ = browser_->GetIdentifier();
    host_ = browser_->GetHost();
    // Lets the work that creation queued finish, so that it can't mix with what the test records.
    ASSERT_TRUE(cef::WaitIdle());
  }
  void TearDown() override {
    // A test that closed the browser itself sets host_ to null first, so it isn't closed twice.
    // The references go after the close was handled, and the second wait lets the UI thread drop
    // its own before the client's count is checked.
    if (host_) host_->CloseBrowser(true);
    ASSERT_TRUE(cef::WaitIdle());
    host_ = nullptr;
    browser_ = nullptr;
    ASSERT_TRUE(cef::WaitIdle());
    EXPECT_TRUE(page_->HasOneRef()) << "the runtime let go of the client";
    page_ = nullptr;
    // Must be empty before the base TearDown, which runs while this fixture still exists and
    // expects no live counted object.
    app_ = nullptr;
    Cef::TearDown();
  }
  // Runs `body` on the UI thread and waits for it.
  void OnUi(std::function<void()> body) {
    // The wait makes it fine for `body` to use the caller's locals by reference. A failed ASSERT
    // in here leaves this helper and not the test that called it.
    ASSERT_TRUE(Post(std::move(body)));
    ASSERT_TRUE(cef::WaitIdle());
  }
  // The host calls recorded since the last look, with their thread.
  std::vector<std::string> Calls(DWORD* thread = nullptr) {
    // seenCalls_ marks how far earlier looks have read, so each call returns what is new. `thread`
    // goes in as the expected id and comes back as 0 if a new call was made elsewhere; 0 is never
    // the id of a running thread. The browser's record must still exist.
    std::vector<std::string> out;
    const auto state = cef::Browser(id_);
    for (std::size_t i = seenCalls_; i < state->calls.size(); ++i) {
      out.push_back(state->calls[i].what);
      if (thread != nullptr && state->calls[i].threadId != *thread) *thread = 0;
    }
    seenCalls_ = state->calls.size();
    return out;
  }
  static CefMouseEvent Mouse(int x, int y, uint32_t modifiers = 0) {
    CefMouseEvent e;
    e.x = x;
    e.y = y;
    e.modifiers = modifiers;
    return e;
  }

  CefRefPtr<App> app_;
  CefRefPtr<Page> page_;
  CefRefPtr<CefBrowser> browser_;
  CefRefPtr<CefBrowserHost> host_;
  int id_ = 0;
  std::size_t seenCalls_ = 0;
};

TEST_F(CefPage, InputReachesTheHostOnTheUiThreadAndFromElsewhereIsReported) {
  Calls();  // what creation recorded
  OnUi([this] {
    host_->SendMouseMoveEvent(Mouse(10, 20), false);
    host_->SendMouseMoveEvent(Mouse(-1, -1), true);
    // The third argument is "mouse up", so false is logged as up=0. In the expected text mods=16
    // is the left button flag, and mods=2 further down is the shift flag.
    host_->SendMouseClickEvent(Mouse(10, 20, EVENTFLAG_LEFT_MOUSE_BUTTON), MBT_LEFT, false, 2);
    host_->SendMouseWheelEvent(Mouse(3, 4, EVENTFLAG_SHIFT_DOWN), 0, -120);
    CefKeyEvent key;
    key.type = KEYEVENT_CHAR;
    key.windows_key_code = u'a';
    key.character = u'a';
    key.unmodified_character = u'a';
    host_->SendKeyEvent(key);
    host_->SetFocus(true);
  });
  // Goes in as the expected thread id. Calls would set it to 0 if one of the six inputs had been
  // recorded on another thread.
  DWORD thread = cef::UiThreadId();
  EXPECT_EQ(Calls(&thread), (std::vector<std::string>{
                                "send_mouse_move_event 10 20 mods=0 leave=0",
                                "send_mouse_move_event -1 -1 mods=0 leave=1",
                                "send_mouse_click_event 10 20 mods=16 button=0 up=0 clicks=2",
                                "send_mouse_wheel_event 3 4 mods=2 dx=0 dy=-120",
                                "send_key_event type=3 mods=0 win=97 native=0 sys=0 char=97 unmod=97",
                                "set_focus 1",
                            }));
  EXPECT_EQ(thread, cef::UiThreadId()) << "every call was made on the UI thread";

  // Focus may change from the game thread; pointer and key input may not.
  host_->SetFocus(false);
  host_->SendMouseMoveEvent(Mouse(1, 1), false);
  host_->SendKeyEvent(CefKeyEvent());
  // Two records for three calls: the mouse move and the key are reported, the focus change is not.
  EXPECT_EQ(hly::standin::TakeViolations("host input off the UI thread").size(), 2u);
  EXPECT_EQ(Calls().front(), "set_focus 0");
}

TEST_F(CefPage, SoftwarePaintsReachOnPaintWithAViewSizedBuffer) {
  // The view is the 4 by 3 rectangle that Page gives. The log is compared without a wait, since
  // the paint has been delivered by the time this call returns.
  ASSERT_TRUE(cef::PaintSoftware(id_, 0xAABBCCDDu));
  EXPECT_EQ(page_->Seen(), (std::vector<std::string>{"paint 0 4x3 dirty=1 last=" + std::to_string(0xAABBCCDDu)}));
  EXPECT_TRUE(page_->onUi);
  EXPECT_EQ(cef::Browser(id_)->leased, 0u) << "a software frame leases nothing";
}

TEST_F(CefPage, APageDragTakenIntoThePageEndsWithDropSourceEndAndSystemEnd) {
  // The overlay's takeover: a writable copy without file contents is dragged into the page.
  page_->onStartDrag = [this](CefRefPtr<CefBrowser>, CefRefPtr<CefDragData> data,
                              CefBrowserHost::DragOperationsMask ops) {
    // The page's own data is read-only and still carries the file bytes. Passing it to
    // DragTargetDragEnter as it is would be reported, and so would resetting its contents, so both
    // steps are done on a clone.
    CefRefPtr<CefDragData> copy = data->Clone();
    EXPECT_FALSE(copy->IsReadOnly());
    copy->ResetFileContents();
    host_->DragTargetDragEnter(copy, Mouse(7, 8, EVENTFLAG_LEFT_MOUSE_BUTTON), ops);
    host_->DragTargetDragOver(Mouse(7, 8, EVENTFLAG_LEFT_MOUSE_BUTTON), ops);
    return true;
  };
  Calls();
  // Copy is 1 and move is 16, which gives the ops=17 in the log lines below.
  const auto ops = static_cast<std::uint32_t>(DRAG_OPERATION_COPY | DRAG_OPERATION_MOVE);
  // The result 1 is the callback's true: the client has taken over the drag, and the page counts
  // as dragging until the source end calls.
  EXPECT_EQ(cef::StartDrag(id_, {u"dragged words", "file bytes"}, ops, 50, 60), 1);
  EXPECT_TRUE(cef::Browser(id_)->pageDragging);
  EXPECT_TRUE(cef::UpdateDragCursor(id_, DRAG_OPERATION_MOVE));
  // Finishes the drag from both sides. The drop ends the target's part and the two source calls
  // end the page's part; the state checks at the end need both.
  OnUi([this] {
    host_->DragTargetDragOver(Mouse(9, 9), DRAG_OPERATION_COPY);
    host_->DragTargetDrop(Mouse(9, 9));
    host_->DragSourceEndedAt(9, 9, DRAG_OPERATION_MOVE);
    host_->DragSourceSystemDragEnded();
  });
  EXPECT_EQ(page_->Seen(), (std::vector<std::string>{"start_dragging 17 50 60 readOnly=1 text=dragged words",
                                                     "update_drag_cursor 16"}));
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "drag_target_drag_enter 7 8 mods=16 ops=17 text=dragged words",
                         "drag_target_drag_over 7 8 mods=16 ops=17",
                         "drag_target_drag_over 9 9 mods=0 ops=1",
                         "drag_target_drop 9 9 mods=0",
                         "drag_source_ended_at 9 9 op=16",
                         "drag_source_system_drag_ended",
                     }));
  const auto state = cef::Browser(id_);
  EXPECT_FALSE(state->pageDragging);
  EXPECT_FALSE(state->targetDragging);
}

TEST_F(CefPage, DragContractViolationsAreNamed) {
  // `onStart` stands in for the client's answer to a page drag and `after` for later host calls. A
  // case may leave either one null, and that step is then skipped.
  struct Case {
    const char* name;
    std::function<bool(CefRefPtr<CefBrowserHost>, CefRefPtr<CefDragData>)> onStart;  // null: no page drag
    std::function<void(CefRefPtr<CefBrowserHost>)> after;                           // on the UI thread
    const char* violation;
  };
  const auto ops = DRAG_OPERATION_COPY;
  const std::vector<Case> cases = {
      {"over before enter", nullptr, [&](auto host) { host->DragTargetDragOver(Mouse(1, 1), ops); },
       "drag_target_drag_over without drag_target_drag_enter"},
      {"drop before enter", nullptr, [&](auto host) { host->DragTargetDrop(Mouse(1, 1)); },
       "drag_target_drop without drag_target_drag_enter"},
      {"source end without a drag", nullptr, [&](auto host) { host->DragSourceEndedAt(1, 1, ops); },
       "drag_source_ended_at without a page drag"},
      {"source end after a refused drag", [](auto, auto) { return false; },
       [](auto host) { host->DragSourceSystemDragEnded(); }, "drag_source_system_drag_ended without a page drag"},
      {"the page's own data dragged in",
       [&](auto host, auto data) {
         host->DragTargetDragEnter(data, Mouse(1, 1), ops);
         return true;
       },
       nullptr, "drag_target_drag_enter with file contents"},
      {"file contents reset on the page's own data",
       [](auto, auto data) {
         data->ResetFileContents();
         return false;
       },
       nullptr, "reset_file_contents on read-only drag data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.onStart) {
      // The lambda refers to the loop's `c`, so it is removed again at the end of each round.
      page_->onStartDrag = [&](auto, auto data, auto) { return c.onStart(host_, data); };
      // Only the presence of an answer is checked, because some cases take the drag and others
      // refuse it.
      ASSERT_TRUE(cef::StartDrag(id_, {u"t", "file"}, ops, 0, 0).has_value());
    }
    if (c.after) OnUi([&] { c.after(host_); });
    EXPECT_EQ(hly::standin::TakeViolations(c.violation).size(), 1u);
    // After the expected record is taken nothing may be left, so a case can't trigger a second
    // report unnoticed.
    EXPECT_TRUE(hly::standin::Violations().empty());
    // A fresh drag state for the next case.
    OnUi([&] {
      // The flags are asked first because leaving or ending a drag that isn't there would itself
      // be reported.
      if (cef::Browser(id_)->targetDragging) host_->DragTargetDragLeave();
      if (cef::Browser(id_)->pageDragging) host_->DragSourceSystemDragEnded();
    });
    page_->onStartDrag = nullptr;
  }
}

TEST_F(CefPage, MessagesGoToThePageOnceThroughTheMainFrameAndPageMessagesReachTheClient) {
  OnUi([this] {
    CefRefPtr<CefFrame> frame = browser_->GetMainFrame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->IsValid());
    EXPECT_TRUE(frame->IsMain());
    auto builder = CefSharedProcessMessageBuilder::Create(u"halyard.cursor", 8);
    ASSERT_TRUE(builder->IsValid());
    ASSERT_EQ(builder->Size(), 8u);
    // Two 32-bit integers fill the 8 bytes. In little-endian order -1 is FF FF FF FF and 7 is 07
    // 00 00 00, which is what the sent region is compared with below.
    const std::int32_t xy[2] = {-1, 7};
    std::memcpy(builder->Memory(), xy, sizeof xy);
    CefRefPtr<CefProcessMessage> cursor = builder->Build();
    EXPECT_FALSE(builder->IsValid()) << "a built builder is spent";
    EXPECT_EQ(builder->Memory(), nullptr);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->GetName().ToString16(), u"halyard.cursor");
    EXPECT_EQ(RegionBytes(cursor->GetSharedMemoryRegion()).size(), 8u);
    frame->SendProcessMessage(PID_RENDERER, cursor);
    EXPECT_FALSE(cursor->IsValid()) << "sending hands the contents over";
    // Sends the same message again. It counts as a violation and reaches nobody, just like the
    // message to the browser process two lines down, so four sends leave two recorded messages.
    frame->SendProcessMessage(PID_RENDERER, cursor);
    frame->SendProcessMessage(PID_RENDERER, CefProcessMessage::Create(u"halyard.blur"));
    frame->SendProcessMessage(PID_BROWSER, CefProcessMessage::Create(u"halyard.blur"));
  });
  EXPECT_EQ(hly::standin::TakeViolations("send_process_message of a message already sent").size(), 1u);
  EXPECT_EQ(hly::standin::TakeViolations("send_process_message to the browser process").size(), 1u);
  const auto sent = cef::Browser(id_)->messages;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, u"halyard.cursor");
  EXPECT_EQ(sent[0].target, PID_RENDERER);
  EXPECT_EQ(sent[0].region, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x00, 0x00}));
  EXPECT_EQ(sent[0].threadId, cef::UiThreadId());
  EXPECT_EQ(sent[1].name, u"halyard.blur");
  EXPECT_FALSE(sent[1].region.has_value()) << "a plain message has no region";

  // An invalid builder gives no memory and builds nothing.
  cef::FailNextMessageBuilder();
  // The forced failure is used up by this builder. The next one is invalid for a reason of its
  // own, its size of 0.
  auto failed = CefSharedProcessMessageBuilder::Create(u"halyard.cursor", 8);
  EXPECT_FALSE(failed->IsValid());
  EXPECT_EQ(failed->Memory(), nullptr);
  EXPECT_FALSE(failed->Build());
  EXPECT_FALSE(CefSharedProcessMessageBuilder::Create(u"halyard.cursor", 0)->IsValid());

  // From the page: on the UI thread, through the client, with the callback's answer.
  EXPECT_EQ(cef::DeliverPageMessage(id_, u"halyard.page", std::vector<std::uint8_t>{1, 2, 3}), 1);
  page_->handleMessages = false;
  // With no region given the page logs bytes=0, and the 0 returned is the client's refusal, which
  // is a different answer from the empty result for a closed browser below.
  EXPECT_EQ(cef::DeliverPageMessage(id_, u"halyard.hittest", std::nullopt), 0);
  EXPECT_EQ(page_->Seen(), (std::vector<std::string>{
                               "message halyard.page from 1 browser=" + std::to_string(id_) + " main=1 bytes=3",
                               "message halyard.hittest from 1 browser=" + std::to_string(id_) + " main=1 bytes=0",
                           }));
  EXPECT_TRUE(page_->onUi);

  // A closed browser has no main frame and hears no page.
  host_->CloseBrowser(true);
  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_FALSE(browser_->GetMainFrame());
  EXPECT_EQ(cef::DeliverPageMessage(id_, u"halyard.page", std::nullopt), std::nullopt);
  // Tells TearDown that the browser is already closed.
  host_ = nullptr;
}

TEST_F(CefPage, FreeRunningInputPaintsAndPageMessagesFromThreeThreads) {
  // Three threads drive the UI thread at once while this one changes focus and size; every piece of
  // work arrives once and the runtime's records stay whole.
  constexpr int kEach = 150;
  // Skips what creation recorded, so the counts below hold this test's calls alone.
  Calls();
  std::thread input([this] {
    for (int i = 0; i < kEach; ++i) {
      Post([this, i] { host_->SendMouseMoveEvent(Mouse(i, i), false); });
    }
  });
  std::thread messages([this] {
    for (int i = 0; i < kEach; ++i) {
      // The answer comes back for each delivery, so this thread moves on only after the page has
      // handled the message.
      EXPECT_EQ(cef::DeliverPageMessage(id_, u"halyard.page", std::vector<std::uint8_t>{1}), 1);
    }
  });
  std::thread paints([this] {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(cef::PaintSoftware(id_, static_cast<std::uint32_t>(i)));
  });
  for (int i = 0; i < kEach; ++i) {
    // Focus and size may be changed off the UI thread. If either call were reported, the fixture's
    // TearDown would fail the test.
    host_->SetFocus(i % 2 == 0);
    host_->WasResized();
  }
  // All three threads must be done before the wait, or mouse moves could still be posted after the
  // queue was found idle.
  input.join();
  messages.join();
  paints.join();
  ASSERT_TRUE(cef::WaitIdle());
  const auto calls = Calls();
  // Totals are compared and not order, since the threads interleave differently on each run. A
  // lost or doubled entry would move a total away from 150.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("send_mouse_move_event", 0) == 0; }),
            kEach);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "was_resized"), kEach);
  const auto seen = page_->Seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("message ", 0) == 0; }),
            kEach);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("paint ", 0) == 0; }),
            kEach);
  EXPECT_TRUE(page_->onUi);
}

}  // namespace

// A client structure whose message callback is replaced after the runtime has it: the runtime reads
// the callback at each delivery and hands browser, frame and message to it with a reference each.
namespace {

// Shared by the two callbacks below. `previous` keeps the callback that was replaced, so the
// interceptor can pass on what it doesn't handle.
struct Intercepted {
  Counted_<cef_client_t> client;
  decltype(cef_client_t::on_process_message_received) previous = nullptr;
  std::vector<std::string> seen;
};
Intercepted* g_intercepted = nullptr;

// Returns 7, a value the interceptor doesn't use itself, so the test can tell from the result
// which callback answered. It releases all three arguments because each arrives with a reference
// that the callee has to give back.
int Original(cef_client_t*, cef_browser_t* browser, cef_frame_t* frame, cef_process_id_t,
             cef_process_message_t* message) {
  cef_string_userfree_t name = message->get_name(message);
  g_intercepted->seen.push_back("original " + hly::Utf16ToUtf8(std::u16string(name->str, name->length)));
  cef_string_userfree_utf16_free(name);
  message->base.release(&message->base);
  frame->base.release(&frame->base);
  browser->base.release(&browser->base);
  return 7;
}

int Interceptor(cef_client_t* self, cef_browser_t* browser, cef_frame_t* frame, cef_process_id_t source,
                cef_process_message_t* message) {
  cef_string_userfree_t name = message->get_name(message);
  // Compared before the name is freed, as the characters belong to that string.
  const bool hit = std::u16string(name->str, name->length) == u"halyard.hittest";
  cef_string_userfree_utf16_free(name);
  // Forwarding passes the three references on as well. The original releases them, so releasing
  // them here too would drop each one twice.
  if (!hit) return g_intercepted->previous(self, browser, frame, source, message);
  cef_shared_memory_region_t* region = message->get_shared_memory_region(message);
  std::uint32_t value = 0;
  // Reads the value only if the region exists and holds at least 4 bytes; otherwise it stays 0.
  if (region != nullptr && region->size(region) >= 4) std::memcpy(&value, region->memory(region), 4);
  g_intercepted->seen.push_back("hittest " + std::to_string(value & 0xFF));
  // Asking the message for its region gave this function a reference of its own, separate from
  // those of the arguments.
  if (region != nullptr) region->base.release(&region->base);
  message->base.release(&message->base);
  frame->base.release(&frame->base);
  browser->base.release(&browser->base);
  return 1;
}

TEST_F(Cef, AReplacedMessageCallbackIsCalledAtDeliveryWithAReferenceForEachArgument) {
  auto app = Start();
  Intercepted intercepted;
  g_intercepted = &intercepted;
  intercepted.client.Init();
  intercepted.client.c.on_process_message_received = &Original;
  cef_window_info_t window{1, 1, nullptr};
  // This added reference is the one handed to the runtime; the first stays with the test, so the
  // count ends at 1.
  intercepted.client.c.base.add_ref(&intercepted.client.c.base);
  cef_browser_t* browser =
      cef_browser_host_create_browser_sync(&window, &intercepted.client.c, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(browser, nullptr);
  const int id = browser->get_identifier(browser);

  EXPECT_EQ(cef::DeliverPageMessage(id, u"halyard.page", std::nullopt), 7);
  // Swapped in place, in the structure the runtime already has, between two deliveries. A runtime
  // that had stored the pointer at creation would still call the original for the hit test.
  intercepted.previous = std::exchange(intercepted.client.c.on_process_message_received, &Interceptor);
  EXPECT_EQ(cef::DeliverPageMessage(id, u"halyard.hittest", std::vector<std::uint8_t>{1, 0, 0, 0}), 1);
  // Passes through the interceptor, which doesn't know this name, and so yields the original's 7
  // again.
  EXPECT_EQ(cef::DeliverPageMessage(id, u"halyard.page", std::vector<std::uint8_t>{9}), 7);
  EXPECT_EQ(intercepted.seen,
            (std::vector<std::string>{"original halyard.page", "hittest 1", "original halyard.page"}));

  cef_browser_host_t* host = browser->get_host(browser);
  host->close_browser(host, 1);
  host->base.release(&host->base);
  browser->base.release(&browser->base);
  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_EQ(intercepted.client.refs.load(), 1) << "the runtime let go of the client";
  // Checked while the runtime is still running, so a reference that either callback forgot can't
  // be hidden by the clean-up at shutdown.
  EXPECT_EQ(cef::LiveRuntimeObjects(), 0) << "every message, region and frame reference came back";
  g_intercepted = nullptr;
}

}  // namespace
