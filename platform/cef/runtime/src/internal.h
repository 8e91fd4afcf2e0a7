// Shared between the runtime's start-up/task part and its browsers.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace hly::standin::cef::detail {

// Runs `fn` on the UI thread after `delay`; false when the runtime is not running.
bool PostInternal(std::function<void()> fn, std::chrono::milliseconds delay = {});
bool OnUiThread();
// Runtime objects the client holds (command lines, browsers); checked at shutdown.
void CountObject(int delta);
// Browsers not yet closed, and the surfaces they still lease (called at shutdown).
int OpenBrowsers();
std::size_t OutstandingSurfaces();
void ResetBrowsers();

}  // namespace hly::standin::cef::detail
