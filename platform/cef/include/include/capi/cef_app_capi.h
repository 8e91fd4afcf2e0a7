// The application object and start-up: what the runtime calls on the client's behalf while it starts.
#pragma once

#include "include/capi/cef_base_capi.h"

extern "C" {

// A table of 20 pointer slots after the base. Position is the contract, as a function is found by
// its offset. Entries typed void* only hold their place: one may be given its real signature, but
// none may be moved, dropped or inserted.
typedef struct _cef_command_line_t {
  cef_base_ref_counted_t base;
  void* is_valid;
  void* is_read_only;
  void* copy;
  void* init_from_argv;
  void* init_from_string;
  void* reset;
  void* get_argv;
  void* get_command_line_string;
  void* get_program;
  void* set_program;
  void* has_switches;
  // The twelfth slot: 40 bytes of base plus 11 pointers of 8 put it at offset 128.
  int (*has_switch)(struct _cef_command_line_t* self, const cef_string_t* name);
  void* get_switch_value;
  void* get_switches;
  void (*append_switch)(struct _cef_command_line_t* self, const cef_string_t* name);
  void (*append_switch_with_value)(struct _cef_command_line_t* self, const cef_string_t* name,
                                   const cef_string_t* value);
  void* has_arguments;
  void* get_arguments;
  void* append_argument;
  void* prepend_wrapper;
} cef_command_line_t;
// With 8-byte pointers, 40 bytes of base and 20 slots of 8 make 200. An added or lost slot fails
// the build here; two swapped slots would not.
static_assert(sizeof(cef_command_line_t) == 200);

// The scoped base has no reference count, so the pointer must not be kept after
// on_register_custom_schemes returns.
typedef struct _cef_scheme_registrar_t {
  cef_base_scoped_t base;
  // The options are bit flags joined with OR. A scheme must be registered alike in every process.
  int (*add_custom_scheme)(struct _cef_scheme_registrar_t* self, const cef_string_t* schemeName, int options);
} cef_scheme_registrar_t;

struct _cef_client_t;
struct _cef_resource_bundle_handler_t;

// Slots in the runtime's order; those the stand-in runtime never calls are typed but opaque.
typedef struct _cef_browser_process_handler_t {
  cef_base_ref_counted_t base;
  void (*on_register_custom_preferences)(struct _cef_browser_process_handler_t* self, int type, void* registrar);
  void (*on_context_initialized)(struct _cef_browser_process_handler_t* self);
  // The command line is the child's and can still be changed here, which makes this the place to
  // pass switches on.
  void (*on_before_child_process_launch)(struct _cef_browser_process_handler_t* self,
                                         cef_command_line_t* commandLine);
  int (*on_already_running_app_relaunch)(struct _cef_browser_process_handler_t* self,
                                         cef_command_line_t* commandLine, const cef_string_t* currentDirectory);
  // May arrive on any thread. A delay of zero or less asks for pump work soon, a positive one
  // after that many milliseconds.
  void (*on_schedule_message_pump_work)(struct _cef_browser_process_handler_t* self, int64_t delayMs);
  struct _cef_client_t* (*get_default_client)(struct _cef_browser_process_handler_t* self);
  void* (*get_default_request_context_handler)(struct _cef_browser_process_handler_t* self);
} cef_browser_process_handler_t;

struct _cef_browser_t;
struct _cef_frame_t;
struct _cef_v8_context_t;
struct _cef_process_message_t;

// Slots in the runtime's order; the renderer harness calls the context and message callbacks on the
// test's thread, which stands for the renderer's main thread.
typedef struct _cef_render_process_handler_t {
  cef_base_ref_counted_t base;
  void (*on_web_kit_initialized)(struct _cef_render_process_handler_t* self);
  void (*on_browser_created)(struct _cef_render_process_handler_t* self, struct _cef_browser_t* browser, void* extraInfo);
  void (*on_browser_destroyed)(struct _cef_render_process_handler_t* self, struct _cef_browser_t* browser);
  void* (*get_load_handler)(struct _cef_render_process_handler_t* self);
  void (*on_context_created)(struct _cef_render_process_handler_t* self, struct _cef_browser_t* browser,
                             struct _cef_frame_t* frame, struct _cef_v8_context_t* context);
  // The last chance to drop references to this context and the values made in it.
  void (*on_context_released)(struct _cef_render_process_handler_t* self, struct _cef_browser_t* browser,
                              struct _cef_frame_t* frame, struct _cef_v8_context_t* context);
  void (*on_uncaught_exception)(struct _cef_render_process_handler_t* self, struct _cef_browser_t* browser,
                                struct _cef_frame_t* frame, struct _cef_v8_context_t* context, void* exception,
                                void* stackTrace);
  void (*on_focused_node_changed)(struct _cef_render_process_handler_t* self, struct _cef_browser_t* browser,
                                  struct _cef_frame_t* frame, void* node);
  // A non-zero result says the message was handled.
  int (*on_process_message_received)(struct _cef_render_process_handler_t* self, struct _cef_browser_t* browser,
                                     struct _cef_frame_t* frame, cef_process_id_t sourceProcess,
                                     struct _cef_process_message_t* message);
} cef_render_process_handler_t;

// The getters may return null for no handler. A returned handler carries a reference that passes
// to the caller, so an implementation adds one first.
typedef struct _cef_app_t {
  cef_base_ref_counted_t base;
  // The process type is empty for the browser process.
  void (*on_before_command_line_processing)(struct _cef_app_t* self, const cef_string_t* processType,
                                            cef_command_line_t* commandLine);
  void (*on_register_custom_schemes)(struct _cef_app_t* self, cef_scheme_registrar_t* registrar);
  struct _cef_resource_bundle_handler_t* (*get_resource_bundle_handler)(struct _cef_app_t* self);
  cef_browser_process_handler_t* (*get_browser_process_handler)(struct _cef_app_t* self);
  cef_render_process_handler_t* (*get_render_process_handler)(struct _cef_app_t* self);
} cef_app_t;

// Gives -1 at once in the browser process. In a child it blocks until the child's work ends and
// returns the exit code, so with 0 or more the program should exit.
HLY_STANDIN_API int cef_execute_process(const cef_main_args_t* args, cef_app_t* application, void* sandboxInfo);
// Called in the browser process, after cef_execute_process has returned -1. Non-zero means
// success.
HLY_STANDIN_API int cef_initialize(const cef_main_args_t* args, const cef_settings_t* settings,
                                   cef_app_t* application, void* sandboxInfo);
// Belongs on the thread that called cef_initialize, once all browsers are closed.
HLY_STANDIN_API void cef_shutdown();

}  // extern "C"
