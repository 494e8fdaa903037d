/* The little of a kernel's build environment that the kernel probe modules
 * use, so that their sources compile unchanged as user-space code and tests
 * can load them (call their init function), fire markers and read the
 * events back.
 *
 * Only for user-space builds: a kernel build (__KERNEL__ defined) gets all of
 * this from the kernel's own headers. Compiles as C (C11 or later) and C++.
 *
 * A module's source is compiled with KERNEL_STANDIN_MODULE defined to its
 * name with underscores, as an identifier (for example net_trace_probe).
 * Only then does this header define the module macros (__init, __exit,
 * module_init() and the others, likely() and unlikely()), whose names would
 * clash with identifiers of the C and C++ libraries elsewhere; the module's
 * module_init(), module_exit(), MODULE_DESCRIPTION() and MODULE_LICENSE()
 * define these symbols, which stand for loading and unloading it:
 *
 *   int  <name>_module_init(void);       the module's init function: 0 loaded
 *   void <name>_module_exit(void);       its exit function
 *   extern const char <name>_module_description[];
 *   extern const char <name>_module_license[];
 *
 * Preemption is counted per thread: preempt_disable() raises
 * kernel_standin_preempt_count, preempt_enable() lowers it, so that tests
 * see whether a write ran with preemption disabled. There is one processor.
 */
#ifndef KDL_PLATFORM_TRACER_KERNEL_MODULE_STANDIN_H_
#define KDL_PLATFORM_TRACER_KERNEL_MODULE_STANDIN_H_

#ifdef __KERNEL__
#error "kernel builds take the kernel's own headers"
#endif

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- modules (module sources only, see above) ---- */

#ifdef KERNEL_STANDIN_MODULE

#define __init
#define __exit

#define KERNEL_STANDIN_CAT2(a, b) a##b
#define KERNEL_STANDIN_CAT(a, b) KERNEL_STANDIN_CAT2(a, b)
#define KERNEL_STANDIN_MODULE_SYMBOL(suffix) KERNEL_STANDIN_CAT(KERNEL_STANDIN_MODULE, suffix)

/* Each ends in a declaration, so that the semicolon after the macro closes
 * it, as in a kernel build. */
#define module_init(fn)                                                 \
  int KERNEL_STANDIN_MODULE_SYMBOL(_module_init)(void) { return fn(); } \
  extern int KERNEL_STANDIN_MODULE_SYMBOL(_module_init)(void)
#define module_exit(fn)                                           \
  void KERNEL_STANDIN_MODULE_SYMBOL(_module_exit)(void) { fn(); } \
  extern void KERNEL_STANDIN_MODULE_SYMBOL(_module_exit)(void)
#define MODULE_DESCRIPTION(text) \
  const char KERNEL_STANDIN_MODULE_SYMBOL(_module_description)[] = text
#define MODULE_LICENSE(text) const char KERNEL_STANDIN_MODULE_SYMBOL(_module_license)[] = text

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#endif /* KERNEL_STANDIN_MODULE */

/* ---- processors and preemption ---- */

#define NR_CPUS 1
#define smp_processor_id() 0

extern __thread int kernel_standin_preempt_count;
#define preempt_disable() (++kernel_standin_preempt_count)
#define preempt_enable() (--kernel_standin_preempt_count)

/* ---- the kernel objects whose fields the probes read ---- */

#ifndef IFNAMSIZ
#define IFNAMSIZ 16
#endif

struct sock {
  unsigned short sk_family;
  unsigned short sk_type;
  unsigned char sk_protocol;
};

struct socket {
  struct sock* sk;
};

struct sk_buff {
  uint16_t protocol; /* network byte order, as the packet carries it */
};

struct in_ifaddr {
  uint32_t ifa_address; /* network byte order */
  char ifa_label[IFNAMSIZ];
};

/* The ARM register set saved on a trap or system call. */
struct pt_regs {
  unsigned long uregs[18];
};
#define ARM_pc uregs[15]
#define instruction_pointer(regs) ((regs)->ARM_pc)

#ifdef __cplusplus
}
#endif

#endif /* KDL_PLATFORM_TRACER_KERNEL_MODULE_STANDIN_H_ */
