#include "tests/overlay/OverlayFixture.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "hly/standin/cef.h"
#include "hly/standin/d3d12.h"
#include "hly/standin/violations.h"
#include "hly/standin/win32.h"
#include "hly/text.h"
#include "tests/overlay/OverlayParts.h"
#include "tests/support/beside_program.hpp"

namespace hly::test {

BindingSlots SlotsOf(const std::uint8_t (&table)[136]) {
  BindingSlots slots;
  static_assert(sizeof slots == 128);
  std::memcpy(&slots, table + 8, sizeof slots);
  return slots;
}

OverlayTest::OverlayTest() {
  rhi_.emplace(image_);
  image_.Seal();
}

OverlayTest::~OverlayTest() = default;

void OverlayTest::SetUp() {
  standin::cef::Reset();
  standin::ClearViolations();
  standin::win32::ResetFaults();
  standin::win32::TakeDebugStrings();
  devices_.emplace(std::vector<standin::ue::CaptureDevice*>{&capture_});
}

void OverlayTest::TearDown() {
  if (handle != nullptr && x.Destroy != nullptr) x.Destroy(handle);
  handle = nullptr;
  EXPECT_EQ(standin::cef::LiveRuntimeObjects(), 0);
  standin::cef::Reset();
  EXPECT_TRUE(rhi_->Verify().empty());
  for (const auto& v : standin::Violations()) ADD_FAILURE() << "violation: " << v;
  standin::ClearViolations();
  standin::win32::ResetFaults();
  standin::win32::SetJobFault(nullptr);
  standin::win32::SetEnvironment(u"LOCALAPPDATA", std::nullopt);
  devices_.reset();
}

// The library's file for this test. Each test loads a library of its own, as a fresh sandbox gives
// it on the stand-in; Windows keeps one module a path, and an earlier test's copy stays loaded, so
// there each test's copy has a name of its own beside the runtime.
std::u16string OverlayTest::LibraryPath() {
#if defined(_WIN32)
  static int loads = 0;
  if (loads++ > 0) {
    const std::string n = std::to_string(loads);
    return std::u16string(kOverlayDir) + u"\\HalyardCef-" + std::u16string(n.begin(), n.end()) + u".dll";
  }
#endif
  return kOverlayDll;
}

void OverlayTest::Deploy(bool withRuntime) {
  const std::u16string path = LibraryPath();
  sandbox_->Deploy(besideProgram(HLY_OVERLAY_SO).string(), path);
  // The very runtime this program controls, so that the library binds it.
  if (withRuntime) sandbox_->Link(besideProgram(HLY_CEF_RUNTIME_SO).string(), kRuntimeDll);
  HMODULE library = LoadLibraryExW(reinterpret_cast<LPCWSTR>(path.c_str()), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(library, nullptr);
  const auto get = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        reinterpret_cast<void*>(GetProcAddress(library, name)));
    ASSERT_NE(slot, nullptr) << name;
  };
  get(x.Create, "HalyardCefUnreal_Create");
  get(x.Teardown, "HalyardCefUnreal_Teardown");
  get(x.Destroy, "HalyardCefUnreal_Destroy");
  get(x.IsAvailable, "HalyardCefUnreal_IsAvailable");
  get(x.GetNativeBinding, "HalyardCefUnreal_GetNativeBinding");
  get(x.OnGameThreadTick, "HalyardCefUnreal_OnGameThreadTick");
  get(x.OnRhiPresent, "HalyardCefUnreal_OnRhiPresent");
  get(x.OnEnteredGameplay, "HalyardCefUnreal_OnEnteredGameplay");
  get(x.OnLeavingGameplay, "HalyardCefUnreal_OnLeavingGameplay");
  get(x.StartLoop, "HalyardCefDebug_StartLoop");
  get(x.PresentBrowser, "HalyardCefDebug_PresentBrowser");
  get(x.PresentNone, "HalyardCefDebug_PresentNone");
  get(x.StopLoop, "HalyardCefDebug_StopLoop");
  get(x.LogStats, "HalyardCefDebug_LogStats");
  get(x.SendText, "HalyardCefDebug_SendText");
  get(x.SendKey, "HalyardCefDebug_SendKey");
  get(x.SendMouseMove, "HalyardCefDebug_SendMouseMove");
  get(x.SendMouseWheel, "HalyardCefDebug_SendMouseWheel");
  get(x.ProbeSurface, "HalyardCefDebug_ProbeSurface");
  get(x.ProbeSurfaceCentre, "HalyardCefDebug_ProbeSurfaceCentre");
  get(x.SetNamedPlacement, "HalyardCefDebug_SetNamedPlacement");
  get(x.LogWidgetSlot, "HalyardCefDebug_LogWidgetSlot");
  get(x.SetResizeDelay, "HalyardCefDebug_SetResizeDelay");
}

UnrealEngineSettings OverlayTest::Layout() const { return FakeImageLayout(image_.Base()); }

const UnrealWidgetSettings& OverlayTest::Widget() {
  static const UnrealWidgetSettings settings{HLY_W("/Game/Mods/HalyardCef/WBP_HalyardBrowser.WBP_HalyardBrowser_C"),
                                             HLY_W("/Game/Mods/HalyardCef/T_HalyardBrowser.T_HalyardBrowser"),
                                             HLY_W("BrowserTexture"), 1000, {}};
  return settings;
}

void* OverlayTest::Create(std::int32_t* status, std::optional<UnrealEngineSettings> layout) {
  const UnrealEngineSettings block = layout.value_or(Layout());
  return x.Create(&block, &Widget(), status);
}

std::vector<std::string> OverlayTest::Lines() const {
  std::vector<std::string> out;
  for (std::string& line : AllLines()) {
    if (line.find("|[Pending] ") == std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> OverlayTest::AllLines() const {
  std::vector<std::string> out;
  for (const auto& line : capture_.Lines()) {
    std::string text = Utf16ToUtf8(line.text);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(std::to_string(line.level) + "|" + text);
  }
  return out;
}

}  // namespace hly::test
