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
// - "reference held at CefShutdown": a runtime object (a command line, a browser) the client still holds.
// - "browser(s) still open at CefShutdown".
// - "release_surface of a surface not leased": an unknown id or one given back twice.
// - "host input off the UI thread": a key, mouse, wheel or drag call on the browser host from another
//   thread (strictest reading; focus, sizing, invalidation, leases and close are allowed anywhere).
// - Drag order: "drag_target_drag_over/drop/leave without drag_target_drag_enter";
//   "drag_target_drag_enter with file contents" (they may not be dragged into a page);
//   "drag_target_drag_enter with drag data the runtime did not make"; "drag_source_ended_at/
//   drag_source_system_drag_ended without a page drag" (none started, or start_dragging answered 0);
//   "reset_file_contents on read-only drag data" (the data start_dragging hands over is read-only).
// - Messages: "send_process_message to the browser process", "send_process_message of a message
//   already sent", "send_process_message of a message the runtime did not make"; creating a message or
//   builder "without a running runtime".
// Browsers (windowless, shared textures only): host calls are recorded with their thread; a close runs
// OnBeforeClose on the UI thread after the close delay, then the runtime lets go of the client's
// handlers. Paint draws into a pool of shared D3D12 stand-in surfaces (one per lease, made on the
// first adapter, sized by GetViewRect) and calls OnAcceleratedPaint on the UI thread; a resize
// retires the pool (OnPoolSurfaceRetired per surface). With every lease out nothing is painted.
// Assumptions:
// - Tasks still queued at cef_shutdown are released without running (TakeDiscardedTasks counts them).
// - The application's start-up callbacks run on the thread calling cef_initialize, before it returns;
//   OnContextInitialized is the first task on the UI thread.
// - Until the client sets one, a browser's surface lease is 1.
// - cef_execute_process answers -1 in the browser process; in a renderer sub-process (see
//   renderer_process below) it runs the renderer and answers 0 once the browser process lets go.
// - A browser's main frame is one object for the browser's life; get_main_frame answers null once the
//   browser is closed, and a message sent through a frame of a closed browser is dropped unrecorded.
// - A page message reaches the client's on_process_message_received on the UI thread, read from the
//   client structure at delivery; browser, frame and message each carry a reference for the callee.
// - A shared-message builder of 0 bytes is invalid; a built builder is invalid (no memory, size 0).
// - A drag the page starts ends with drag_source_system_drag_ended; drag_source_ended_at before it
//   is optional.
#pragma once

#include <Windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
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
// Browsers.
struct HostCall {
  std::string what;  // "was_resized", "was_hidden 1", "invalidate 0", "set_surface_lease 4", ...
  DWORD threadId = 0;
};
struct SentMessage {
  std::u16string name;
  int target = 0;  // cef_process_id_t
  std::optional<std::vector<std::uint8_t>> region;  // none for a plain message
  DWORD threadId = 0;
};
struct BrowserState {
  bool closed = false;
  bool pageDragging = false;  // start_dragging answered 1 and the source drag has not ended
  bool targetDragging = false;  // between drag_target_drag_enter and its drop or leave
  std::vector<SentMessage> messages;  // sent to the page through the main frame
  int lease = 0;
  std::size_t leased = 0;  // surfaces painted and not yet given back
  std::vector<HostCall> calls;
};
HLY_STANDIN_API std::optional<BrowserState> Browser(int id);
HLY_STANDIN_API void SetCloseDelay(std::chrono::milliseconds delay);
// Runs after each recorded host call on the calling thread, no lock of the runtime held, with the
// browser's id and the call's text; an empty hook removes it, and so does Reset.
HLY_STANDIN_API void SetHostCallHook(std::function<void(int id, const std::string& what)> hook);
struct Painted {
  bool painted = false;
  HANDLE handle = nullptr;
  std::uint64_t surfaceId = 0;
  std::uint64_t poolSurfaceId = 0;
  std::uint64_t captureSessionId = 0;
  int width = 0;
  int height = 0;
};
// Paints one frame of browser `id` filled with `texel` (4 bytes in memory order) on the UI thread
// and waits for OnAcceleratedPaint to return.
HLY_STANDIN_API Painted Paint(int id, std::uint32_t texel = 0);
// A software frame of browser `id` (BGRA, GetViewRect's size, filled with `texel`) through on_paint on
// the UI thread; false when nothing was painted (no handler, a closed browser, an empty view).
HLY_STANDIN_API bool PaintSoftware(int id, std::uint32_t texel = 0);
// The page starts a drag: start_dragging on the UI thread with read-only drag data. nullopt when the
// browser has no render handler or no start_dragging, else the handler's answer.
struct Drag {
  std::u16string fragmentText;
  std::string fileContents;
};
HLY_STANDIN_API std::optional<int> StartDrag(int id, const Drag& drag, std::uint32_t allowedOps, int x, int y);
// The page reports the operation under the pointer (update_drag_cursor on the UI thread).
HLY_STANDIN_API bool UpdateDragCursor(int id, std::uint32_t operation);
// A page message to the browser process: on_process_message_received on the UI thread with a
// shared-memory message over `region`, or a plain one without. nullopt when the browser or its
// client's callback is missing, else the callback's answer.
HLY_STANDIN_API std::optional<int> DeliverPageMessage(int id, const std::u16string& name,
                                                      std::optional<std::vector<std::uint8_t>> region);
// The next cef_shared_process_message_builder_create makes an invalid builder.
HLY_STANDIN_API void FailNextMessageBuilder();
// Later paints carry a new capture session id.
HLY_STANDIN_API void NewCaptureSession(int id);
// Entries the client wrote to the runtime's log (cef_log), oldest first: "<severity>|<message>",
// the severity as cef_log takes it (Chromium's LogSeverity: 0 info, 1 warning, 2 error, 3 fatal).
// Reset clears them.
HLY_STANDIN_API std::vector<std::string> TakeLogEntries();

// Surfaces still leased when CefShutdown ran.
HLY_STANDIN_API std::size_t LeasesLeftAtShutdown();

// The renderer harness: the test's thread plays a renderer process's main thread.
namespace renderer {
// While on, cef_execute_process keeps the application's render-process handler for the harness and
// answers 0 (as a renderer that ran and ended would); off, it answers -1 (the browser process).
HLY_STANDIN_API void SetRendererMode(bool on);
HLY_STANDIN_API bool HasRenderProcessHandler();
// A new script context of `frame` (an identifier): the handler's OnContextCreated; its number.
HLY_STANDIN_API int CreateContext(const std::u16string& frame);
HLY_STANDIN_API void ReleaseContext(int context);
// A browser-process message to the page of `frame`: the handler's answer, nullopt without a handler.
HLY_STANDIN_API std::optional<int> DeliverToRenderer(const std::u16string& frame, const std::u16string& name,
                                                     std::optional<std::vector<std::uint8_t>> region);
// Arguments of a page call: text, a number, an ArrayBuffer of bytes, a function that records its
// calls among the context's console warnings as "called <text>(<JSON arguments>)", an object that
// refers to itself.
struct Arg {
  enum class Kind { String, Number, Bytes, Recorder, SelfReferencing } kind = Kind::String;
  std::u16string text;
  double number = 0;
  std::vector<std::uint8_t> bytes;
};
struct CallResult {
  std::u16string exception;  // empty when the call did not throw
  std::u16string value;      // JSON of the result, "undefined", "function <name>" or "promise ..."
  int promise = 0;           // a returned promise's number (PromiseState), 0 for none
};
// Calls the member at "a.b.name" of the context's global object with `a.b` as receiver, reading
// each step through the objects' interceptors, as page script would.
HLY_STANDIN_API CallResult CallMember(int context, const std::u16string& path, const std::vector<Arg>& args);
// Reads "a.b.c" (through interceptors) and describes the value as CallResult.value does.
HLY_STANDIN_API std::u16string Read(int context, const std::u16string& path, std::u16string* exception = nullptr);
// Two reads of the path give the same value.
HLY_STANDIN_API bool SameRead(int context, const std::u16string& path);
// Assigns to "a.b.c" as page script would; the exception text, empty when none.
HLY_STANDIN_API std::u16string Assign(int context, const std::u16string& path, const Arg& value);
HLY_STANDIN_API std::u16string PromiseState(int promise);
// console.warn texts of the context (and the recorders' calls), in order.
HLY_STANDIN_API std::vector<std::u16string> Warnings(int context);
// Messages the renderer's frames sent to the browser process, of one frame, oldest first.
HLY_STANDIN_API std::vector<SentMessage> TakeSentToBrowser(const std::u16string& frame);
// Scripts the renderer's frames were asked to run (they are recorded, not run: the model has no
// script engine), oldest first.
struct ExecutedScript {
  std::u16string frame;
  std::u16string code;
  std::u16string url;
  int startLine = 0;
};
HLY_STANDIN_API std::vector<ExecutedScript> TakeExecutedScripts();
// Puts a recording function (see Arg) on the context's global object under `name`, as page script
// that defines a function would; the exception text, empty when none.
HLY_STANDIN_API std::u16string SetGlobalRecorder(int context, const std::u16string& name);
// The attributes of a global property: "readonly dontenum dontdelete " in that order where set,
// "absent" when there is none.
HLY_STANDIN_API std::u16string GlobalAttributes(int context, const std::u16string& name);
// Plays the page hit-test script, which the model cannot run, in the context: when the global
// __halyard_hittest is a function, defines __halyard_cursor(x, y) (over page content when x >= 0
// and (x, y) lies in [left, right) x [top, bottom); a changed answer goes to __halyard_hittest) and
// __halyard_blur() (its calls recorded among the warnings as "called __halyard_blur()"), then reports
// false once. The exception text, empty when none.
HLY_STANDIN_API std::u16string SetHitTestPage(int context, int left, int top, int right, int bottom);
// Contexts made afterwards have no global JSON object.
HLY_STANDIN_API void SetJsonMissing(bool missing);
// Values, contexts and frames of the harness the client still holds.
HLY_STANDIN_API int LiveRendererObjects();
HLY_STANDIN_API void ResetRenderer();
}  // namespace renderer

// Real renderer sub-processes. A browser made while the settings' browser_subprocess_path names an
// executable that exists in the sandbox gets one renderer process, started with the switches
// "--type=renderer", "--hly-channel=3", "--hly-sandbox=<root>" and "--hly-exe=<that path>"; the
// program loads the sub-process library and calls its entry, whose CefExecuteProcess runs the
// renderer's main thread there (the harness above, driven over the channel). Process messages
// cross both ways with their regions in shared memory (memfd), in order; a message from the
// renderer reaches the browser's client on the UI thread. The renderer is told to end when its
// browser closes, and every renderer ends and is reaped at CefShutdown and Reset.
// Assumptions: one renderer per browser; every frame's message reaches the browser process as
// one from the main frame, and the browser's main frame sends to the renderer's frame "main".
// A command that gets no answer within the ceiling is the violation "renderer of browser N did not
// answer".
namespace renderer_process {
// The renderer's process id, 0 when the browser has none.
HLY_STANDIN_API DWORD ProcessId(int browser);
// Waits until the renderer took the application's render-process handler; false when it ended
// first or on time-out.
HLY_STANDIN_API bool WaitReady(int browser, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The exit code once the renderer ended and was reaped.
HLY_STANDIN_API std::optional<int> ExitCode(int browser);
// Waits until the renderer ended; false on time-out.
HLY_STANDIN_API bool WaitEnded(int browser, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// What the renderer's runtime saw of the application at start-up: the process type handed to
// OnBeforeCommandLineProcessing, the switches it appended and the schemes it registered.
struct Setup {
  std::u16string processType;
  std::vector<std::u16string> switches;
  std::vector<Scheme> schemes;
  bool hasRenderProcessHandler = false;
};
HLY_STANDIN_API std::optional<Setup> SetupOf(int browser);
// The harness's calls, run on the renderer's main thread.
HLY_STANDIN_API int CreateContext(int browser, const std::u16string& frame);
HLY_STANDIN_API void ReleaseContext(int browser, int context);
HLY_STANDIN_API renderer::CallResult CallMember(int browser, int context, const std::u16string& path,
                                                const std::vector<renderer::Arg>& args);
HLY_STANDIN_API std::u16string PromiseState(int browser, int promise);
HLY_STANDIN_API std::vector<std::u16string> Warnings(int browser, int context);
HLY_STANDIN_API std::u16string SetHitTestPage(int browser, int context, int left, int top, int right, int bottom);
// Regions the browser process received from renderers in shared memory, and sent to them.
HLY_STANDIN_API std::size_t SharedRegionsReceived();
HLY_STANDIN_API std::size_t SharedRegionsSent();
}  // namespace renderer_process

// A fresh process: the UI thread stopped (queued tasks discarded), references released, nothing
// initialized, recordings cleared.
HLY_STANDIN_API void Reset();

}  // namespace hly::standin::cef
