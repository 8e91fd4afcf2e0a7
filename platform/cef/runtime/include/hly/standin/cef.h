// Test control of the browser-runtime stand-in (the runtime library, deployed as hlycef.dll). Client
// code never includes this.
//
// Model: one runtime per process, started by cef_initialize with a multi-threaded message loop (the
// runtime's own UI thread) and ended by cef_shutdown. Tasks posted to TID_UI run on that thread in
// due order, ties in posting order; each task's reference is released after it ran.
//
// Strictness (each a violation, named in its text):
// - "initialized twice": a second cef_initialize after a successful one, even after cef_shutdown
//   (the real runtime cannot start again in the same process).
// - "settings size": a settings record whose size is not sizeof(cef_settings_t).
// - "not modelled": a single-threaded or external message loop, tasks for threads other than TID_UI.
// - "CefShutdown without a running runtime", "CefShutdown off the initializing thread",
//   "CefShutdown on the UI thread".
// - "reference held at CefShutdown": a runtime object (a command line) the client still holds.
// Assumptions:
// - Tasks still queued at cef_shutdown are released without running (TakeDiscardedTasks counts them).
// - The application's start-up callbacks run on the thread calling cef_initialize, before it returns;
//   OnContextInitialized is the first task on the UI thread.
// - cef_execute_process answers -1 (this is the browser process); sub-processes are not modelled.
#pragma once

#include <Windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hly/standin/violations.h"

namespace hly::standin::cef {

struct Settings {
  int noSandbox = 0;
  int multiThreadedMessageLoop = 0;
  int windowlessRenderingEnabled = 0;
  int logSeverity = 0;
  std::u16string browserSubprocessPath;
  std::u16string cachePath;
  std::u16string rootCachePath;
  std::u16string logFile;
  std::u16string resourcesDirPath;
  std::u16string localesDirPath;
  std::u16string cookieableSchemesList;
};
// The settings of the successful cef_initialize, if there was one.
HLY_STANDIN_API std::optional<Settings> InitializedWith();
// Switches the application appended to the browser process's command line, in order ("name" or
// "name=value").
HLY_STANDIN_API std::vector<std::u16string> Switches();
struct Scheme {
  std::u16string name;
  int options = 0;
  bool operator==(const Scheme&) const = default;
};
HLY_STANDIN_API std::vector<Scheme> CustomSchemes();

// The next cef_initialize fails (answers 0, releases the application, starts nothing).
HLY_STANDIN_API void FailNextInitialize();
HLY_STANDIN_API bool Running();
HLY_STANDIN_API DWORD UiThreadId();  // 0 when not running
// Waits until no due task is queued or running on the UI thread; false on time-out.
HLY_STANDIN_API bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5));
HLY_STANDIN_API std::size_t TakeDiscardedTasks();
// Runtime objects (command lines) the client still holds.
HLY_STANDIN_API int LiveRuntimeObjects();
// A fresh process: the UI thread stopped (queued tasks discarded), references released, nothing
// initialized, recordings cleared.
HLY_STANDIN_API void Reset();

}  // namespace hly::standin::cef
