// A windowless browser's render handler: the view size and the painted frames.
#pragma once

#include "include/capi/cef_base_capi.h"
#include "include/capi/cef_browser_capi.h"
#include "include/capi/cef_drag_data_capi.h"

extern "C" {

// Members in CEF 133's order and offsets; a slot the stand-in does not model is an untyped null.
typedef struct _cef_render_handler_t {
  cef_base_ref_counted_t base;
  void* get_accessibility_handler;
  void* get_root_screen_rect;
  void (*get_view_rect)(struct _cef_render_handler_t* self, cef_browser_t* browser, cef_rect_t* rect);
  void* get_screen_point;
  void* get_screen_info;
  void* on_popup_show;
  void* on_popup_size;
  void (*on_paint)(struct _cef_render_handler_t* self, cef_browser_t* browser, cef_paint_element_type_t type,
                   size_t dirtyRectsCount, const cef_rect_t* dirtyRects, const void* buffer, int width, int height);
  void (*on_accelerated_paint)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                               cef_paint_element_type_t type, size_t dirtyRectsCount, const cef_rect_t* dirtyRects,
                               const cef_accelerated_paint_info_t* info);
  HLY_CEF_PATCHED_RENDER_HANDLER_SLOTS
  void* get_touch_handle_size;
  void* on_touch_handle_state_changed;
  // The page starts a drag; 1 when the handler takes it (and ends it through the host's drag-source
  // calls), 0 to cancel it. The drag data is read-only.
  int (*start_dragging)(struct _cef_render_handler_t* self, cef_browser_t* browser, cef_drag_data_t* dragData,
                        cef_drag_operations_mask_t allowedOps, int x, int y);
  void (*update_drag_cursor)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                             cef_drag_operations_mask_t operation);
  void* on_scroll_offset_changed;
  void* on_ime_composition_range_changed;
  void* on_text_selection_changed;
  void* on_virtual_keyboard_requested;
} cef_render_handler_t;
// 176 bytes published; the patched slot adds 8.
static_assert(sizeof(cef_render_handler_t) == 184);
static_assert(offsetof(cef_render_handler_t, on_accelerated_paint) == 104);
static_assert(offsetof(cef_render_handler_t, start_dragging) == 136);

}  // extern "C"
