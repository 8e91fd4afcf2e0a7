// Builds a process message over one shared-memory region written in place.
#pragma once

#include "include/capi/cef_base_capi.h"
#include "include/capi/cef_process_message_capi.h"

extern "C" {

// As in CEF 133 (every member modelled).
typedef struct _cef_shared_process_message_builder_t {
  cef_base_ref_counted_t base;
  int (*is_valid)(struct _cef_shared_process_message_builder_t* self);
  size_t (*size)(struct _cef_shared_process_message_builder_t* self);
  void* (*memory)(struct _cef_shared_process_message_builder_t* self);
  // The message over the region written so far; the builder is invalid afterwards.
  cef_process_message_t* (*build)(struct _cef_shared_process_message_builder_t* self);
} cef_shared_process_message_builder_t;
static_assert(sizeof(cef_shared_process_message_builder_t) == 72);

HLY_STANDIN_API cef_shared_process_message_builder_t* cef_shared_process_message_builder_create(
    const cef_string_t* name, size_t byteSize);

}  // extern "C"
