// The client handed to a browser: the handlers it gives and the page messages it receives.
#pragma once

#include "include/capi/cef_base_capi.h"
#include "include/capi/cef_browser_capi.h"
#include "include/capi/cef_frame_capi.h"
#include "include/capi/cef_life_span_handler_capi.h"
#include "include/capi/cef_process_message_capi.h"
#include "include/capi/cef_render_handler_capi.h"

extern "C" {

// Members in CEF 133's order and offsets; a slot the stand-in does not model is an untyped null.
typedef struct _cef_client_t {
  cef_base_ref_counted_t base;
  void* get_audio_handler;
  void* get_command_handler;
  void* get_context_menu_handler;
  void* get_dialog_handler;
  void* get_display_handler;
  void* get_download_handler;
  void* get_drag_handler;
  void* get_find_handler;
  void* get_focus_handler;
  void* get_frame_handler;
  void* get_permission_handler;
  void* get_jsdialog_handler;
  void* get_keyboard_handler;
  cef_life_span_handler_t* (*get_life_span_handler)(struct _cef_client_t* self);
  void* get_load_handler;
  void* get_print_handler;
  cef_render_handler_t* (*get_render_handler)(struct _cef_client_t* self);
  void* get_request_handler;
  // A message from a page's renderer, on the UI thread; 1 when handled. Read from the structure at
  // each delivery, so a client may replace it after handing the structure over.
  int (*on_process_message_received)(struct _cef_client_t* self, cef_browser_t* browser, cef_frame_t* frame,
                                     cef_process_id_t sourceProcess, cef_process_message_t* message);
} cef_client_t;
static_assert(sizeof(cef_client_t) == 192);
static_assert(offsetof(cef_client_t, on_process_message_received) == 184);

}  // extern "C"
