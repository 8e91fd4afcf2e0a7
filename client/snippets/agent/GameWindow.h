// The game's top-level window as the agent finds it: searched anew on every call, never cached, so a
// recreated or hidden window is seen at once.
#pragma once

#include <cstdint>

namespace Keel::GameAgent {

struct GameWindowInfo {
  bool Found = false;
  std::int32_t Left = 0;  // screen coordinates of the client area's top-left corner
  std::int32_t Top = 0;
  std::int32_t Width = 0;  // client area size in pixels
  std::int32_t Height = 0;
  bool InFront = false;
};

struct BorderlessResult {
  bool Found = false;
  std::int32_t Width = 0;  // the monitor size used
  std::int32_t Height = 0;
  bool BroughtToFront = false;
};

GameWindowInfo FindGameWindow();
// Restores a minimised window first; true when the game window is the foreground window afterwards.
bool BringGameWindowToFront();
// Found, Width and Height of the game window's monitor (the primary one when it spans none).
BorderlessResult GameWindowMonitor();
// Restores the game window and asks for the foreground; true when Windows granted it.
bool RestoreAndRaiseGameWindow();

}  // namespace Keel::GameAgent
