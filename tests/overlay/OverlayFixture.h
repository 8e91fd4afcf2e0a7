// The real overlay library in a sandboxed game folder, reached through its exports only: the
// library copied to the overlay's folder beside a link to the browser-runtime stand-in (the copy
// this program controls), a fake game image with the engine's D3D12 RHI, and captured log lines.
#pragma once

#include <HalyardCef/HalyardCefApi.h>
#include <Windows.h>

#include "include/capi/cef_browser_capi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hly/standin/ue4ss.h"
#include "tests/support/game/FakeRhi.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/overlay/ManagedPage.h"
#include "tests/support/sandbox/Sandbox.h"

namespace hly::test {

inline constexpr char16_t kOverlayDir[] = u"C:\\Game\\Mods\\HalyardCef\\dlls";
inline constexpr char16_t kOverlayDll[] = u"C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCef.dll";
inline constexpr char16_t kRuntimeDll[] = u"C:\\Game\\Mods\\HalyardCef\\dlls\\hlycef.dll";

// The exports, resolved by name from the loaded library.
struct OverlayExports {
  decltype(&HalyardCefUnreal_Create) Create = nullptr;
  decltype(&HalyardCefUnreal_Teardown) Teardown = nullptr;
  decltype(&HalyardCefUnreal_Destroy) Destroy = nullptr;
  decltype(&HalyardCefUnreal_IsAvailable) IsAvailable = nullptr;
  decltype(&HalyardCefUnreal_GetNativeBinding) GetNativeBinding = nullptr;
  decltype(&HalyardCefUnreal_OnGameThreadTick) OnGameThreadTick = nullptr;
  decltype(&HalyardCefUnreal_OnRhiPresent) OnRhiPresent = nullptr;
  decltype(&HalyardCefUnreal_OnEnteredGameplay) OnEnteredGameplay = nullptr;
  decltype(&HalyardCefUnreal_OnLeavingGameplay) OnLeavingGameplay = nullptr;
  decltype(&HalyardCefDebug_StartLoop) StartLoop = nullptr;
  decltype(&HalyardCefDebug_StopLoop) StopLoop = nullptr;
  decltype(&HalyardCefDebug_PresentBrowser) PresentBrowser = nullptr;
  decltype(&HalyardCefDebug_PresentNone) PresentNone = nullptr;
  decltype(&HalyardCefDebug_LogStats) LogStats = nullptr;
  decltype(&HalyardCefDebug_SendText) SendText = nullptr;
  decltype(&HalyardCefDebug_SendKey) SendKey = nullptr;
  decltype(&HalyardCefDebug_SendMouseMove) SendMouseMove = nullptr;
  decltype(&HalyardCefDebug_SendMouseWheel) SendMouseWheel = nullptr;
  decltype(&HalyardCefDebug_ProbeSurface) ProbeSurface = nullptr;
  decltype(&HalyardCefDebug_ProbeSurfaceCentre) ProbeSurfaceCentre = nullptr;
  decltype(&HalyardCefDebug_SetNamedPlacement) SetNamedPlacement = nullptr;
  decltype(&HalyardCefDebug_LogWidgetSlot) LogWidgetSlot = nullptr;
  decltype(&HalyardCefDebug_SetResizeDelay) SetResizeDelay = nullptr;
};

// The binding's slots as the managed client calls them (raw offsets of the 136-byte table).
struct BindingSlots {
  bool (*IsAvailable)(void*);
  const char16_t* (*GetRuntimePath)();
  void* (*CreateRenderHandler)(void*, std::uint64_t);
  bool (*AttachBrowser)(void*, std::uint64_t, void*);
  void* (*InterceptClient)(void*, std::uint64_t, void*);
  void (*DetachBrowser)(void*, std::uint64_t);
  void (*CreateViewport)(void*, std::uint64_t);
  void (*DestroyViewport)(void*, std::uint64_t);
  void (*ShowBrowserInViewport)(void*, std::uint64_t, std::uint64_t);
  void (*SetViewportVisible)(void*, std::uint64_t, bool);
  void (*SetViewportFocused)(void*, std::uint64_t, bool);
  void (*SetViewportFocusable)(void*, std::uint64_t, bool);
  void (*SetInputToUi)(void*, bool);
  void (*SetMouseCursorVisible)(void*, bool);
  void (*PlaceViewport)(void*, std::uint64_t, const void*);
  void (*SetViewportInputMode)(void*, std::uint64_t, std::uint32_t);
};
BindingSlots SlotsOf(const std::uint8_t (&table)[136]);

class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest();
  ~OverlayTest() override;
  void SetUp() override;
  void TearDown() override;

  // Deploys the library (and, unless told otherwise, the runtime) and resolves the exports.
  void Deploy(bool withRuntime = true);
  static std::u16string LibraryPath();
  // The address book of the fake image, field by field as the plug-in writes it.
  UnrealEngineSettings Layout() const;
  static const UnrealWidgetSettings& Widget();
  // Create with the image's address book; the status through `status`.
  void* Create(std::int32_t* status, std::optional<UnrealEngineSettings> layout = std::nullopt);
  // Captured lines as "level|text" without the line feed; Lines leaves out the markers of parts
  // still to be built ("[Pending] ...").
  std::vector<std::string> Lines() const;
  std::vector<std::string> AllLines() const;
  void ClearLines() { capture_.Clear(); }

  OverlayExports x;
  void* handle = nullptr;  // destroyed at the end of the test when still set
  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  std::optional<FakeRhi> rhi_;
  std::optional<Sandbox> sandbox_{std::in_place};

 private:
  standin::ue::CaptureDevice capture_;
  std::optional<standin::ue::ScopedDevices> devices_;
};

}  // namespace hly::test
