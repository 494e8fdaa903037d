/* libltt-loader-user_generic.so: the facility loader library of the
 * "user_generic" facility, which programs that write user_generic events
 * link. When it is loaded it registers the facility with the kernel tracer
 * (system call 323 on the target, the stand-in elsewhere, see
 * kernel_tracer.h) and publishes the id the tracer assigned. */
#include <stdint.h>

#include "kernel_tracer.h"

/* Filled in by the tracer at registration; 0 while unregistered. */
int ltt_facility_user_generic;
/* The copy that event writers read; its low byte is the facility id of
 * every user_generic event record. Stays 0 when registration fails (no
 * tracer in the kernel), and events then carry facility id 0. */
int ltt_facility_user_generic_B1865E44;

/* 0xB1865E44 identifies this version of the facility's six event
 * descriptions; the words after it are the C type sizes of the target. */
static const struct kernel_tracer_facility user_generic_description = {
    "user_generic", 6, 4, 0xB1865E44u, 4, 4, 4, 4,
};

static void __attribute__((constructor)) ltt_loader_user_generic_init(void) {
  kernel_tracer_register_facility(&ltt_facility_user_generic, &user_generic_description);
  ltt_facility_user_generic_B1865E44 = ltt_facility_user_generic;
}
