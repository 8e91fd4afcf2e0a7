// Shared between the runtime's start-up/task part, its browsers and its message objects.
#pragma once

#include "include/capi/cef_drag_data_capi.h"
#include "include/capi/cef_process_message_capi.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hly/standin/cef.h"

namespace hly::standin::cef::detail {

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
struct TakenMessage {
  SentMessage message;  // name and region; the caller fills the rest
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
namespace hly::standin::cef::renderer {
bool RendererMode();
// Keeps the handler's reference (the one handed in) for the harness; null lets go of it.
void TakeRenderProcessHandler(struct _cef_render_process_handler_t* handler);
}  // namespace hly::standin::cef::renderer
