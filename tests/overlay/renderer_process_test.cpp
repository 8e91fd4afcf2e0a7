// The overlay with a real renderer sub-process: the runtime it starts launches the sub-process
// executable beside it, which loads HalyardCefChild and runs the page bridge in its own process.
// Page messages and requests cross both ways in shared memory, the page's hit-test answers come back
// to the overlay's input policy, and the job ends the renderer when the game goes away.
#include <Windows.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "hly/standin/cef.h"
#include "hly/standin/ue4ss_widgets.h"
#include "hly/standin/win32.h"
#include "hly/text.h"
#include "tests/overlay/GameplayWorld.h"
#include "tests/overlay/OverlayFixture.h"
#include "tests/support/beside_program.hpp"

namespace {

namespace cef = hly::standin::cef;
namespace rp = hly::standin::cef::renderer_process;
namespace win32 = hly::standin::win32;
namespace fs = std::filesystem;
namespace U = RC::Unreal;
using Arg = hly::standin::cef::renderer::Arg;
using ::testing::Contains;
using ::testing::ElementsAre;

constexpr char16_t kChildDll[] = u"C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCefChild.dll";
constexpr char16_t kChildExe[] = u"C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCefChild.exe";
constexpr auto kCeiling = std::chrono::seconds(30);

Arg Text(std::u16string text) { return {Arg::Kind::String, std::move(text), 0, {}}; }
Arg Number(double number) { return {Arg::Kind::Number, {}, number, {}}; }
Arg Recorder(std::u16string tag) { return {Arg::Kind::Recorder, std::move(tag), 0, {}}; }

// Polls `done` until it holds or the ceiling passes.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kCeiling;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct ProcStat {
  bool alive = false;  // exists and is not a zombie
  pid_t parent = 0;
};
ProcStat StatOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  ProcStat out;
  if (!std::getline(in, line)) return out;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return out;
  out.alive = line[close + 2] != 'Z' && line[close + 2] != 'X';
  out.parent = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
  return out;
}

// A "halyard.page" region read back: request id, kind, name, payload.
struct PageRegion {
  std::uint64_t requestId = 0;
  std::uint32_t kind = 0;
  std::string name;
  std::string payload;
  bool operator==(const PageRegion&) const = default;
};
std::optional<PageRegion> ReadPageRegion(const std::vector<std::uint8_t>& region) {
  if (region.size() < 16) return std::nullopt;
  PageRegion out;
  std::uint32_t length = 0;
  std::memcpy(&out.requestId, region.data(), 8);
  std::memcpy(&out.kind, region.data() + 8, 4);
  std::memcpy(&length, region.data() + 12, 4);
  const std::size_t header = 16 + (length + 7) / 8 * 8;
  if (length < 1 || length > 64 || header > region.size()) return std::nullopt;
  out.name.assign(reinterpret_cast<const char*>(region.data() + 16), length);
  out.payload.assign(region.begin() + static_cast<std::ptrdiff_t>(header), region.end());
  return out;
}
std::ostream& operator<<(std::ostream& os, const PageRegion& r) {
  return os << "{" << r.requestId << ", " << r.kind << ", " << r.name << ", " << r.payload << "}";
}

class RendererProcess : public hly::test::OverlayTest {
 protected:
  // The overlay with its sub-process library and executable beside the runtime, started, and one
  // browser the managed client made through the binding, shown in viewport 1.
  void Open() {
    Deploy();
    sandbox_->Deploy(hly::test::besideProgram(HLY_CHILD_SO).string(), kChildDll);
    sandbox_->Deploy(hly::test::besideProgram(HLY_CHILD_LAUNCHER).string(), kChildExe);
    std::int32_t status = -1;
    handle = Create(&status);
    ASSERT_EQ(status, 0);
    std::uint8_t bytes[136] = {};
    std::memcpy(bytes, x.GetNativeBinding(handle), sizeof bytes);
    slots = hly::test::SlotsOf(bytes);
    auto* handler = static_cast<cef_render_handler_t*>(slots.CreateRenderHandler(handle, 5));
    ASSERT_NE(handler, nullptr);
    page.emplace(handler, [this] { slots.DetachBrowser(handle, 5); });
    ASSERT_EQ(slots.InterceptClient(handle, 5, page->Client()), page->Client());
    browser = page->CreateBrowser();
    ASSERT_NE(browser, nullptr);
    browserId = browser->get_identifier(browser);
    ASSERT_TRUE(slots.AttachBrowser(handle, 5, browser));
    slots.CreateViewport(handle, 1);
    slots.ShowBrowserInViewport(handle, 1, 5);
    ASSERT_NE(rp::ProcessId(browserId), 0u);
    ASSERT_TRUE(rp::WaitReady(browserId));
  }
  void TearDown() override {
    if (browser != nullptr) browser->base.release(&browser->base);
    browser = nullptr;
    if (handle != nullptr) x.Destroy(handle);
    handle = nullptr;
    page.reset();
    OverlayTest::TearDown();
  }
  // Messages the managed client received of that name, with their regions read.
  std::vector<PageRegion> PageMessages(const std::u16string& name = u"halyard.page") {
    std::vector<PageRegion> out;
    for (const auto& m : page->ReceivedMessages()) {
      if (m.name != name || !m.region) continue;
      if (auto r = ReadPageRegion(*m.region)) out.push_back(*r);
    }
    return out;
  }

  hly::test::BindingSlots slots{};
  std::optional<hly::test::ManagedPage> page;
  cef_browser_t* browser = nullptr;
  int browserId = 0;
};

// The runtime the overlay starts with its process set-up launches a real renderer for the browser:
// a child of the game inside the game's kill-on-close job, where the sub-process library handed the
// same set-up, with the page application, to the runtime.
TEST_F(RendererProcess, TheOverlaysRuntimeStartsARealRendererInsideTheGamesJob) {
  Open();
  const auto pid = static_cast<pid_t>(rp::ProcessId(browserId));
  EXPECT_NE(pid, getpid());
  EXPECT_EQ(StatOf(pid).parent, getpid());
  bool inJob = false;
  for (const auto& job : win32::Jobs()) {
    if (!job.holdsCurrentProcess || job.limitFlags != JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) continue;
    for (DWORD member : job.processes) inJob = inJob || member == static_cast<DWORD>(pid);
  }
  EXPECT_TRUE(inJob);
  const std::optional<rp::Setup> setup = rp::SetupOf(browserId);
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->processType, u"renderer");
  EXPECT_TRUE(setup->switches.empty());  // a sub-process's command line is left alone
  EXPECT_THAT(setup->schemes, ElementsAre(cef::Scheme{u"halyard", 89}));
  EXPECT_TRUE(setup->hasRenderProcessHandler);

  // Closing the overlay closes the browser and the runtime: the renderer ends with exit code 0.
  browser->base.release(&browser->base);
  browser = nullptr;
  x.Destroy(handle);
  handle = nullptr;
  EXPECT_FALSE(StatOf(pid).alive);  // reaped at shutdown
  EXPECT_EQ(rp::ExitCode(browserId), 0);
}

// halyard.send<Name> and halyard.request leave the renderer as "halyard.page" regions that reach the
// managed client; its answer and its own "halyard.host" events go back in shared memory and settle
// the page's promise and reach its listener.
TEST_F(RendererProcess, PageMessagesAndRequestsCrossBothWaysInSharedMemory) {
  Open();
  const int context = rp::CreateContext(browserId, u"main");
  ASSERT_GT(context, 0);

  auto sent = rp::CallMember(browserId, context, u"halyard.sendPing", {Number(1), Text(u"a")});
  EXPECT_EQ(sent.exception, u"");
  ASSERT_TRUE(Eventually([&] { return !PageMessages().empty(); }));
  EXPECT_THAT(PageMessages(), ElementsAre(PageRegion{0, 2, "Ping", "[1,\"a\"]"}));

  page->AnswerRequestsWith("pong");
  const auto asked = rp::CallMember(browserId, context, u"halyard.request", {Text(u"Echo"), Text(u"hi")});
  EXPECT_EQ(asked.exception, u"");
  ASSERT_GT(asked.promise, 0);
  EXPECT_TRUE(Eventually([&] { return rp::PromiseState(browserId, asked.promise) == u"promise resolved \"pong\""; }))
      << hly::Utf16ToUtf8(rp::PromiseState(browserId, asked.promise));
  EXPECT_THAT(PageMessages(), Contains(PageRegion{1, 0, "Echo", "hi"}));

  const auto listening = rp::CallMember(browserId, context, u"halyard.on", {Text(u"Chat"), Recorder(u"Chat")});
  EXPECT_EQ(listening.exception, u"");
  ASSERT_TRUE(hly::test::ManagedPage::SendToPage(browser, 0, 0, "Chat", "hello"));
  const std::u16string heard = u"called Chat(\"hello\")";
  EXPECT_TRUE(Eventually([&] {
    const auto warnings = rp::Warnings(browserId, context);
    return std::find(warnings.begin(), warnings.end(), heard) != warnings.end();
  }));
  // Every region crossed as shared memory: two from the page, the answer and the event to it.
  EXPECT_GE(rp::SharedRegionsReceived(), 2u);
  EXPECT_GE(rp::SharedRegionsSent(), 2u);
}

// The overlay's input policy asks the page in the real renderer whether the cursor is over its
// content ("halyard.cursor"); the page's reporter answers ("halyard.hittest") from the other process
// and the widget takes the pointer over content and lets it through elsewhere.
TEST_F(RendererProcess, ThePagesHitTestAnswersComeBackFromTheRendererToTheWidget) {
  hly::test::GameplayWorld game(*sandbox_, *rhi_);
  game.AddPlayerController(true);
  Open();
  namespace ue = hly::standin::ue;
  using SetVisibleFn = void (*)(void*, bool);
  auto setVisible = reinterpret_cast<SetVisibleFn>(reinterpret_cast<void*>(GetProcAddress(
      LoadLibraryExW(reinterpret_cast<LPCWSTR>(hly::test::kOverlayDll), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH),
      "HalyardCefDebug_SetOverlayVisible")));
  ASSERT_NE(setVisible, nullptr);
  const int context = rp::CreateContext(browserId, u"main");
  ASSERT_GT(context, 0);
  // The page draws content in its top-left 200 x 200 pixels.
  EXPECT_EQ(rp::SetHitTestPage(browserId, context, 0, 0, 200, 200), u"");
  x.OnEnteredGameplay(handle, game.level);
  const auto listed = ue::WidgetLibrary::Viewport();
  ASSERT_EQ(listed.size(), 1u);
  U::UObject* widget = listed[0].widget;
  EXPECT_EQ(x.SetNamedPlacement(handle, 2), 5);  // 400 x 300 pixels at (1500, 20)
  slots.SetViewportInputMode(handle, 1, 1);       // the page's answer decides
  setVisible(handle, true);
  struct Case {
    double desktopX, desktopY;
    std::uint8_t visibility;  // 0 Visible (the page takes the pointer), 3 HitTestInvisible
  } cases[] = {
      {1600, 120, 0},  // page (100, 100): content
      {1850, 250, 3},  // page (350, 230): background
      {1510, 30, 0},   // page (10, 10): content again
      {100, 10, 3},    // off the widget
  };
  for (const Case& c : cases) {
    ue::WidgetLibrary::SetCursor(c.desktopX, c.desktopY);
    EXPECT_TRUE(Eventually([&] {
      x.OnGameThreadTick(handle);
      return ue::WidgetLibrary::Visibility(widget) == c.visibility;
    })) << c.desktopX << "," << c.desktopY << " gave " << int(ue::WidgetLibrary::Visibility(widget));
  }
  // The answers were the overlay's: none reached the managed client.
  EXPECT_TRUE(page->Received().empty());
  // A plain message (no region) crosses too: "halyard.blur" reaches the page's blur.
  cef_frame_t* frame = browser->get_main_frame(browser);
  ASSERT_NE(frame, nullptr);
  const std::u16string blur = u"halyard.blur";
  const cef_string_t blurName{const_cast<char16*>(reinterpret_cast<const char16*>(blur.c_str())), blur.size(), nullptr};
  frame->send_process_message(frame, PID_RENDERER, cef_process_message_create(&blurName));
  frame->base.release(&frame->base);
  EXPECT_TRUE(Eventually([&] {
    const auto warnings = rp::Warnings(browserId, context);
    return std::find(warnings.begin(), warnings.end(), u"called __halyard_blur()") != warnings.end();
  }));
  x.OnLeavingGameplay(handle);
  browser->base.release(&browser->base);
  browser = nullptr;
  x.Destroy(handle);  // while the game world still exists
  handle = nullptr;
}

// The game ends without shutting the overlay down: the system closes the job's last handle with the
// process and the job kills the renderer, while a process the game started before it made the job
// is not in the job and lives on.
TEST_F(RendererProcess, WhenTheGameGoesAwayItsJobKillsTheRendererAndNothingElse) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  const auto reportOf = [](pid_t game) {
    return (fs::temp_directory_path() / ("hly-overlay-game-" + std::to_string(game))).string();
  };
  const std::string report = reportOf(getpid());
  std::remove(report.c_str());
  EXPECT_EXIT(
      {
        // The game (this re-run of the test) has a process of its own before the overlay starts.
        const pid_t outsider = fork();
        if (outsider == 0) {
          close_range(0, ~0u, 0);
          for (;;) pause();
        }
        Open();
        std::ofstream(reportOf(getppid())) << outsider << " " << rp::ProcessId(browserId) << "\n";
        _exit(0);  // no shutdown, no clean-up
      },
      ::testing::ExitedWithCode(0), "");
  pid_t outsider = 0, renderer = 0;
  std::ifstream(report) >> outsider >> renderer;
  std::remove(report.c_str());
  ASSERT_GT(outsider, 0);
  ASSERT_GT(renderer, 0);
  EXPECT_TRUE(Eventually([&] { return !StatOf(renderer).alive; })) << "the renderer outlived the game";
  EXPECT_TRUE(StatOf(outsider).alive) << "a process outside the job was ended";
  kill(outsider, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !StatOf(outsider).alive; }));
}

}  // namespace
