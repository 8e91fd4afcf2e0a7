// Data of a drag that a page started.
#pragma once

#include "include/capi/cef_base_capi.h"

extern "C" {

// Members in CEF 133's order and offsets; a slot the stand-in does not model is an untyped null.
typedef struct _cef_drag_data_t {
  cef_base_ref_counted_t base;
  struct _cef_drag_data_t* (*clone)(struct _cef_drag_data_t* self);
  int (*is_read_only)(struct _cef_drag_data_t* self);
  void* is_link;
  void* is_fragment;
  void* is_file;
  void* get_link_url;
  void* get_link_title;
  void* get_link_metadata;
  cef_string_userfree_t (*get_fragment_text)(struct _cef_drag_data_t* self);
  void* get_fragment_html;
  void* get_fragment_base_url;
  void* get_file_name;
  void* get_file_contents;
  void* get_file_names;
  void* get_file_paths;
  void* set_link_url;
  void* set_link_title;
  void* set_link_metadata;
  void* set_fragment_text;
  void* set_fragment_html;
  void* set_fragment_base_url;
  void (*reset_file_contents)(struct _cef_drag_data_t* self);
  void* add_file;
  void* clear_filenames;
  void* get_image;
  void* get_image_hotspot;
  void* has_image;
} cef_drag_data_t;
static_assert(sizeof(cef_drag_data_t) == 256);

}  // extern "C"
