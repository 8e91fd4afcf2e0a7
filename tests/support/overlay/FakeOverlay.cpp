// The test side of the fake overlay: finds the loaded library's state.
#include "tests/support/overlay/FakeOverlay.h"

#include <Windows.h>

namespace hly::test {

// Looks the module up afresh on every call instead of caching it, so a library that was unloaded
// and loaded again yields its current state. The result does not keep the library loaded.
FakeOverlayState* LoadedFakeOverlay(const std::u16string& name) {
  HMODULE module = GetModuleHandleW(reinterpret_cast<LPCWSTR>(name.c_str()));
  if (module == nullptr) return nullptr;
  // A module of that name that lacks FakeOverlay_State gives a null function pointer here, and so
  // null to the caller, just like a module that is not loaded.
  auto get = reinterpret_cast<FakeOverlayState* (*)()>(reinterpret_cast<void*>(GetProcAddress(module, "FakeOverlay_State")));
  return get != nullptr ? get() : nullptr;
}

const std::vector<std::string>& OverlayImports() {
  // Built once on first use, so the returned reference stays good for later callers. Together with
  // HalyardCefUnreal_IsAvailable these 30 names make the 31 exports.
  static const std::vector<std::string> names = {
      "HalyardCefUnreal_Create", "HalyardCefUnreal_Teardown", "HalyardCefUnreal_Destroy",
      "HalyardCefUnreal_GetNativeBinding", "HalyardCefUnreal_OnGameThreadTick", "HalyardCefUnreal_OnRhiPresent",
      "HalyardCefUnreal_OnEnteredGameplay", "HalyardCefUnreal_OnLeavingGameplay",
      "HalyardCefDebug_SetOverlayVisible", "HalyardCefDebug_VerifyTextureSeam", "HalyardCefDebug_PresentNone",
      "HalyardCefDebug_StartLoop", "HalyardCefDebug_StopLoop", "HalyardCefDebug_PresentBrowser",
      "HalyardCefDebug_SendMouseMove", "HalyardCefDebug_SendMouseButton", "HalyardCefDebug_SendMouseWheel",
      "HalyardCefDebug_SendText", "HalyardCefDebug_SendKey", "HalyardCefDebug_SetFocused",
      "HalyardCefDebug_ProbeSurfaceCentre", "HalyardCefDebug_ProbeSurface", "HalyardCefDebug_LogStats",
      "HalyardCefDebug_RefreshViewSize", "HalyardCefDebug_InvalidatePage", "HalyardCefDebug_RehidePage",
      "HalyardCefDebug_LogWidgetSlot", "HalyardCefDebug_SetNamedPlacement", "HalyardCefDebug_SetDrawnSize",
      "HalyardCefDebug_SetResizeDelay"};
  return names;
}

}  // namespace hly::test
