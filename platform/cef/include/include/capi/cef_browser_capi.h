// Windowless browsers: the browser, its host, the client's handlers and the accelerated paint.
#pragma once

#include "include/capi/cef_base_capi.h"
#include "include/capi/cef_drag_data_capi.h"
#include "include/capi/cef_frame_capi.h"
#include "include/capi/cef_process_message_capi.h"

extern "C" {

typedef struct _cef_rect_t {
  int x;
  int y;
  int width;
  int height;
} cef_rect_t;

typedef struct _cef_size_t {
  int width;
  int height;
} cef_size_t;

typedef enum { PET_VIEW = 0, PET_POPUP } cef_paint_element_type_t;
typedef enum { CEF_COLOR_TYPE_RGBA_8888 = 0, CEF_COLOR_TYPE_BGRA_8888 = 1 } cef_color_type_t;

// The patched runtime's accelerated-paint record (160 bytes). Bytes 24 to 135 are the runtime's
// common paint information; only the coded size and the visible rectangle of it are named here.
typedef struct _cef_accelerated_paint_info_t {
  size_t size;
  void* shared_texture_handle;
  cef_color_type_t format;
  uint32_t reserved0;
  uint8_t common0[16];
  cef_size_t coded_size;
  cef_rect_t visible_rect;
  uint8_t common1[72];
  uint64_t surface_id;
  uint64_t pool_surface_id;
  uint64_t capture_session_id;
} cef_accelerated_paint_info_t;
static_assert(sizeof(cef_accelerated_paint_info_t) == 160);
static_assert(offsetof(cef_accelerated_paint_info_t, shared_texture_handle) == 8);
static_assert(offsetof(cef_accelerated_paint_info_t, format) == 16);
static_assert(offsetof(cef_accelerated_paint_info_t, coded_size) == 40);
static_assert(offsetof(cef_accelerated_paint_info_t, visible_rect) == 48);
static_assert(offsetof(cef_accelerated_paint_info_t, surface_id) == 136);
static_assert(offsetof(cef_accelerated_paint_info_t, pool_surface_id) == 144);
static_assert(offsetof(cef_accelerated_paint_info_t, capture_session_id) == 152);

struct _cef_browser_t;

typedef struct _cef_browser_host_t {
  cef_base_ref_counted_t base;
  struct _cef_browser_t* (*get_browser)(struct _cef_browser_host_t* self);
  void (*close_browser)(struct _cef_browser_host_t* self, int forceClose);
  void (*was_resized)(struct _cef_browser_host_t* self);
  void (*was_hidden)(struct _cef_browser_host_t* self, int hidden);
  void (*invalidate)(struct _cef_browser_host_t* self, cef_paint_element_type_t type);
  // Input to a windowless browser.
  void (*send_key_event)(struct _cef_browser_host_t* self, const cef_key_event_t* event);
  void (*send_mouse_click_event)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event,
                                 cef_mouse_button_type_t type, int mouseUp, int clickCount);
  void (*send_mouse_move_event)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event, int mouseLeave);
  void (*send_mouse_wheel_event)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event, int deltaX,
                                 int deltaY);
  void (*set_focus)(struct _cef_browser_host_t* self, int focus);
  // Drags into the page (target) and the end of a drag the page started (source).
  void (*drag_target_drag_enter)(struct _cef_browser_host_t* self, cef_drag_data_t* dragData,
                                 const cef_mouse_event_t* event, cef_drag_operations_mask_t allowedOps);
  void (*drag_target_drag_over)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event,
                                cef_drag_operations_mask_t allowedOps);
  void (*drag_target_drag_leave)(struct _cef_browser_host_t* self);
  void (*drag_target_drop)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event);
  void (*drag_source_ended_at)(struct _cef_browser_host_t* self, int x, int y, cef_drag_operations_mask_t op);
  void (*drag_source_system_drag_ended)(struct _cef_browser_host_t* self);
  // Patched-runtime extensions: how many surfaces may be out at once, and giving one back.
  void (*set_surface_lease)(struct _cef_browser_host_t* self, int lease);
  void (*release_surface)(struct _cef_browser_host_t* self, uint64_t surfaceId);
} cef_browser_host_t;

typedef struct _cef_browser_t {
  cef_base_ref_counted_t base;
  cef_browser_host_t* (*get_host)(struct _cef_browser_t* self);
  int (*get_identifier)(struct _cef_browser_t* self);
  // Null once the browser is closed.
  cef_frame_t* (*get_main_frame)(struct _cef_browser_t* self);
} cef_browser_t;

typedef struct _cef_render_handler_t {
  cef_base_ref_counted_t base;
  void (*get_view_rect)(struct _cef_render_handler_t* self, cef_browser_t* browser, cef_rect_t* rect);
  void (*on_paint)(struct _cef_render_handler_t* self, cef_browser_t* browser, cef_paint_element_type_t type,
                   size_t dirtyRectsCount, const cef_rect_t* dirtyRects, const void* buffer, int width, int height);
  void (*on_accelerated_paint)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                               cef_paint_element_type_t type, size_t dirtyRectsCount, const cef_rect_t* dirtyRects,
                               const cef_accelerated_paint_info_t* info);
  void (*on_pool_surface_retired)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                                  uint64_t poolSurfaceId);
  // The page starts a drag; 1 when the handler takes it (and ends it through the host's drag-source
  // calls), 0 to cancel it. The drag data is read-only.
  int (*start_dragging)(struct _cef_render_handler_t* self, cef_browser_t* browser, cef_drag_data_t* dragData,
                        cef_drag_operations_mask_t allowedOps, int x, int y);
  void (*update_drag_cursor)(struct _cef_render_handler_t* self, cef_browser_t* browser,
                             cef_drag_operations_mask_t operation);
} cef_render_handler_t;

typedef struct _cef_life_span_handler_t {
  cef_base_ref_counted_t base;
  void (*on_after_created)(struct _cef_life_span_handler_t* self, cef_browser_t* browser);
  int (*do_close)(struct _cef_life_span_handler_t* self, cef_browser_t* browser);
  void (*on_before_close)(struct _cef_life_span_handler_t* self, cef_browser_t* browser);
} cef_life_span_handler_t;

typedef struct _cef_client_t {
  cef_base_ref_counted_t base;
  cef_life_span_handler_t* (*get_life_span_handler)(struct _cef_client_t* self);
  cef_render_handler_t* (*get_render_handler)(struct _cef_client_t* self);
  // A message from a page's renderer, on the UI thread; 1 when handled. Read from the structure at
  // each delivery, so a client may replace it after handing the structure over.
  int (*on_process_message_received)(struct _cef_client_t* self, cef_browser_t* browser, cef_frame_t* frame,
                                     cef_process_id_t sourceProcess, cef_process_message_t* message);
} cef_client_t;

typedef struct _cef_window_info_t {
  int windowless_rendering_enabled;
  int shared_texture_enabled;
  HWND parent_window;
} cef_window_info_t;

struct _cef_browser_settings_t;
struct _cef_dictionary_value_t;
struct _cef_request_context_t;

// Makes a windowless browser for `client`; null when the runtime is not running or the window is not
// windowless with shared textures. One new reference for the caller. Settings, extra information and
// request context are not modelled and must be null.
HLY_STANDIN_API cef_browser_t* cef_browser_host_create_browser_sync(const cef_window_info_t* windowInfo,
                                                                    cef_client_t* client, const cef_string_t* url,
                                                                    const struct _cef_browser_settings_t* settings,
                                                                    struct _cef_dictionary_value_t* extraInfo,
                                                                    struct _cef_request_context_t* requestContext);

}  // extern "C"
