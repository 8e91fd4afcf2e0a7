// A browser's frame, as far as page messages and the renderer's scripts go through it.
#pragma once

#include "include/capi/cef_base_capi.h"
#include "include/capi/cef_process_message_capi.h"

extern "C" {

struct _cef_v8_context_t;

// Members in CEF 133's order and offsets; a slot the stand-in does not model is an untyped null.
// send_process_message takes the message's reference and its contents (the message is invalid
// afterwards); the renderer's operations (identifier, URL, scripts, context) are null in the browser
// process; get_v8_context gives one reference for the caller, null when the frame has no context.
typedef struct _cef_frame_t {
  cef_base_ref_counted_t base;
  int (*is_valid)(struct _cef_frame_t* self);
  void* undo;
  void* redo;
  void* cut;
  void* copy;
  void* paste;
  void* paste_and_match_style;
  void* del;
  void* select_all;
  void* view_source;
  void* get_source;
  void* get_text;
  void* load_request;
  void* load_url;
  void (*execute_java_script)(struct _cef_frame_t* self, const cef_string_t* code, const cef_string_t* scriptUrl,
                              int startLine);
  int (*is_main)(struct _cef_frame_t* self);
  void* is_focused;
  void* get_name;
  cef_string_userfree_t (*get_identifier)(struct _cef_frame_t* self);
  void* get_parent;
  cef_string_userfree_t (*get_url)(struct _cef_frame_t* self);
  void* get_browser;
  struct _cef_v8_context_t* (*get_v8_context)(struct _cef_frame_t* self);
  void* visit_dom;
  void* create_urlrequest;
  void (*send_process_message)(struct _cef_frame_t* self, cef_process_id_t targetProcess,
                               cef_process_message_t* message);
} cef_frame_t;
static_assert(sizeof(cef_frame_t) == 248);
static_assert(offsetof(cef_frame_t, send_process_message) == 240);

}  // extern "C"
