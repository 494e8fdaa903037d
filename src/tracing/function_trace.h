/* function-trace: one event per function entry and exit of a program built
 * with -finstrument-functions, written into the calling thread's fast-trace
 * area (fast_trace.h), so that the calls end up in the thread's trace file.
 *
 * Delivered as libfunction-trace.so (the two hooks, a copy of fast-trace, and
 * the registration of the "user_generic" facility with the kernel tracer at
 * load time, before fast-trace sets up the main thread) and as the
 * relocatable object function-trace.o (the two hooks alone: a program that
 * links it also links fast-trace and a library that registers the facility
 * and defines ltt_facility_user_generic_B1865E44). Compiles as C and C++.
 *
 * Events, facility "user_generic", payload 8 bytes: the low 32 bits of the
 * function's address, then the low 32 bits of the call site (the whole
 * addresses on the 32-bit target).
 */
#ifndef KDL_TRACING_FUNCTION_TRACE_H_
#define KDL_TRACING_FUNCTION_TRACE_H_

#ifdef __cplusplus
extern "C" {
#endif

#define LTT_USER_GENERIC_FUNCTION_ENTRY 3
#define LTT_USER_GENERIC_FUNCTION_EXIT 4

/* Filled in by the kernel tracer when the facility is registered; 0 until
 * then, and for good when registration fails (no tracer). Defined by the
 * shared library. */
extern int ltt_facility_user_generic;
/* The copy that the hooks read at every event; its low byte is the facility
 * id of their records. Defined by the shared library, or by the facility
 * loader library that programs linking the object use. */
extern int ltt_facility_user_generic_B1865E44;

/* Called by instrumented code on entry to and exit from every function.
 * Each writes one event (ltt_fast_trace_event()), setting the thread up
 * first when it has no trace area; a dropped event is counted there. */
void __cyg_profile_func_enter(void* this_fn, void* call_site)
    __attribute__((no_instrument_function));
void __cyg_profile_func_exit(void* this_fn, void* call_site)
    __attribute__((no_instrument_function));

#ifdef __cplusplus
}
#endif

#endif /* KDL_TRACING_FUNCTION_TRACE_H_ */
