/* The probe modules as user-space builds present them (see
 * kernel_module_standin.h): per module its init function (0 loaded, -1 when
 * a marker could not be connected, every probe then disconnected), its exit
 * function (disconnects every probe), its description and its license. */
#ifndef KDL_PROBES_PROBE_MODULES_H_
#define KDL_PROBES_PROBE_MODULES_H_

#ifdef __cplusplus
extern "C" {
#endif

#define PROBE_MODULE_DECLARE(name)               \
  int name##_module_init(void);                  \
  void name##_module_exit(void);                 \
  extern const char name##_module_description[]; \
  extern const char name##_module_license[];

PROBE_MODULE_DECLARE(net_trace_probe)
PROBE_MODULE_DECLARE(arm_trace_probe)
PROBE_MODULE_DECLARE(mm_trace_probe)
PROBE_MODULE_DECLARE(ipc_trace_probe)

#undef PROBE_MODULE_DECLARE

#ifdef __cplusplus
}
#endif

#endif /* KDL_PROBES_PROBE_MODULES_H_ */
