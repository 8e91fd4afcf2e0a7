// Windowless browsers: the browser and its host as the runtime gives them.
#pragma once

#include "include/capi/cef_base_capi.h"
#include "include/capi/cef_drag_data_capi.h"
#include "include/capi/cef_frame_capi.h"

extern "C" {

// Only declared here: the client's header includes this one, so including it back would make a
// circle.
struct _cef_client_t;
struct _cef_browser_host_t;

// Members in CEF 133's order and offsets; a slot the stand-in does not model is an untyped null.
typedef struct _cef_browser_t {
  // Has to stay the first member: at offset 0, a pointer to the browser also serves as a pointer
  // to its counted base.
  cef_base_ref_counted_t base;
  void* is_valid;
  // The caller gets a reference it must release; the host's get_browser follows the same rule in
  // the other direction.
  struct _cef_browser_host_t* (*get_host)(struct _cef_browser_t* self);
  void* can_go_back;
  void* go_back;
  void* can_go_forward;
  void* go_forward;
  void* is_loading;
  void* reload;
  void* reload_ignore_cache;
  void* stop_load;
  int (*get_identifier)(struct _cef_browser_t* self);
  void* is_same;
  void* is_popup;
  void* has_document;
  // Null once the browser is closed.
  cef_frame_t* (*get_main_frame)(struct _cef_browser_t* self);
  void* get_focused_frame;
  void* get_frame_by_identifier;
  void* get_frame_by_name;
  void* get_frame_count;
  void* get_frame_identifiers;
  void* get_frame_names;
} cef_browser_t;
// The base is 40 bytes (the size and four pointers) and 21 slots of 8 bytes follow: 40 + 168 =
// 208. This holds for 64-bit builds only, and two swapped slots would go unnoticed because the
// total stays the same.
static_assert(sizeof(cef_browser_t) == 208);

typedef struct _cef_browser_host_t {
  cef_base_ref_counted_t base;
  struct _cef_browser_t* (*get_browser)(struct _cef_browser_host_t* self);
  // With forceClose 0 the page's unload handling may still stop the close. The life span handler's
  // on_before_close marks the end, so the client should let go of its browser references there.
  void (*close_browser)(struct _cef_browser_host_t* self, int forceClose);
  void* try_close_browser;
  void* is_ready_to_be_closed;
  void (*set_focus)(struct _cef_browser_host_t* self, int focus);
  void* get_window_handle;
  void* get_opener_window_handle;
  void* get_opener_identifier;
  void* has_view;
  void* get_client;
  void* get_request_context;
  void* can_zoom;
  void* zoom;
  void* get_default_zoom_level;
  void* get_zoom_level;
  void* set_zoom_level;
  void* run_file_dialog;
  void* start_download;
  void* download_image;
  void* print;
  void* print_to_pdf;
  void* find;
  void* stop_finding;
  void* show_dev_tools;
  void* close_dev_tools;
  void* has_dev_tools;
  void* send_dev_tools_message;
  void* execute_dev_tools_method;
  void* add_dev_tools_message_observer;
  void* get_navigation_entries;
  void* replace_misspelling;
  void* add_word_to_dictionary;
  void* is_window_rendering_disabled;
  // Carries no size: the runtime asks the render handler's get_view_rect again, so the new size
  // must be in place there before this call.
  void (*was_resized)(struct _cef_browser_host_t* self);
  void (*was_hidden)(struct _cef_browser_host_t* self, int hidden);
  void* notify_screen_info_changed;
  // Asks for a repaint of the view or the popup, as `type` says; the frame arrives later through
  // the render handler.
  void (*invalidate)(struct _cef_browser_host_t* self, cef_paint_element_type_t type);
  void* send_external_begin_frame;
  // Expands to two slots, at 344 and 352, and so moves each later member 16 bytes on. Caller and
  // runtime must agree on them, or a call such as send_key_event would land in another function.
  HLY_CEF_PATCHED_BROWSER_HOST_SLOTS
  void (*send_key_event)(struct _cef_browser_host_t* self, const cef_key_event_t* event);
  // One call is half a click: a press has mouseUp 0, its release mouseUp 1. The second press and
  // release of a double click carry clickCount 2.
  void (*send_mouse_click_event)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event,
                                 cef_mouse_button_type_t type, int mouseUp, int clickCount);
  void (*send_mouse_move_event)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event, int mouseLeave);
  void (*send_mouse_wheel_event)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event, int deltaX,
                                 int deltaY);
  void* send_touch_event;
  void* send_capture_lost_event;
  void* notify_move_or_resize_started;
  void* get_windowless_frame_rate;
  void* set_windowless_frame_rate;
  void* ime_set_composition;
  void* ime_commit_text;
  void* ime_finish_composing_text;
  void* ime_cancel_composition;
  // The drag data is a counted argument, so its reference passes to the host; the event is a plain
  // structure and stays the caller's. This call comes before drag_target_drag_over, and
  // drag_target_drag_leave or drag_target_drop ends the sequence.
  void (*drag_target_drag_enter)(struct _cef_browser_host_t* self, cef_drag_data_t* dragData,
                                 const cef_mouse_event_t* event, cef_drag_operations_mask_t allowedOps);
  void (*drag_target_drag_over)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event,
                                cef_drag_operations_mask_t allowedOps);
  void (*drag_target_drag_leave)(struct _cef_browser_host_t* self);
  void (*drag_target_drop)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event);
  // For a drag the render handler accepted by returning 1 from start_dragging. When the page is
  // also the target, the drag_target calls come first, then this one, then
  // drag_source_system_drag_ended.
  void (*drag_source_ended_at)(struct _cef_browser_host_t* self, int x, int y, cef_drag_operations_mask_t op);
  void (*drag_source_system_drag_ended)(struct _cef_browser_host_t* self);
  void* get_visible_navigation_entry;
  void* set_accessibility_state;
  void* set_auto_resize_enabled;
  void* set_audio_muted;
  void* is_audio_muted;
  void* is_fullscreen;
  void* exit_fullscreen;
  void* can_execute_chrome_command;
  void* execute_chrome_command;
  void* is_render_process_unresponsive;
  void* get_runtime_style;
} cef_browser_host_t;
// 584 bytes published; the two patched slots add 16.
static_assert(sizeof(cef_browser_host_t) == 600);
// 37 slots come before this one: 40 + 37 * 8 = 336. The offset checks catch a slot lost in one
// place and added in another, which the size check can't see.
static_assert(offsetof(cef_browser_host_t, send_external_begin_frame) == 336);
static_assert(offsetof(cef_browser_host_t, release_surface) == 344);
// Two patched slots from 344 on: 344 + 2 * 8 = 360.
static_assert(offsetof(cef_browser_host_t, send_key_event) == 360);

// Makes a windowless browser for `client`; null when the runtime is not running or the window is not
// windowless with shared textures. One new reference for the caller. Settings, extra information and
// request context are not modelled and must be null.
struct _cef_browser_settings_t;
struct _cef_dictionary_value_t;
struct _cef_request_context_t;
// The client's reference passes to this call, so a caller that goes on using the client adds one
// of its own first.
HLY_STANDIN_API cef_browser_t* cef_browser_host_create_browser_sync(const cef_window_info_t* windowInfo,
                                                                    struct _cef_client_t* client,
                                                                    const cef_string_t* url,
                                                                    const struct _cef_browser_settings_t* settings,
                                                                    struct _cef_dictionary_value_t* extraInfo,
                                                                    struct _cef_request_context_t* requestContext);

}  // extern "C"
