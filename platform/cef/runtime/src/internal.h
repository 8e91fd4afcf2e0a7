// Shared between the runtime's start-up/task part, its browsers and its message objects.
#pragma once

#include "include/capi/cef_drag_data_capi.h"
#include "include/capi/cef_process_message_capi.h"
#include "include/capi/cef_shared_process_message_builder_capi.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hly/standin/cef.h"

namespace hly::standin::cef::detail {

// The bytes of one message region: on the heap while no renderer sub-process runs, else in shared
// memory (a memfd mapping) that crosses to the other process by its descriptor.
class RegionBytes {
 public:
  // Writable bytes: shared memory when `shared`, else the heap. Null when the memory cannot be had.
  static std::shared_ptr<RegionBytes> Make(std::size_t size, bool shared);
  static std::shared_ptr<RegionBytes> Copy(const std::vector<std::uint8_t>& bytes, bool shared);
  // The receiver's read-only mapping of `fd` (taken over, closed here); null when it cannot be mapped.
  static std::shared_ptr<RegionBytes> Map(int fd, std::size_t size);
  ~RegionBytes();
  RegionBytes(const RegionBytes&) = delete;
  RegionBytes& operator=(const RegionBytes&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  int fd() const { return fd_; }  // -1 on the heap
  std::vector<std::uint8_t> ToVector() const { return {data_, data_ + size_}; }

 private:
  RegionBytes() = default;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int fd_ = -1;
  bool mapped_ = false;
};
// Whether new regions go to shared memory: in a renderer sub-process, or while one runs.
bool RegionsShared();

// Runs `fn` on the UI thread after `delay`; false when the runtime is not running.
bool PostInternal(std::function<void()> fn, std::chrono::milliseconds delay = {});
bool OnUiThread();
// Runtime objects the client holds (command lines, browsers, messages, drag data); checked at shutdown.
void CountObject(int delta);
// Browsers not yet closed, and the surfaces they still lease (called at shutdown).
int OpenBrowsers();
std::size_t OutstandingSurfaces();
void ResetBrowsers();

cef_string_userfree_t MakeUserfree(const std::u16string& text);
// One reference for the caller; a region makes a shared-memory message, none a plain one.
cef_process_message_t* MakeMessage(std::u16string name, std::optional<std::vector<std::uint8_t>> region);
cef_process_message_t* MakeMessage(std::u16string name, std::shared_ptr<RegionBytes> region);
struct TakenMessage {
  SentMessage message;  // name and region; the caller fills the rest
  std::shared_ptr<RegionBytes> bytes;  // the region itself, null for a plain message
  bool alreadySent = false;
};
// Takes a message's contents as sending does (the message is invalid afterwards); nullopt for a
// structure the runtime did not make.
std::optional<TakenMessage> TakeMessage(cef_process_message_t* message);
struct DragContents {
  std::u16string fragmentText;
  std::string fileContents;
  bool readOnly = true;
};
cef_drag_data_t* MakeDragData(DragContents contents);
// nullopt for a structure the runtime did not make (or no longer holds).
std::optional<DragContents> DragDataContents(cef_drag_data_t* data);
void ResetMessages();

}  // namespace hly::standin::cef::detail

struct _cef_render_process_handler_t;
struct _cef_app_t;
namespace hly::standin::cef::detail {
// ---- renderer sub-processes (subprocess.cpp) ----
// Browser process: starts the renderer of browser `id` when the settings name a sub-process
// executable that exists; false when none was started.
bool StartRenderer(int id);
// A process message from the browser's main frame to its renderer; false without a renderer.
bool ForwardToRenderer(int id, const std::u16string& name, const std::shared_ptr<RegionBytes>& region);
// The browser closed: its renderer is told to end (it ends by itself once told).
void EndRenderer(int id);
// Every renderer ends and is reaped (shutdown); `forget` drops them and their counts (reset).
void EndAllRenderers(bool forget);
// The browser process delivers a renderer's message to the browser's client on the UI thread.
void PostFromRenderer(int id, std::u16string name, std::shared_ptr<RegionBytes> region);
// Renderer sub-process: the channel named on the command line, or -1 in the browser process.
int RendererChannel();
// Runs the renderer's main loop on this thread until the browser process lets go; the exit code.
int RunRenderer(int channel, struct _cef_app_t* application);
// A renderer frame's message to the browser process, over the channel.
void SendToBrowser(const std::u16string& frame, const std::u16string& name, const std::shared_ptr<RegionBytes>& region);
}  // namespace hly::standin::cef::detail
namespace hly::standin::cef::renderer {
bool RendererMode();
// A browser message to the page of `frame` over a region the runtime already holds.
std::optional<int> DeliverRegion(const std::u16string& frame, const std::u16string& name,
                                 std::shared_ptr<detail::RegionBytes> region);
// Keeps the handler's reference (the one handed in) for the harness; null lets go of it.
void TakeRenderProcessHandler(struct _cef_render_process_handler_t* handler);
}  // namespace hly::standin::cef::renderer
