// Process messages between the browser process and a page's renderer: plain messages and messages
// whose body is one shared-memory region.
#pragma once

#include "include/capi/cef_base_capi.h"
#include "include/capi/cef_shared_memory_region_capi.h"

extern "C" {

// Members in CEF 133's order and offsets; a slot the stand-in does not model is an untyped null.
// is_valid is false once the message was sent (sending hands its contents over);
// get_shared_memory_region is null for a plain message.
typedef struct _cef_process_message_t {
  cef_base_ref_counted_t base;
  int (*is_valid)(struct _cef_process_message_t* self);
  void* is_read_only;
  void* copy;
  cef_string_userfree_t (*get_name)(struct _cef_process_message_t* self);
  void* get_argument_list;
  cef_shared_memory_region_t* (*get_shared_memory_region)(struct _cef_process_message_t* self);
} cef_process_message_t;
static_assert(sizeof(cef_process_message_t) == 88);

HLY_STANDIN_API cef_process_message_t* cef_process_message_create(const cef_string_t* name);

}  // extern "C"
