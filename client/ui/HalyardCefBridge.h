// The one object through which the plug-in calls the overlay library: it owns the overlay handle and
// its last status, and hands both to the next copy of the plug-in at a hot reload. The library is
// delay-loaded; before anything is forwarded it is loaded by the redirect's path and checked for
// every import, so a missing library or entry leaves the overlay off instead of failing a call.
#pragma once

#include <HalyardCef/HalyardCefApi.h>
#include <Windows.h>
#include <delayimp.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "hly/text.h"

namespace Hly {

class HalyardCefBridge {
 public:
  HalyardCefBridge(std::uint64_t handle, std::uint32_t status) noexcept;
  HalyardCefBridge(const HalyardCefBridge&) = delete;
  HalyardCefBridge& operator=(const HalyardCefBridge&) = delete;

  // Creates the overlay unless a handle is held (hot start); returns the status either way.
  std::int32_t Create(const UnrealEngineSettings* layout, const UnrealWidgetSettings* settings);
  // Closes the browsers; handle and status stay for the next copy.
  void Teardown();
  // Engine exit: keeps presents out, waits for the running ones, destroys; then handle 0, status 2.
  void Destroy();
  void OnGameThreadTick();
  // Render thread.
  void OnRhiPresent(void* first, void* second, void* third);
  void OnEnteredGameplay(void* worldContext);
  void OnLeavingGameplay();
  // The overlay's 136-byte binding while a handle is held (whatever the status), else null.
  const HalyardCefNativeBinding* GetNativeBinding();

  std::uint64_t Handle() const noexcept { return reinterpret_cast<std::uint64_t>(handle_.load()); }
  std::int32_t Status() const noexcept { return status_.load(); }
  // The library passed its check (the debug verbs need it bound).
  bool LibraryUsable() const noexcept { return library_.load() == Library::Usable; }
  // Mouse-button bits the console commands keep across commands.
  std::uint32_t Buttons = 0;

  // The imports `main` takes from the library, in the import list's order.
  static std::span<const char* const> ImportNames();
  // "<game folder>\\Mods\\HalyardCef\\dlls", or empty when the executable's path cannot be read whole.
  static hly::WString OverlayLibraryFolder();
  // The blocks handed to Create: the address book of this game build and the widget's assets.
  static UnrealEngineSettings MakeEngineSettings();
  static const UnrealWidgetSettings& WidgetSettings();

 private:
  enum class Library : std::uint8_t { Unchecked, Usable, WouldNotLoad, MissingEntry };
  // Loads and checks the library once (game thread); later calls answer from the first.
  Library CheckLibrary();
  bool Live() const noexcept;

  std::atomic<void*> handle_;
  std::atomic<std::int32_t> status_;
  std::atomic<Library> library_{Library::Unchecked};
  std::atomic<bool> closing_{false};
  std::atomic<std::int32_t> presentsInFlight_{0};
};

// The module's delay-load notification hook: loads "HalyardCef.dll" from the overlay's own folder.
FARPROC WINAPI OverlayDelayLoadHook(unsigned notification, PDelayLoadInfo info);

}  // namespace Hly
