// The renderer's script values, contexts, native handlers and interceptors (the subset the page
// bridge uses). Reference rules as in cef_base_capi.h; a value handed to a handler or interceptor as
// an argument carries one reference for the callee, one returned through `retval` one for the caller.
#pragma once

#include "include/capi/cef_base_capi.h"

extern "C" {

// Members in CEF 133's order and offsets; a slot the stand-in does not model is an untyped null.

typedef enum {
  V8_PROPERTY_ATTRIBUTE_NONE = 0,
  // The attributes are bits and combine with |: read-only and not deletable is 1 | 4 = 5. In C++
  // the result is an int and needs a cast back to the enum.
  V8_PROPERTY_ATTRIBUTE_READONLY = 1 << 0,
  V8_PROPERTY_ATTRIBUTE_DONTENUM = 1 << 1,
  V8_PROPERTY_ATTRIBUTE_DONTDELETE = 1 << 2,
} cef_v8_propertyattribute_t;

// Handlers and interceptors take values before the value structure is defined, so its name is
// declared first.
struct _cef_v8_value_t;

// Native code behind a script function. `object` and each entry of `arguments` arrive with a
// reference that execute must release, also when it doesn't handle the call; `name` is not
// counted.
typedef struct _cef_v8_handler_t {
  cef_base_ref_counted_t base;
  // 1 when handled; `exception` (when set) makes the call throw with that message.
  int (*execute)(struct _cef_v8_handler_t* self, const cef_string_t* name, struct _cef_v8_value_t* object,
                 size_t argumentsCount, struct _cef_v8_value_t* const* arguments, struct _cef_v8_value_t** retval,
                 cef_string_t* exception);
} cef_v8_handler_t;
static_assert(sizeof(cef_v8_handler_t) == 48);

// Answers property reads and writes on an object made with cef_v8_value_create_object. For a
// property that doesn't exist, a getter leaves both `retval` and `exception` unset.
typedef struct _cef_v8_interceptor_t {
  cef_base_ref_counted_t base;
  int (*get_byname)(struct _cef_v8_interceptor_t* self, const cef_string_t* name, struct _cef_v8_value_t* object,
                    struct _cef_v8_value_t** retval, cef_string_t* exception);
  int (*get_byindex)(struct _cef_v8_interceptor_t* self, int index, struct _cef_v8_value_t* object,
                     struct _cef_v8_value_t** retval, cef_string_t* exception);
  // The setters receive two counted arguments, `object` and `value`, and must release both; to
  // store the value they keep its reference instead.
  int (*set_byname)(struct _cef_v8_interceptor_t* self, const cef_string_t* name, struct _cef_v8_value_t* object,
                    struct _cef_v8_value_t* value, cef_string_t* exception);
  int (*set_byindex)(struct _cef_v8_interceptor_t* self, int index, struct _cef_v8_value_t* object,
                     struct _cef_v8_value_t* value, cef_string_t* exception);
} cef_v8_interceptor_t;
// 40 bytes of base and four slots: 40 + 4 * 8 = 72.
static_assert(sizeof(cef_v8_interceptor_t) == 72);

typedef struct _cef_v8_value_t {
  cef_base_ref_counted_t base;
  void* is_valid;
  int (*is_undefined)(struct _cef_v8_value_t* self);
  int (*is_null)(struct _cef_v8_value_t* self);
  int (*is_bool)(struct _cef_v8_value_t* self);
  int (*is_int)(struct _cef_v8_value_t* self);
  void* is_uint;
  int (*is_double)(struct _cef_v8_value_t* self);
  void* is_date;
  int (*is_string)(struct _cef_v8_value_t* self);
  // In script, arrays, functions, array buffers and promises are objects too, so code that sorts
  // values by kind should test the narrower kinds before this one.
  int (*is_object)(struct _cef_v8_value_t* self);
  int (*is_array)(struct _cef_v8_value_t* self);
  int (*is_array_buffer)(struct _cef_v8_value_t* self);
  int (*is_function)(struct _cef_v8_value_t* self);
  int (*is_promise)(struct _cef_v8_value_t* self);
  // `that` is a counted argument, so even this comparison uses up a reference; add one before the
  // call if the value is needed afterwards.
  int (*is_same)(struct _cef_v8_value_t* self, struct _cef_v8_value_t* that);
  int (*get_bool_value)(struct _cef_v8_value_t* self);
  // Covers the signed 32-bit range only: 3000000000 does not fit and has to be read with
  // get_double_value.
  int32_t (*get_int_value)(struct _cef_v8_value_t* self);
  void* get_uint_value;
  double (*get_double_value)(struct _cef_v8_value_t* self);
  void* get_date_value;
  // The caller owns the returned string and frees it with the runtime's own userfree function, not
  // with delete or free.
  cef_string_userfree_t (*get_string_value)(struct _cef_v8_value_t* self);
  void* is_user_created;
  void* has_exception;
  void* get_exception;
  void* clear_exception;
  void* will_rethrow_exceptions;
  void* set_rethrow_exceptions;
  int (*has_value_bykey)(struct _cef_v8_value_t* self, const cef_string_t* key);
  void* has_value_byindex;
  void* delete_value_bykey;
  void* delete_value_byindex;
  // Through the object's interceptor first; null when the read threw.
  struct _cef_v8_value_t* (*get_value_bykey)(struct _cef_v8_value_t* self, const cef_string_t* key);
  struct _cef_v8_value_t* (*get_value_byindex)(struct _cef_v8_value_t* self, int index);
  // The reference to `value` passes to the object, while `key` stays the caller's. Setting one
  // value under two keys therefore takes two references.
  int (*set_value_bykey)(struct _cef_v8_value_t* self, const cef_string_t* key, struct _cef_v8_value_t* value,
                         cef_v8_propertyattribute_t attribute);
  int (*set_value_byindex)(struct _cef_v8_value_t* self, int index, struct _cef_v8_value_t* value);
  void* set_value_byaccessor;
  void* get_keys;
  void* set_user_data;
  void* get_user_data;
  void* get_externally_allocated_memory;
  void* adjust_externally_allocated_memory;
  int (*get_array_length)(struct _cef_v8_value_t* self);
  void* get_array_buffer_release_callback;
  void* neuter_array_buffer;
  size_t (*get_array_buffer_byte_length)(struct _cef_v8_value_t* self);
  // Points into the buffer itself, not at a copy, so it must not be freed and is usable only while
  // the value is held. Read no more than get_array_buffer_byte_length bytes.
  void* (*get_array_buffer_data)(struct _cef_v8_value_t* self);
  cef_string_userfree_t (*get_function_name)(struct _cef_v8_value_t* self);
  void* get_function_handler;
  // Null when the function threw (or is no function); `object` may be null (no receiver).
  struct _cef_v8_value_t* (*execute_function)(struct _cef_v8_value_t* self, struct _cef_v8_value_t* object,
                                              size_t argumentsCount, struct _cef_v8_value_t* const* arguments);
  void* execute_function_with_context;
  // Settles a promise from cef_v8_value_create_promise and takes over the reference to `arg`.
  // Outside a handler callback, the promise's context has to be entered first.
  int (*resolve_promise)(struct _cef_v8_value_t* self, struct _cef_v8_value_t* arg);
  void* reject_promise;
} cef_v8_value_t;
// 40 bytes of base and 52 slots: 40 + 52 * 8 = 456.
static_assert(sizeof(cef_v8_value_t) == 456);

typedef struct _cef_v8_context_t {
  cef_base_ref_counted_t base;
  void* get_task_runner;
  int (*is_valid)(struct _cef_v8_context_t* self);
  void* get_browser;
  void* get_frame;
  cef_v8_value_t* (*get_global)(struct _cef_v8_context_t* self);
  // Needed before making objects, arrays, functions or promises, or calling functions, outside a
  // script callback. Each successful enter needs one exit, on error paths too.
  int (*enter)(struct _cef_v8_context_t* self);
  int (*exit)(struct _cef_v8_context_t* self);
  void* is_same;
  void* eval;
} cef_v8_context_t;
// 40 bytes of base and nine slots: 40 + 9 * 8 = 112.
static_assert(sizeof(cef_v8_context_t) == 112);

// Each new value carries one reference for the caller.
HLY_STANDIN_API cef_v8_value_t* cef_v8_value_create_undefined();
HLY_STANDIN_API cef_v8_value_t* cef_v8_value_create_null();
HLY_STANDIN_API cef_v8_value_t* cef_v8_value_create_bool(int value);
HLY_STANDIN_API cef_v8_value_t* cef_v8_value_create_int(int32_t value);
HLY_STANDIN_API cef_v8_value_t* cef_v8_value_create_double(double value);
HLY_STANDIN_API cef_v8_value_t* cef_v8_value_create_string(const cef_string_t* value);
// The interceptor's reference passes to this call; null makes a plain object.
HLY_STANDIN_API cef_v8_value_t* cef_v8_value_create_object(void* accessor, cef_v8_interceptor_t* interceptor);
HLY_STANDIN_API cef_v8_value_t* cef_v8_value_create_array(int length);
// The bytes are copied, so the caller may free or reuse `buffer` once this returns.
HLY_STANDIN_API cef_v8_value_t* cef_v8_value_create_array_buffer_with_copy(void* buffer, size_t length);
// Takes over the handler's reference. `name` comes back as execute's `name`, so one handler can
// serve several functions if a reference is added for each.
HLY_STANDIN_API cef_v8_value_t* cef_v8_value_create_function(const cef_string_t* name, cef_v8_handler_t* handler);
HLY_STANDIN_API cef_v8_value_t* cef_v8_value_create_promise();

}  // extern "C"
