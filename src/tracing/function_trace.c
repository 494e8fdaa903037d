/* The instrumentation hooks. */
#define _GNU_SOURCE
#include "function_trace.h"

#include <stdint.h>

#include "fast_trace_event.h"

static void __attribute__((no_instrument_function))
trace_call(uint8_t event_id, void* function, void* call_site) {
  /* Each address is cut to its low 32 bits, so the payload is 8 bytes on every target. */
  const uint32_t payload[2] = {(uint32_t)(uintptr_t)function, (uint32_t)(uintptr_t)call_site};
  /* The facility id is the low byte of the shared variable, read at every event, so events carry 0
     until registration fills it in. */
  ltt_fast_trace_event((uint8_t)ltt_facility_user_generic_B1865E44, event_id, payload,
                       sizeof payload);
}

void __cyg_profile_func_enter(void* this_fn, void* call_site) {
  trace_call(LTT_USER_GENERIC_FUNCTION_ENTRY, this_fn, call_site);
}

void __cyg_profile_func_exit(void* this_fn, void* call_site) {
  trace_call(LTT_USER_GENERIC_FUNCTION_EXIT, this_fn, call_site);
}
