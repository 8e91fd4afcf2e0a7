// A read-only shared-memory region a process message carries.
#pragma once

#include "include/capi/cef_base_capi.h"

extern "C" {

// Members in CEF 133's order and offsets; a slot the stand-in does not model is an untyped null.
typedef struct _cef_shared_memory_region_t {
  cef_base_ref_counted_t base;
  int (*is_valid)(struct _cef_shared_memory_region_t* self);
  size_t (*size)(struct _cef_shared_memory_region_t* self);
  void* (*memory)(struct _cef_shared_memory_region_t* self);
} cef_shared_memory_region_t;
static_assert(sizeof(cef_shared_memory_region_t) == 64);

}  // extern "C"
