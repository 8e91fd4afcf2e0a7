/*
 * Forwards the plug-in's calls to the overlay library and decides beforehand whether a call may go
 * through. CheckLibrary loads the DLL and looks up its entries; its stored answer, the handle and
 * the status together form the gate that ticks, presents and gameplay events pass. Create fills
 * handle and status, Teardown leaves them in place, and Destroy clears them after shutting out the
 * render thread. The handle, status and library result are atomics because presents arrive on
 * another thread. The delay-load hook builds its path with the same helper as CheckLibrary, so
 * both aim at the same file.
 */
#include "client/ui/HalyardCefBridge.h"

#include <thread>

#include "client/core/Log.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"

namespace Hly {

using Keel::Core::kLogDefault;
using Keel::Core::Log;
namespace Offsets = Keel::Game::Offsets;

namespace {

// CheckLibrary walks this list in order and stops at the first name the DLL lacks. With delay
// loading, an absent entry would otherwise show up only when that function is first called, so a
// newly used import belongs here too.
constexpr const char* kImports[] = {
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
static_assert(std::size(kImports) == 30);

const hly_wchar kLibraryName[] = HLY_W("HalyardCef.dll");

// The empty test has to come first, because back() on an empty string is undefined.
bool EndsInSeparator(const hly::WString& path) {
  return !path.empty() && (path.back() == HLY_W('\\') || path.back() == HLY_W('/'));
}

// Adds a separator only where one is needed: "C:\Game" and "Mods" give "C:\Game\Mods", "C:\" and
// "Mods" give "C:\Mods", and an empty folder gives the part alone, so the result stays relative.
hly::WString Join(hly::WString folder, hly::WStringView part) {
  if (!folder.empty() && !EndsInSeparator(folder)) folder.push_back(HLY_W('\\'));
  folder.append(part);
  return folder;
}

// Falls back to the bare file name when the folder is unknown; CheckLibrary compares against that
// name to avoid trying the same load twice.
hly::WString LibraryPath() {
  const hly::WString folder = HalyardCefBridge::OverlayLibraryFolder();
  return folder.empty() ? hly::WString(kLibraryName) : Join(folder, kLibraryName);
}

// Compares without regard to ASCII case. "halyardcef.DLL" matches all 14 characters; "HalyardCef"
// ends at i = 10 and fails the final length test; a longer name fails once i reaches 14.
bool IsLibraryName(const char* name) {
  const hly::WStringView expected(kLibraryName);
  std::size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (i >= expected.size()) return false;
    const auto lower = [](std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    // The cast through unsigned char keeps a byte above 127 from being sign-extended into a huge
    // value.
    if (lower(static_cast<unsigned char>(name[i])) != lower(static_cast<std::uint32_t>(expected[i]))) return false;
  }
  return i == expected.size();
}

// The overlay keeps these pointers: static texts of the plug-in.
const hly_wchar kWidgetClass[] = HLY_W("/Game/Mods/HalyardCef/WBP_HalyardBrowser.WBP_HalyardBrowser_C");
const hly_wchar kSeamTexture[] = HLY_W("/Game/Mods/HalyardCef/T_HalyardBrowser.T_HalyardBrowser");
const hly_wchar kTextureParameter[] = HLY_W("BrowserTexture");

}  // namespace

// Takes over a handle and status passed as plain integers, without touching the library. The
// library result starts as Unchecked, so even an inherited good handle is not Live until Create,
// Teardown or GetNativeBinding has run the check.
HalyardCefBridge::HalyardCefBridge(std::uint64_t handle, std::uint32_t status) noexcept
    : handle_(reinterpret_cast<void*>(handle)), status_(static_cast<std::int32_t>(status)) {}

std::span<const char* const> HalyardCefBridge::ImportNames() { return kImports; }

hly::WString HalyardCefBridge::OverlayLibraryFolder() {
  hly_wchar path[260] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, 260);
  // A return of 0 is failure, and 260 means the path was cut to the buffer; a cut path would name
  // a wrong folder, so both give an empty result.
  if (length == 0 || length >= 260) return {};
  const hly::WString exe(path, length);
  const std::size_t slash = exe.find_last_of(HLY_W("\\/"));
  if (slash == hly::WString::npos) return {};
  hly::WString folder = exe.substr(0, slash);
  if (folder.size() == 2 && folder[1] == HLY_W(':')) folder.push_back(HLY_W('\\'));  // "C:" is the current folder
  for (hly::WStringView part : {HLY_W("Mods"), HLY_W("HalyardCef"), HLY_W("dlls")}) folder = Join(std::move(folder), part);
  return folder;
}

// Addresses are the running module's base plus an offset, so they hold wherever the game was
// loaded; slots and field offsets are used as they stand. All of them fit one game build and have
// to be revised together when it changes.
UnrealEngineSettings HalyardCefBridge::MakeEngineSettings() {
  const std::uint64_t base = Keel::Core::g_GameBase;
  UnrealEngineSettings s{};
  s.moduleBase = base;
  s.moduleSize = Keel::Core::g_GameSize;
  s.preferredImageBase = 0x140000000;
  s.textureOffsetLimit = 0x4000;
  s.textureAccessorAddress = base + Offsets::TextureAccessor;
  s.textureGetSizeX = base + Offsets::TextureGetSizeX;
  s.textureGetSizeY = base + Offsets::TextureGetSizeY;
  s.dynamicRhiGlobal = base + Offsets::DynamicRhiGlobal;
  s.d3d12RhiVtable = base + Offsets::D3D12RhiVtable;
  s.rhiCommandListGlobal = base + Offsets::RhiCommandListGlobal;
  s.texture2DResourceVtable = base + Offsets::Texture2DResourceVtable;
  s.rhiResourceRelease = base + Offsets::RhiResourceRelease;
  s.rhiSlotGetCommandQueue = 171;
  s.rhiSlotGetDevice = 172;
  s.rhiSlotCreateTextureFromResource = 176;
  s.rhiSlotUpdateTextureReference = 45;
  s.offsetGameThreadResource = 0x110;
  s.offsetRenderThreadResource = 0x118;
  s.offsetPlatformData = 0x1D8;
  s.offsetResourceTextureRhi = 0x10;
  s.offsetResourceTextureReference = 0x48;
  s.offsetRhiRefCount = 8;
  s.rhiRefCountMask = 0x3FFFFFFF;
  s.offsetAssetUserData = 0x100;
  s.offsetFirstResourceMemMip = 0x1C8;
  s.offsetImportedSize = 0x1D0;
  return s;
}

// The static keeps one block alive after the call, so the reference and the pointers in it stay
// valid for the caller.
const UnrealWidgetSettings& HalyardCefBridge::WidgetSettings() {
  static const UnrealWidgetSettings settings{kWidgetClass, kSeamTexture, kTextureParameter, 1000, {}};
  return settings;
}

// Both success and failure are remembered, so a DLL that appears after a failed check is not
// noticed by this object.
HalyardCefBridge::Library HalyardCefBridge::CheckLibrary() {
  Library known = library_.load();
  if (known != Library::Unchecked) return known;
  const hly::WString path = LibraryPath();
  // The flag makes Windows look for the DLL's own dependencies in the DLL's folder rather than in
  // the game's.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // As the delay-load helper would: the bare name with the default search next.
  if (module == nullptr && path != kLibraryName) module = LoadLibraryExW(kLibraryName, nullptr, 0);
  if (module == nullptr) {
    Log(kLogDefault, "[CefBridge] {} could not be loaded; the overlay stays off.", hly::U8(path));
    known = Library::WouldNotLoad;
  } else {
    known = Library::Usable;
    for (const char* name : kImports) {
      if (GetProcAddress(module, name) == nullptr) {
        Log(kLogDefault, "[CefBridge] HalyardCef.dll has no entry {}; the overlay stays off.", name);
        known = Library::MissingEntry;
        break;
      }
    }
    // A usable library keeps this reference: the overlay lives as long as the process.
    if (known != Library::Usable) FreeLibrary(module);
  }
  // Stored after the whole check, so the render thread cannot see Usable while entries are still
  // being looked up.
  library_.store(known);
  return known;
}

bool HalyardCefBridge::Live() const noexcept {
  return library_.load() == Library::Usable && handle_.load() != nullptr && status_.load() == HalyardCefStatus_Ok;
}

std::int32_t HalyardCefBridge::Create(const UnrealEngineSettings* layout, const UnrealWidgetSettings* settings) {
  const Library library = CheckLibrary();
  if (library != Library::Usable) {
    handle_.store(nullptr);
    status_.store(library == Library::WouldNotLoad ? HalyardCefStatus_LibraryWouldNotLoad
                                                   : HalyardCefStatus_MissingEntryPoint);
    return status_.load();
  }
  // A held handle is kept and the arguments are ignored. If the library returns null, the next
  // Create tries again.
  if (handle_.load() == nullptr) {
    std::int32_t status = HalyardCefStatus_RuntimeNotInstalled;
    void* handle = HalyardCefUnreal_Create(layout, settings, &status);
    // Status goes in before the handle, so Live() on the render thread cannot pair the new handle
    // with an old status.
    status_.store(status);
    handle_.store(handle);
  }
  return status_.load();
}

void HalyardCefBridge::Teardown() {
  // With no handle and no library loaded yet there is nothing to close; loading it would only start it.
  if (handle_.load() == nullptr && library_.load() != Library::Usable) return;
  // After a hot reload a handle can be held while the library is still Unchecked, so the check
  // runs here before the first forwarded call.
  if (CheckLibrary() != Library::Usable) return;
  HalyardCefUnreal_Teardown(handle_.load());
}

void HalyardCefBridge::Destroy() {
  // A present on the render thread must not reach an overlay being destroyed: close the door,
  // then wait for the presents already inside.
  closing_.store(true);
  while (presentsInFlight_.load() != 0) std::this_thread::yield();
  // Reads the stored result instead of calling CheckLibrary, so destroying never starts a load.
  if (library_.load() == Library::Usable) HalyardCefUnreal_Destroy(handle_.load());
  handle_.store(nullptr);
  status_.store(HalyardCefStatus_RuntimeNotInstalled);
  // Reopened after the handle is cleared; a present arriving now finds Live() false and is
  // dropped.
  closing_.store(false);
}

void HalyardCefBridge::OnGameThreadTick() {
  if (Live()) HalyardCefUnreal_OnGameThreadTick(handle_.load());
}

void HalyardCefBridge::OnRhiPresent(void* first, void* second, void* third) {
  // Counted before closing_ is read. Either Destroy sees this present and waits, or the present
  // sees the closed door. In the opposite order Destroy could read zero between the test and the
  // increment.
  presentsInFlight_.fetch_add(1);
  if (!closing_.load() && Live()) HalyardCefUnreal_OnRhiPresent(handle_.load(), first, second, third);
  // Runs for dropped presents as well, since Destroy waits for the count to return to zero.
  presentsInFlight_.fetch_sub(1);
}

void HalyardCefBridge::OnEnteredGameplay(void* worldContext) {
  if (Live()) HalyardCefUnreal_OnEnteredGameplay(handle_.load(), worldContext);
}

void HalyardCefBridge::OnLeavingGameplay() {
  if (Live()) HalyardCefUnreal_OnLeavingGameplay(handle_.load());
}

const HalyardCefNativeBinding* HalyardCefBridge::GetNativeBinding() {
  // The handle is tested first, so asking for the binding without an overlay does not load the
  // library.
  if (handle_.load() == nullptr || CheckLibrary() != Library::Usable) return nullptr;
  return HalyardCefUnreal_GetNativeBinding(handle_.load());
}

FARPROC WINAPI OverlayDelayLoadHook(unsigned notification, PDelayLoadInfo info) {
  // Returning null tells the delay-load helper to carry on by itself, so other notifications and
  // other DLLs are left alone. A module handle returned here is used in place of the helper's own
  // load.
  if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  if (!IsLibraryName(info->szDll)) return nullptr;
  try {
    const hly::WString path = LibraryPath();
    return reinterpret_cast<FARPROC>(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  } catch (...) {
    return nullptr;  // the helper then tries the default search
  }
}

}  // namespace Hly
