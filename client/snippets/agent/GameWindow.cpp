/*
 * Finds the game's own top-level window by walking the desktop's windows, then reads or changes
 * its state through Win32. Each public function runs a fresh search first and gives back a default
 * result or false when nothing matches, so callers neither pass nor keep a handle. The search
 * settles on the first visible window of this process that has the expected class name.
 */
#include "client/snippets/agent/GameWindow.h"

#include <Windows.h>

#include "hly/platform.h"
#include "hly/text.h"

namespace Keel::GameAgent {

namespace {

constexpr hly_wchar kGameWindowClass[] = HLY_W("UnrealWindow");

// TRUE tells EnumWindows to go on and FALSE ends the walk, so the first match wins; parameter
// carries the address of the caller's HWND.
BOOL CALLBACK MatchGameWindow(HWND window, LPARAM parameter) {
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  if (processId != GetCurrentProcessId() || !IsWindowVisible(window)) return TRUE;
  WCHAR name[64] = {};
  const int length = GetClassNameW(window, name, 64);
  if (length <= 0 || hly::WStringView(name, static_cast<std::size_t>(length)) != kGameWindowClass) return TRUE;
  *reinterpret_cast<HWND*>(parameter) = window;
  return FALSE;
}

HWND FindGameWindowHandle() {
  HWND found = nullptr;
  EnumWindows(&MatchGameWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

}  // namespace

GameWindowInfo FindGameWindow() {
  GameWindowInfo info;
  HWND window = FindGameWindowHandle();
  if (window == nullptr) return info;
  RECT client{};
  POINT origin{0, 0};
  if (!GetClientRect(window, &client) || !ClientToScreen(window, &origin)) return info;
  // Set only after both calls succeeded, so a window that goes away in between reads as not found,
  // not as one of zero size.
  info.Found = true;
  info.Left = origin.x;
  info.Top = origin.y;
  info.Width = client.right - client.left;
  info.Height = client.bottom - client.top;
  info.InFront = GetForegroundWindow() == window;
  return info;
}

bool BringGameWindowToFront() {
  HWND window = FindGameWindowHandle();
  if (window == nullptr) return false;
  ShowWindow(window, SW_RESTORE);
  if (!SetForegroundWindow(window)) return false;
  return GetForegroundWindow() == window;
}

BorderlessResult GameWindowMonitor() {
  BorderlessResult result;
  HWND window = FindGameWindowHandle();
  if (window == nullptr) return result;
  result.Found = true;
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info)) {
    result.Width = info.rcMonitor.right - info.rcMonitor.left;
    result.Height = info.rcMonitor.bottom - info.rcMonitor.top;
  }
  return result;
}

bool RestoreAndRaiseGameWindow() {
  HWND window = FindGameWindowHandle();
  if (window == nullptr) return false;
  ShowWindow(window, SW_RESTORE);
  return SetForegroundWindow(window) != FALSE;
}

}  // namespace Keel::GameAgent
