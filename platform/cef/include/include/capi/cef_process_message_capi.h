// Process messages between the browser process and a page's renderer: plain messages and messages
// whose body is one shared-memory region.
#pragma once

#include "include/capi/cef_base_capi.h"

extern "C" {

typedef struct _cef_shared_memory_region_t {
  cef_base_ref_counted_t base;
  int (*is_valid)(struct _cef_shared_memory_region_t* self);
  size_t (*size)(struct _cef_shared_memory_region_t* self);
  void* (*memory)(struct _cef_shared_memory_region_t* self);
} cef_shared_memory_region_t;

typedef struct _cef_process_message_t {
  cef_base_ref_counted_t base;
  // False once the message was sent (sending hands its contents over).
  int (*is_valid)(struct _cef_process_message_t* self);
  cef_string_userfree_t (*get_name)(struct _cef_process_message_t* self);
  // Null for a plain message.
  cef_shared_memory_region_t* (*get_shared_memory_region)(struct _cef_process_message_t* self);
} cef_process_message_t;

typedef struct _cef_shared_process_message_builder_t {
  cef_base_ref_counted_t base;
  int (*is_valid)(struct _cef_shared_process_message_builder_t* self);
  size_t (*size)(struct _cef_shared_process_message_builder_t* self);
  void* (*memory)(struct _cef_shared_process_message_builder_t* self);
  // The message over the region written so far; the builder is invalid afterwards.
  cef_process_message_t* (*build)(struct _cef_shared_process_message_builder_t* self);
} cef_shared_process_message_builder_t;

HLY_STANDIN_API cef_process_message_t* cef_process_message_create(const cef_string_t* name);
HLY_STANDIN_API cef_shared_process_message_builder_t* cef_shared_process_message_builder_create(
    const cef_string_t* name, size_t byteSize);
HLY_STANDIN_API void cef_string_userfree_utf16_free(cef_string_userfree_utf16_t text);

}  // extern "C"
