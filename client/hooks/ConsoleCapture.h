// Lines printed to the game's console while a call runs on the calling thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Keel::Hooks {

// Runs `fn(argument)` and returns what the console print detour formatted on this thread meanwhile.
// An exception from `fn` passes on (the lines are dropped) and the capture ends either way.
std::vector<std::string> CaptureConsoleOutput(const std::function<void(void*)>& fn, void* argument);

}  // namespace Keel::Hooks
