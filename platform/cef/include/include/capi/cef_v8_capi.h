// The renderer's script values, contexts, native handlers and interceptors (the subset the page
// bridge uses). Reference rules as in cef_base_capi.h; a value handed to a handler or interceptor as
// an argument carries one reference for the callee, one returned through `retval` one for the caller.
#pragma once

#include "include/capi/cef_base_capi.h"

extern "C" {

typedef enum {
  V8_PROPERTY_ATTRIBUTE_NONE = 0,
  V8_PROPERTY_ATTRIBUTE_READONLY = 1 << 0,
  V8_PROPERTY_ATTRIBUTE_DONTENUM = 1 << 1,
  V8_PROPERTY_ATTRIBUTE_DONTDELETE = 1 << 2,
} cef_v8_propertyattribute_t;

struct _cef_v8value_t;

typedef struct _cef_v8handler_t {
  cef_base_ref_counted_t base;
  // 1 when handled; `exception` (when set) makes the call throw with that message.
  int (*execute)(struct _cef_v8handler_t* self, const cef_string_t* name, struct _cef_v8value_t* object,
                 size_t argumentsCount, struct _cef_v8value_t* const* arguments, struct _cef_v8value_t** retval,
                 cef_string_t* exception);
} cef_v8handler_t;

typedef struct _cef_v8interceptor_t {
  cef_base_ref_counted_t base;
  int (*get_byname)(struct _cef_v8interceptor_t* self, const cef_string_t* name, struct _cef_v8value_t* object,
                    struct _cef_v8value_t** retval, cef_string_t* exception);
  int (*get_byindex)(struct _cef_v8interceptor_t* self, int index, struct _cef_v8value_t* object,
                     struct _cef_v8value_t** retval, cef_string_t* exception);
  int (*set_byname)(struct _cef_v8interceptor_t* self, const cef_string_t* name, struct _cef_v8value_t* object,
                    struct _cef_v8value_t* value, cef_string_t* exception);
  int (*set_byindex)(struct _cef_v8interceptor_t* self, int index, struct _cef_v8value_t* object,
                     struct _cef_v8value_t* value, cef_string_t* exception);
} cef_v8interceptor_t;

typedef struct _cef_v8value_t {
  cef_base_ref_counted_t base;
  int (*is_undefined)(struct _cef_v8value_t* self);
  int (*is_null)(struct _cef_v8value_t* self);
  int (*is_bool)(struct _cef_v8value_t* self);
  int (*is_int)(struct _cef_v8value_t* self);
  int (*is_double)(struct _cef_v8value_t* self);
  int (*is_string)(struct _cef_v8value_t* self);
  int (*is_object)(struct _cef_v8value_t* self);
  int (*is_array)(struct _cef_v8value_t* self);
  int (*is_array_buffer)(struct _cef_v8value_t* self);
  int (*is_function)(struct _cef_v8value_t* self);
  int (*is_promise)(struct _cef_v8value_t* self);
  int (*is_same)(struct _cef_v8value_t* self, struct _cef_v8value_t* that);
  int (*get_bool_value)(struct _cef_v8value_t* self);
  int32_t (*get_int_value)(struct _cef_v8value_t* self);
  double (*get_double_value)(struct _cef_v8value_t* self);
  cef_string_userfree_t (*get_string_value)(struct _cef_v8value_t* self);
  int (*has_value_bykey)(struct _cef_v8value_t* self, const cef_string_t* key);
  // Through the object's interceptor first; null when the read threw.
  struct _cef_v8value_t* (*get_value_bykey)(struct _cef_v8value_t* self, const cef_string_t* key);
  int (*set_value_bykey)(struct _cef_v8value_t* self, const cef_string_t* key, struct _cef_v8value_t* value,
                         cef_v8_propertyattribute_t attribute);
  struct _cef_v8value_t* (*get_value_byindex)(struct _cef_v8value_t* self, int index);
  int (*set_value_byindex)(struct _cef_v8value_t* self, int index, struct _cef_v8value_t* value);
  int (*get_array_length)(struct _cef_v8value_t* self);
  size_t (*get_array_buffer_byte_length)(struct _cef_v8value_t* self);
  void* (*get_array_buffer_data)(struct _cef_v8value_t* self);
  cef_string_userfree_t (*get_function_name)(struct _cef_v8value_t* self);
  // Null when the function threw (or is no function); `object` may be null (no receiver).
  struct _cef_v8value_t* (*execute_function)(struct _cef_v8value_t* self, struct _cef_v8value_t* object,
                                             size_t argumentsCount, struct _cef_v8value_t* const* arguments);
  int (*resolve_promise)(struct _cef_v8value_t* self, struct _cef_v8value_t* arg);
} cef_v8value_t;

typedef struct _cef_v8context_t {
  cef_base_ref_counted_t base;
  int (*is_valid)(struct _cef_v8context_t* self);
  cef_v8value_t* (*get_global)(struct _cef_v8context_t* self);
  int (*enter)(struct _cef_v8context_t* self);
  int (*exit)(struct _cef_v8context_t* self);
} cef_v8context_t;

// Each new value carries one reference for the caller.
HLY_STANDIN_API cef_v8value_t* cef_v8value_create_undefined();
HLY_STANDIN_API cef_v8value_t* cef_v8value_create_null();
HLY_STANDIN_API cef_v8value_t* cef_v8value_create_bool(int value);
HLY_STANDIN_API cef_v8value_t* cef_v8value_create_int(int32_t value);
HLY_STANDIN_API cef_v8value_t* cef_v8value_create_double(double value);
HLY_STANDIN_API cef_v8value_t* cef_v8value_create_string(const cef_string_t* value);
HLY_STANDIN_API cef_v8value_t* cef_v8value_create_object(void* accessor, cef_v8interceptor_t* interceptor);
HLY_STANDIN_API cef_v8value_t* cef_v8value_create_array(int length);
HLY_STANDIN_API cef_v8value_t* cef_v8value_create_array_buffer_with_copy(void* buffer, size_t length);
HLY_STANDIN_API cef_v8value_t* cef_v8value_create_function(const cef_string_t* name, cef_v8handler_t* handler);
HLY_STANDIN_API cef_v8value_t* cef_v8value_create_promise();

}  // extern "C"
