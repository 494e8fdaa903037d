/* The "user_generic" facility of the shared function-trace library: its id
 * variables and its registration with the kernel tracer. */
#include <stdint.h>

#include "function_trace.h"
#include "kernel_tracer.h"

int ltt_facility_user_generic;
int ltt_facility_user_generic_B1865E44;

static const struct kernel_tracer_facility user_generic_description = {
    "user_generic", 6, 4, 0xB1865E44u, 4, 4, 4, 4,
};

/* Priority 101 runs it before fast-trace's own constructor (which has none),
 * so that the id is known before the first event can be written. The result
 * is not checked: without a tracer the id stays 0 and events carry 0. */
static void __attribute__((constructor(101), no_instrument_function)) register_user_generic(void) {
  kernel_tracer_register_facility(&ltt_facility_user_generic, &user_generic_description);
  ltt_facility_user_generic_B1865E44 = ltt_facility_user_generic;
}
