// A browser's creation and close as the client sees them.
#pragma once

#include "include/capi/cef_base_capi.h"
#include "include/capi/cef_browser_capi.h"

extern "C" {

// Members in CEF 133's order and offsets; a slot the stand-in does not model is an untyped null.
typedef struct _cef_life_span_handler_t {
  cef_base_ref_counted_t base;
  void* on_before_popup;
  void* on_before_popup_aborted;
  void* on_before_dev_tools_popup;
  void (*on_after_created)(struct _cef_life_span_handler_t* self, cef_browser_t* browser);
  int (*do_close)(struct _cef_life_span_handler_t* self, cef_browser_t* browser);
  void (*on_before_close)(struct _cef_life_span_handler_t* self, cef_browser_t* browser);
} cef_life_span_handler_t;
static_assert(sizeof(cef_life_span_handler_t) == 88);

}  // extern "C"
