// Data of a drag that a page started.
#pragma once

#include "include/capi/cef_base_capi.h"

extern "C" {

typedef struct _cef_drag_data_t {
  cef_base_ref_counted_t base;
  // A writable copy.
  struct _cef_drag_data_t* (*clone)(struct _cef_drag_data_t* self);
  int (*is_read_only)(struct _cef_drag_data_t* self);
  cef_string_userfree_t (*get_fragment_text)(struct _cef_drag_data_t* self);
  void (*reset_file_contents)(struct _cef_drag_data_t* self);
} cef_drag_data_t;

}  // extern "C"
