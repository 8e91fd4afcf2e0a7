// The C interface between the client plug-in and the overlay library HalyardCef: exports, status
// values and the blocks that cross it. The one header both sides include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "hly/platform.h"

// The overlay defines this as its export marker; importers leave it empty.
#ifndef HALYARDCEF_API
#define HALYARDCEF_API
#endif

// The underlying type is fixed to match the 32-bit status that Create takes a pointer to. The
// numbers are part of the interface: renumbering one would change its meaning for a side that was
// built earlier, so a new status needs an unused number.
enum HalyardCefStatus : std::int32_t {
  HalyardCefStatus_Ok = 0,
  HalyardCefStatus_LayoutUnusable = 1,
  HalyardCefStatus_RuntimeNotInstalled = 2,
  HalyardCefStatus_LibraryWouldNotLoad = 3,
  HalyardCefStatus_MissingEntryPoint = 4,
  HalyardCefStatus_InitializeFailed = 5,
  HalyardCefStatus_CloseNotConfirmed = 6,
  HalyardCefStatus_NoBrowser = 7,
  HalyardCefStatus_LayoutNeverHandedOver = 8,
};

// The engine address book of one game build (152 bytes), copied by the overlay at Create.
struct UnrealEngineSettings {
  std::uint64_t moduleBase;
  std::uint64_t moduleSize;
  std::uint64_t preferredImageBase;
  std::uint32_t textureOffsetLimit;
  // Names the gap after the 32-bit limit: 24 + 4 = 28, and the next 64-bit field needs a multiple
  // of 8, so it starts at 32.
  std::uint8_t padding0[4];
  // Starts a run of eight 64-bit fields at 32; the last, rhiResourceRelease, is at 32 + 7 * 8 =
  // 88.
  std::uint64_t textureAccessorAddress;
  std::uint64_t textureGetSizeX;
  std::uint64_t textureGetSizeY;
  std::uint64_t dynamicRhiGlobal;
  std::uint64_t d3d12RhiVtable;
  std::uint64_t rhiCommandListGlobal;
  std::uint64_t texture2DResourceVtable;
  std::uint64_t rhiResourceRelease;
  // Four 32-bit slot fields follow from 96, so the next group starts at 96 + 4 * 4 = 112.
  std::uint32_t rhiSlotGetCommandQueue;
  std::uint32_t rhiSlotGetDevice;
  std::uint32_t rhiSlotCreateTextureFromResource;
  std::uint32_t rhiSlotUpdateTextureReference;
  // Ten 32-bit fields run from here to the end: 112 + 10 * 4 = 152, a multiple of 8, so no tail
  // padding is needed.
  std::uint32_t offsetGameThreadResource;
  std::uint32_t offsetRenderThreadResource;
  std::uint32_t offsetPlatformData;
  std::uint32_t offsetResourceTextureRhi;
  std::uint32_t offsetResourceTextureReference;
  std::uint32_t offsetRhiRefCount;
  // Seventh of the ten, at 112 + 6 * 4 = 136. A 32-bit field inserted before it in this group
  // would move it and stop the build.
  std::uint32_t rhiRefCountMask;
  std::uint32_t offsetAssetUserData;
  std::uint32_t offsetFirstResourceMemMip;
  std::uint32_t offsetImportedSize;
};
static_assert(sizeof(UnrealEngineSettings) == 152);
// Pins the start of each group and the last field. Two fields of the same size swapped inside a
// group, such as textureGetSizeX and textureGetSizeY, still pass, so their order has to be kept by
// hand on both sides.
static_assert(offsetof(UnrealEngineSettings, textureOffsetLimit) == 24 &&
              offsetof(UnrealEngineSettings, textureAccessorAddress) == 32 &&
              offsetof(UnrealEngineSettings, rhiResourceRelease) == 88 &&
              offsetof(UnrealEngineSettings, rhiSlotGetCommandQueue) == 96 &&
              offsetof(UnrealEngineSettings, offsetGameThreadResource) == 112 &&
              offsetof(UnrealEngineSettings, rhiRefCountMask) == 136 &&
              offsetof(UnrealEngineSettings, offsetImportedSize) == 148);
// Standard layout makes the offsets above well defined, and trivial copying lets the block be
// copied as plain bytes.
static_assert(std::is_standard_layout_v<UnrealEngineSettings> && std::is_trivially_copyable_v<UnrealEngineSettings>);

// The overlay widget's assets (32 bytes). The overlay keeps the text pointers: they must stay valid
// for the life of the process.
struct UnrealWidgetSettings {
  const hly_wchar* overlayWidgetClass;
  const hly_wchar* seamTexture;
  const hly_wchar* textureParameter;
  // Follows three 8-byte pointers and so sits at 24; with the padding after it the block ends at
  // 32.
  std::int32_t zOrder;
  std::uint8_t padding0[4];
};
static_assert(sizeof(UnrealWidgetSettings) == 32 && offsetof(UnrealWidgetSettings, seamTexture) == 8 &&
              offsetof(UnrealWidgetSettings, textureParameter) == 16 && offsetof(UnrealWidgetSettings, zOrder) == 24);
static_assert(std::is_standard_layout_v<UnrealWidgetSettings> && std::is_trivially_copyable_v<UnrealWidgetSettings>);

// The overlay's binding for the managed client: the handle and 16 callbacks (136 bytes).
struct HalyardCefNativeBinding {
  // Every seat is an untyped pointer, so the compiler cannot check a callback's signature. A
  // change to a callback's parameters has to be made on both sides together.
  void* Handle;
  void* IsAvailable;
  void* GetRuntimePath;
  void* CreateRenderHandler;
  void* AttachBrowser;
  void* InterceptClient;
  void* DetachBrowser;
  void* CreateViewport;
  void* DestroyViewport;
  void* ShowBrowserInViewport;
  void* SetViewportVisible;
  void* SetViewportFocused;
  void* SetViewportFocusable;
  void* SetInputToUi;
  void* SetMouseCursorVisible;
  void* PlaceViewport;
  void* SetViewportInputMode;
};
// 17 pointers of 8 bytes make 136, and the last is at 16 * 8 = 128. This holds for 64-bit builds
// only. A swap of two callbacks is not caught, because all seats look alike.
static_assert(sizeof(HalyardCefNativeBinding) == 136 && offsetof(HalyardCefNativeBinding, SetViewportInputMode) == 128);
static_assert(std::is_standard_layout_v<HalyardCefNativeBinding> && std::is_trivially_copyable_v<HalyardCefNativeBinding>);

// One sampled texel: column, row, then the bytes blue, green, red, alpha.
struct SurfaceProbeResult {
  std::int32_t x;
  std::int32_t y;
  // In this byte order an opaque pure red texel reads 0, 0, 255, 255.
  std::uint8_t texel[4];
};
// Two 32-bit coordinates and four bytes make 12, with no padding.
static_assert(sizeof(SurfaceProbeResult) == 12 && offsetof(SurfaceProbeResult, texel) == 8);
static_assert(std::is_standard_layout_v<SurfaceProbeResult> && std::is_trivially_copyable_v<SurfaceProbeResult>);

extern "C" {

// Life cycle and per-frame calls; each takes the handle first and ignores a null one.
HALYARDCEF_API void* HalyardCefUnreal_Create(const UnrealEngineSettings* layout, const UnrealWidgetSettings* settings,
                                            std::int32_t* status);
// With C linkage an exported name carries no parameter types, so a caller built against an older
// signature can still find the function. Change a signature on both sides at once, and do not
// overload these names.
HALYARDCEF_API void HalyardCefUnreal_Teardown(void* handle);
HALYARDCEF_API void HalyardCefUnreal_Destroy(void* handle);
HALYARDCEF_API bool HalyardCefUnreal_IsAvailable(void* handle);
HALYARDCEF_API HalyardCefNativeBinding* HalyardCefUnreal_GetNativeBinding(void* handle);
HALYARDCEF_API void HalyardCefUnreal_OnGameThreadTick(void* handle);
// The three arguments are untyped, so passing them in the wrong order compiles without complaint.
HALYARDCEF_API void HalyardCefUnreal_OnRhiPresent(void* handle, void* first, void* second, void* third);
HALYARDCEF_API void HalyardCefUnreal_OnEnteredGameplay(void* handle, void* worldContext);
HALYARDCEF_API void HalyardCefUnreal_OnLeavingGameplay(void* handle);

// Debug verbs of the console commands; they need a live handle.
HALYARDCEF_API void HalyardCefDebug_SetOverlayVisible(void* handle, bool visible);
HALYARDCEF_API bool HalyardCefDebug_VerifyTextureSeam(void* handle);
HALYARDCEF_API bool HalyardCefDebug_PresentNone(void* handle);
HALYARDCEF_API bool HalyardCefDebug_StartLoop(void* handle);
HALYARDCEF_API bool HalyardCefDebug_StopLoop(void* handle);
HALYARDCEF_API bool HalyardCefDebug_PresentBrowser(void* handle);
HALYARDCEF_API std::int32_t HalyardCefDebug_SendMouseMove(void* handle, std::int32_t x, std::int32_t y,
                                                         std::uint32_t modifiers);
// The bool stands between two integers and converts to and from them silently, so swapping up and
// clickCount would still compile.
HALYARDCEF_API std::int32_t HalyardCefDebug_SendMouseButton(void* handle, std::int32_t x, std::int32_t y,
                                                           std::int32_t button, bool up, std::int32_t clickCount,
                                                           std::uint32_t modifiers);
HALYARDCEF_API std::int32_t HalyardCefDebug_SendMouseWheel(void* handle, std::int32_t x, std::int32_t y,
                                                          std::int32_t deltaX, std::int32_t deltaY,
                                                          std::uint32_t modifiers);
// No length is passed, so the text ends at its first zero byte. It is made of 8-bit units, unlike
// the wide strings in the widget settings.
HALYARDCEF_API std::int32_t HalyardCefDebug_SendText(void* handle, const char* utf8);
HALYARDCEF_API std::int32_t HalyardCefDebug_SendKey(void* handle, std::int32_t windowsKeyCode, std::uint32_t modifiers);
HALYARDCEF_API bool HalyardCefDebug_SetFocused(void* handle, bool focused);
// The texel travels through the 12-byte block, apart from the integer result.
HALYARDCEF_API std::int32_t HalyardCefDebug_ProbeSurfaceCentre(void* handle, SurfaceProbeResult* out);
HALYARDCEF_API std::int32_t HalyardCefDebug_ProbeSurface(void* handle, std::int32_t x, std::int32_t y,
                                                        SurfaceProbeResult* out);
HALYARDCEF_API void HalyardCefDebug_LogStats(void* handle);
HALYARDCEF_API bool HalyardCefDebug_RefreshViewSize(void* handle);
HALYARDCEF_API bool HalyardCefDebug_InvalidatePage(void* handle);
HALYARDCEF_API bool HalyardCefDebug_RehidePage(void* handle);
HALYARDCEF_API void HalyardCefDebug_LogWidgetSlot(void* handle);
// The index is unsigned, so a caller's -1 arrives as 4294967295.
HALYARDCEF_API std::int32_t HalyardCefDebug_SetNamedPlacement(void* handle, std::uint32_t index);
HALYARDCEF_API void HalyardCefDebug_SetDrawnSize(void* handle, std::int32_t width, std::int32_t height);
HALYARDCEF_API void HalyardCefDebug_SetResizeDelay(void* handle, std::int32_t milliseconds);

}  // extern "C"
