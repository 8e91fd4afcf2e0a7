// Browser-runtime stand-in: the C value types the client hands the runtime (only the subset used).
// Strings are UTF-16. Behaviour and assumptions are documented in hly/standin/cef.h.
#pragma once

#include <Windows.h>

#include "hly/platform.h"

#include <cstddef>
#include <cstdint>

// HLY_STANDIN_API on the entry points: the real Windows.h does not bring it.
#include "hly/platform.h"
#include "include/internal/cef_patched_sdk.h"

extern "C" {

typedef char16_t char16;
typedef struct _cef_string_utf16_t {
  char16* str;
  size_t length;
  void (*dtor)(char16* str);  // frees str; null when the string does not own it
} cef_string_utf16_t;
typedef cef_string_utf16_t cef_string_t;

// Setting and clearing a string are the runtime's: the text is copied with the runtime's allocator
// and freed by it (copy 0 points the string at `src` without owning it). The answer is 1.
HLY_STANDIN_API int cef_string_utf16_set(const char16* src, size_t src_len, cef_string_utf16_t* output, int copy);
HLY_STANDIN_API void cef_string_utf16_clear(cef_string_utf16_t* str);
#define cef_string_set cef_string_utf16_set
#define cef_string_clear cef_string_utf16_clear

typedef enum {
  TID_UI = 0,
  TID_FILE_BACKGROUND,
  TID_FILE_USER_VISIBLE,
  TID_FILE_USER_BLOCKING,
  TID_PROCESS_LAUNCHER,
  TID_IO,
  TID_RENDERER,
} cef_thread_id_t;

typedef enum {
  LOGSEVERITY_DEFAULT = 0,
  LOGSEVERITY_VERBOSE = 1,
  LOGSEVERITY_DEBUG = LOGSEVERITY_VERBOSE,
  LOGSEVERITY_INFO = 2,
  LOGSEVERITY_WARNING = 3,
  LOGSEVERITY_ERROR = 4,
  LOGSEVERITY_FATAL = 5,
  LOGSEVERITY_DISABLE = 99,
} cef_log_severity_t;

typedef enum {
  CEF_SCHEME_OPTION_NONE = 0,
  CEF_SCHEME_OPTION_STANDARD = 1 << 0,
  CEF_SCHEME_OPTION_LOCAL = 1 << 1,
  CEF_SCHEME_OPTION_DISPLAY_ISOLATED = 1 << 2,
  CEF_SCHEME_OPTION_SECURE = 1 << 3,
  CEF_SCHEME_OPTION_CORS_ENABLED = 1 << 4,
  CEF_SCHEME_OPTION_CSP_BYPASSING = 1 << 5,
  CEF_SCHEME_OPTION_FETCH_ENABLED = 1 << 6,
} cef_scheme_options_t;

typedef struct _cef_main_args_t {
  HINSTANCE instance;
} cef_main_args_t;

// `size` must be sizeof(cef_settings_t): the runtime refuses a record of another size.
typedef struct _cef_settings_t {
  size_t size;
  int no_sandbox;
  cef_string_t browser_subprocess_path;
  int multi_threaded_message_loop;
  int external_message_pump;
  int windowless_rendering_enabled;
  int command_line_args_disabled;
  cef_string_t cache_path;
  cef_string_t root_cache_path;
  int persist_session_cookies;
  cef_string_t user_agent;
  cef_string_t locale;
  cef_string_t log_file;
  cef_log_severity_t log_severity;
  cef_string_t resources_dir_path;
  cef_string_t locales_dir_path;
  int remote_debugging_port;
  cef_string_t cookieable_schemes_list;
  int cookieable_schemes_exclude_defaults;
} cef_settings_t;

// A string the runtime made for the caller, who frees it with cef_string_userfree_utf16_free.
typedef cef_string_utf16_t* cef_string_userfree_utf16_t;
typedef cef_string_userfree_utf16_t cef_string_userfree_t;
HLY_STANDIN_API void cef_string_userfree_utf16_free(cef_string_userfree_utf16_t text);

typedef enum { PID_BROWSER = 0, PID_RENDERER } cef_process_id_t;

typedef enum {
  EVENTFLAG_NONE = 0,
  EVENTFLAG_CAPS_LOCK_ON = 1 << 0,
  EVENTFLAG_SHIFT_DOWN = 1 << 1,
  EVENTFLAG_CONTROL_DOWN = 1 << 2,
  EVENTFLAG_ALT_DOWN = 1 << 3,
  EVENTFLAG_LEFT_MOUSE_BUTTON = 1 << 4,
  EVENTFLAG_MIDDLE_MOUSE_BUTTON = 1 << 5,
  EVENTFLAG_RIGHT_MOUSE_BUTTON = 1 << 6,
} cef_event_flags_t;

typedef enum { MBT_LEFT = 0, MBT_MIDDLE, MBT_RIGHT } cef_mouse_button_type_t;

// Position in page pixels; modifiers are cef_event_flags_t bits.
typedef struct _cef_mouse_event_t {
  int x;
  int y;
  uint32_t modifiers;
} cef_mouse_event_t;

typedef enum { KEYEVENT_RAWKEYDOWN = 0, KEYEVENT_KEYDOWN, KEYEVENT_KEYUP, KEYEVENT_CHAR } cef_key_event_type_t;

typedef struct _cef_key_event_t {
  size_t size;
  cef_key_event_type_t type;
  uint32_t modifiers;
  int windows_key_code;
  int native_key_code;
  int is_system_key;
  char16 character;
  char16 unmodified_character;
  int focus_on_editable_field;
} cef_key_event_t;

typedef enum : uint32_t {
  DRAG_OPERATION_NONE = 0,
  DRAG_OPERATION_COPY = 1,
  DRAG_OPERATION_LINK = 2,
  DRAG_OPERATION_GENERIC = 4,
  DRAG_OPERATION_PRIVATE = 8,
  DRAG_OPERATION_MOVE = 16,
  DRAG_OPERATION_DELETE = 32,
  DRAG_OPERATION_EVERY = 0xFFFFFFFFu,
} cef_drag_operations_mask_t;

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

// The published common paint information (112 bytes); the runtime fills the sizes and rectangles.
typedef struct _cef_accelerated_paint_info_common_t {
  size_t size;
  uint64_t timestamp;
  cef_size_t coded_size;
  cef_rect_t visible_rect;
  cef_rect_t content_rect;
  cef_size_t source_size;
  cef_rect_t capture_update_rect;
  cef_rect_t region_capture_rect;
  uint64_t capture_counter;
  uint8_t has_capture_update_rect;
  uint8_t has_region_capture_rect;
  uint8_t has_source_size;
  uint8_t has_capture_counter;
} cef_accelerated_paint_info_common_t;

typedef HANDLE cef_shared_texture_handle_t;

// Windows' accelerated-paint record: 136 bytes published, 160 with the patched build's ids.
typedef struct _cef_accelerated_paint_info_t {
  size_t size;
  cef_shared_texture_handle_t shared_texture_handle;
  cef_color_type_t format;
  cef_accelerated_paint_info_common_t extra;
  HLY_CEF_PATCHED_ACCELERATED_PAINT_INFO_FIELDS
} cef_accelerated_paint_info_t;
static_assert(sizeof(cef_accelerated_paint_info_common_t) == 112);
static_assert(offsetof(cef_accelerated_paint_info_t, shared_texture_handle) == 8);
static_assert(offsetof(cef_accelerated_paint_info_t, format) == 16);
static_assert(offsetof(cef_accelerated_paint_info_t, extra) == 24);
static_assert(offsetof(cef_accelerated_paint_info_t, extra.coded_size) == 40);
static_assert(offsetof(cef_accelerated_paint_info_t, extra.visible_rect) == 48);

// The fields the stand-in runtime reads; the real record has more (name, bounds, runtime style).
typedef struct _cef_window_info_t {
  int windowless_rendering_enabled;
  int shared_texture_enabled;
  HWND parent_window;
} cef_window_info_t;

}  // extern "C"
