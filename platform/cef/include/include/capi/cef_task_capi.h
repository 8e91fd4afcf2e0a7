/*
 * Queues counted tasks on one of the runtime's threads, at once or after a delay; posting gives
 * away a reference to the task, so a caller that keeps it adds another first.
 */
#pragma once

#include "include/capi/cef_base_capi.h"

extern "C" {

typedef struct _cef_task_t {
  cef_base_ref_counted_t base;
  void (*execute)(struct _cef_task_t* self);
} cef_task_t;

HLY_STANDIN_API int cef_post_task(cef_thread_id_t threadId, cef_task_t* task);
HLY_STANDIN_API int cef_post_delayed_task(cef_thread_id_t threadId, cef_task_t* task, int64_t delayMs);
HLY_STANDIN_API int cef_currently_on(cef_thread_id_t threadId);

}  // extern "C"
