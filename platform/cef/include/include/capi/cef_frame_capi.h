// A browser's frame, as far as the browser process sends page messages through it.
#pragma once

#include "include/capi/cef_process_message_capi.h"

extern "C" {

struct _cef_v8context_t;

typedef struct _cef_frame_t {
  cef_base_ref_counted_t base;
  int (*is_valid)(struct _cef_frame_t* self);
  int (*is_main)(struct _cef_frame_t* self);
  // Takes the message's reference and its contents; the message is invalid afterwards.
  void (*send_process_message)(struct _cef_frame_t* self, cef_process_id_t targetProcess,
                               cef_process_message_t* message);
  // The renderer's frame operations; null in the browser process stand-in.
  cef_string_userfree_t (*get_identifier)(struct _cef_frame_t* self);
  cef_string_userfree_t (*get_url)(struct _cef_frame_t* self);
  void (*execute_java_script)(struct _cef_frame_t* self, const cef_string_t* code, const cef_string_t* scriptUrl,
                              int startLine);
  // The frame's current script context (one reference for the caller), null when it has none.
  struct _cef_v8context_t* (*get_v8context)(struct _cef_frame_t* self);
} cef_frame_t;

}  // extern "C"
