// The desktop: top-level windows in the system's order, monitors, the foreground window, the
// cursor, the asynchronous key table and SendInput, and the console window. All of it is data the
// test sets up; input changes keys and cursor as the system would (no pointer acceleration, an
// assumption) and is recorded with the sending thread.
#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "hly/standin/win32.h"

namespace hly::standin::win32 {

namespace {

// The handle is the key FindWindow matches on. By the time a spec is stored here, AddWindow has
// replaced its zero process and thread ids with real ones.
struct Window {
  HWND handle;
  WindowSpec spec;
};

// One mutex guards every field. The helpers in this unnamed namespace don't take it: their callers
// hold it already, and since std::mutex is not recursive, a helper that locked it again would
// break every caller.
struct State {
  std::mutex lock;
  // Raised by 16 before use, so the first handle is 0x20010. ResetDesktop leaves it alone, so a
  // handle kept from before a reset doesn't match a window added after it.
  std::uintptr_t nextWindow = 0x20000;
  std::vector<Window> windows;  // the system's order, front first
  // Must not become empty, because VirtualScreen and Primary call front() unchecked. SetMonitors
  // and ResetDesktop put in a default monitor to keep this true.
  std::vector<MonitorSpec> monitors{MonitorSpec{}};
  HWND foreground = nullptr;
  bool refuseForeground = false;
  POINT cursor{0, 0};
  bool down[256] = {};
  // Set when a key goes from up to down and cleared when GetAsyncKeyState reads it, so a key
  // tapped and released between two queries is still noticed.
  bool pressedSinceQuery[256] = {};
  std::set<std::pair<WORD, bool>> scanDown;  // (scan code, extended) of keys sent by scan code
  std::vector<SentInput> sent;
  // Applies to each SendInput call until LimitSendInput or ResetDesktop changes it; it is not used
  // up by one call.
  std::optional<UINT> sendLimit;
  DWORD sendError = 0;
  HWND console = nullptr;
};
// The object is never deleted, so the exported calls still work while other static objects are
// being destroyed at exit.
State& S() {
  static State* s = new State;
  return *s;
}

// The result points into the vector, so it is good only while the caller holds the lock: adding or
// removing a window may move the elements.
Window* FindWindow(HWND h) {
  for (Window& w : S().windows) {
    if (w.handle == h) return &w;
  }
  return nullptr;
}

// Bounding box of the monitors. It grows from the first monitor's rectangle, so negative
// coordinates survive: monitors spanning x 0..1920 and -1280..0 give left -1280 and right 1920, a
// width of 3200.
RECT VirtualScreen() {
  RECT r = S().monitors.front().rect;
  for (const MonitorSpec& m : S().monitors) {
    r.left = std::min(r.left, m.rect.left), r.top = std::min(r.top, m.rect.top);
    r.right = std::max(r.right, m.rect.right), r.bottom = std::max(r.bottom, m.rect.bottom);
  }
  return r;
}
// The first monitor marked primary wins; if none is marked, the first in the list stands in.
const MonitorSpec& Primary() {
  for (const MonitorSpec& m : S().monitors) {
    if (m.primary) return m;
  }
  return S().monitors.front();
}
// A handle encodes only the list position: index 0 is 0x30010, index 1 is 0x30020. After
// SetMonitors an old handle therefore names whatever monitor now has that index.
HMONITOR MonitorHandle(std::size_t index) { return reinterpret_cast<HMONITOR>(0x30000 + 16 * (index + 1)); }

void SetKey(int vk, bool isDown) {
  // Keeps the index inside the 256-entry tables.
  vk &= 0xFF;
  // Must run before the new state is stored, since it compares with the old one. A repeated
  // key-down for a held key is not a new press.
  if (isDown && !S().down[vk]) S().pressedSinceQuery[vk] = true;
  S().down[vk] = isDown;
}

void Apply(const INPUT& in) {
  if (in.type == INPUT_KEYBOARD) {
    const bool isDown = (in.ki.dwFlags & KEYEVENTF_KEYUP) == 0;
    if ((in.ki.dwFlags & KEYEVENTF_SCANCODE) != 0) {
      // The layout's scan-code to virtual-key mapping is not modelled (assumption): the key is kept
      // by its scan code alone and the virtual-key table is left as it is.
      const std::pair<WORD, bool> key{in.ki.wScan, (in.ki.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0};
      if (isDown) {
        S().scanDown.insert(key);
      } else {
        S().scanDown.erase(key);
      }
      return;
    }
    // Unicode input carries a character rather than a virtual key, so it changes neither key
    // table; SendInput still records it.
    if ((in.ki.dwFlags & KEYEVENTF_UNICODE) == 0) SetKey(in.ki.wVk, isDown);
    return;
  }
  if (in.type != INPUT_MOUSE) return;
  const DWORD f = in.mi.dwFlags;
  const RECT screen = VirtualScreen();
  if ((f & MOUSEEVENTF_MOVE) != 0) {
    if ((f & MOUSEEVENTF_ABSOLUTE) != 0) {
      // Normalised 0..65535 over the virtual desk, or over the primary monitor without it.
      const RECT area = (f & MOUSEEVENTF_VIRTUALDESK) != 0 ? screen : Primary().rect;
      const std::int64_t w = area.right - area.left, h = area.bottom - area.top;
      // Maps 0..65535 onto the first to last pixel, rounding to nearest. With a width of 1920 at
      // left 0, dx 65535 gives 1919 and dx 32768 gives 960. The 64-bit product avoids overflow on
      // very wide areas.
      S().cursor.x = static_cast<LONG>(area.left + (static_cast<std::int64_t>(in.mi.dx) * (w - 1) + 32767) / 65535);
      S().cursor.y = static_cast<LONG>(area.top + (static_cast<std::int64_t>(in.mi.dy) * (h - 1) + 32767) / 65535);
    } else {
      S().cursor.x += in.mi.dx;
      S().cursor.y += in.mi.dy;
    }
    // Right and bottom are exclusive, hence the minus one. The limit is the bounding box of the
    // whole desk, even for a position given relative to the primary monitor.
    S().cursor.x = std::clamp(S().cursor.x, screen.left, screen.right - 1);
    S().cursor.y = std::clamp(S().cursor.y, screen.top, screen.bottom - 1);
  }
  // Buttons share the key table, so GetAsyncKeyState(VK_LBUTTON) sees clicks. The tests are
  // independent because one record may combine a move with several button changes.
  if ((f & MOUSEEVENTF_LEFTDOWN) != 0) SetKey(VK_LBUTTON, true);
  if ((f & MOUSEEVENTF_LEFTUP) != 0) SetKey(VK_LBUTTON, false);
  if ((f & MOUSEEVENTF_RIGHTDOWN) != 0) SetKey(VK_RBUTTON, true);
  if ((f & MOUSEEVENTF_RIGHTUP) != 0) SetKey(VK_RBUTTON, false);
  if ((f & MOUSEEVENTF_MIDDLEDOWN) != 0) SetKey(VK_MBUTTON, true);
  if ((f & MOUSEEVENTF_MIDDLEUP) != 0) SetKey(VK_MBUTTON, false);
}

}  // namespace

HWND AddWindow(const WindowSpec& spec) {
  std::lock_guard lock(S().lock);
  const auto handle = reinterpret_cast<HWND>(S().nextWindow += 16);
  Window w{handle, spec};
  if (w.spec.processId == 0) w.spec.processId = GetCurrentProcessId();
  if (w.spec.threadId == 0) w.spec.threadId = GetCurrentThreadId();
  S().windows.push_back(std::move(w));
  return handle;
}

void RemoveWindow(HWND window) {
  std::lock_guard lock(S().lock);
  std::erase_if(S().windows, [&](const Window& w) { return w.handle == window; });
  // No other window is activated in its place; GetForegroundWindow returns null until one is set.
  if (S().foreground == window) S().foreground = nullptr;
}

// Unlike SetForegroundWindow, this ignores the refusal flag and doesn't check that the window
// exists.
void SetForeground(HWND window) {
  std::lock_guard lock(S().lock);
  S().foreground = window;
}

void RefuseForeground(bool refuse) {
  std::lock_guard lock(S().lock);
  S().refuseForeground = refuse;
}

void SetMonitors(std::vector<MonitorSpec> monitors) {
  std::lock_guard lock(S().lock);
  S().monitors = monitors.empty() ? std::vector<MonitorSpec>{MonitorSpec{}} : std::move(monitors);
}

void SetKeyDown(int virtualKey, bool down) {
  std::lock_guard lock(S().lock);
  SetKey(virtualKey, down);
}

bool ScanCodeDown(WORD scanCode, bool extended) {
  std::lock_guard lock(S().lock);
  return S().scanDown.contains({scanCode, extended});
}

std::vector<SentInput> TakeSentInputs() {
  std::lock_guard lock(S().lock);
  // Hands the records over and leaves the list empty, so each one is returned once.
  return std::exchange(S().sent, {});
}

void LimitSendInput(std::optional<UINT> inserted, DWORD error) {
  std::lock_guard lock(S().lock);
  S().sendLimit = inserted;
  S().sendError = error;
}

void SetConsoleAttached(bool attached) {
  std::lock_guard lock(S().lock);
  S().console = attached ? reinterpret_cast<HWND>(0x1F000) : nullptr;
}

void ResetDesktop() {
  std::lock_guard lock(S().lock);
  S().windows.clear();
  S().monitors = {MonitorSpec{}};
  S().foreground = nullptr;
  S().refuseForeground = false;
  S().cursor = {0, 0};
  std::fill(std::begin(S().down), std::end(S().down), false);
  std::fill(std::begin(S().pressedSinceQuery), std::end(S().pressedSinceQuery), false);
  S().scanDown.clear();
  S().sent.clear();
  S().sendLimit.reset();
  S().sendError = 0;
  S().console = nullptr;
}

}  // namespace hly::standin::win32

using namespace hly::standin::win32;

extern "C" {

BOOL WINAPI EnumWindows(WNDENUMPROC callback, LPARAM parameter) {
  if (callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Enumeration walks a snapshot: a window added by the callback is not visited, and one removed
  // meanwhile is still passed to it.
  std::vector<HWND> order;
  {
    std::lock_guard lock(S().lock);
    for (const Window& w : S().windows) order.push_back(w.handle);
  }
  // The callback runs without the lock: it calls back into the desktop.
  for (HWND h : order) {
    if (!callback(h, parameter)) return FALSE;
  }
  return TRUE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND window, LPDWORD processId) {
  std::lock_guard lock(S().lock);
  const Window* w = FindWindow(window);
  if (w == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId != nullptr) *processId = w->spec.processId;
  return w->spec.threadId;
}

BOOL WINAPI IsWindowVisible(HWND window) {
  std::lock_guard lock(S().lock);
  const Window* w = FindWindow(window);
  return w != nullptr && w->spec.visible ? TRUE : FALSE;
}

int WINAPI GetClassNameW(HWND window, LPWSTR buffer, int size) {
  std::lock_guard lock(S().lock);
  const Window* w = FindWindow(window);
  if (w == nullptr || buffer == nullptr || size <= 0) {
    SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Leaves room for the terminator and truncates silently: with size 5, "Notepad" becomes "Note"
  // and the result is 4.
  const std::size_t n = std::min<std::size_t>(w->spec.className.size(), static_cast<std::size_t>(size - 1));
  w->spec.className.copy(buffer, n);
  buffer[n] = u'\0';
  return static_cast<int>(n);
}

BOOL WINAPI GetClientRect(HWND window, LPRECT rect) {
  std::lock_guard lock(S().lock);
  const Window* w = FindWindow(window);
  if (w == nullptr || rect == nullptr) {
    SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A minimized window reports an empty client area. The result starts at 0,0, so a client of
  // {100, 50, 900, 650} yields {0, 0, 800, 600}; ClientToScreen supplies the position.
  const RECT& c = w->spec.minimized ? RECT{} : w->spec.client;
  *rect = RECT{0, 0, c.right - c.left, c.bottom - c.top};
  return TRUE;
}

BOOL WINAPI GetWindowRect(HWND window, LPRECT rect) {
  std::lock_guard lock(S().lock);
  const Window* w = FindWindow(window);
  if (w == nullptr || rect == nullptr) {
    SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *rect = w->spec.frame;
  return TRUE;
}

BOOL WINAPI ClientToScreen(HWND window, LPPOINT point) {
  std::lock_guard lock(S().lock);
  const Window* w = FindWindow(window);
  if (w == nullptr || point == nullptr) {
    SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  point->x += w->spec.client.left;
  point->y += w->spec.client.top;
  return TRUE;
}

HWND WINAPI GetForegroundWindow() {
  std::lock_guard lock(S().lock);
  return S().foreground;
}

BOOL WINAPI SetForegroundWindow(HWND window) {
  std::lock_guard lock(S().lock);
  // A null or unknown window fails just as a refusal does, and neither sets the last error.
  if (FindWindow(window) == nullptr || S().refuseForeground) return FALSE;
  S().foreground = window;
  return TRUE;
}

BOOL WINAPI ShowWindow(HWND window, int command) {
  std::lock_guard lock(S().lock);
  Window* w = FindWindow(window);
  if (w == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // The result is the earlier visibility, not success, so showing a hidden window returns FALSE.
  const BOOL wasVisible = w->spec.visible ? TRUE : FALSE;
  switch (command) {
    case SW_HIDE: w->spec.visible = false; break;
    case SW_MINIMIZE: case SW_SHOWMINIMIZED: w->spec.visible = true, w->spec.minimized = true; break;
    case SW_SHOWNORMAL: case SW_SHOW: case SW_RESTORE: w->spec.visible = true, w->spec.minimized = false; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return wasVisible;
  }
  return wasVisible;
}

HMONITOR WINAPI MonitorFromWindow(HWND window, DWORD flags) {
  std::lock_guard lock(S().lock);
  const Window* w = FindWindow(window);
  std::int64_t best = 0;
  // An index equal to the list size means no overlap was found. It also stays so for an unknown
  // window, whose loop is skipped.
  std::size_t bestIndex = S().monitors.size();
  for (std::size_t i = 0; w != nullptr && i < S().monitors.size(); ++i) {
    const RECT& m = S().monitors[i].rect;
    const RECT& f = w->spec.frame;
    const std::int64_t wide = std::min(m.right, f.right) - std::max(m.left, f.left);
    const std::int64_t high = std::min(m.bottom, f.bottom) - std::max(m.top, f.top);
    // Both sides must be positive before multiplying, or a window apart on both axes would win:
    // -10 by -20 gives 200. The strict comparison leaves a tie with the earlier monitor.
    if (wide > 0 && high > 0 && wide * high > best) best = wide * high, bestIndex = i;
  }
  if (bestIndex < S().monitors.size()) return MonitorHandle(bestIndex);
  if (flags == MONITOR_DEFAULTTONULL) return nullptr;
  // Nearest is approximated by the primary monitor (assumption).
  for (std::size_t i = 0; i < S().monitors.size(); ++i) {
    if (S().monitors[i].primary) return MonitorHandle(i);
  }
  return MonitorHandle(0);
}

BOOL WINAPI GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info) {
  std::lock_guard lock(S().lock);
  // The caller has to fill in cbSize before the call.
  if (info == nullptr || info->cbSize != sizeof(MONITORINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only the plain record is modelled
    return FALSE;
  }
  for (std::size_t i = 0; i < S().monitors.size(); ++i) {
    if (MonitorHandle(i) != monitor) continue;
    info->rcMonitor = S().monitors[i].rect;
    info->rcWork = S().monitors[i].work;
    info->dwFlags = S().monitors[i].primary ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

int WINAPI GetSystemMetrics(int index) {
  std::lock_guard lock(S().lock);
  const RECT v = VirtualScreen();
  const RECT p = Primary().rect;
  switch (index) {
    case SM_CXSCREEN: return p.right - p.left;
    case SM_CYSCREEN: return p.bottom - p.top;
    case SM_XVIRTUALSCREEN: return v.left;
    case SM_YVIRTUALSCREEN: return v.top;
    case SM_CXVIRTUALSCREEN: return v.right - v.left;
    case SM_CYVIRTUALSCREEN: return v.bottom - v.top;
    default: return 0;
  }
}

BOOL WINAPI GetCursorPos(LPPOINT point) {
  if (point == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(S().lock);
  *point = S().cursor;
  return TRUE;
}

BOOL WINAPI SetCursorPos(int x, int y) {
  std::lock_guard lock(S().lock);
  const RECT v = VirtualScreen();
  // Clamped to the same bounds as injected moves, but not recorded among the sent inputs.
  S().cursor = POINT{std::clamp<LONG>(x, v.left, v.right - 1), std::clamp<LONG>(y, v.top, v.bottom - 1)};
  return TRUE;
}

SHORT WINAPI GetAsyncKeyState(int key) {
  std::lock_guard lock(S().lock);
  if (key < 0 || key > 255) return 0;
  // Reading clears the mark: a newly pressed, held key returns 0x8001 first and 0x8000 on the next
  // query.
  const bool pressed = std::exchange(S().pressedSinceQuery[key], false);
  return static_cast<SHORT>((S().down[key] ? 0x8000 : 0) | (pressed ? 1 : 0));
}

UINT WINAPI SendInput(UINT count, LPINPUT inputs, int size) {
  if (size != static_cast<int>(sizeof(INPUT)) || (inputs == nullptr && count > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Held for the whole batch, so input from another thread can't land between its records.
  std::lock_guard lock(S().lock);
  UINT inserted = count;
  if (S().sendLimit.has_value()) inserted = std::min(count, *S().sendLimit);
  const DWORD thread = GetCurrentThreadId();
  for (UINT i = 0; i < inserted; ++i) {
    Apply(inputs[i]);
    S().sent.push_back(SentInput{inputs[i], thread});
  }
  // With a limit of 1, sending 3 records applies and records the first, sets the error and returns
  // 1. A limit of 3 or more leaves the last error untouched.
  if (inserted < count) SetLastError(S().sendError);
  return inserted;
}

HWND WINAPI GetConsoleWindow() {
  std::lock_guard lock(S().lock);
  return S().console;
}

BOOL WINAPI FreeConsole() {
  std::lock_guard lock(S().lock);
  // Detaching works once; another call fails until SetConsoleAttached(true) brings the console
  // back.
  if (S().console == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  S().console = nullptr;
  return TRUE;
}

}  // extern "C"
