/* What the trace sample programs share: the user_generic facility, whose id
 * the facility loader library (libltt-loader-user_generic.so) provides, its
 * string event, and the thread ids they print. */
#ifndef KDL_TRACING_USER_GENERIC_SAMPLE_H_
#define KDL_TRACING_USER_GENERIC_SAMPLE_H_

#include <sys/syscall.h>
#include <unistd.h>

/* Filled in by the facility loader library when it is loaded; 0 when the
 * kernel has no tracer. Its low byte is the facility id of the events. */
extern int ltt_facility_user_generic_B1865E44;

/* The string event of the user_generic facility. */
#define USER_GENERIC_EVENT_STRING 0

/* The kernel's id of the calling thread: the id in the names of the trace
 * files, so that a person can find each thread's file. */
static inline unsigned long sample_thread_id(void) { return (unsigned long)syscall(SYS_gettid); }

#endif /* KDL_TRACING_USER_GENERIC_SAMPLE_H_ */
