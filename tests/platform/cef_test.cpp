// Browser-runtime stand-in, reached as the client reaches it: the static wrapper's C++ classes over
// the runtime's C structures, the runtime delay-loaded as libcef.dll and redirected to its file.
// Start-up with the application's callbacks, the UI thread and its tasks, shutdown and references.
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
#include "hly/text.h"
#include "include/cef_app.h"
#include "include/cef_task.h"
#include "include/capi/cef_browser_capi.h"
#include "include/cef_client.h"
#include "hly/standin/d3d12.h"

#include <algorithm>
#include <cstddef>

namespace {

std::atomic<int> g_runtimeLoads{0};

FARPROC WINAPI Redirect(unsigned what, DelayLoadInfo* info) {
  if (what == dliNotePreLoadLibrary && std::string(info->szDll) == "libcef.dll") {
    ++g_runtimeLoads;
    const auto path = hly::Utf8ToUtf16(HLY_CEF_RUNTIME_SO);
    return reinterpret_cast<FARPROC>(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  }
  return nullptr;
}

}  // namespace

extern "C" const PfnDliHook __pfnDliNotifyHook2 = &Redirect;

namespace {

namespace cef = hly::standin::cef;

std::atomic<int> g_alive{0};

// Counts itself, so a test sees when the runtime and the wrapper let go of it.
template <typename Base>
class Counted : public Base {
 public:
  Counted() { ++g_alive; }
  ~Counted() override { --g_alive; }
};

class Task final : public Counted<CefTask> {
 public:
  explicit Task(std::function<void()> body) : body_(std::move(body)) {}
  void Execute() override { body_(); }

 private:
  std::function<void()> body_;
  IMPLEMENT_REFCOUNTING(Task);
};

bool Post(std::function<void()> body, int64_t delayMs = 0) {
  return delayMs == 0 ? CefPostTask(TID_UI, new Task(std::move(body)))
                      : CefPostDelayedTask(TID_UI, new Task(std::move(body)), delayMs);
}

// The overlay's application object as the runtime host makes it.
class App final : public Counted<CefApp>, public CefBrowserProcessHandler {
 public:
  void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> line) override {
    processTypes.push_back(processType.ToString16());
    if (!processType.empty()) return;
    line->AppendSwitch(u"enable-gpu");
    line->AppendSwitch(u"force_high_performance_gpu");
    sawSwitch = line->HasSwitch(u"enable-gpu");
    if (keepCommandLine) kept = line;
  }
  void OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar) override {
    firstRegistration = registrar->AddCustomScheme(u"halyard", CEF_SCHEME_OPTION_STANDARD | CEF_SCHEME_OPTION_SECURE |
                                                                   CEF_SCHEME_OPTION_CORS_ENABLED |
                                                                   CEF_SCHEME_OPTION_FETCH_ENABLED);
    secondRegistration = registrar->AddCustomScheme(u"halyard", 1);
  }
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
  std::atomic<DWORD> contextThread{0};
  std::atomic<bool> contextOnUi{false};
  IMPLEMENT_REFCOUNTING(App);
};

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
    CefRefPtr<App> app = new App;
    CefSettings settings;
    Fill(settings);
    EXPECT_TRUE(CefInitialize(CefMainArgs(GetModuleHandleW(nullptr)), settings, app.get(), nullptr));
    return app;
  }
};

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
  EXPECT_EQ(cef::CustomSchemes(), (std::vector<cef::Scheme>{{u"halyard", 89}}));
  EXPECT_TRUE(app->firstRegistration);
  EXPECT_FALSE(app->secondRegistration);

  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_EQ(app->contextThread.load(), cef::UiThreadId());
  EXPECT_NE(app->contextThread.load(), GetCurrentThreadId());
  EXPECT_TRUE(app->contextOnUi.load());
  EXPECT_FALSE(CefCurrentlyOn(TID_UI));

  // The runtime holds the application (and its handler) until shutdown, then lets go.
  EXPECT_GT(cef::LiveWrapperObjects(), 0);
  CefShutdown();
  EXPECT_FALSE(cef::Running());
  EXPECT_EQ(cef::LiveWrapperObjects(), 0);
  EXPECT_TRUE(app->HasOneRef());

  // The runtime cannot start twice in one process.
  CefRefPtr<App> again = new App;
  CefSettings settings2;
  Fill(settings2);
  EXPECT_FALSE(CefInitialize(CefMainArgs(), settings2, again.get(), nullptr));
  EXPECT_EQ(hly::standin::TakeViolations("initialized twice").size(), 1u);
  EXPECT_TRUE(again->processTypes.empty());
}

TEST_F(Cef, AFailedStartReleasesTheApplicationAndALaterStartSucceeds) {
  cef::FailNextInitialize();
  {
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

TEST_F(Cef, TasksRunOnTheUiThreadInDueOrderAndAreReleasedAfterRunning) {
  auto app = Start();
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> offUi{0};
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
  const auto posted = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ran50;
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
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  ASSERT_TRUE(cef::WaitIdle());
  {
    std::lock_guard guard(lock);
    // Undelayed work in posting order; delayed work by due time, never before it.
    std::vector<int> undelayed, delayed;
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
  EXPECT_EQ(cef::TakeDiscardedTasks(), 1u);
  EXPECT_EQ(g_alive.load(), 1);
  // No UI thread: posting fails and the task is released at once.
  EXPECT_FALSE(Post(record(-2)));
  EXPECT_EQ(g_alive.load(), 1);
  std::lock_guard guard(lock);
  EXPECT_EQ(order.size(), 9u);
}

TEST_F(Cef, ShutdownContractViolationsAreNamed) {
  CefShutdown();
  EXPECT_EQ(hly::standin::TakeViolations("CefShutdown without a running runtime").size(), 1u);

  auto app = Start();
  // Shutdown from the UI thread would wait for itself: refused, the runtime stays up.
  ASSERT_TRUE(Post([] { CefShutdown(); }));
  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_EQ(hly::standin::TakeViolations("CefShutdown on the UI thread").size(), 1u);
  EXPECT_TRUE(cef::Running());
  // Threads other than the UI thread are not modelled.
  EXPECT_FALSE(CefPostTask(TID_IO, new Task([] {})));
  EXPECT_EQ(hly::standin::TakeViolations("not modelled").size(), 1u);

  // From another thread than the one that started it: reported, and the runtime still ends.
  std::thread([] { CefShutdown(); }).join();
  EXPECT_EQ(hly::standin::TakeViolations("off the initializing thread").size(), 1u);
  EXPECT_FALSE(cef::Running());
}

TEST_F(Cef, ACommandLineKeptPastShutdownIsReported) {
  CefRefPtr<App> app = new App;
  app->keepCommandLine = true;
  CefSettings settings;
  Fill(settings);
  ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, app.get(), nullptr));
  CefShutdown();
  EXPECT_EQ(hly::standin::TakeViolations("reference(s) held at CefShutdown").size(), 1u);
  app->kept = nullptr;
}

// Producers on three threads post while the UI thread runs: each producer's tasks keep their order.
TEST_F(Cef, TasksFromThreeThreadsKeepEachThreadsOrder) {
  auto app = Start();
  constexpr int kPerThread = 200;
  std::mutex lock;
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
  C c{};
  std::atomic<int> refs{1};
  static Counted_* From(void* self) { return reinterpret_cast<Counted_*>(self); }
  void Init() {
    c.base.size = sizeof(C);
    c.base.add_ref = [](cef_base_ref_counted_t* self) { From(self)->refs.fetch_add(1); };
    c.base.release = [](cef_base_ref_counted_t* self) -> int { return From(self)->refs.fetch_sub(1) == 1; };
    c.base.has_one_ref = [](cef_base_ref_counted_t* self) -> int { return From(self)->refs.load() == 1; };
    c.base.has_at_least_one_ref = [](cef_base_ref_counted_t* self) -> int { return From(self)->refs.load() >= 1; };
  }
};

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
Events* g_events = nullptr;

void Adopt(cef_browser_t* browser) { browser->base.release(&browser->base); }  // callee's reference

struct TestClient {
  Counted_<cef_client_t> client;
  Counted_<cef_render_handler_t> render;
  Counted_<cef_life_span_handler_t> lifeSpan;

  TestClient() {
    client.Init();
    render.Init();
    lifeSpan.Init();
    client.c.get_render_handler = [](cef_client_t* self) {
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
      g_events->closedAt = std::chrono::steady_clock::now();
      g_events->Add("before_close");
      Adopt(browser);
    };
  }
  // Only the test's own references left: the runtime let go of everything it was given.
  bool Released() const { return client.refs == 1 && render.refs == 1 && lifeSpan.refs == 1; }
};
static_assert(offsetof(TestClient, client) == 0);

class CefBrowsers : public Cef {
 protected:
  void SetUp() override {
    Cef::SetUp();
    g_events = &events_;
    app_ = Start();
  }
  void TearDown() override {
    app_ = nullptr;
    Cef::TearDown();
    g_events = nullptr;
    hly::standin::d3d12::Reset();
  }
  cef_browser_t* Create() {
    cef_window_info_t window{1, 1, nullptr};
    client_.client.c.base.add_ref(&client_.client.c.base);  // handed to the runtime
    return cef_browser_host_create_browser_sync(&window, &client_.client.c, nullptr, nullptr, nullptr, nullptr);
  }
  Events events_;
  TestClient client_;
  CefRefPtr<App> app_;
};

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
  EXPECT_EQ(hly::standin::d3d12::ReadTexel(first.handle, 319, 199), 0x11223344u);
  {
    std::lock_guard guard(events_.lock);
    ASSERT_EQ(events_.paints.size(), 2u);
    const auto& info = events_.paints[0];
    EXPECT_EQ(info.size, 160u);
    EXPECT_EQ(info.shared_texture_handle, first.handle);
    EXPECT_EQ(info.format, CEF_COLOR_TYPE_BGRA_8888);
    EXPECT_EQ(info.coded_size.width, 320);
    EXPECT_EQ(info.visible_rect.height, 200);
    EXPECT_EQ(info.surface_id, first.surfaceId);
    EXPECT_EQ(info.pool_surface_id, first.poolSurfaceId);
  }

  // A returned surface is painted again; returning it twice, or an unknown one, is a fault.
  host->release_surface(host, first.surfaceId);
  const auto third = cef::Paint(id);
  ASSERT_TRUE(third.painted);
  EXPECT_EQ(third.poolSurfaceId, first.poolSurfaceId);
  host->release_surface(host, first.surfaceId);
  host->release_surface(host, 999);
  EXPECT_EQ(hly::standin::TakeViolations("release_surface of a surface not leased").size(), 2u);

  // A new view size retires the pool; the surface still out closes only when it comes back.
  events_.width = 640;
  cef::NewCaptureSession(id);
  host->release_surface(host, second.surfaceId);
  const auto resized = cef::Paint(id);
  ASSERT_TRUE(resized.painted);
  EXPECT_EQ(resized.width, 640);
  EXPECT_NE(resized.poolSurfaceId, first.poolSurfaceId);
  EXPECT_NE(resized.poolSurfaceId, second.poolSurfaceId);
  EXPECT_EQ(resized.captureSessionId, first.captureSessionId + 1);
  EXPECT_TRUE(hly::standin::d3d12::ReadTexel(third.handle, 0, 0).has_value()) << "still leased";
  host->release_surface(host, third.surfaceId);
  EXPECT_FALSE(hly::standin::d3d12::ReadTexel(third.handle, 0, 0).has_value());
  host->release_surface(host, resized.surfaceId);

  // Every client callback ran on the UI thread.
  EXPECT_EQ(events_.offUi.load(), 0);
  {
    std::lock_guard guard(events_.lock);
    EXPECT_EQ(events_.seen.front(), "after_created " + std::to_string(id));
    EXPECT_EQ(std::count(events_.seen.begin(), events_.seen.end(),
                         "retired " + std::to_string(first.poolSurfaceId)),
              1);
  }

  host->close_browser(host, 1);
  host->base.release(&host->base);
  browser->base.release(&browser->base);
  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_TRUE(cef::Browser(id).has_value() == false) << "the browser is gone once every reference is";
  EXPECT_TRUE(client_.Released());
}

TEST_F(CefBrowsers, CloseConfirmsOnTheUiThreadAfterTheDelayAndHostCallsAreRecordedWithTheirThread) {
  cef::SetCloseDelay(std::chrono::milliseconds(50));
  cef_browser_t* browser = Create();
  ASSERT_NE(browser, nullptr);
  const int id = browser->get_identifier(browser);
  cef_browser_host_t* host = browser->get_host(browser);
  host->was_resized(host);
  host->invalidate(host, PET_VIEW);
  host->was_hidden(host, 1);
  const auto start = std::chrono::steady_clock::now();
  host->close_browser(host, 0);
  host->close_browser(host, 0);  // a second request changes nothing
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
  ASSERT_TRUE(cef::Paint(browser->get_identifier(browser)).painted);
  host->base.release(&host->base);
  CefShutdown();
  EXPECT_EQ(hly::standin::TakeViolations("still open at CefShutdown").size(), 1u);
  EXPECT_EQ(hly::standin::TakeViolations("held at CefShutdown").size(), 1u);
  EXPECT_EQ(cef::LeasesLeftAtShutdown(), 1u);
  // The runtime lets go of what it never closed when the process ends.
  browser->base.release(&browser->base);
  cef::Reset();
  EXPECT_TRUE(client_.Released());
}

}  // namespace

// The same browsers through the wrapper's C++ classes, as the overlay's browser control sees them.
namespace {

class Handlers final : public Counted<CefClient>, public CefRenderHandler, public CefLifeSpanHandler {
 public:
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  void GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override { rect = {0, 0, 100, 50}; }
  void OnAcceleratedPaint(CefRefPtr<CefBrowser> browser, PaintElementType, size_t,
                          const CefRect*, const CefAcceleratedPaintInfo& info) override {
    std::lock_guard guard(lock);
    paints.push_back(info);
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

TEST_F(Cef, WrapperClassesCarryPaintsAndHostCallsAndLetGoOfEveryBridge) {
  auto app = Start();
  CefRefPtr<Handlers> handlers = new Handlers;
  cef_window_info_t window{1, 1, nullptr};
  cef_browser_t* c = cef_browser_host_create_browser_sync(&window, CefClientToC(handlers.get()), nullptr, nullptr,
                                                          nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  CefRefPtr<CefBrowser> browser = CefBrowserFromC(c);
  c->base.release(&c->base);
  const int id = browser->GetIdentifier();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cef::Paint(id).painted) << i;
  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_EQ(handlers->created.load(), id);
  {
    std::lock_guard guard(handlers->lock);
    ASSERT_EQ(handlers->paints.size(), 3u);
    EXPECT_TRUE(handlers->onUi);
    EXPECT_EQ(handlers->paints[2].coded_size.width, 100);
    EXPECT_EQ(handlers->paints[2].size, 160u);
    EXPECT_EQ(cef::Browser(id)->leased, 0u);
  }

  // A shorter record from the runtime: only its own bytes are copied, the rest reads 0.
  cef_render_handler_t* render = CefRenderHandlerToC(handlers.get());
  cef_accelerated_paint_info_t shortInfo{};
  shortInfo.size = offsetof(cef_accelerated_paint_info_t, surface_id);
  shortInfo.coded_size = {7, 9};
  shortInfo.surface_id = 55;
  shortInfo.pool_surface_id = 66;
  render->on_accelerated_paint(render, nullptr, PET_VIEW, 0, nullptr, &shortInfo);
  render->base.release(&render->base);
  {
    std::lock_guard guard(handlers->lock);
    ASSERT_EQ(handlers->paints.size(), 4u);
    EXPECT_EQ(handlers->paints[3].size, 160u);
    EXPECT_EQ(handlers->paints[3].coded_size.height, 9);
    EXPECT_EQ(handlers->paints[3].surface_id, 0u);
    EXPECT_EQ(handlers->paints[3].pool_surface_id, 0u);
  }

  browser->GetHost()->CloseBrowser(true);
  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_TRUE(handlers->closed.load());
  browser = nullptr;
  ASSERT_TRUE(cef::WaitIdle());
  EXPECT_FALSE(cef::Browser(id).has_value());
  EXPECT_TRUE(handlers->HasOneRef()) << "the runtime let go of the handlers it was given";
  hly::standin::d3d12::Reset();
}

}  // namespace
