// Counted and scoped C structures. Convention (both sides here are ours): a counted structure handed
// to a function as an argument carries one reference for the callee, which releases it; one returned
// by a function carries one reference for the caller; `self` is never counted.
#pragma once

#include "include/internal/cef_types.h"

extern "C" {

typedef struct _cef_base_ref_counted_t {
  size_t size;
  void (*add_ref)(struct _cef_base_ref_counted_t* self);
  int (*release)(struct _cef_base_ref_counted_t* self);  // 1 when this released the last reference
  int (*has_one_ref)(struct _cef_base_ref_counted_t* self);
  int (*has_at_least_one_ref)(struct _cef_base_ref_counted_t* self);
} cef_base_ref_counted_t;

// Owned by whoever made it; valid only for the call it is handed to.
typedef struct _cef_base_scoped_t {
  size_t size;
  void (*del)(struct _cef_base_scoped_t* self);
} cef_base_scoped_t;

}  // extern "C"
