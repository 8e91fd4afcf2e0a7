// The sub-process entry: the launcher calls RunWinMain, which hides any console and hands the
// process to the browser runtime with the page application as its render-process handler.
#include <Windows.h>

#include <cstdint>

#include "hly/platform.h"
#include "include/cef_app.h"
#include "overlay-child/src/PageApp.h"
#include "overlay/src/cef/CefProcessSetup.h"

namespace {

// A sub-process started from a console would otherwise show it; one attached later goes too.
DWORD WINAPI ConsoleHiderThread(LPVOID) {
  for (;;) {
    if (GetConsoleWindow() != nullptr) FreeConsole();
    Sleep(500);
  }
}

}  // namespace

HLY_EXPORT std::int32_t RunWinMain(HINSTANCE instance, LPWSTR, std::int32_t, void* sandboxInfo, const void*) {
  if (HANDLE thread = CreateThread(nullptr, 0, &ConsoleHiderThread, nullptr, 0, nullptr)) CloseHandle(thread);
  const CefMainArgs args(instance);
  CefRefPtr<Halyard::Cef::Child::PageApp> page = new Halyard::Cef::Child::PageApp();
  CefRefPtr<CefApp> setup = new Halyard::Cef::CefProcessSetup(page);
  return CefExecuteProcess(args, setup, sandboxInfo);
}
